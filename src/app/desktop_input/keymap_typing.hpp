// Typing any character through XTest: a character that no key of the keyboard map produces
// is given a spare keycode (one without keysyms) for the time of its key press.
//
// A window looks a key press up in the keyboard map as it is when it reads the event, not as
// it was when the key went down. So a keycode is never given a new keysym while a press on it
// may still be unread: the spare keycodes are used in rotation (least recently used first), a
// keycode keeps its keysym after the text (no change back to nothing), a character already on
// a spare keycode reuses it, and a keycode pressed in one round gets a new keysym only in a
// later round, once kKeycodeReuseAfter has passed since the server delivered that press. The
// server's order of requests proves that a window sees a keycode's new keysym before the press
// that uses it; only the window's reading is left to the wait.
//
// Pure: the X calls that carry the rounds out live in xtest_typing.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace wevi_zivara_app_lib::desktop_host::platform {

inline constexpr std::chrono::milliseconds kKeycodeReuseAfter{250};
inline constexpr std::uint32_t kShiftLKeysym = 0xFFE1;

// The text as characters, a carriage return followed by a line feed counted once; nothing when
// the text is not valid UTF-8.
std::optional<std::vector<char32_t>> text_characters(std::string_view text);

// The keysym that stands for a character: Latin-1 and the ASCII characters by their own code,
// backspace and DEL as BackSpace, tab as Tab, line feed and carriage return as Return, any other
// character as its Unicode keysym (0x01000000 + code point). Nothing for the other control
// characters.
std::optional<std::uint32_t> character_keysym(char32_t c);

// The keyboard map as the server holds it (XGetKeyboardMapping): `per_keycode` keysyms for
// each keycode from `first_keycode`, 0 for none.
struct KeymapSnapshot {
  int first_keycode = 8;
  int per_keycode = 0;
  std::vector<std::uint32_t> keysyms;

  int last_keycode() const;
  std::span<const std::uint32_t> row(int keycode) const;  // empty outside the map
  bool empty_row(int keycode) const;
  // The one keysym a row holds in all its non-empty places (0 when none or several).
  std::uint32_t single_keysym(int keycode) const;
};

// A key to tap, with Shift_L (`shift`, its keycode) held around it, or alone (0).
struct TypedKey {
  std::uint8_t keycode = 0;
  std::uint8_t shift = 0;
  friend bool operator==(const TypedKey&, const TypedKey&) = default;
};

// One batch: the spare keycodes given new keysyms, then the keys in order. `checks` are the
// (keycode, column, keysym) places the keys rely on, read back after the round.
struct TypingRound {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> remaps;
  std::vector<TypedKey> keys;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> spare_used;  // (keycode, keysym) of the spare keys tapped
  struct Check {
    std::uint8_t keycode;
    int column;
    std::uint32_t keysym;
  };
  std::vector<Check> checks;  // keys of the map itself (and Shift_L)
};

using TypingClock = std::chrono::steady_clock;

// The spare keycodes this process has taken, with the keysym it gave each and when a press
// on it last went out.
class SpareKeycodes {
 public:
  // Brings the pool in line with the server: a keycode without keysyms joins it; one of ours
  // that holds anything but the keysym we gave it has been taken by someone else and leaves it.
  void reconcile(const KeymapSnapshot& map);

  // The rounds that type `text` on `map` (reconciled), or nothing when a character has no
  // keysym, a spare keycode is needed and there is none, or the waits between rounds would
  // pass `budget`. Nothing is changed.
  std::optional<std::vector<TypingRound>> plan(std::span<const char32_t> text, const KeymapSnapshot& map,
                                               TypingClock::time_point now, TypingClock::duration budget) const;

  // When the round's remaps may go out.
  TypingClock::time_point not_before(const TypingRound& round) const;
  // The round has been sent, its last press delivered at `at`.
  void sent(const TypingRound& round, TypingClock::time_point at);
  // Whether `map`, read after the round, still holds what the round's keys relied on.
  static bool holds(const KeymapSnapshot& map, const TypingRound& round);

  std::size_t size() const { return pool_.size(); }

 private:
  struct Slot {
    std::uint32_t keysym = 0;  // 0: spare, nothing given
    TypingClock::time_point last_used{};
  };
  std::map<std::uint8_t, Slot> pool_;
};

}  // namespace wevi_zivara_app_lib::desktop_host::platform
