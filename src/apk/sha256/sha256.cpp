#include "apk/sha256/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "apk/sha256/compress.hpp"

namespace wevi_apk::sha256 {
namespace {

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr size_t kFileBufferSize = 256 * 1024;
// Files from this size on are read ahead on a second thread; below it the
// thread would cost more than the overlap gains.
constexpr uint64_t kReadAheadFrom = 4 * kFileBufferSize;
constexpr size_t kReadAheadBuffers = 4;

// Hashes `n` zeros: what a hole of a sparse file reads as. They come from
// memory, since reading them would have the kernel fill a fresh page-cache
// page per 4 KiB.
void add_zeros(Sha256& digest, uint64_t n) {
  static const std::vector<uint8_t> zeros(kFileBufferSize);
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    digest.update(std::span(zeros.data(), k));
    n -= k;
  }
}

// Closes the descriptor on every path out of the file hash.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file front to back into the buffers `next_buffer` gives: `data`
// gets what each read brought, `zeros` the length of each hole (looked for
// only when `seek_holes`). 0 at the end of the file, or the errno of the read
// that failed.
template <class NextBuffer, class Data, class Zeros>
int walk_file(int fd, bool seek_holes, NextBuffer next_buffer, Data data, Zeros zeros) {
  off_t at = 0;
  for (;;) {
    if (seek_holes) {
      // Moves the file offset to the next data, if there is any.
      const off_t next = ::lseek(fd, at, SEEK_DATA);
      if (next >= at) {
        if (next > at) zeros(static_cast<uint64_t>(next - at));
        at = next;
      } else if (errno == ENXIO) {  // the rest, up to the end, is a hole
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size > at) zeros(static_cast<uint64_t>(st.st_size - at));
        return 0;
      } else {
        seek_holes = false;  // not supported here: everything is read
      }
    }
    const std::span<uint8_t> buffer = next_buffer();
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) return errno;
    if (got == 0) return 0;
    data(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
    at += got;
  }
}

// A large file is read on a second thread while this one hashes what was
// read before: the copy out of the page cache (a sixth of the hash's time)
// then overlaps the rounds instead of coming before each buffer's. None,
// with nothing read, when the system gives no thread.
std::optional<int> hash_with_read_ahead(int fd, Sha256& digest) {
  struct Piece {
    std::span<const uint8_t> data;
    uint64_t zeros = 0;
  };
  std::array<std::vector<uint8_t>, kReadAheadBuffers> slots;
  for (auto& s : slots) s.resize(kFileBufferSize);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> ready;
  size_t handed = 0, hashed = 0;  // data pieces
  bool done = false;
  int failed = 0;

  std::jthread reader;
  try {
    reader = std::jthread([&] {
      auto hand = [&](Piece piece) {
        {
          std::lock_guard lock(mutex);
          ready.push_back(piece);
          if (piece.zeros == 0) ++handed;
        }
        changed.notify_one();
      };
      auto next_buffer = [&] {
        std::unique_lock lock(mutex);
        // The slot after the last one handed over is free once fewer than all are waiting.
        changed.wait(lock, [&] { return handed - hashed < slots.size(); });
        return std::span(slots[handed % slots.size()]);
      };
      const int error = walk_file(
          fd, true, next_buffer, [&](std::span<const uint8_t> bytes) { hand(Piece{bytes, 0}); },
          [&](uint64_t n) { hand(Piece{{}, n}); });
      {
        std::lock_guard lock(mutex);
        failed = error;
        done = true;
      }
      changed.notify_one();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }

  for (;;) {
    Piece piece;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done || !ready.empty(); });
      if (ready.empty()) break;
      piece = ready.front();
      ready.pop_front();
    }
    if (piece.zeros > 0) {
      add_zeros(digest, piece.zeros);
      continue;
    }
    digest.update(piece.data);
    {
      std::lock_guard lock(mutex);
      ++hashed;
    }
    changed.notify_one();
  }
  return failed;
}

}  // namespace

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::compress_block(std::span<const uint8_t, 64> block) {
  detail::best_compress()(state_.data(), block.data(), 1);
}

void Sha256::update(std::span<const uint8_t> bytes) {
  total_len_ += bytes.size();
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  if (buffered_len_ > 0) {
    size_t room = 64 - buffered_len_;
    if (n < room) {
      std::memcpy(buffer_.data() + buffered_len_, p, n);
      buffered_len_ += n;
      return;
    }
    std::memcpy(buffer_.data() + buffered_len_, p, room);
    detail::best_compress()(state_.data(), buffer_.data(), 1);
    buffered_len_ = 0;
    p += room;
    n -= room;
  }
  if (size_t whole = n / 64; whole > 0) {
    detail::best_compress()(state_.data(), p, whole);
    p += whole * 64;
    n -= whole * 64;
  }
  if (n > 0) std::memcpy(buffer_.data(), p, n);
  buffered_len_ = n;
}

Digest Sha256::finalize() && {
  std::array<uint8_t, 64> block{};
  std::memcpy(block.data(), buffer_.data(), buffered_len_);
  block[buffered_len_] = 0x80;
  if (buffered_len_ + 1 > 56) {
    compress_block(block);
    block.fill(0);
  }
  uint64_t bits = total_len_ * 8;
  for (int i = 0; i < 8; ++i) block[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress_block(block);

  Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  return out;
}

std::string Sha256::finalize_hex() && { return to_hex(std::move(*this).finalize()); }

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::expected<std::string, IoError> sha256_file_hex(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return std::unexpected(IoError::nul_in_path());
  Fd file{::open(native.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(IoError::from_errno(errno));

  Sha256 digest;
  // Holes are looked for only where the size is true: files of /proc give 0.
  struct stat st{};
  const bool regular = ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  std::optional<int> failed;
  if (regular && static_cast<uint64_t>(st.st_size) >= kReadAheadFrom) failed = hash_with_read_ahead(file.fd, digest);
  if (!failed) {
    std::vector<uint8_t> buffer(kFileBufferSize);
    failed = walk_file(
        file.fd, regular, [&] { return std::span(buffer); },
        [&](std::span<const uint8_t> bytes) { digest.update(bytes); }, [&](uint64_t n) { add_zeros(digest, n); });
  }
  if (*failed != 0) return std::unexpected(IoError::from_errno(*failed));
  return std::move(digest).finalize_hex();
}

}  // namespace wevi_apk::sha256
