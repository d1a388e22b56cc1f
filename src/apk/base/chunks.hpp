// Walks the chunk sequence of Android's binary XML and resource-table
// formats: each chunk is a u16 type, a u16 header size and a u32 total size.
// The walk ends quietly at the first chunk whose header does not fit, whose
// size is below 8 or that runs past `end`.
#pragma once

#include <algorithm>

#include "apk/base/bytes.hpp"

namespace wevi_apk {

struct Chunk {
  size_t pos;
  uint16_t type;
  uint16_t header_size;
  size_t size;
};

// The walk over bytes fetched piecemeal: header(pos) gives the bytes at pos,
// up to 8 (fewer where they end). visit(const Chunk&) returns false to stop
// the walk early.
template <class Header, class Visit>
void walk_chunk_headers(size_t start, size_t end, Header&& header, Visit&& visit) {
  size_t pos = start;
  while (pos <= end && end - pos >= 8) {
    const Bytes h = header(pos);
    Chunk c{pos, le16_or(h, 0, 0), le16_or(h, 2, 8), le32_or(h, 4, 0)};
    if (c.size < 8 || c.size > end - pos) return;
    if (!visit(c)) return;
    pos += c.size;
  }
}

template <class Visit>
void walk_chunks(Bytes buf, size_t start, size_t end, Visit&& visit) {
  auto header = [buf](size_t pos) {
    return pos < buf.size() ? buf.subspan(pos, std::min<size_t>(8, buf.size() - pos)) : Bytes();
  };
  walk_chunk_headers(start, end, header, visit);
}

}  // namespace wevi_apk
