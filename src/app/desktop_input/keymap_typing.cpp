/*
 * Turns text into batches of key taps, lending keycodes without keysyms to the characters the
 * keyboard map lacks. The pool is first reconciled with a fresh snapshot; planning then simulates
 * the whole text on a copy of the pool and leaves the real one alone. Each round is to go out no
 * earlier than not_before tells, and must then be recorded with sent, because the next round's
 * not_before reads the times stored there. A snapshot taken after the round shows through holds
 * whether its keycodes still meant what the plan assumed.
 */
#include "app/desktop_input/keymap_typing.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

std::optional<std::vector<char32_t>> text_characters(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = wevi_proto::unicode::decode_at(text, i);
    if (!d.valid) return std::nullopt;
    out.push_back(d.value);
    i += d.len;
    // The carriage return is already stored, so only the line feed after it is dropped: "a\r\nb"
    // gives three characters, while "\n\r" still gives two.
    if (d.value == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

std::optional<std::uint32_t> character_keysym(char32_t c) {
  switch (c) {
    case 8:
    case 127:
      return 0xFF08;
    case 9:
      return 0xFF09;
    case 10:
    case 13:
      return 0xFF0D;
    default:
      break;
  }
  // Zero is refused here too, so a returned keysym is never 0, the value that marks a pool keycode
  // with nothing given.
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return std::nullopt;
  if (c <= 0xFF) return c;
  return 0x01000000u | c;
}

int KeymapSnapshot::last_keycode() const {
  // With first_keycode 8, 4 keysyms per keycode and 992 keysyms this is 8 + 248 - 1 = 255. With no
  // columns the result lies below the first keycode, so every row is empty and nothing is divided
  // by zero.
  return per_keycode > 0 ? first_keycode + static_cast<int>(keysyms.size()) / per_keycode - 1 : first_keycode - 1;
}

std::span<const std::uint32_t> KeymapSnapshot::row(int keycode) const {
  if (keycode < first_keycode || keycode > last_keycode()) return {};
  return std::span(keysyms).subspan(static_cast<std::size_t>(keycode - first_keycode) * per_keycode, per_keycode);
}

bool KeymapSnapshot::empty_row(int keycode) const {
  const auto r = row(keycode);
  // all_of is true on an empty range, so without the first test a keycode outside the map would
  // pass as spare.
  return !r.empty() && std::ranges::all_of(r, [](std::uint32_t k) { return k == 0; });
}

std::uint32_t KeymapSnapshot::single_keysym(int keycode) const {
  std::uint32_t one = 0;
  for (std::uint32_t k : row(keycode)) {
    if (k == 0 || k == one) continue;
    if (one != 0) return 0;
    one = k;
  }
  return one;
}

void SpareKeycodes::reconcile(const KeymapSnapshot& map) {
  std::erase_if(pool_, [&](const auto& entry) {
    const auto& [keycode, slot] = entry;
    if (map.row(keycode).empty()) return true;
    // A keycode whose row was cleared stays ours. The loop below resets its keysym to 0 but keeps
    // last_used, so the wait after its last press still holds.
    if (map.empty_row(keycode)) return false;
    return slot.keysym == 0 || map.single_keysym(keycode) != slot.keysym;
  });
  for (int k = std::max(map.first_keycode, 8); k <= std::min(map.last_keycode(), 255); ++k)
    if (map.empty_row(k)) pool_[static_cast<std::uint8_t>(k)].keysym = 0;
}

namespace {

// Where a keysym sits on the map's own keys (not the pool's): column 0 taps alone, column 1
// with Shift held.
struct MapPlace {
  std::uint8_t keycode;
  int column;
};

}  // namespace

std::optional<std::vector<TypingRound>> SpareKeycodes::plan(std::span<const char32_t> text, const KeymapSnapshot& map,
                                                            TypingClock::time_point now,
                                                            TypingClock::duration budget) const {
  auto find_on_map = [&](std::uint32_t keysym, int columns) -> std::optional<MapPlace> {
    // Columns form the outer loop, so a place that needs no Shift wins over a shifted one on a
    // lower keycode. Pool keycodes are skipped because their keysyms may change between rounds.
    for (int column = 0; column < std::min(columns, map.per_keycode); ++column)
      for (int k = std::max(map.first_keycode, 8); k <= std::min(map.last_keycode(), 255); ++k)
        if (!pool_.contains(static_cast<std::uint8_t>(k)) && map.row(k)[column] == keysym)
          return MapPlace{static_cast<std::uint8_t>(k), column};
    return std::nullopt;
  };
  const auto shift = find_on_map(kShiftLKeysym, 1);

  // Each character: a key of the map, or a keysym for a spare keycode.
  struct Item {
    std::uint32_t keysym;
    std::optional<MapPlace> place;
  };
  std::vector<Item> items;
  items.reserve(text.size());
  std::map<std::uint32_t, std::optional<MapPlace>> places;
  std::set<std::uint32_t> spare_needed;
  for (char32_t c : text) {
    const auto keysym = character_keysym(c);
    if (!keysym) return std::nullopt;
    auto [it, fresh] = places.try_emplace(*keysym);
    if (fresh) {
      // Without a Shift_L key on the map column 1 cannot be typed, so a character found only there
      // gets a spare keycode instead.
      it->second = find_on_map(*keysym, shift ? 2 : 1);
      if (!it->second) spare_needed.insert(*keysym);
    }
    items.push_back({*keysym, it->second});
  }

  struct Sim {
    std::uint32_t keysym;
    TypingClock::time_point last_used;
    int round = -1;  // the last round that taps or remaps it
  };
  std::map<std::uint8_t, Sim> sim;
  for (const auto& [keycode, slot] : pool_) sim[keycode] = {slot.keysym, slot.last_used};

  std::vector<TypingRound> rounds(1);
  int r = 0;
  TypingClock::time_point start = now;  // when the current round goes out
  // Stamps the keycodes of the finished round with its planned send time, so that giving one a new
  // keysym later pushes the next round back.
  auto close_round = [&] {
    for (auto& [keycode, s] : sim)
      if (s.round == r) s.last_used = start;
    rounds.emplace_back();
    ++r;
  };
  for (const Item& item : items) {
    if (item.place) {
      const bool shifted = item.place->column == 1;
      rounds[r].keys.push_back({item.place->keycode, shifted ? shift->keycode : std::uint8_t{0}});
      rounds[r].checks.push_back({item.place->keycode, item.place->column, item.keysym});
      if (shifted) rounds[r].checks.push_back({shift->keycode, 0, kShiftLKeysym});
      continue;
    }
    // A keycode that already carries the keysym is tapped again with no remap and no wait, even
    // within the same round. Free slots hold 0 and cannot match.
    auto held = std::ranges::find_if(sim, [&](const auto& e) { return e.second.keysym == item.keysym; });
    if (held == sim.end()) {
      if (sim.empty()) return std::nullopt;
      // The keycode to give this keysym: not tapped in this round; best one that needs no wait
      // and holds nothing the text still wants, else the one free soonest.
      auto rank = [&](const Sim& s) {
        const bool waits = s.last_used + kKeycodeReuseAfter > start;
        // Tuples compare left to right and false sorts first: no wait beats a wait, then an
        // unwanted keysym beats one the text uses, then the oldest press wins.
        return std::tuple(waits, spare_needed.contains(s.keysym), s.last_used);
      };
      auto pick = [&] {
        auto best = sim.end();
        for (auto it = sim.begin(); it != sim.end(); ++it)
          if (it->second.round != r && (best == sim.end() || rank(it->second) < rank(best->second))) best = it;
        return best;
      };
      held = pick();
      // Every spare keycode is already tapped in this round. Closing it makes all of them eligible
      // again, and as the pool is not empty the second pick succeeds.
      if (held == sim.end()) {
        close_round();
        held = pick();
      }
      // With a single spare keycode, unused for long, and two characters that need it, round 0
      // starts at now and round 1 at now + 250 ms, so a budget of 200 ms refuses the text.
      start = std::max(start, held->second.last_used + kKeycodeReuseAfter);
      held->second.keysym = item.keysym;
      rounds[r].remaps.emplace_back(held->first, item.keysym);
    }
    held->second.round = r;
    rounds[r].keys.push_back({held->first, 0});
    rounds[r].spare_used.emplace_back(held->first, item.keysym);
  }
  if (start - now > budget) return std::nullopt;
  // Only empty text leaves an empty round, since a round is closed just before a key is added to
  // the next one.
  if (rounds.back().keys.empty()) rounds.pop_back();
  return rounds;
}

TypingClock::time_point SpareKeycodes::not_before(const TypingRound& round) const {
  TypingClock::time_point at{};
  for (const auto& [keycode, keysym] : round.remaps)
    if (const auto it = pool_.find(keycode); it != pool_.end())
      at = std::max(at, it->second.last_used + kKeycodeReuseAfter);
  return at;
}

void SpareKeycodes::sent(const TypingRound& round, TypingClock::time_point at) {
  for (const auto& [keycode, keysym] : round.remaps) pool_[keycode].keysym = keysym;
  // Covers reused keycodes as well as remapped ones, since any press restarts the wait.
  for (const auto& [keycode, keysym] : round.spare_used) pool_[keycode].last_used = at;
}

bool SpareKeycodes::holds(const KeymapSnapshot& map, const TypingRound& round) {
  for (const auto& [keycode, keysym] : round.spare_used)
    if (map.single_keysym(keycode) != keysym) return false;
  for (const auto& check : round.checks) {
    const auto row = map.row(check.keycode);
    if (static_cast<int>(row.size()) <= check.column || row[check.column] != check.keysym) return false;
  }
  return true;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
