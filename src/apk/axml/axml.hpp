// Reader for Android's compiled binary XML: the manifest facts the package
// inspection needs, the drawable references of an XML drawable, and the
// string-pool reader that the resource table shares. It is not a general
// XML decoder; resource references stay references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apk/base/bytes.hpp"
#include "apk/base/error.hpp"

namespace wevi_apk::axml {

// A typed attribute value.
struct AttrVal {
  enum class Kind { Str, Ref, Int, Bool };
  Kind kind = Kind::Int;
  std::string str;   // Str
  uint32_t num = 0;  // Ref: resource id; Int: datum; Bool: 0 or 1

  static AttrVal text(std::string s) { return {Kind::Str, std::move(s), 0}; }
  static AttrVal ref(uint32_t id) { return {Kind::Ref, {}, id}; }
  static AttrVal integer(uint32_t v) { return {Kind::Int, {}, v}; }
  static AttrVal boolean(bool b) { return {Kind::Bool, {}, b ? 1u : 0u}; }

  // Ref: none; Int: not 0; Bool: itself; Str: "1"/"true" and "0"/"false"
  // (ASCII case-insensitive), anything else none.
  std::optional<bool> as_bool() const;
  // Ref and Int: the datum; Bool: 0 or 1; Str: a decimal u32 with an
  // optional leading '+', none when it does not parse.
  std::optional<uint32_t> as_number() const;

  friend bool operator==(const AttrVal&, const AttrVal&) = default;
};

using StringPool = std::vector<std::string>;

// Where a string pool's parts lie, counted from the start of its chunk.
struct PoolLayout {
  size_t end = 0, offsets = 0, strings = 0, count = 0;
  bool utf8 = false;
};

// Checks a pool chunk from its header (its first 28 bytes, fewer when the
// bytes end sooner) and the number of bytes from the chunk's start to the end
// of what holds it; fails as StringPoolView::open does. For readers that
// fetch a pool piecemeal.
ApkResult<PoolLayout> read_pool_layout(Bytes header, size_t available);
inline constexpr size_t kPoolHeaderLen = 28;
// Bytes a pool string takes from its first byte (length prefixes and text),
// known from its first four bytes (`head`; fewer give at most their size).
size_t pool_string_extent(Bytes head, bool utf8);
// Lossy text of a pool string given from its first byte, cut where `s` ends.
std::string pool_string_text(Bytes s, bool utf8);

// A string-pool chunk checked and indexed but not decoded: texts are decoded
// one at a time on request. Views the buffer it was opened on.
class StringPoolView {
 public:
  StringPoolView() = default;  // an empty pool
  // Fails with InvalidManifest on a wrong type, a chunk past the buffer or
  // more than 500,000 strings.
  static ApkResult<StringPoolView> open(Bytes buf, size_t pos);
  // Strings whose offset fits inside the chunk.
  size_t size() const { return layout_.count; }
  // Lossy text of string i (< size()); cut at the chunk end.
  std::string at(size_t i) const;

 private:
  Bytes buf_;
  size_t pos_ = 0;
  PoolLayout layout_;
};

struct ParsedManifest {
  std::optional<std::string> package_name;
  std::optional<uint32_t> version_code;
  std::optional<AttrVal> version_name;
  std::optional<AttrVal> label;
  std::optional<AttrVal> icon;
  std::optional<AttrVal> round_icon;
  std::optional<uint32_t> min_sdk_version;
  std::optional<uint32_t> target_sdk_version;
  // Raw screenOrientation of the first launcher activity that declares one.
  std::optional<uint32_t> launcher_screen_orientation;
  std::vector<std::string> permissions;  // first-seen order, no duplicates
  bool game_hint = false;
  bool declares_accessibility_service = false;
  bool declares_media_projection = false;
};

// The string-pool chunk at offset `pos` of `buf`. Offsets that do not fit end
// the list early; strings that cross the chunk end are cut there. Fails with
// InvalidManifest on a wrong type, a chunk past the buffer or more than
// 500,000 strings.
ApkResult<StringPool> parse_string_pool(Bytes buf, size_t pos);

AttrVal decode_attr_val(uint8_t data_type, uint32_t data, uint32_t raw_index, const StringPool& pool);

// Fails only on a missing document header or an unreadable string pool;
// everything else irregular ends the walk or is skipped.
ApkResult<ParsedManifest> parse_android_manifest(Bytes doc);

// drawable/src values of item, bitmap, foreground, background and monochrome
// elements, in document order. Never fails.
std::vector<AttrVal> parse_xml_drawable_refs(Bytes doc);

}  // namespace wevi_apk::axml
