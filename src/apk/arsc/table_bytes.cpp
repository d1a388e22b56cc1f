/*
 * Serves byte ranges of a table either straight from memory or by positioned file reads through a
 * window. The descriptor decides which: without one, held_ is the table itself; with one, it is
 * only the last stretch read. at() tries the pass, then the window, and reads the file when both
 * miss.
 */
#include "apk/arsc/table_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace wevi_apk::arsc {

// size_ is taken from held_ after the move, which works because held_ is declared before size_.
TableBytes::TableBytes(ByteBuffer bytes) : held_(std::move(bytes)), size_(held_.size()) {}

TableBytes TableBytes::file_range(const std::filesystem::path& path, uint64_t offset, size_t size) {
  TableBytes t;
  const std::string& native = path.native();
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (native.find('\0') != std::string::npos) return t;
  t.fd_ = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (t.fd_ < 0) return t;
  t.file_offset_ = offset;
  t.size_ = size;
  return t;
}

TableBytes::~TableBytes() {
  if (fd_ >= 0) ::close(fd_);
}

// The source keeps no descriptor and size 0, so its destructor closes nothing and its at() returns
// nothing.
TableBytes::TableBytes(TableBytes&& o) noexcept
    : held_(std::move(o.held_)),
      fd_(std::exchange(o.fd_, -1)),
      file_offset_(o.file_offset_),
      size_(std::exchange(o.size_, 0)),
      window_pos_(o.window_pos_),
      window_len_(std::exchange(o.window_len_, 0)),
      read_ahead_(o.read_ahead_),
      pass_(std::exchange(o.pass_, nullptr)) {}

TableBytes& TableBytes::operator=(TableBytes&& o) noexcept {
  // What this held leaves with `taken`, closed as it goes.
  TableBytes taken(std::move(o));
  std::swap(held_, taken.held_);
  std::swap(fd_, taken.fd_);
  std::swap(file_offset_, taken.file_offset_);
  std::swap(size_, taken.size_);
  std::swap(window_pos_, taken.window_pos_);
  std::swap(window_len_, taken.window_len_);
  std::swap(read_ahead_, taken.read_ahead_);
  std::swap(pass_, taken.pass_);
  return *this;
}

void TableBytes::set_read_ahead(size_t bytes) {
  if (bytes < read_ahead_ && fd_ >= 0) {
    // Swapping with a temporary frees the capacity, which clear() would keep. In memory held_ is
    // the table, hence the descriptor test.
    ByteBuffer().swap(held_);
    window_len_ = 0;
  }
  read_ahead_ = bytes;
}

Bytes TableBytes::at(size_t pos, size_t len) {
  if (pos >= size_) return {};
  len = std::min(len, size_ - pos);
  if (fd_ < 0) return Bytes(held_).subspan(pos, len);
  if (pass_) {
    if (Bytes seen = pass_->look(file_offset_ + pos, len); seen.size() == len) return seen;
  }
  if (pos >= window_pos_ && pos - window_pos_ <= window_len_ && len <= window_len_ - (pos - window_pos_)) {
    return Bytes(held_).subspan(pos - window_pos_, len);
  }
  // With 1000 bytes in all, read-ahead 4096 and 8 bytes asked at 900, this reads the last 100.
  const size_t want = std::min(std::max(len, read_ahead_), size_ - pos);
  held_.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_, held_.data() + got, want - got, static_cast<off_t>(file_offset_ + pos + got));
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error keeps what has arrived, so the window and the result may be short.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  window_pos_ = pos;
  window_len_ = got;
  return Bytes(held_).subspan(0, std::min(len, got));
}

}  // namespace wevi_apk::arsc
