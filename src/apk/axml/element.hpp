// Start-element decoding shared by the manifest and drawable readers.
#pragma once

#include <string>
#include <vector>

#include "apk/axml/axml.hpp"
#include "apk/base/chunks.hpp"

namespace wevi_apk::axml::detail {

inline constexpr uint16_t kStringPoolType = 0x0001;
inline constexpr uint16_t kXmlType = 0x0003;
inline constexpr uint16_t kResourceMapType = 0x0180;
inline constexpr uint16_t kStartElementType = 0x0102;
inline constexpr uint16_t kEndElementType = 0x0103;
// Smallest start element accepted; it covers the fixed fields read below, the last of which ends
// at byte 30.
inline constexpr size_t kMinStartElement = 36;
// One attribute record is read up to its byte 20, the end of the datum.
inline constexpr size_t kMinAttributeStride = 20;

struct Attribute {
  std::string name;
  uint32_t res_id;
  AttrVal value;
};

// Null for an index past the pool, such as 0xFFFFFFFF. The pointer lasts only until the pool is
// changed or replaced.
inline const std::string* pool_text(const StringPool& pool, uint32_t i) { return i < pool.size() ? &pool[i] : nullptr; }

// Calls visit(Attribute&&) for each attribute of the start element `c` that
// fits inside the chunk.
template <class Visit>
void for_each_attribute(Bytes buf, const Chunk& c, const StringPool& pool, const std::vector<uint32_t>& ids,
                        Visit&& visit) {
  // The caller must have checked kMinStartElement, as the fixed fields are read without bounds
  // checks.
  const size_t end = c.pos + c.size;
  // The stored offset counts from byte 16 of the chunk: with the chunk at 100 and an offset of 20,
  // attributes start at 136.
  const size_t start = c.pos + 16 + le16(buf, c.pos + 24);
  // A declared stride below 20 is raised so that records never overlap; a larger one skips the
  // extra bytes.
  const size_t stride = std::max<size_t>(le16(buf, c.pos + 26), kMinAttributeStride);
  const size_t count = le16(buf, c.pos + 28);
  for (size_t i = 0; i < count; ++i) {
    size_t a = start + i * stride;
    // Comparing a with end first keeps the unsigned subtraction from wrapping.
    if (a > end || end - a < kMinAttributeStride) return;
    uint32_t name_index = le32(buf, a + 4);
    const std::string* name = pool_text(pool, name_index);
    // One index serves both tables: entry i of the resource map is the id of the name at pool
    // string i.
    visit(Attribute{name ? *name : std::string(), name_index < ids.size() ? ids[name_index] : 0u,
                    decode_attr_val(buf[a + 15], le32(buf, a + 16), le32(buf, a + 8), pool)});
  }
}

// Appends to ids without clearing it. A 20-byte chunk with an 8-byte header gives 3 ids; leftover
// bytes short of a full id are ignored.
inline void read_resource_map(Bytes buf, const Chunk& c, std::vector<uint32_t>& ids) {
  if (c.size < c.header_size) return;
  size_t n = (c.size - c.header_size) / 4;
  for (size_t k = 0; k < n; ++k) ids.push_back(le32(buf, c.pos + c.header_size + 4 * k));
}

// Header size and document end; false when the buffer is not binary XML.
inline bool document_bounds(Bytes buf, size_t& header, size_t& end) {
  if (buf.size() < 8 || le16(buf, 0) != kXmlType) return false;
  header = le16(buf, 2);
  // The declared size is capped at the buffer. The header size is not checked against it, so
  // callers compare the two before walking.
  end = std::min<size_t>(buf.size(), le32(buf, 4));
  return true;
}

}  // namespace wevi_apk::axml::detail
