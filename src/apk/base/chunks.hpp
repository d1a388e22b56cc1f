// Walks the chunk sequence of Android's binary XML and resource-table
// formats: each chunk is a u16 type, a u16 header size and a u32 total size.
// The walk ends quietly at the first chunk whose header does not fit, whose
// size is below 8 or that runs past `end`.
#pragma once

#include "apk/base/bytes.hpp"

namespace wevi_apk {

struct Chunk {
  size_t pos;
  uint16_t type;
  uint16_t header_size;
  size_t size;
};

// visit(const Chunk&) returns false to stop the walk early.
template <class Visit>
void walk_chunks(Bytes buf, size_t start, size_t end, Visit&& visit) {
  size_t pos = start;
  while (pos <= end && end - pos >= 8) {
    Chunk c{pos, le16_or(buf, pos, 0), le16_or(buf, pos + 2, 8), le32_or(buf, pos + 4, 0)};
    if (c.size < 8 || c.size > end - pos) return;
    if (!visit(c)) return;
    pos += c.size;
  }
}

}  // namespace wevi_apk
