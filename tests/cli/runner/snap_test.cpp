// snap through the real executable: against our host on a private Xvfb, in process and
// through the endpoint fixture (the PNG read back by libpng, the token remembered per
// host), and against a scripted gateway for the requests it sends and the replies our
// tools never give.
#include <gtest/gtest.h>

#include "screen_session.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using nlohmann::json;
using wevi_test::CliScreen;
using wevi_test::CliSession;

wevi_test::Bytes file_bytes(const std::filesystem::path& path) {
  const auto text = wevi_test::read_file(path).value_or("");
  return {text.begin(), text.end()};
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const std::vector<std::string> kSummaryKeys = {"crop_rect",     "monitor_size",  "ok", "path", "scale",
                                               "snapshot_size", "snapshot_token"};

TEST_P(CliScreen, SnapWritesThePictureItNamesAndRemembersItsToken) {
  const auto before = snapshot_files();
  const auto r = cli_->run({"snap", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(r.out.find(' '), std::string::npos) << "one compact line: " << r.out;
  const json summary = json::parse(r.out);
  EXPECT_EQ(keys_of(summary), kSummaryKeys);
  EXPECT_EQ(summary.at("ok"), true);
  EXPECT_EQ(summary.at("monitor_size"), json::array({1920, 1080}));
  EXPECT_EQ(snapshot_files(), before + 1);
  const std::filesystem::path path = summary.at("path").get<std::string>();
  EXPECT_EQ(path.parent_path(), tmp_);
  EXPECT_TRUE(path.filename().string().starts_with("wevi-snap-")) << path;

  const auto png = wevi_test::decode_png(file_bytes(path));
  EXPECT_EQ(json::array({png.width, png.height}), summary.at("snapshot_size"));
  EXPECT_GT(wevi_test::share_of_colour(png, wevi_test::kSnapshotBlue), 0.99);

  const auto state = cli_->state();
  const auto* cached = state.latest_snapshot_for(cli_->host().host_id);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->snapshot_token, summary.at("snapshot_token").get<std::string>());
  EXPECT_FALSE(cached->snapshot_token.empty());
  EXPECT_EQ(cached->snapshot_size, (wevi_cli::state::Size{png.width, png.height}));
  EXPECT_EQ(cached->monitor_size, (wevi_cli::state::Size{1920, 1080}));
  EXPECT_EQ(cached->crop_rect, (wevi_cli::state::Rect{0, 0, 1920, 1080}));
}

// Without --json one line for a person: the picture's size, the screen's and where the
// picture is (the default longest edge of 1280).
TEST_P(CliScreen, SnapSaysWhereThePictureIs) {
  const auto before = snapshot_files();
  const auto r = cli_->run({"snap"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot_files(), before + 1);
  const std::string head = "Snapshot 1280x720 of a 1920x1080 screen written to ";
  ASSERT_TRUE(r.out.starts_with(head) && r.out.ends_with(".png\n")) << r.out;
  const std::filesystem::path path = r.out.substr(head.size(), r.out.size() - head.size() - 1);
  EXPECT_EQ(path.parent_path(), tmp_);
  const auto png = wevi_test::decode_png(file_bytes(path));
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 720u);

  const auto given = cli_->root() / "given.png";
  const auto small = cli_->run({"snap", "-o", given.string(), "--max-edge", "640"});
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.out, "Snapshot 640x360 of a 1920x1080 screen written to " + given.string() + "\n");
  EXPECT_EQ(wevi_test::decode_png(file_bytes(given)).width, 640u);
}

// -o in folders not made yet, a region and a longest edge, as JSON.
TEST_P(CliScreen, SnapOfARegionToAGivenFile) {
  const auto target = cli_->root() / "shots" / "new" / "region.png";
  const auto before = snapshot_files();
  const auto r = cli_->run({"snap", "--json", "-o", target.string(), "--rect", "960,0,960,540", "--max-edge", "480"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json summary = json::parse(r.out);
  EXPECT_EQ(keys_of(summary), kSummaryKeys);
  EXPECT_EQ(summary.at("path"), target.string());
  EXPECT_EQ(summary.at("snapshot_size"), json::array({480, 270}));
  EXPECT_EQ(summary.at("crop_rect"), (json{{"x", 960}, {"y", 0}, {"width", 960}, {"height", 540}}));
  EXPECT_EQ(snapshot_files(), before);
  const auto png = wevi_test::decode_png(file_bytes(target));
  EXPECT_EQ(png.width, 480u);
  EXPECT_EQ(png.height, 270u);
  const auto saved_state = cli_->state();
  const auto* cached = saved_state.latest_snapshot_for(cli_->host().host_id);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->crop_rect, (wevi_cli::state::Rect{960, 0, 960, 540}));
}

INSTANTIATE_TEST_SUITE_P(Modes, CliScreen, testing::Values(false, true), wevi_test::kModeNames);

// The arguments sent, the file written byte for byte, the summary built from a reply
// that leaves out what it may, and what is remembered.
TEST(CliSnapReplies, SummaryFileAndStateFromTheReply) {
  CliSession cli;
  const json reply{{"content",
                    {{{"type", "image"}, {"data", 5}},
                     {{"type", "image"}, {"data", wevi_zivara::ws::base64_encode(std::string_view("\x89PNG-ish"))}}}},
                   {"structuredContent",
                    {{"width", 10},
                     {"height", 5},
                     {"monitor_width", 20},
                     {"monitor_height", 10},
                     {"snapshot_token", "s1"},
                     {"crop_rect", {1, 2, 3, 4}}}}};
  ASSERT_TRUE(cli.start_scripted(reply));
  const auto out = cli.root() / "a.png";
  const auto r = cli.run({"snap", "--json", "--host", " h ", "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"crop_rect\":[1,2,3,4],\"monitor_size\":[20,10],\"ok\":true,\"path\":\"" + out.string() +
                       "\",\"scale\":[1.0,1.0],\"snapshot_size\":[10,5],\"snapshot_token\":\"s1\"}\n");
  EXPECT_EQ(wevi_test::read_file(out), "\x89PNG-ish");
  const auto saved_state = cli.state();
  const auto* cached = saved_state.latest_snapshot_for("h");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->snapshot_token, "s1");
  EXPECT_EQ(cached->snapshot_size, (wevi_cli::state::Size{10, 5}));
  // An array names no cached region: the whole monitor is.
  EXPECT_EQ(cached->crop_rect, (wevi_cli::state::Rect{0, 0, 20, 10}));

  ASSERT_EQ(
      cli.run({"snap", "-o", out.string(), "--rect", "1,2,3,4", "--max-edge", "+64", "--parent-token", " p "}).status,
      0);
  const auto posts = cli.posted();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].at("params"), (json{{"name", "wevi_screen_capture"}, {"arguments", {{"host_id", "h"}}}}));
  // The first host recorded became the default host.
  EXPECT_EQ(posts[1].at("params").at("arguments"), (json{{"host_id", "h"},
                                                         {"rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}},
                                                         {"max_edge", 64},
                                                         {"parent_snapshot_token", " p "}}));
}

// No token in the reply: the file is written, the summary's token is empty and the
// host's earlier entry stays; without crop_rect the whole monitor is named.
TEST(CliSnapReplies, ReplyWithoutTokenKeepsTheEarlierEntry) {
  CliSession cli;
  cli.state().record_snapshot(cli.data_dir(), "h", "old", {1, 1}, {2, 2}, {0, 0, 2, 2}, 123);
  ASSERT_TRUE(cli.start_scripted(
      {{"content", {{{"type", "image"}, {"data", wevi_zivara::ws::base64_encode(std::string_view("x"))}}}},
       {"structuredContent", {{"monitor_width", 8}, {"monitor_height", 6}}}}));
  const auto r = cli.run({"snap", "--json", "--host", "h"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json summary = json::parse(r.out);
  EXPECT_EQ(summary.at("snapshot_token"), "");
  EXPECT_EQ(summary.at("crop_rect"), (json{{"x", 0}, {"y", 0}, {"width", 8}, {"height", 6}}));
  EXPECT_EQ(summary.at("snapshot_size"), json::array({0, 0}));
  EXPECT_EQ(wevi_test::read_file(summary.at("path").get<std::string>()), "x");
  std::filesystem::remove(summary.at("path").get<std::string>());
  const auto saved_state = cli.state();
  const auto* cached = saved_state.latest_snapshot_for("h");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->snapshot_token, "old");
  EXPECT_EQ(cached->captured_at_ms, 123u);
}

TEST(CliSnapReplies, RepliesWithoutAPictureOrWithAnError) {
  const std::string no_png = "error: wevi_screen_capture returned no PNG image payload\n";
  const wevi_test::ScriptedCase cases[] = {
      // An "isError" that is no boolean is no error; the reply then has no picture.
      {{"snap"}, {{"isError", "true"}, {"structuredContent", {{"snapshot_token", "t"}}}}, 1, "", no_png},
      {{"snap"}, {{"isError", true}}, 1, "", "error: EXECUTION_FAILED: MCP tool execution failed\n"},
      {{"snap"},
       {{"isError", true}, {"structuredContent", {{"error", {{"code", "SCOPE"}, {"message", "no \x1b[2Jcapture"}}}}}},
       1,
       "",
       "error: SCOPE: no \xEF\xBF\xBD[2Jcapture\n"},
      // A message that begins with its code shows the code once.
      {{"snap"},
       {{"isError", true}, {"structuredContent", {{"error", {{"code", "SCOPE"}, {"message", "SCOPE: no capture"}}}}}},
       1,
       "",
       "error: SCOPE: no capture\n"},
      // What follows the code must be its ":" for the code to be dropped.
      {{"snap"},
       {{"isError", true}, {"structuredContent", {{"error", {{"code", "SCOPE"}, {"message", "SCOPED: x"}}}}}},
       1,
       "",
       "error: SCOPE: SCOPED: x\n"},
      // Elements that are no image block, an image of a type spelt otherwise, bad base64.
      {{"snap"},
       {{"content", {5, "image", nullptr, {{"type", "Image"}, {"data", "eA=="}}, {{"type", "image"}, {"data", "@@"}}}}},
       1,
       "",
       no_png},
      {{"snap"}, {{"content", {{"type", "image"}, {"data", "eA=="}}}}, 1, "", no_png},
      {{"snap"}, json::array(), 1, "", no_png},
  };
  wevi_test::expect_scripted_cases(cases);
}

TEST(CliSnapReplies, UnwritableFileRecordsNothing) {
  CliSession cli;
  ASSERT_TRUE(cli.start_scripted(
      {{"content", {{{"type", "image"}, {"data", "eA=="}}}}, {"structuredContent", {{"snapshot_token", "t"}}}}));
  wevi_test::write_file(cli.root() / "file", "");
  const auto r = cli.run({"snap", "--host", "h", "-o", (cli.root() / "file" / "x.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: failed to create parent directory ")) << r.err;
  EXPECT_EQ(cli.state().latest_snapshot_for("h"), nullptr);
}

}  // namespace
