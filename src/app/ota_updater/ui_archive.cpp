/*
 * Unpacks a tar stream into a folder through a stack of byte sources that pull from one another.
 * At the bottom a descriptor or a memory span supplies bytes, a gzip layer inflates them when the
 * input is compressed, and for archive files a thread decodes ahead of the writer. On top, a cap
 * counts the decoded bytes and hands them to the extractor, which reads a 512-byte header, acts on
 * it, consumes payload and padding, and expects the next header right there. Folders and files are
 * reached by descriptor from the destination root, one path piece at a time. Errors travel up as
 * text, and hitting the cap replaces the usual wording.
 */
#include "app/ota_updater/ui_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/ota_updater/file_util.hpp"
#include "app/ota_updater/isal_lib.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/unique_fd.hpp"

namespace wevi_zivara_app_lib::ota_updater {
namespace {

using wevi_zivara::rt::UniqueFd;

// Headers take one block, and payloads are padded up to a whole number of them.
constexpr std::size_t kBlock = 512;
// Compared with the sum of the size fields of all entries, skipped ones included; a sum of exactly
// this value still passes.
constexpr std::uint64_t kMaxDeclaredTotal = 48ull << 20;  // 50,331,648
constexpr std::uint64_t kMaxDecodedStream = 64ull << 20;
constexpr std::size_t kMaxHeaders = 8192;
constexpr std::size_t kMaxFiles = 2048;
constexpr std::uint64_t kMaxLongName = 4096;
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kSkipChunk = 4096;

// Shared by three limits: the declared total, the header count and the decoded bytes.
constexpr std::string_view kCeiling = "extracted UI archive exceeds 48 MiB safety ceiling";
constexpr std::string_view kTruncatedPayload = "truncated tar entry payload";

std::string errno_text(int e) { return wevi_zivara::vault::system_error_text(e); }

// The decoded stream, cut off after 64 MiB: a read past that reports the
// ceiling, so a gzip bomb or endless headers stop there.
class CappedSource final : public TarByteSource {
 public:
  explicit CappedSource(TarByteSource& inner) : inner_(inner) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    // Cannot wrap: requests are trimmed to what is left, so consumed_ stops at the cap at the
    // latest.
    const std::uint64_t left = kMaxDecodedStream - consumed_;
    if (left == 0) {
      // At the cap exactly: only the end of the stream is still fine.
      std::uint8_t probe = 0;
      // One byte tells a stream that ends exactly at the cap from one that goes on. An end or a
      // read error is passed on as it is and leaves over_ unset.
      auto got = inner_.read({&probe, 1});
      if (!got || *got == 0) return got;
      // Lets the extractor recognise this failure and report the bare ceiling text instead of a
      // "corrupt" or "failed streaming" one.
      over_ = true;
      return std::unexpected(std::string(kCeiling));
    }
    // With 100 bytes left, a 512-byte request becomes a 100-byte one; the next read then takes the
    // probe above.
    if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
    auto got = inner_.read(out);
    if (got) consumed_ += *got;
    return got;
  }
  bool over_ceiling() const { return over_; }

