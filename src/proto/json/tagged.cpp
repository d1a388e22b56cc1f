#include "proto/json/tagged.hpp"

#include <optional>
#include <string>

namespace wevi_proto::json {
namespace {

// The index of `name` in `names`; the first bytes are compared before the
// whole names, as many names of a table have the same length.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == name.size() && (name.empty() || names[i][0] == name[0]) && names[i] == name) return i;
  return std::nullopt;
}

bool lookup(Reader& r, std::span<const std::string_view> names, std::string_view name, std::size_t& out) {
  if (const auto i = index_of(names, name)) {
    out = *i;
    return true;
  }
  return r.unknown_variant(name, names);
}

// The tag's value: a string, or (where allowed) {"name": null}.
bool read_tag(Reader& r, const TaggedSpec& table, bool allow_object, std::size_t& out) {
  if (allow_object && r.peek() == '{')
    return read_unit_map(r, [&](std::string_view name) { return lookup(r, table.names, name, out); });
  return read_variant_name(r, table.names, out);
}

// The variant a text names when it ends the way a reply does, content
// first and then `"tag":"name"`: that content is read at once instead of
// being captured and read again, and kept when the tag turns out to agree.
std::optional<std::size_t> guess_variant(std::string_view text, const TaggedSpec& table) {
  const std::string_view key = table.tag_key;
  if (key.empty() || text.size() < key.size()) return std::nullopt;
  // The last occurrence of the key; its first byte is looked at before the
  // whole key, as rfind compares the key at every position from the end.
  std::size_t at = text.size() - key.size() + 1;
  while (at-- > 0)
    if (text[at] == key[0] && text.substr(at, key.size()) == key) break;
  if (at == std::string_view::npos || at == 0 || text[at - 1] != '"' || text.substr(at + key.size(), 3) != "\":\"")
    return std::nullopt;
  const std::size_t begin = at + key.size() + 3;
  const std::size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return index_of(table.names, text.substr(begin, end - begin));
}

bool read_object_form(Reader& r, const TaggedSpec& table, TaggedContent& content) {
  if (!r.begin_object()) return false;
  std::optional<std::size_t> variant;
  bool have_content = false;
  std::optional<std::size_t> captured;  // offset of content that came before the tag
  int captured_depth = 0;
  std::optional<std::size_t> read_ahead;  // the variant captured content was read as
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step step = r.next_key(first, key);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    if (key == table.tag_key) {
      if (variant) return r.duplicate_field(table.tag_key);
      std::size_t v = 0;
      if (!read_tag(r, table, table.tag_as_object, v)) return false;
      variant = v;
      if (captured && read_ahead == v) {
        have_content = true;
      } else if (captured) {
        Reader again = r.nested(*captured, captured_depth, Reader::Source::Buffered);
        if (!content.read(again, v)) {
          r = std::move(again);  // keep the fault with its position
          return false;
        }
        have_content = true;
      }
    } else if (key == table.content_key) {
      if (have_content || captured) return r.duplicate_field(table.content_key);
      if (variant) {
        if (!content.read(r, *variant)) return false;
        have_content = true;
      } else {
        r.peek();
        captured = r.offset();
        captured_depth = r.depth();
        // Read ahead as the re-read would read it; a read that fails, or that
        // skipped what capturing refuses, leaves the capture to decide.
        if (const auto guess = guess_variant(r.text(), table)) {
          Reader ahead = r.nested(*captured, captured_depth, Reader::Source::Buffered);
          if (content.read(ahead, *guess) && !ahead.skipped_too_deep()) {
            read_ahead = guess;
            r.continue_after(ahead);
            continue;
          }
        }
        if (!r.capture_value()) return false;
      }
    } else if (content.request_number && key == "req_id") {
      if (!read_request_number(r, *content.request_number)) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (!variant) return r.missing_field(table.tag_key);
  return have_content || content.missing(r, *variant);
}

bool read_array_form(Reader& r, const TaggedSpec& table, TaggedContent& content) {
  if (!r.begin_array()) return false;
  bool first = true;
  auto element = [&](int n) {
    switch (r.next_element(first)) {
      case Reader::Step::Item:
        return true;
      case Reader::Step::Fault:
        return false;
      case Reader::Step::End:
        break;
    }
    return r.fail_here("invalid length " + std::to_string(n) + ", expected " + std::string(table.envelope));
  };
  std::size_t v = 0;
  return element(0) && read_tag(r, table, false, v) && element(1) && content.read(r, v) && r.end_array_early(2);
}

}  // namespace

bool read_variant_name(Reader& r, std::span<const std::string_view> names, std::size_t& out) {
  std::string_view name;
  return r.read_string_view(name, "variant identifier") && lookup(r, names, name, out);
}

bool read_tagged(Reader& r, const TaggedSpec& table, TaggedContent& content) {
  bool ok = false;
  switch (r.peek()) {
    case '{':
      ok = read_object_form(r, table, content);
      break;
    case '[':
      ok = read_array_form(r, table, content);
      break;
    default:
      ok = r.invalid_type(table.envelope);
  }
  return ok && r.finish();
}

}  // namespace wevi_proto::json
