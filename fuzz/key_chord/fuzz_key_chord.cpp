// The key-chord parser on arbitrary input (first line the key, further
// lines the modifiers): it never crashes, and every chord's canonical text
// parses back to the same key and modifier words (or, for
// "ctrl+alt+delete", to the named action).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proto/key_chord/key_chord.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_key_chord {

using namespace wevi_proto::key_chord;

WEVI_FUZZ_TARGET(fuzz_key_chord)(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  const std::string key = lines.front();
  lines.erase(lines.begin());
  const auto parsed = parse_key_chord(key, lines);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  const Chord* chord = std::get_if<Chord>(&*parsed);
  if (!chord) return 0;
  const auto again = parse_key_chord(chord->canonical);
  if (!again) std::abort();
  if (const Chord* back = std::get_if<Chord>(&*again)) {
    if (back->canonical != chord->canonical || back->usage != chord->usage) std::abort();
  } else if (chord->canonical != "ctrl+alt+delete") {
    std::abort();
  }
  return 0;
}

}  // namespace fuzz_key_chord