 private:
  TarByteSource& inner_;
  std::uint64_t consumed_ = 0;
  bool over_ = false;
};

// Reads until `out` is full or the stream ends; the count read.
std::expected<std::size_t, std::string> read_full(TarByteSource& in, std::span<std::uint8_t> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    auto got = in.read(out.subspan(have));
    if (!got) return std::unexpected(std::move(got.error()));
    // A count below out.size() therefore means the stream ended, while an error discards the count
    // of what was read before it.
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

// Borrows the descriptor and does not close it, so the owner must keep it open for as long as this
// source is read.
class FdSource final : public TarByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) return std::unexpected(errno_text(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class MemorySource final : public TarByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, out.begin());
    // The span shrinks from the front; once it is empty, reads return 0, which is the end of the
    // stream.
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The first gzip member of the compressed source, read through a 256 KiB
// buffer (ISA-L's inflater, as the core patch's). Compressed input that ends
// before the member does is the end of the decoded stream; what follows the
// member is not read.
class GzipSource final : public TarByteSource {
 public:
  // The inflater's state holds its own history window, which is large, hence the heap. A library
  // that failed to load is not reported here but by the first read.
  explicit GzipSource(TarByteSource& compressed)
      : compressed_(compressed), in_(kReadBuffer), state_(std::make_unique<inflate_state>()), isal_(IsalLib::get()) {
    if (isal_) isal_->inflate_init(state_.get());
    // Must follow inflate_init, which resets this field. The gzip mode makes the inflater take the
    // member's header and trailer itself.
    state_->crc_flag = ISAL_GZIP;
  }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (!isal_) return std::unexpected(std::string(IsalLib::load_error()));
    // With no room for output the loop below could not end by producing a byte, since its test
    // would compare 0 with 0.
    if (out.empty()) return 0;
    inflate_state& z = *state_;
    z.next_out = out.data();
    z.avail_out = static_cast<std::uint32_t>(out.size());
    // Goes on until at least one byte comes out, because a return of 0 means the end to the
    // caller. Input that yields nothing yet, such as the gzip header, just causes another round.
    // After the member's end the loop is not entered and reads keep returning 0.
    while (z.avail_out == out.size() && z.block_state != ISAL_BLOCK_FINISH) {
      // Refilled only once the inflater has used everything up, as next_in points into in_ and a
      // refill overwrites it.
      if (z.avail_in == 0 && !input_ended_) {
        auto got = compressed_.read(in_);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) input_ended_ = true;
        z.next_in = in_.data();
        z.avail_in = static_cast<std::uint32_t>(*got);
      }
      const std::uint32_t room = z.avail_out;
      const int rc = isal_->inflate(&z);
      // Negative codes are errors. ISAL_NEED_DICT is positive but cannot be satisfied here, so it
      // counts as one too; other positive codes let the loop continue.
      if (rc < 0 || rc == ISAL_NEED_DICT) return std::unexpected(fmt::format("corrupt gzip stream ({})", rc));
      // Cut short: once the input is gone, only what the inflater still holds comes.
      if (input_ended_ && z.avail_in == 0 && z.avail_out == room) break;
    }
    return out.size() - z.avail_out;
  }

 private:
  TarByteSource& compressed_;
  std::vector<std::uint8_t> in_;
  std::unique_ptr<inflate_state> state_;
  const IsalLib* isal_;
  bool input_ended_ = false;
};

// Decodes ahead on a thread of its own into a few fixed buffers, so that
// inflating overlaps the file writes of the reader; a failure or the end
// reaches the reader in order, after the bytes before it.
class ReadAheadSource final : public TarByteSource {
 public:
  explicit ReadAheadSource(TarByteSource& inner) : inner_(inner) {
    for (auto& c : chunks_) c.bytes.resize(kReadBuffer);
    for (std::size_t i = 0; i < chunks_.size(); ++i) free_.push_back(i);
    // Started last, because produce() uses the sized buffers and the filled free list at once.
    thread_ = std::thread([this] { produce(); });
  }
  // The thread looks at stop_ only while waiting for a free chunk, so the join may last until the
  // chunk in progress is filled. The inner source must still be alive until then.
  ~ReadAheadSource() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    while (!current_ || offset_ == chunks_[*current_].size) {
      std::unique_lock lock(mutex_);
      if (current_) {
        // Handed back before the wait, so that the producer can refill it while the reader sleeps.
        free_.push_back(*current_);
        current_.reset();
        changed_.notify_all();
      }
      changed_.wait(lock, [&] { return !ready_.empty(); });
      const std::size_t i = ready_.front();
      Chunk& c = chunks_[i];
      if (c.error) return std::unexpected(*c.error);  // stays at the front: every later read fails alike
      // The empty end chunk also stays at the front. The producer has exited by then, so if it
      // were popped, the next read would wait for good.
      if (c.size == 0) return 0;
      ready_.pop_front();
      current_ = i;
      offset_ = 0;
    }
    // No lock is needed from here: the index is in neither queue, so the producer cannot touch
    // this chunk.
    const Chunk& c = chunks_[*current_];
    const std::size_t n = std::min(out.size(), c.size - offset_);
    std::copy_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
    offset_ += n;
    return n;
  }

 private:
  // Belongs to whichever side has taken its index out of a queue. The mutex guards the queues and
  // stop_, not the contents, and passing an index under it makes the contents visible to the other
  // side.
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
    std::optional<std::string> error;
  };

  void produce() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        i = free_.front();
        free_.pop_front();
      }
      Chunk& c = chunks_[i];
      auto got = read_full(inner_, c.bytes);
      c.size = got ? *got : 0;
      if (!got) c.error = std::move(got.error());
      // A short chunk is not yet the last one; the end is an empty chunk of its own. A 600 KiB
      // stream gives chunks of 256, 256, 88 and 0 KiB, and the thread ends after the fourth.
      const bool last = !got || *got == 0;
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(i);
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  TarByteSource& inner_;
  std::array<Chunk, 4> chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_, ready_;  // chunk indices
  bool stop_ = false;
  std::optional<std::size_t> current_;  // the chunk being read (reader's side only)
  // How much of the current chunk has been handed out; meaningful only while current_ is set.
  std::size_t offset_ = 0;
  std::thread thread_;
};

