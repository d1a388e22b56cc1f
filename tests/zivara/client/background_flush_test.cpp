// The flushing of a download's file while it is written: when a flush
// starts, that there is never more than one at a time, and that it flushes
// the file through a descriptor of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"
#include "zivara/client/background_flush.hpp"
#include "zivara/rt/unique_fd.hpp"

namespace wevi_test::client {
namespace {

using wevi_zivara::client::BackgroundFlush;
using wevi_zivara::rt::UniqueFd;

constexpr std::uint64_t kEvery = 1000;

// A file being written, its flusher, and the flushes it posted, run only when
// the test says so.
struct Flushing {
  TempDir dir;
  std::string path = (dir / "file.part").string();
  UniqueFd writer{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  std::vector<std::function<void()>> posted;
  std::vector<int> flushed_fds;
  std::shared_ptr<BackgroundFlush> flush = BackgroundFlush::open(
      path, [this](std::function<void()> job) { posted.push_back(std::move(job)); }, kEvery,
      [this](int fd) { flushed_fds.push_back(fd); });

  void run_posted() {
    auto jobs = std::move(posted);
    posted.clear();
    for (auto& job : jobs) job();
  }
};

TEST(BackgroundFlush, StartsOnceEnoughWasWrittenAndNeverTwoAtOnce) {
  Flushing f;
  ASSERT_TRUE(f.writer);
  f.flush->wrote(kEvery - 1);
  EXPECT_TRUE(f.posted.empty()) << "started before enough was written";
  f.flush->wrote(1);
  ASSERT_EQ(f.posted.size(), 1u);
  // Written while that flush waits to run or runs: no second one.
  f.flush->wrote(3 * kEvery);
  EXPECT_EQ(f.posted.size(), 1u);
  f.run_posted();
  EXPECT_EQ(f.flushed_fds.size(), 1u);
  // What came before the flush ran counts for nothing more; what comes after
  // starts the next one once there is enough of it.
  f.flush->wrote(kEvery / 2);
  EXPECT_TRUE(f.posted.empty());
  f.flush->wrote(kEvery / 2);
  ASSERT_EQ(f.posted.size(), 1u);
  f.run_posted();
  EXPECT_EQ(f.flushed_fds.size(), 2u);
}

TEST(BackgroundFlush, FlushesTheSameFileThroughADescriptorOfItsOwn) {
  Flushing f;
  ASSERT_TRUE(f.writer);
  f.flush->wrote(kEvery);
  f.run_posted();
  ASSERT_EQ(f.flushed_fds.size(), 1u);
  const int fd = f.flushed_fds[0];
  // A write-back error is reported once per open file: the writer's own fsync must still see it.
  EXPECT_NE(fd, f.writer.get());
  struct stat flushed{}, written{};
  ASSERT_EQ(::fstat(fd, &flushed), 0) << "the flusher's descriptor is not open";
  ASSERT_EQ(::fstat(f.writer.get(), &written), 0);
  EXPECT_EQ(flushed.st_ino, written.st_ino);
  EXPECT_EQ(flushed.st_dev, written.st_dev);
}

TEST(BackgroundFlush, KeepsItselfAliveUntilAPostedFlushRan) {
  Flushing f;
  f.flush->wrote(kEvery);
  ASSERT_EQ(f.posted.size(), 1u);
  f.flush.reset();  // the download ended while its flush still waited
  f.run_posted();
  EXPECT_EQ(f.flushed_fds.size(), 1u);
}

TEST(BackgroundFlush, AFileThatCannotBeOpenedAgainIsNotFlushed) {
  TempDir dir;
  std::vector<std::function<void()>> posted;
  const auto flush = BackgroundFlush::open((dir / "gone.part").string(),
                                           [&](std::function<void()> job) { posted.push_back(std::move(job)); }, kEvery,
                                           [](int) { ADD_FAILURE() << "flushed a file it could not open"; });
  flush->wrote(10 * kEvery);
  EXPECT_TRUE(posted.empty());
}

}  // namespace
}  // namespace wevi_test::client
