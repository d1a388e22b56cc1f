// One pass through a file, front to back, in blocks: every byte goes once and
// in order to the pass's consumer (a digest), and a reader may look at bytes
// as the pass goes by them. A file that must be read whole anyway (to hash
// it) is thus read once for both: a reader of a large stored entry walks it
// as it passes instead of reading it again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "apk/base/bytes.hpp"
#include "apk/base/error.hpp"

namespace wevi_apk {

class FilePass {
 public:
  using Consume = std::function<void(Bytes)>;

  // Opens the file; nothing is read yet.
  static std::expected<FilePass, IoError> open(const std::filesystem::path& path, Consume consume);
  ~FilePass();
  FilePass(FilePass&&) noexcept;
  FilePass& operator=(FilePass&&) = delete;

  // The `len` bytes at `offset` of the file, the pass reading on (and
  // consuming) up to them; valid until the next call. Fewer (none) when they
  // lie before the pass's window, already gone by, or when the file ends or a
  // read fails first (the failure is kept for finish()).
  Bytes look(uint64_t offset, size_t len);

  // Reads and consumes the rest of the file: the first read failure, if any.
  std::expected<void, IoError> finish();

 private:
  FilePass(int fd, Consume consume) : fd_(fd), consume_(std::move(consume)) {}
  // Reads on into the window after its last `keep` bytes; false at the end.
  bool read_block(size_t keep, size_t at_least);

  int fd_;
  Consume consume_;
  ByteBuffer window_;  // the file's bytes from window_start_ up to next_
  uint64_t window_start_ = 0;
  uint64_t next_ = 0;  // where the next read starts
  bool ended_ = false;
  std::optional<IoError> failure_;
};

}  // namespace wevi_apk
