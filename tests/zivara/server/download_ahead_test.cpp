// The read-ahead of download chunks on its own: jobs given to a recording
// `post`, run when the test says, against a real file.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_files.hpp"
#include "zivara/server/download_ahead.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

namespace srv = wevi_zivara::server;
namespace fs = std::filesystem;

struct HeldJobs {
  std::vector<std::function<void()>> jobs;
  srv::DownloadReadAhead::Post post() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run_all() {
    auto now = std::move(jobs);
    jobs.clear();
    for (auto& job : now) job();
  }
};

std::string bytes_at(const std::string& data, std::uint64_t offset, std::uint32_t length) {
  return offset >= data.size() ? std::string() : data.substr(offset, length);
}

std::string decoded(const srv::EncodedChunk& c) {
  auto bytes = wevi_zivara::ws::base64_decode(c.base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

class DownloadAheadTest : public testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(9);
    data_.resize(1'000'000);
    for (auto& c : data_) c = static_cast<char>(rng());
    wevi_test::write_file(path_, data_);
  }
  wevi_test::TempDir dir_;
  fs::path path_ = dir_.path() / "file.bin";
  std::string data_;
  HeldJobs held_;
};

// The next chunks are made by jobs started at a request; a request for
// exactly one of them takes it ready, without reading again.
TEST_F(DownloadAheadTest, ChunksMadeAheadAreTakenReady) {
  auto ahead = std::make_shared<srv::DownloadReadAhead>(path_, data_.size(), held_.post());
  constexpr std::uint32_t kLen = 262'144;
  ahead->read_ahead(kLen, kLen);
  ASSERT_EQ(held_.jobs.size(), 3u);  // at 262,144, 524,288 and 786,432: the file ends before a fourth
  EXPECT_EQ(ahead->take_ready(kLen, kLen), std::nullopt);  // not made yet
  held_.run_all();                                         // take_ready itself never reads
  for (std::uint64_t at = kLen; at < data_.size(); at += kLen) {
    auto c = ahead->take_ready(at, kLen);
    ASSERT_TRUE(c.has_value()) << at;
    EXPECT_EQ(decoded(*c), bytes_at(data_, at, kLen));
    EXPECT_EQ(c->eof, at + kLen >= data_.size());
    EXPECT_EQ(ahead->take_ready(at, kLen), std::nullopt);  // taken once
  }
}

// Whatever was started ahead, and in whatever state, a request gets the
// bytes of its own offset and length.
TEST_F(DownloadAheadTest, EveryRequestGetsItsOwnBytes) {
  struct Step {
    std::uint64_t offset;
    std::uint32_t length;
    bool run_jobs_first;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"front to back, jobs run", {{0, 100'000, true}, {100'000, 100'000, true}, {200'000, 100'000, true}}},
      {"front to back, jobs never run", {{0, 100'000, false}, {100'000, 100'000, false}, {200'000, 100'000, false}}},
      {"another length than made ahead", {{0, 100'000, true}, {100'000, 50'000, true}, {150'000, 200'000, true}}},
      {"a jump forward and one back", {{0, 100'000, true}, {700'000, 100'000, true}, {100'000, 100'000, true}}},
      {"past the end", {{900'000, 200'000, true}, {1'100'000, 200'000, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ahead = std::make_shared<srv::DownloadReadAhead>(path_, data_.size(), held_.post());
    for (const auto& step : c.steps) {
      if (step.run_jobs_first) held_.run_all();
      auto ready = ahead->take_ready(step.offset, step.length);
      ahead->read_ahead(step.offset + step.length, step.length);
      auto chunk = ready ? srv::EncodedChunkResult(std::move(*ready)) : ahead->make(step.offset, step.length);
      ASSERT_TRUE(chunk.has_value()) << chunk.error();
      EXPECT_EQ(decoded(*chunk), bytes_at(data_, step.offset, step.length)) << step.offset;
      EXPECT_EQ(chunk->eof, step.offset + step.length >= data_.size());
    }
    held_.run_all();  // late jobs of a finished download change nothing
  }
}

// A read that fails ahead is not served: the request reads again, and a
// file that cannot be opened answers with the system's text.
TEST_F(DownloadAheadTest, FailedReadsAreMadeAgainAtTheRequest) {
  const auto missing = dir_.path() / "later.bin";
  auto ahead = std::make_shared<srv::DownloadReadAhead>(missing, data_.size(), held_.post());
  ahead->read_ahead(0, 1000);
  held_.run_all();  // fails: no file yet
  EXPECT_EQ(ahead->take_ready(0, 1000), std::nullopt);
  auto failed = ahead->make(1000, 1000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "open failed: No such file or directory");
  fs::copy_file(path_, missing);
  auto now = ahead->make(1000, 1000);
  ASSERT_TRUE(now.has_value()) << now.error();
  EXPECT_EQ(decoded(*now), bytes_at(data_, 1000, 1000));
}

}  // namespace
