#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "apk/base/file_pass.hpp"
#include "apk/support/peer.hpp"

namespace {

using wevi_apk::Bytes;
using wevi_apk::FilePass;

std::vector<uint8_t> numbered(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  return bytes;
}

// A pass over a written file and everything its consumer was given.
struct Passed {
  wevi_apk_test::ScratchDir dir;
  std::vector<uint8_t> file;
  std::vector<uint8_t> consumed;
  std::optional<FilePass> pass;

  explicit Passed(size_t size) : file(numbered(size)) {
    wevi_apk_test::write_file(dir / "f", file);
    auto opened = FilePass::open(dir / "f", [this](Bytes b) { consumed.insert(consumed.end(), b.begin(), b.end()); });
    EXPECT_TRUE(opened.has_value());
    if (opened) pass.emplace(std::move(*opened));
  }
  std::vector<uint8_t> expected(uint64_t offset, size_t len) const {
    if (offset >= file.size()) return {};
    auto end = file.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(file.size(), offset + len));
    return {file.begin() + static_cast<ptrdiff_t>(offset), end};
  }
};

std::vector<uint8_t> copy(Bytes b) { return {b.begin(), b.end()}; }

TEST(FilePass, ConsumerGetsEveryByteOnceInOrder) {
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{4095}, size_t{256} << 10, (size_t{256} << 10) + 1, (size_t{3} << 20) + 7}) {
    Passed p(size);
    ASSERT_TRUE(p.pass);
    ASSERT_TRUE(p.pass->finish().has_value());
    EXPECT_EQ(p.consumed, p.file) << size;
    // A second finish reads nothing more.
    ASSERT_TRUE(p.pass->finish().has_value());
    EXPECT_EQ(p.consumed.size(), size);
  }
}

// Looks in file order give the file's bytes wherever the pass's reads end;
// bytes the pass has gone by are no longer given; the end of the file cuts a
// look short. The consumer still sees the whole file once.
TEST(FilePass, LooksAsThePassGoesBy) {
  const size_t size = (size_t{1} << 20) + 333;
  struct Look {
    uint64_t offset;
    size_t len;
    bool given;  // false: the bytes are behind the pass
  };
  const std::vector<Look> looks = {
      {0, 8, true},
      {12, 36, true},
      {(256 << 10) - 4, 8, true},  // across the end of one read
      {(256 << 10) - 2, 2, true},  // kept over from the read before
      {300000, 100, true},         // forward, past bytes never looked at
      {100, 8, false},             // behind the pass
      {300050, 600000, true},      // longer than one read
      {900040, 16, true},
      {size - 10, 64, true},  // cut by the end of the file
      {size + 5, 4, true},    // past the end: nothing
  };
  Passed p(size);
  ASSERT_TRUE(p.pass);
  for (const auto& l : looks) {
    auto seen = copy(p.pass->look(l.offset, l.len));
    if (l.given) {
      EXPECT_EQ(seen, p.expected(l.offset, l.len)) << l.offset << "+" << l.len;
    } else {
      EXPECT_TRUE(seen.empty()) << l.offset;
    }
  }
  ASSERT_TRUE(p.pass->finish().has_value());
  EXPECT_EQ(p.consumed, p.file);
}

TEST(FilePass, AbsentFileIsAnIoError) {
  wevi_apk_test::ScratchDir dir;
  auto pass = FilePass::open(dir / "absent", [](Bytes) {});
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().code, std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
