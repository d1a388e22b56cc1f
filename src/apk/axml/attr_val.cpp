/*
 * Turns the type byte, datum and raw string index of a binary XML attribute into an AttrVal, and
 * reads such values back as a flag or a number. Conversions that have no sensible answer give
 * none, so callers can tell a missing value from 0 or false.
 */
#include "apk/axml/axml.hpp"
#include "apk/base/text.hpp"

namespace wevi_apk::axml {

std::optional<bool> AttrVal::as_bool() const {
  switch (kind) {
    case Kind::Ref:
      return std::nullopt;
    case Kind::Int:
      return num != 0;
    case Kind::Bool:
      return num != 0;
    case Kind::Str: {
      std::string lower = ascii_lower(str);
      if (lower == "1" || lower == "true") return true;
      if (lower == "0" || lower == "false") return false;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> AttrVal::as_number() const {
  if (kind != Kind::Str) return num;
  std::string_view s = str;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so 64 bits
    // cannot overflow; "4294967296" fails at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

AttrVal decode_attr_val(uint8_t data_type, uint32_t data, uint32_t raw_index, const StringPool& pool) {
  auto text_at = [&](uint32_t i) -> const std::string* { return i < pool.size() ? &pool[i] : nullptr; };
  switch (data_type) {
    case 1:
      return AttrVal::ref(data);
    case 3:
      // The datum is the string index here; the raw index is a fallback, and empty text the last
      // resort.
      if (auto* s = text_at(data)) return AttrVal::text(*s);
      if (auto* s = text_at(raw_index)) return AttrVal::text(*s);
      return AttrVal::text({});
    case 16:
    case 17:
      return AttrVal::integer(data);
    case 18:
      // Any nonzero datum, such as 0xFFFFFFFF, is stored as 1.
      return AttrVal::boolean(data != 0);
    default:
      if (auto* s = text_at(raw_index)) return AttrVal::text(*s);
      return AttrVal::integer(data);
  }
}

}  // namespace wevi_apk::axml
