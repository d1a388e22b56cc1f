/*
 * These tests hold the project's SHA-256 against independent answers: published vectors, OpenSSL
 * and the `sha256sum` tool. They start with the hash object and its compression functions, go on
 * to whole files, including sparse ones and failures, and end with `BackgroundSha256`, which takes
 * pieces in order and hashes them in jobs that a caller-supplied function runs. The job runners
 * vary from two real threads to a list that is held back, so the digest is checked under different
 * timings. Input comes from seeded generators, which makes a failure repeatable.
 */
#include <gtest/gtest.h>

#include "apk/sha256/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "apk/sha256/background.hpp"

#include "apk/sha256/compress.hpp"
#include "apk/support/peer.hpp"

namespace {

using wevi_apk::sha256::Sha256;
using wevi_apk::sha256::sha256_file_hex;
using wevi_apk_test::ScratchDir;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// `finalize_hex` is called on an rvalue because finishing uses the hash up; hence the `std::move`
// here and in the tests below.
std::string ours_hex(std::span<const uint8_t> data) {
  Sha256 h;
  h.update(data);
  return std::move(h).finalize_hex();
}

// `md` is sized for the largest digest OpenSSL offers, so the span is cut to the `len` it reports,
// 32 bytes for SHA-256. The hex text is made by the project's own `to_hex`, so a fault there would
// not show in these comparisons; `HexIsLowerCaseWithLeadingZeros` checks it separately.
std::string openssl_hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return wevi_apk::sha256::to_hex(std::span(md, len));
}

// The same seed gives the same bytes on every run, as the standard fixes the output of
// `std::mt19937`. The low byte of each number is kept.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Known answers of FIPS 180-4 and its example documents.
TEST(Sha256, FipsVectors) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ours_hex(bytes_of(c.message)), c.digest) << c.message.size() << " bytes";
  }
}

// Padding boundaries and every short length, against OpenSSL.
TEST(Sha256, EveryLengthAroundBlockBoundariesMatchesOpenssl) {
  // Lengths 0 to 300 cross the 64-byte block boundary four times. They include the padding edge:
  // 55 bytes plus the marker byte and the 8-byte length fill exactly one block, while 56 bytes
  // need a second.
  auto data = random_bytes(300, 1);
  for (size_t n = 0; n <= data.size(); ++n) {
    auto part = std::span(data.data(), n);
    ASSERT_EQ(ours_hex(part), openssl_hex(part)) << n << " bytes";
  }
}

TEST(Sha256, DigestDoesNotDependOnHowInputIsSplit) {
  auto data = random_bytes(1000000, 2);
  std::string whole = ours_hex(data);
  EXPECT_EQ(whole, openssl_hex(data));

  // Single bytes make the hash gather each block in its own buffer, with no whole block ever
  // handed over at once.
  Sha256 one_byte;
  for (uint8_t b : data) one_byte.update(std::span(&b, 1));
  EXPECT_EQ(std::move(one_byte).finalize_hex(), whole);

  std::mt19937 rng(3);
  Sha256 ragged;
  size_t pos = 0;
  while (pos < data.size()) {
    // Sizes run from 0 to 299, so one update may end inside a block, complete a partly filled one
    // or bring several whole ones. A size of 0 leaves `pos` where it is and the loop simply draws
    // again.
    size_t n = std::min<size_t>(rng() % 300, data.size() - pos);
    ragged.update(std::span(data.data() + pos, n));  // includes empty updates
    pos += n;
  }
  EXPECT_EQ(std::move(ragged).finalize_hex(), whole);
}

// The hardware rounds and the portable rounds agree block for block.
TEST(Sha256, HardwareAndPortableCompressionAgree) {
  namespace d = wevi_apk::sha256::detail;
  // `compress_shani` uses instructions that a CPU without the extension cannot execute, so the
  // check has to come before the call.
  if (!d::shani_available()) GTEST_SKIP() << "CPU has no SHA extensions";
  for (size_t blocks : {1u, 2u, 7u, 64u}) {
    auto data = random_bytes(64 * blocks, static_cast<uint32_t>(blocks));
    // Both functions carry on from whatever state they are given, so equal arbitrary values serve
    // as well as the real initial state. Each gets its own copy because the state is updated in
    // place.
    uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    d::compress_portable(a, data.data(), blocks);
    d::compress_shani(b, data.data(), blocks);
    EXPECT_TRUE(std::equal(a, a + 8, b)) << blocks << " blocks";
  }
}

