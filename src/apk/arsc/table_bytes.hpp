// The bytes of a resource table: held in memory, or read on demand from a
// stretch of a file (a table stored uncompressed in its package), so that a
// table of tens of MiB is never read whole. File reads go through a window: a
// read outside it refills the window from the asked position with at least
// the read-ahead, so a walk in file order reads each stretch once while a
// lookup reads a few bytes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "apk/base/bytes.hpp"
#include "apk/base/file_pass.hpp"

namespace wevi_apk::arsc {

class TableBytes {
 public:
  TableBytes() = default;  // an empty table
  explicit TableBytes(ByteBuffer bytes);
  // `size` bytes from `offset` of the file; the file stays open as long as
  // this object. A file that cannot be opened gives an empty table.
  static TableBytes file_range(const std::filesystem::path& path, uint64_t offset, size_t size);
  ~TableBytes();
  TableBytes(TableBytes&&) noexcept;
  TableBytes& operator=(TableBytes&&) noexcept;

  size_t size() const { return size_; }
  // The least a refill reads; lowering it also lets go of a larger window.
  void set_read_ahead(size_t bytes);
  // Reads of a file's table look first at a pass going through the file
  // (none: no pass); bytes the pass has gone by are read as before.
  void look_at_pass(FilePass* pass) { pass_ = pass; }

  // Up to `len` bytes at `pos`: fewer at the table's end, or where the file
  // has since been cut short or fails to read. Valid until the next call.
  Bytes at(size_t pos, size_t len);

 private:
  ByteBuffer held_;  // in memory: the table; from a file: the window
  int fd_ = -1;
  uint64_t file_offset_ = 0;
  size_t size_ = 0;
  size_t window_pos_ = 0, window_len_ = 0;
  size_t read_ahead_ = 0;
  FilePass* pass_ = nullptr;
};

}  // namespace wevi_apk::arsc
