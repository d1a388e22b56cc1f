/*
 * The file is read with pread() into one sliding window, and read_block() hands each newly read
 * run to the consumer before next_ moves past it. look() drives that loop only as far as its range
 * needs, finish() to the end, so a digest is complete only after finish(). A failed read also sets
 * ended_, which stops later reads and leaves the error for finish() to return.
 */
#include "apk/base/file_pass.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace wevi_apk {
namespace {

// As large as the plain file hash reads: the copies stay in cache.
constexpr size_t kBlock = 256 * 1024;

}  // namespace

std::expected<FilePass, IoError> FilePass::open(const std::filesystem::path& path, Consume consume) {
  const std::string& native = path.native();
  // c_str() would end at an embedded NUL and name a different, shorter path.
  if (native.find('\0') != std::string::npos) return std::unexpected(IoError::nul_in_path());
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return FilePass(fd, std::move(consume));
}

FilePass::~FilePass() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with fd_ -1 and ended_ true, so it closes nothing and reads no more.
FilePass::FilePass(FilePass&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      consume_(std::move(o.consume_)),
      window_(std::move(o.window_)),
      window_start_(o.window_start_),
      next_(o.next_),
      ended_(std::exchange(o.ended_, true)),
      failure_(std::move(o.failure_)) {}

bool FilePass::read_block(size_t keep, size_t at_least) {
  if (ended_ || failure_) return false;
  if (keep > 0) std::memmove(window_.data(), window_.data() + (window_.size() - keep), keep);
  window_start_ = next_ - keep;
  const size_t want = std::max(kBlock, at_least);
  window_.resize(keep + want);
  ssize_t n;
  do {
    n = ::pread(fd_, window_.data() + keep, want, static_cast<off_t>(next_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) failure_ = IoError::from_errno(errno);
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  window_.resize(keep + got);
  if (got == 0) {
    ended_ = true;
    return false;
  }
  // The `keep` bytes in front were consumed by an earlier read and must not be passed again.
  consume_(Bytes(window_).subspan(keep, got));
  next_ += got;
  return true;
}

Bytes FilePass::look(uint64_t offset, size_t len) {
  if (offset < window_start_) return {};
  while (offset + len > next_) {
    // Whatever part of the range the window holds moves to its front.
    const size_t keep = offset < next_ ? static_cast<size_t>(next_ - offset) : 0;
    // With next_ at 1000, look(900, 300) keeps 100 bytes and asks for at least 200 more; a short
    // read goes round again.
    if (!read_block(keep, len - keep)) break;
  }
  if (offset >= next_) return {};
  const size_t at = static_cast<size_t>(offset - window_start_);
  return Bytes(window_).subspan(at, std::min<size_t>(len, window_.size() - at));
}

std::expected<void, IoError> FilePass::finish() {
  while (read_block(0, 0)) {
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace wevi_apk