TEST(Sha256, HexIsLowerCaseWithLeadingZeros) {
  EXPECT_EQ(wevi_apk::sha256::to_hex(std::vector<uint8_t>{0x00, 0x0a, 0xff}), "000aff");
}

// Files of awkward sizes, against Debian's sha256sum: small ones read and
// hashed in turn, large ones (from four buffers on) read ahead on a thread.
TEST(Sha256File, MatchesSha256sum) {
  auto tool = wevi_apk_test::find_tool("sha256sum");
  if (!tool) GTEST_SKIP() << "sha256sum not installed";
  ScratchDir dir;
  // Has to match the size of the file hash's buffers for the sizes below to fall on its edges: one
  // byte short of a buffer, exactly one, and either side of the four buffers at which reading
  // ahead begins.
  const size_t buffer = 256 * 1024;
  for (size_t size : {size_t{0}, size_t{3}, size_t{55}, size_t{56}, size_t{64}, buffer - 1, buffer, 3 * buffer,
                      3 * buffer + 17, 4 * buffer, 4 * buffer + 1, 11 * buffer + 4095}) {
    auto path = dir / ("f" + std::to_string(size));
    auto data = random_bytes(size, static_cast<uint32_t>(size));
    wevi_apk_test::write_file(path, data);
    auto run = wevi_apk_test::run_tool({*tool, path.string()});
    ASSERT_EQ(run.status, 0);
    auto ours = sha256_file_hex(path);
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    // The tool prints the digest as 64 hex digits followed by the file name, so the rest of the
    // line is cut off.
    EXPECT_EQ(*ours, run.out.substr(0, 64)) << size << " bytes";
    EXPECT_EQ(*ours, ours_hex(data));
  }
}

