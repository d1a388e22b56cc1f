#include "zivara/vault_stores/json_text.hpp"

#include "proto/json/reader.hpp"

namespace wevi_zivara::vault_stores {

using wevi_proto::json::Reader;

namespace {

// The raw text of the value at the reader's position.
bool take_value(Reader& r, std::string_view text, std::string_view& raw) {
  (void)r.peek();
  const std::size_t start = r.offset();
  if (!r.skip_value()) return false;
  raw = text.substr(start, r.offset() - start);
  return true;
}

}  // namespace

std::optional<std::vector<std::string_view>> split_array_elements(std::string_view text) {
  Reader r(text);
  if (r.peek() != '[' || !r.begin_array()) return std::nullopt;
  std::vector<std::string_view> out;
  bool first = true;
  for (;;) {
    switch (r.next_element(first)) {
      case Reader::Step::End:
        if (!r.finish()) return std::nullopt;
        return out;
      case Reader::Step::Fault:
        return std::nullopt;
      case Reader::Step::Item:
        if (!take_value(r, text, out.emplace_back())) return std::nullopt;
    }
  }
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> split_object_members(std::string_view text) {
  Reader r(text);
  if (r.peek() != '{' || !r.begin_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  bool first = true;
  std::string_view key;
  for (;;) {
    switch (r.next_key(first, key)) {
      case Reader::Step::End:
        if (!r.finish()) return std::nullopt;
        return out;
      case Reader::Step::Fault:
        return std::nullopt;
      case Reader::Step::Item: {
        auto& member = out.emplace_back(std::string(key), std::string_view());
        if (!take_value(r, text, member.second)) return std::nullopt;
      }
    }
  }
}

}  // namespace wevi_zivara::vault_stores