// The size field: base-256 when its first byte is 0x80, else octal text.
std::expected<std::uint64_t, std::string> header_size(std::span<const std::uint8_t, kBlock> block) {
  const auto field = block.subspan(124, 12);
  if (field[0] == 0x80) {
    std::uint64_t v = 0;
    // The last eight of the twelve bytes, big-endian, fill the 64-bit value exactly: 0x02 0x00 at
    // the end, with zeros before, gives 512.
    for (std::size_t i = 4; i < 12; ++i) v = (v << 8) | field[i];
    return v;
  }
  const std::string text = trim_tar_field(field);
  // A blank field counts as size 0, not as an error.
  if (text.empty()) return 0;
  const auto fail = [&](std::string_view why) {
    return std::unexpected("invalid tar octal size '" + text + "': " + std::string(why));
  };
  std::string_view digits = text;
  // One leading plus is accepted, but a plus alone is refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '7') return fail("invalid digit found in string");
    if (v > (UINT64_MAX >> 3)) return fail("number too large to fit in target type");
    // The text "00000001750" gives 1*512 + 7*64 + 5*8 + 0 = 1000.
    v = (v << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Leading white space, "./" and "/" go, and trailing "/"; the pieces of
// what remains (empty when nothing does).
std::string normalize_entry_path(std::string_view name) {
  // The three strips run once each, in this order: ".//a/" becomes "a", but "/./a" becomes "./a",
  // which split_safe then refuses for its "." piece.
  std::string_view p = wevi_proto::unicode::trim_white_space(name);
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

// Cuts at each slash and returns an empty list as soon as one piece is unacceptable, so "a//b" and
// "a/../b" both give nothing. The pieces are views into `path`, which has to outlive them.
std::vector<std::string_view> split_safe(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find_first_of("\\:") != std::string_view::npos)
      return {};
    pieces.push_back(piece);
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// The folders of the destination as a chain of open descriptors: an entry in
// the folder of the one before reuses them, and no piece follows a link.
class FolderChain {
 public:
  explicit FolderChain(UniqueFd root) : root_(std::move(root)) {}

  // The descriptor of root/pieces, made where missing; the errno of a failure.
  std::expected<int, int> open(std::span<const std::string_view> pieces) {
    std::size_t common = 0;
    while (common < chain_.size() && common < pieces.size() && chain_[common].name == pieces[common]) ++common;
    // With a/b/c open and a/b/d wanted, two links match, c is dropped, and d is opened relative to
    // b.
    chain_.resize(common);
    for (std::size_t i = common; i < pieces.size(); ++i) {
      const int parent = chain_.empty() ? root_.get() : chain_.back().fd.get();
      const std::string name(pieces[i]);
      // O_NOFOLLOW covers only the last component of a path. Opening a single piece per call
      // extends it to the whole path.
      int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // EEXIST is fine, as something else may have made the name in the meantime; the second
        // open decides whether it is a real folder.
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
        fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) return std::unexpected(errno);
      chain_.push_back({name, UniqueFd(fd)});
    }
    return chain_.empty() ? root_.get() : chain_.back().fd.get();
  }

 private:
  struct Link {
    std::string name;
    UniqueFd fd;
  };
  UniqueFd root_;
  std::vector<Link> chain_;
};

class Extractor {
 public:
  Extractor(TarByteSource& source, UniqueFd root) : in_(source), folders_(std::move(root)), buffer_(kWriteBuffer) {}

  std::expected<std::size_t, std::string> run() {
    for (;;) {
      std::array<std::uint8_t, kBlock> block{};
      auto got = read_full(in_, block);
      if (!got) return fail_read("corrupt gzip/tar stream: ", got.error());
      // An end exactly between blocks is accepted, so the closing zero blocks are not required.
      if (*got == 0) break;
      if (*got < kBlock) return std::unexpected(std::string("truncated tar header"));
      // The first all-zero block ends the archive, and nothing after it is examined.
      if (std::ranges::all_of(block, [](std::uint8_t b) { return b == 0; })) break;
      // Counted for every type, so entries that write no file are bounded as well; the 8,193rd is
      // refused.
      if (++headers_ > kMaxHeaders) return std::unexpected(std::string(kCeiling));
      if (auto step = entry(block); !step) return std::unexpected(std::move(step.error()));
    }
    // An archive of folders alone is a failure, although its folders have been made by now.
    if (files_ == 0) return std::unexpected(std::string("UI bundle tar archive contained zero files"));
    return files_;
  }

 private:
  std::unexpected<std::string> fail_read(std::string_view prefix, const std::string& why) const {
    if (in_.over_ceiling()) return std::unexpected(std::string(kCeiling));
    return std::unexpected(std::string(prefix) + why);
  }

  // Wraps skip_exact, whose "corrupt tar payload" wording would otherwise hide that the cap was
  // the cause.
  std::expected<void, std::string> skip(std::uint64_t count) {
    auto done = skip_exact(in_, count);
    if (!done && in_.over_ceiling()) return std::unexpected(std::string(kCeiling));
    return done;
  }

  std::expected<void, std::string> entry(std::span<const std::uint8_t, kBlock> block) {
    auto size = header_size(block);
    if (!size) return std::unexpected(std::move(size.error()));
    // A saturating sum, so a huge declared size cannot wrap it. With 40 MiB counted and 10 MiB
    // declared, only 8 MiB remain, and the total becomes the limit plus one. Past this check the
    // size is at most 48 MiB, so the later additions and casts fit.
    total_ = *size > kMaxDeclaredTotal - std::min(total_, kMaxDeclaredTotal) ? kMaxDeclaredTotal + 1 : total_ + *size;
    if (total_ > kMaxDeclaredTotal) return std::unexpected(std::string(kCeiling));
    // Size 1000 needs 24 bytes to reach 1024; the outer modulo turns 512 into 0 for sizes that are
    // already a multiple.
    const std::uint64_t padding = (kBlock - *size % kBlock) % kBlock;
    const char type = static_cast<char>(block[156]);

    // The pax headers are passed over and their records not applied. A pending long name survives
    // them and goes to the entry after.
    if (type == 'g' || type == 'x') return skip(*size + padding);
    if (type == 'L') {
      // Tested before the buffer is allocated from the declared size.
      if (*size > kMaxLongName) return std::unexpected(std::string("GNU long name entry exceeds 4 KiB limit"));
      std::vector<std::uint8_t> name(static_cast<std::size_t>(*size));
      auto got = read_full(in_, name);
      if (!got && in_.over_ceiling()) return std::unexpected(std::string(kCeiling));
      if (!got || *got < name.size()) return std::unexpected(std::string(kTruncatedPayload));
      if (auto s = skip(padding); !s) return s;
      // Kept for the next entry that is not a pax or long-name header; a second long name before
      // that replaces the first.
      long_name_ = trim_tar_field(name);
      return {};
    }

    std::string name;
    if (long_name_) {
      name = std::move(*long_name_);
      // Moving the string out leaves the optional engaged, so without the reset the following
      // entry would take an empty long name.
      long_name_.reset();
    } else {
      name = trim_tar_field(block.subspan(0, 100));
      const std::string prefix = trim_tar_field(block.subspan(345, 155));
      // The prefix field holds the leading folders of a split name: "assets/js" and "app.js" join
      // to "assets/js/app.js".
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const std::string path = normalize_entry_path(name);
    // The archive's own root entry "./" normalises to nothing and is passed over.
    if (path.empty()) return skip(*size + padding);
    const auto pieces = split_safe(path);
    if (pieces.empty()) return std::unexpected("unsafe tar entry path rejected: '" + name + "'");

    switch (type) {
      // Older tar formats mark a regular file with a NUL type.
      case '\0':
      case '0':
        if (++files_ > kMaxFiles) return std::unexpected(std::string("UI bundle exceeds maximum allowed file count"));
        // Takes exactly the payload from the stream, which leaves only the padding to skip.
        if (auto w = write_file(path, pieces, *size); !w) return w;
        return skip(padding);
      case '5': {
        if (auto dir = folders_.open(pieces); !dir)
          return std::unexpected("failed creating dir '" + path + "': " + errno_text(dir.error()));
        return skip(*size + padding);
      }
      // Fails the whole archive, so no entry can plant a link for a later one to pass through.
      case '1':
      case '2':
        return std::unexpected("symlinks/hardlinks prohibited in UI bundle: '" + name + "'");
      // Other types, such as devices and FIFOs, are not created; their payload is consumed to stay
      // aligned with the next header.
      default:
        return skip(*size + padding);
    }
  }

  std::expected<void, std::string> write_file(const std::string& path, std::span<const std::string_view> pieces,
                                              std::uint64_t size) {
    // entry() passes at least one piece, so the subtraction cannot wrap. A file at the top level
    // leaves zero pieces, and open() then returns the root.
    auto parent = folders_.open(pieces.first(pieces.size() - 1));
    if (!parent) return std::unexpected("failed creating parent for '" + path + "': " + errno_text(parent.error()));
    const std::string leaf(pieces.back());
    // A link already standing at the file's own name makes this open fail instead of being written
    // through.
    UniqueFd file(::openat(*parent, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return std::unexpected("failed creating '" + path + "': " + errno_text(errno));
    std::uint64_t left = size;
    while (left > 0) {
      // Bounded by what is left of this payload, so the read cannot run into the padding or the
      // next header.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      auto got = in_.read(std::span(buffer_).first(want));
      if (!got) {
        if (in_.over_ceiling()) return std::unexpected(std::string(kCeiling));
        return std::unexpected("failed streaming '" + path + "': " + got.error());
      }
      if (*got == 0) return std::unexpected(std::string(kTruncatedPayload));
      if (auto w = detail::write_all(file.get(), std::span(buffer_).first(*got)); !w)
        return std::unexpected("failed streaming '" + path + "': " + w.error());
      left -= *got;
    }
    // Closed by hand because a delayed write error may show up only here; release() comes first so
    // that the descriptor is not closed twice.
    if (::close(file.release()) != 0) return std::unexpected("failed flushing '" + path + "': " + errno_text(errno));
    return {};
  }

  CappedSource in_;
  FolderChain folders_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t total_ = 0;
  std::size_t files_ = 0;
  std::size_t headers_ = 0;
  // A GNU long name waiting for the entry it belongs to.
  std::optional<std::string> long_name_;
};

}  // namespace

std::string trim_tar_field(std::span<const std::uint8_t> field) {
  const auto end = std::ranges::find(field, std::uint8_t{0});
  const std::string bytes(field.begin(), end);
  const std::string text = wevi_proto::unicode::from_utf8_lossy(bytes);
  return std::string(wevi_proto::unicode::trim_white_space(text));
}

std::expected<void, std::string> skip_exact(TarByteSource& source, std::uint64_t count) {
  // A source cannot seek, so skipping means reading into a scratch buffer. Called through the
  // extractor, skipped bytes thus count toward the decoded cap.
  std::array<std::uint8_t, kSkipChunk> chunk{};
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
    auto got = source.read(std::span(chunk).first(want));
    if (!got) return std::unexpected("corrupt tar payload: " + got.error());
    if (*got == 0) return std::unexpected(std::string(kTruncatedPayload));
    count -= *got;
  }
  return {};
}

std::expected<std::size_t, std::string> extract_safe_ui_tar(TarByteSource& source,
                                                            const std::filesystem::path& destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return std::unexpected("failed creating extraction dir: " + ec.message());
  // The destination itself may be a link, as O_NOFOLLOW is absent here; the rule against following
  // links starts below it.
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected("failed creating extraction dir: " + errno_text(errno));
  return Extractor(source, std::move(root)).run();
}

std::expected<std::size_t, std::string> extract_safe_ui_tar_gz_file(const std::filesystem::path& archive,
                                                                    const std::filesystem::path& destination) {
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected("读取前端热更包失败: " + errno_text(errno));
  FdSource file(fd.get());
  GzipSource gzip(file);
  // Declared last and therefore destroyed first: its thread is joined before the decoder, the
  // source and the descriptor it reads from go away.
  ReadAheadSource ahead(gzip);
  return extract_safe_ui_tar(ahead, destination);
}

std::expected<std::size_t, std::string> extract_safe_ui_tar_gz_bytes(std::span<const std::uint8_t> archive,
                                                                     const std::filesystem::path& destination) {
  MemorySource bytes(archive);
  // No read-ahead here, so inflating happens on the calling thread between the writes.
  GzipSource gzip(bytes);
  return extract_safe_ui_tar(gzip, destination);
}

std::expected<std::size_t, std::string> extract_safe_ui_tar_bytes(std::span<const std::uint8_t> tar,
                                                                  const std::filesystem::path& destination) {
  MemorySource bytes(tar);
  return extract_safe_ui_tar(bytes, destination);
}

}  // namespace wevi_zivara_app_lib::ota_updater
