// The plan for typing through spare keycodes, on keyboard maps of the test's making: every key
// of every round types its character, a keycode gets a new keysym only in a later round and
// after the reuse wait, and a text that cannot be typed whole is refused before any key.
#include <gtest/gtest.h>

#include <map>

#include "app/desktop_input/keymap_typing.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;

constexpr std::uint32_t kShiftL = 0xFFE1, kAlpha = 0x7E1;

// Keycodes 8..: [a A], [1 !], Shift_L, `spare` keycodes without keysyms, [b B].
KeymapSnapshot small_map(int spare) {
  KeymapSnapshot m{8, 2, {'a', 'A', '1', '!', kShiftL, 0}};
  for (int i = 0; i < spare; ++i) m.keysyms.insert(m.keysyms.end(), {0, 0});
  m.keysyms.insert(m.keysyms.end(), {'b', 'B'});
  return m;
}

std::vector<char32_t> chars(std::string_view utf8) { return text_characters(utf8).value(); }

// Carries the rounds out on `map` as the server would, checking that each key types its
// character; gives the map afterwards.
KeymapSnapshot play(SpareKeycodes& spare, KeymapSnapshot map, const std::vector<TypingRound>& rounds,
                    std::span<const char32_t> text, TypingClock::time_point& now) {
  std::size_t next = 0;
  for (const TypingRound& round : rounds) {
    now = std::max(now, spare.not_before(round));
    for (const auto& [keycode, keysym] : round.remaps) {
      auto row = map.keysyms.begin() + (keycode - map.first_keycode) * map.per_keycode;
      std::fill(row, row + map.per_keycode, keysym);
    }
    for (const TypedKey& key : round.keys) {
      const auto row = map.row(key.keycode);
      const std::uint32_t typed = key.shift != 0 ? row[1] : row[0];
      if (key.shift != 0) EXPECT_EQ(map.row(key.shift)[0], kShiftL);
      EXPECT_EQ(typed, character_keysym(text[next])) << "character " << next;
      ++next;
    }
    EXPECT_TRUE(SpareKeycodes::holds(map, round));
    spare.sent(round, now);
    now += 1ms;  // the round trip
  }
  EXPECT_EQ(next, text.size());
  return map;
}

TEST(SpareKeycodeRotation, EveryKeyTypesItsCharacterAndReuseWaits) {
  SpareKeycodes spare;
  KeymapSnapshot map = small_map(3);
  spare.reconcile(map);
  EXPECT_EQ(spare.size(), 3u);
  auto now = TypingClock::time_point{} + 10s;
  // More characters outside the map than spare keycodes, some of them twice, beside keys of the
  // map with and without Shift.
  const auto text = chars("äAöü!ßäéb");
  const auto rounds = spare.plan(text, map, now, 10s);
  ASSERT_TRUE(rounds);
  ASSERT_EQ(rounds->size(), 2u);
  EXPECT_TRUE((*rounds)[0].keys[1] == (TypedKey{8, 10}));  // A: key a with Shift
  EXPECT_TRUE((*rounds)[0].keys[4] == (TypedKey{9, 10}));  // !: key 1 with Shift
  const auto start = now;
  map = play(spare, map, *rounds, text, now);
  // The second round gave new keysyms to keycodes the first pressed: it went out once the
  // reuse time had passed, not before.
  EXPECT_GE(now - start, kKeycodeReuseAfter);
  EXPECT_LE(now - start, kKeycodeReuseAfter + 2ms);

  // Typed again at once: what the spare keycodes still hold needs no new keysym.
  const auto again = spare.plan(chars("éä"), map, now, 0s);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE((*again)[0].remaps.empty());
}

TEST(SpareKeycodeRotation, RefusedBeforeAnyKey) {
  struct Case {
    const char* name;
    int spare;
    std::u32string text;
    TypingClock::duration budget;
    bool typed;
  };
  const Case cases[] = {
      {"a control character", 3, U"a\x01", 10s, false},   {"no spare keycode", 0, U"aä", 10s, false},
      {"keys of the map only", 0, U"aA1!b", 0s, true},    {"a backspace not on the map", 0, U"a\b", 0s, false},
      {"a wait over the budget", 1, U"äö", 100ms, false}, {"a wait within the budget", 1, U"äö", 1s, true},
  };
  for (const Case& c : cases) {
    SpareKeycodes spare;
    const auto map = small_map(c.spare);
    spare.reconcile(map);
    const std::vector<char32_t> text(c.text.begin(), c.text.end());
    EXPECT_EQ(spare.plan(text, map, TypingClock::time_point{} + 10s, c.budget).has_value(), c.typed) << c.name;
  }
  EXPECT_FALSE(text_characters("a\xC3"));  // not UTF-8
  EXPECT_EQ(text_characters("a\r\nb").value().size(), 3u);
}

TEST(SpareKeycodeRotation, AKeycodeTakenBySomeoneElseLeavesThePool) {
  SpareKeycodes spare;
  KeymapSnapshot map = small_map(2);
  spare.reconcile(map);
  auto now = TypingClock::time_point{} + 10s;
  const auto text = chars("ä");
  map = play(spare, map, spare.plan(text, map, now, 1s).value(), text, now);
  spare.reconcile(map);
  EXPECT_EQ(spare.size(), 2u);  // ours, holding ä
  // Another program gives our keycode a keysym of its own.
  const int ours = spare.plan(text, map, now, 1s).value()[0].keys[0].keycode;
  std::fill_n(map.keysyms.begin() + (ours - 8) * 2, 2, kAlpha);
  spare.reconcile(map);
  EXPECT_EQ(spare.size(), 1u);
  const auto rounds = spare.plan(text, map, now, 1s).value();
  EXPECT_NE(rounds[0].keys[0].keycode, ours);
  map = play(spare, map, rounds, text, now);
  EXPECT_EQ(map.single_keysym(ours), kAlpha);
  // Checked after a round: a key the round relied on that changed meanwhile is seen.
  std::fill_n(map.keysyms.begin() + (rounds[0].keys[0].keycode - 8) * 2, 2, kAlpha);
  EXPECT_FALSE(SpareKeycodes::holds(map, rounds[0]));
}

}  // namespace