// Sparse files, whose holes are hashed without being read, against sha256sum
// and against the same bytes written out; and a file of /proc, whose size (0)
// says nothing of its content.
TEST(Sha256File, HolesHashAsTheZerosTheyReadAs) {
  auto tool = wevi_apk_test::find_tool("sha256sum");
  if (!tool) GTEST_SKIP() << "sha256sum not installed";
  ScratchDir dir;
  const size_t mib = 1 << 20;
  // A stretch of random data within a file; whatever no piece covers stays a hole.
  struct Piece {
    size_t at, size;
  };
  struct Case {
    const char* what;
    size_t size;
    std::vector<Piece> data;
  } cases[] = {
      {"hole only", 3 * mib + 5, {}},
      {"data, then a hole to the end", 4 * mib, {{0, 20'000}}},
      {"a hole, then data to the end", 2 * mib + 100, {{2 * mib, 100}}},
      {"data between holes, off block boundaries", 5 * mib, {{mib + 123, 70'000}, {3 * mib + 4097, 300'001}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The content in full, with zeros where the file has holes. Each piece is copied here as well
    // as written to the file, so hashing this buffer gives the expected digest without relying on
    // the file.
    std::vector<uint8_t> dense(c.size, 0);
    const auto path = dir / "sparse";
    // The path is reused by all cases, so it is emptied first; otherwise data of the previous case
    // would remain where this one expects a hole. Extending the empty file with `truncate` then
    // adds length without writing data.
    wevi_apk_test::write_file(path, {});
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& piece : c.data) {
      // The offset doubles as the seed, so the two pieces of the last case hold different bytes.
      const auto bytes = random_bytes(piece.size, static_cast<uint32_t>(piece.at));
      std::copy(bytes.begin(), bytes.end(), dense.begin() + static_cast<std::ptrdiff_t>(piece.at));
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(piece.at)),
                static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
    auto ours = sha256_file_hex(path);
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_EQ(*ours, ours_hex(dense));
    auto run = wevi_apk_test::run_tool({*tool, path.string()});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(*ours, run.out.substr(0, 64));
  }
  auto run = wevi_apk_test::run_tool({*tool, "/proc/version"});
  ASSERT_EQ(run.status, 0);
  auto ours = sha256_file_hex("/proc/version");
  ASSERT_TRUE(ours.has_value()) << ours.error().message;
  EXPECT_EQ(*ours, run.out.substr(0, 64));
  // An implementation that trusted the reported size of 0 would return the digest of empty input,
  // which this line rules out.
  EXPECT_NE(*ours, ours_hex({})) << "the content, not the size, is hashed";
}

TEST(Sha256File, FailuresCarryTheSystemError) {
  ScratchDir dir;
  auto missing = sha256_file_hex(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  auto directory = sha256_file_hex(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code, std::errc::is_a_directory);

  // The length is given because the literal alone would end at the NUL and name a file "abc"; 7
  // covers three letters, the NUL and three letters more.
  auto nul = sha256_file_hex(std::string("abc\0def", 7));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");

  // Root may read a file whatever its mode, so the refusal can be provoked only as another user.
  if (::geteuid() != 0) {
    auto locked = dir / "locked";
    wevi_apk_test::write_file(locked, {1, 2, 3});
    ::chmod(locked.c_str(), 0);
    auto denied = sha256_file_hex(locked);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().code, std::errc::permission_denied);
  }
}

}  // namespace

// ---- BackgroundSha256

namespace background {

using wevi_apk::sha256::BackgroundSha256;

// Jobs run by two threads of their own, in any order between pieces' jobs.
class TwoThreads {
 public:
  // The threads are started in the body, when the mutex, the queue and the flag they use have
  // already been constructed.
  TwoThreads() {
    for (auto& t : threads_) t = std::thread([this] { run(); });
  }
  // The flag is set under the mutex so that a worker cannot miss it between testing its condition
  // and going to sleep. Joining comes before the members are destroyed, as the workers use them
  // until they return.
  ~TwoThreads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The returned function keeps a pointer to this object and must not be called once it is
  // destroyed.
  BackgroundSha256::Post post() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
      }
      wake_.notify_one();
    };
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Checks the queue and not `stop_`, so jobs still queued at destruction are run before the
      // threads leave.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs without the lock, so both threads can work at the same time and new jobs can
      // be posted meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread threads_[2];
};

// Pieces of random sizes (empty ones too), given in order.
std::vector<std::vector<uint8_t>> ragged_pieces(const std::vector<uint8_t>& data, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos < data.size();) {
    // Draws 0 to 69,999 bytes, cut to what is left. A draw of 0 adds an empty piece and does not
    // move `pos`.
    const size_t n = std::min<size_t>(rng() % 70'000, data.size() - pos);
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

}  // namespace background

// Whoever runs the jobs, and however late, the digest is the whole input's;
// `finish` hashes what no job has taken yet itself, so it never waits for a
// job that has not started.
TEST(BackgroundSha256, DigestIsTheWholeInputsWhereverTheJobsRun) {
  using background::BackgroundSha256;
  const auto data = random_bytes(3'000'000, 11);
  const std::string want = openssl_hex(data);
  background::TwoThreads threads;
  std::vector<std::function<void()>> held;  // jobs that run only after `finish`
  struct Way {
    const char* name;
    BackgroundSha256::Post post;
  };
  const Way ways[] = {
      {"two threads", threads.post()},
      {"inline", [](std::function<void()> job) { job(); }},
      {"held until after finish", [&held](std::function<void()> job) { held.push_back(std::move(job)); }},
  };
  uint32_t seed = 20;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // The bound lies far above the 3,000,000 bytes of input, so no piece is refused even when not
    // a single job runs before `finish`.
    auto sha = BackgroundSha256::create(way.post, 1 << 30);
    // Each way of running the jobs gets its own seed, 21 to 23, and so its own cut of the same
    // data.
    for (auto& piece : background::ragged_pieces(data, ++seed)) EXPECT_TRUE(sha->add(std::move(piece)));
    EXPECT_EQ(sha->finish(), want);
    // `held` is filled only by the third way; for the other two this loop does nothing.
    for (auto& job : held) job();  // late jobs find it finished and leave it alone
    held.clear();
    EXPECT_FALSE(sha->add({1, 2, 3}));
    EXPECT_EQ(sha->finish(), std::nullopt);  // spent
  }
  // With no pieces added, even a bound of 0 is enough, and the result is the digest of empty
  // input.
  auto empty = BackgroundSha256::create(threads.post(), 0);
  EXPECT_EQ(empty->finish(), openssl_hex({}));
}

// More bytes waiting than the bound: the digest gives up rather than queue
// without end, and has no result.
TEST(BackgroundSha256, GivesUpBeyondItsQueueBound) {
  using background::BackgroundSha256;
  std::vector<std::function<void()>> held;
  auto sha = BackgroundSha256::create([&held](std::function<void()> job) { held.push_back(std::move(job)); }, 1000);
  // The jobs are held back, so the bytes add up: 600 and 400 reach the bound of 1000 and are
  // accepted, and one more byte is refused. The refusal is final: running the held jobs afterwards
  // frees the queue but brings no digest back.
  EXPECT_TRUE(sha->add(std::vector<uint8_t>(600, 1)));
  EXPECT_TRUE(sha->add(std::vector<uint8_t>(400, 2)));  // exactly at the bound
  EXPECT_FALSE(sha->add(std::vector<uint8_t>(1, 3)));
  EXPECT_FALSE(sha->add(std::vector<uint8_t>(1, 4)));
  for (auto& job : held) job();
  EXPECT_EQ(sha->finish(), std::nullopt);
  // Taken pieces no longer count against the bound.
  auto drained = BackgroundSha256::create([](std::function<void()> job) { job(); }, 1000);
  // Each job runs inside `add`, so nothing is waiting when the next piece arrives. Ten pieces of
  // 1000 bytes pass a bound of 1000, which limits what is waiting and not the total.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(drained->add(std::vector<uint8_t>(1000, static_cast<uint8_t>(i))));
  std::vector<uint8_t> all;
  for (int i = 0; i < 10; ++i) all.insert(all.end(), 1000, static_cast<uint8_t>(i));
  EXPECT_EQ(drained->finish(), openssl_hex(all));
}

// A hashed piece's buffer comes back to be filled again, and refilling it
// never changes a digest: the buffer is given back only once hashed.
TEST(BackgroundSha256, HashedBuffersComeBackForTheNextPiece) {
  using background::BackgroundSha256;
  auto inline_sha = BackgroundSha256::create([](std::function<void()> job) { job(); }, 1 << 20);
  EXPECT_TRUE(inline_sha->spare().empty());
  std::vector<uint8_t> first(1000, 7);
  // Noted before the move. Moving a vector hands over its allocation, so finding the same address
  // later proves that this very buffer came back and not a copy.
  const auto* memory = first.data();
  EXPECT_TRUE(inline_sha->add(std::move(first)));
  auto again = inline_sha->spare();
  EXPECT_EQ(again.data(), memory);
  // The buffer returns with its old size, not cleared, so whoever refills it has to set the size
  // as well as the bytes.
  EXPECT_EQ(again.size(), 1000u);
  EXPECT_TRUE(inline_sha->spare().empty());  // only the one hashed so far

  const auto data = random_bytes(2'000'000, 12);
  background::TwoThreads threads;
  auto sha = BackgroundSha256::create(threads.post(), 1 << 30);
  for (size_t pos = 0; pos < data.size(); pos += 65'536) {
    // May be empty or a buffer used before, depending on how far the threads are. `assign` sets
    // both content and length, which matters for the last piece: after 30 pieces of 65,536 bytes,
    // 33,920 remain.
    auto piece = sha->spare();
    const size_t n = std::min<size_t>(65'536, data.size() - pos);
    piece.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    EXPECT_TRUE(sha->add(std::move(piece)));
  }
  EXPECT_EQ(sha->finish(), openssl_hex(data));
}
