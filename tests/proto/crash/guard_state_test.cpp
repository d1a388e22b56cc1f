// The breadcrumb queue and the marker file behind it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proto/crash/guard_state.hpp"
#include "proto/crash/records.hpp"
#include "support/temp_files.hpp"

namespace wevi_proto::crash {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests drive InProcessGuardState with breadcrumbs and compare two views of the same data: the
// queue in memory and the marker file on disk. Each record call changes the queue and then has to
// show up in the marker, so most cases read the file back through read_marker. The fixture gives
// each test its own temporary folder and a fixed process id, which makes the marker's path known
// in advance.
class GuardStateTest : public ::testing::Test {
 protected:
  // The start time is a parameter because the line prefixes are computed from it; a test that
  // checks exact seconds passes its own start and adds offsets to it.
  std::unique_ptr<InProcessGuardState> make(Clock::time_point start = Clock::now()) {
    return std::make_unique<InProcessGuardState>("wevi-remote", "0.1.8.0065", dir_.path(), 4242, start, 1700000000000);
  }
  std::string marker_file() const { return wevi_test::file_text(marker_path(dir_.path(), 4242)); }
  std::optional<ActiveSessionMarker> marker() const { return read_marker(marker_file()); }

  wevi_test::TempDir dir_;
};

TEST_F(GuardStateTest, ConstructionWritesTheMarkerWithoutBreadcrumbs) {
  auto state = make();
  EXPECT_EQ(marker_file(), marker_bytes({4242, "wevi-remote", "0.1.8.0065", 1700000000000, {}}));
  EXPECT_TRUE(state->breadcrumbs().empty());
}

// The marker is the owner's alone and never written through a link in its place.
TEST_F(GuardStateTest, TheMarkerIsPrivateAndNeverWrittenThroughALink) {
  // The umask is pinned because it shapes the mode of new files: with 022 a file created with 0666
  // would come out as 0644, so finding 0600 shows that the marker asks for the narrow mode itself.
  const mode_t before = ::umask(022);
  {
    auto state = make();
    struct stat st{};
    ASSERT_EQ(::stat(marker_path(dir_.path(), 4242).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ::umask(before);
  // The first marker has to go before the link is made, since create_symlink fails on a name that
  // exists.
  std::filesystem::remove(marker_path(dir_.path(), 4242));
  wevi_test::TempDir elsewhere;
  const auto target = elsewhere / "kept.txt";
  wevi_test::write_file(target, "kept");
  std::filesystem::create_symlink(target, marker_path(dir_.path(), 4242));
  auto state = make();
  state->record_breadcrumb("opened /home/alice/notes", Clock::now());
  // Both the construction and the breadcrumb had a chance to write here, so unchanged text covers
  // the two write paths.
  EXPECT_EQ(wevi_test::file_text(target), "kept");
}

TEST_F(GuardStateTest, LinesCarryTheSecondsSinceTheStart) {
  const auto start = Clock::now();
  auto state = make(start);
  // Seconds are cut, not rounded: 1500 ms gives +1s. A time before the start is held at 0 instead
  // of going negative, and white space around the text is trimmed.
  state->record_breadcrumb("first", start + 1500ms);
  state->record_breadcrumb("  second  \n", start + 65s);
  state->record_breadcrumb("early", start - 1s);
  const std::vector<std::string> expected{"[+1s] first", "[+65s] second", "[+0s] early"};
  EXPECT_EQ(state->breadcrumbs(), expected);
  ASSERT_TRUE(marker());
  EXPECT_EQ(marker()->breadcrumbs, expected);
  EXPECT_EQ(state->uptime_secs(start + 2999ms), 2u);
}

TEST_F(GuardStateTest, TheQueueKeepsTwentyAndDropsBlankLinesAndCutsLongOnes) {
  const auto start = Clock::now();
  auto state = make(start);
  // With room for twenty, the 21st line pushes out b1, so b2 is at the front. The blank line that
  // follows must not take a place, or b2 would be gone as well.
  for (int i = 1; i <= 21; ++i) state->record_breadcrumb("b" + std::to_string(i), start);
  state->record_breadcrumb(" \t\n ", start);
  auto lines = state->breadcrumbs();
  ASSERT_EQ(lines.size(), kMaxBreadcrumbs);
  EXPECT_EQ(lines.front(), "[+0s] b2");
  EXPECT_EQ(lines.back(), "[+0s] b21");
  // Characters, not bytes: 300 two-byte letters keep their first 200.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\u00e9";
  state->record_breadcrumb(long_text, start);
  std::string first_200;
  // The cut applies to the text alone; the "[+0s] " prefix comes on top of the 200 characters.
  for (int i = 0; i < 200; ++i) first_200 += "\u00e9";
  EXPECT_EQ(state->breadcrumbs().back(), "[+0s] " + first_200);
}

TEST_F(GuardStateTest, BreadcrumbsAreScrubbedBeforeTheyAreKept) {
  auto state = make();
  state->record_breadcrumb("login Bearer abc for alice@example.com at /home/alice/x pin=482913");
  EXPECT_EQ(state->breadcrumbs().back(), "[+0s] login Bearer <REDACTED> for <EMAIL> at /home/<USER>/x pin=<REDACTED>");
}

TEST_F(GuardStateTest, AShorterMarkerIsPaddedOverALongerOne) {
  auto state = make();
  // 150 characters stay under the 200-character cut, so the twenty lines are kept whole and the
  // file gets long.
  std::string wide(150, 'w');
  for (int i = 0; i < 20; ++i) state->record_breadcrumb(wide);
  const std::size_t longest = marker_file().size();
  // Twenty short lines now: the compact JSON is shorter, the file keeps its length.
  for (int i = 0; i < 20; ++i) state->record_breadcrumb("s");
  const std::string bytes = marker_file();
  ASSERT_TRUE(marker()) << bytes;
  EXPECT_EQ(marker()->breadcrumbs.back(), "[+0s] s");
  EXPECT_EQ(bytes.size(), longest);
  // Serialising the parsed marker again gives the exact JSON without padding. The file must begin
  // with those bytes and hold only spaces after them; remains of the longer version would break
  // the parse.
  const std::string json = marker_bytes(*marker());
  EXPECT_EQ(bytes.substr(0, json.size()), json);
  EXPECT_EQ(bytes.find_first_not_of(' ', json.size()), std::string::npos);
}

TEST_F(GuardStateTest, ThreadsRecordingAtOnceLeaveTheNewestCopyInTheFile) {
  auto state = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // 2000 records compete for one queue and one file. If a thread could take its copy of the
      // queue and write it after a newer one was written, the file would end on an old state and
      // differ from the queue.
      for (int i = 0; i < 500; ++i) state->record_breadcrumb("t" + std::to_string(t) + " " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(marker());
  EXPECT_EQ(marker()->breadcrumbs, state->breadcrumbs());
  EXPECT_EQ(marker()->breadcrumbs.size(), kMaxBreadcrumbs);
}

TEST_F(GuardStateTest, ARemovedMarkerStaysRemoved) {
  auto state = make();
  // Deleting the marker is how a clean exit is shown, so a late breadcrumb must not create it
  // again; otherwise the ended process would look like a crashed one.
  std::filesystem::remove(marker_path(dir_.path(), 4242));
  state->record_breadcrumb("after the clean exit");
  EXPECT_FALSE(std::filesystem::exists(marker_path(dir_.path(), 4242)));
}

}  // namespace
}  // namespace wevi_proto::crash
