// Reading of adjacently tagged messages: one JSON object with a tag key
// naming the variant and a content key holding its data, in either order
// ({"method": "x", "params": {...}}), or the array form ["x", {...}].
//
// Tag first, the content is read straight from the text; content first, it
// is captured (checked, its depth counted) and read again once the tag is
// known, from a reader marked buffered, so both orders give the same values
// and fault texts. A key repeated in captured content is reported as the
// duplicate when the content turns out malformed after it, as the straight
// read stops at that key. Other keys are skipped whole, whatever their
// depth; a second tag or content key is a duplicate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/json/reader.hpp"

namespace wevi_proto::json {

struct TaggedSpec {
  std::string_view tag_key;                 // "method"
  std::string_view content_key;             // "params"
  std::string_view envelope;                // "adjacently tagged enum WrpRpcRequest"
  std::span<const std::string_view> names;  // wire names by variant index
  // In the object form the tag may also be {"name": null}.
  bool tag_as_object = false;
};

// What the caller does with the content of the variant that the tag names.
class TaggedContent {
 public:
  virtual ~TaggedContent() = default;
  // Reads the content value of `variant` at the reader's position.
  virtual bool read(Reader& r, std::size_t variant) = 0;
  // The object ended after the tag without content: complete a variant
  // that needs none, or fail (missing field).
  virtual bool missing(Reader& r, std::size_t variant) = 0;
  // When set, a "req_id" member of the object form is read into it (see
  // read_request_number) instead of being skipped: the message and its
  // request number in one read of the text.
  std::optional<std::uint64_t>* request_number = nullptr;
};

// Reads a variant name (a JSON string) and its index in `names`; an unknown
// name fails listing every name.
bool read_variant_name(Reader& r, std::span<const std::string_view> names, std::size_t& out);

// Reads the whole message; only blanks may follow it.
bool read_tagged(Reader& r, const TaggedSpec& table, TaggedContent& content);

}  // namespace wevi_proto::json
