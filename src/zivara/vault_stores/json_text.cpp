#include "zivara/vault_stores/json_text.hpp"

#include "proto/json/reader.hpp"

namespace wevi_zivara::vault_stores {

using wevi_proto::json::read_elements;
using wevi_proto::json::read_members;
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
  if (!read_elements(r, [&] { return take_value(r, text, out.emplace_back()); }) || !r.finish()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> split_object_members(std::string_view text) {
  Reader r(text);
  if (r.peek() != '{' || !r.begin_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  const auto member = [&](std::string_view key) {
    return take_value(r, text, out.emplace_back(std::string(key), std::string_view()).second);
  };
  if (!read_members(r, member) || !r.finish()) return std::nullopt;
  return out;
}

}  // namespace wevi_zivara::vault_stores
