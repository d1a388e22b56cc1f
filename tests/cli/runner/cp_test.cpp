// cp both ways against our host, the tree walks' rules, and the requests of walks over
// listings our host never gives.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/runner/cp.hpp"
#include "cli_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wevi_test::CliSession;

// Host options for the copy tests, whose uploads write into the host's home, so the settings turn
// mcp_allow_file_write on.
wevi_test::ChildHostOptions writable() {
  return {.display = "", .settings = {{"mcp_allow_file_write", true}}, .netns = ""};
}

// The join strips trailing separators of both kinds from the base, drops a base that is then empty
// or ".", and puts one "/" before the name. For example, "a/b//" becomes "a/b" and gives "a/b/c".
TEST(CliCpPaths, JoinAndAbsolute) {
  using wevi_cli::runner::join_zivara_path;
  EXPECT_EQ(join_zivara_path("a/b//", "c"), "a/b/c");
  EXPECT_EQ(join_zivara_path("./", "c"), "c");
  EXPECT_EQ(join_zivara_path("", "c"), "c");
  EXPECT_EQ(join_zivara_path("dir\\", "c"), "dir/c");
  EXPECT_EQ(join_zivara_path("/", "c"), "/c");
  // A base made of separators alone is the root and has to stay "/". Stripped to nothing it would
  // act like the empty base above and give the relative "c".
  EXPECT_EQ(join_zivara_path("//\\", "c"), "/c");
  EXPECT_EQ(wevi_cli::runner::to_abs_local_string("/x/./y"), "/x/./y");
  // Only the current directory is put in front and ".." is left standing. Folding it away as text
  // would name another file when x is a symlink.
  EXPECT_EQ(wevi_cli::runner::to_abs_local_string("x/../y"), (fs::current_path() / "x/../y").string());
}

// Each test runs on a host that is already connected and is the default, so no cp command here
// names one.
class CliCp : public wevi_test::ConnectedCli {
 protected:
  // The options go through the base constructor because CliSession builds its ChildHost while it
  // is itself constructed; SetUp would be too late.
  CliCp() : ConnectedCli(writable()) {}
  void SetUp() override {
    ConnectedCli::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // lines below would go on with a host that may not have started.
    if (HasFatalFailure()) return;
    // Resolved once, because the tests compare this path as a string with the one the command
    // reports.
    remote_ = fs::canonical(cli_.host().home());
  }
  fs::path remote_;
};

TEST_P(CliCp, OneFileBothWays) {
  const auto local = cli_.root() / "note.txt";
  wevi_test::write_file(local, "hello host");
  const auto up = cli_.run({"cp", local.string(), "remote:" + (remote_ / "up.txt").string()});
  ASSERT_EQ(up.status, 0) << up.err;
  // Progress goes to stderr, so stdout stays empty unless --json asks for a result.
  EXPECT_EQ(up.out, "");
  EXPECT_TRUE(up.err.starts_with("Uploading " + local.string() + " -> remote:")) << up.err;
  EXPECT_EQ(wevi_test::read_file(remote_ / "up.txt"), "hello host");
  // The host's path is named from its home, as a person there knows it.
  EXPECT_NE(up.err.find("\nUploaded -> ~/up.txt (dedup="), std::string::npos) << up.err;
  // A remote path that isn't absolute is taken from the host's home, so this lands beside up.txt.
  const auto relative = cli_.run({"cp", local.string(), "remote:notes.txt"});
  ASSERT_EQ(relative.status, 0) << relative.err;
  EXPECT_NE(relative.err.find("\nUploaded -> ~/notes.txt (dedup="), std::string::npos) << relative.err;
  EXPECT_EQ(wevi_test::read_file(remote_ / "notes.txt"), "hello host");
  fs::create_directories(cli_.root() / "down");
  // "zivara:" marks the host's side just as "remote:" does. The target is an existing directory,
  // so the file keeps its remote name and becomes down/up.txt.
  const auto down =
      cli_.run({"cp", "--json", "zivara:" + (remote_ / "up.txt").string(), (cli_.root() / "down/").string()});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_NE(down.err.find("\nDownloaded -> "), std::string::npos) << down.err;
  EXPECT_EQ(json::parse(down.out).at("bytes"), 10) << down.out;
  EXPECT_EQ(wevi_test::read_file(cli_.root() / "down/up.txt"), "hello host");
}

// A tree with a nested and an empty directory and a link back to its top goes up and
// comes back whole; the loop is walked once.
TEST_P(CliCp, TreeBothWays) {
  const auto proj = cli_.root() / "proj";
  fs::create_directories(proj / "sub/deeper");
  fs::create_directories(proj / "empty");
  wevi_test::write_file(proj / "a.txt", "A");
  wevi_test::write_file(proj / "sub/deeper/b.txt", "BB");
  // The link's target is relative to the directory that holds it, proj/sub, so ".." is proj
  // itself.
  fs::create_directory_symlink("..", proj / "sub/loop");
  const auto dir_only = cli_.run({"cp", proj.string(), "remote:" + remote_.string() + "/"});
  EXPECT_EQ(dir_only.status, 1);
  EXPECT_EQ(dir_only.err, "error: '" + proj.string() + "' is a directory; pass '-r' to copy recursively\n");

  // The target directory exists, so the tree goes into it under its own name, as remote_/proj.
  const auto up = cli_.run({"cp", "-r", "--json", proj.string(), "remote:" + remote_.string() + "/"});
  ASSERT_EQ(up.status, 0) << up.err;
  // The whole object is compared, so an added or missing member fails the test. The count of 2 is
  // a.txt and b.txt; directories and the skipped link don't add to it.
  EXPECT_EQ(json::parse(up.out), (json{{"ok", true},
                                       {"direction", "upload"},
                                       {"recursive", true},
                                       {"files_copied", 2},
                                       {"zivara_path", (remote_ / "proj").string()}}));
  EXPECT_NE(up.err.find("  skip (symlink loop): " + (proj / "sub/loop").string() + "\n"), std::string::npos) << up.err;
  EXPECT_EQ(wevi_test::read_file(remote_ / "proj/a.txt"), "A");
  EXPECT_EQ(wevi_test::read_file(remote_ / "proj/sub/deeper/b.txt"), "BB");
  EXPECT_TRUE(fs::is_directory(remote_ / "proj/empty"));
  EXPECT_FALSE(fs::exists(remote_ / "proj/sub/loop"));

  // This directory doesn't exist yet, so the tree's contents land directly in it, as back/a.txt
  // and not back/proj/a.txt.
  const auto back = cli_.root() / "back";
  const auto down = cli_.run({"cp", "-r", "--json", "remote:" + (remote_ / "proj").string(), back.string()});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(json::parse(down.out).at("files_copied"), 2) << down.out;
  EXPECT_EQ(wevi_test::read_file(back / "a.txt"), "A");
  EXPECT_EQ(wevi_test::read_file(back / "sub/deeper/b.txt"), "BB");
  EXPECT_TRUE(fs::is_directory(back / "empty"));
  // The message quotes the operand as typed, prefix included, where the local case above quotes a
  // bare path.
  const auto file_only = cli_.run({"cp", "remote:" + (remote_ / "proj").string(), back.string()});
  EXPECT_EQ(file_only.err,
            "error: 'remote:" + (remote_ / "proj").string() + "' is a directory; pass '-r' to copy recursively\n");
  const auto missing = cli_.run({"cp", "remote:" + (remote_ / "nothing").string(), back.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("error: ")) << missing.err;
}

// Outside the host's file scope the host refuses, and the refusal names its code once,
// both ways.
TEST_P(CliCp, RefusalOutsideTheScopeNamesItsCodeOnce) {
  const std::string code = "FILESYSTEM_SCOPE_DENIED";
  wevi_test::write_file(cli_.root() / "x.txt", "x");
  const std::vector<std::vector<std::string>> copies = {
      {"cp", "remote:/etc/hostname", cli_.root().string()},
      {"cp", (cli_.root() / "x.txt").string(), "remote:/etc/wevi-cli-test-x.txt"},
  };
  for (const auto& words : copies) {
    const auto r = cli_.run(words);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(words);
    // The last "error: " is the one wanted, since progress lines can stand before it on stderr.
    const auto error = r.err.substr(r.err.rfind("error: "));
    EXPECT_TRUE(error.starts_with("error: " + code + ": ")) << r.err;
    // The 7 is the length of "error: ". With the 23 characters of the code the search starts at
    // 30, just past its first mention, so a hit is a repeat.
    EXPECT_EQ(error.find(code, 7 + code.size()), std::string::npos) << r.err;
    EXPECT_TRUE(error.ends_with("\n")) << r.err;
  }
  // The host is a process on this same file system, so a write it had let through would show here.
  EXPECT_FALSE(fs::exists("/etc/wevi-cli-test-x.txt"));
}

INSTANTIATE_TEST_SUITE_P(Modes, CliCp, testing::Bool(), wevi_test::gateway_or_in_process);

using wevi_test::reply;

// An upload to the remote root lands at "/<name>"; a refused stat counts as no directory.
TEST(CliCpRequests, UploadToTheRoot) {
  CliSession cli;
  const json refused{{"isError", true}};
  // Three answers serve four calls. The first carries a mode, the stat is refused, and the mkdir
  // and the upload both get the empty result, because the last answer repeats.
  ASSERT_TRUE(cli.start_scripted_sequence({reply({{"mode", "operate"}}), refused, reply(json::object())}));
  const auto proj = cli.root() / "proj";
  fs::create_directories(proj);
  wevi_test::write_file(proj / "f", "x");
  const auto r = cli.run({"cp", "-r", proj.string(), "remote:/"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto c = wevi_test::tool_calls(cli);
  ASSERT_EQ(c.size(), 4u);
  // Whole requests are compared, which also shows that no host_id is sent: this session never
  // connected, so it has no default host.
  EXPECT_EQ(c[1], (json{{"name", "wevi_fs_stat"}, {"arguments", {{"path", "/"}}}}));
  EXPECT_EQ(c[2], (json{{"name", "wevi_fs_mkdir"}, {"arguments", {{"path", "/proj"}}}}));
  EXPECT_EQ(
      c[3],
      (json{{"name", "wevi_fs_upload"},
            {"arguments",
             {{"local_path", (proj / "f").string()}, {"zivara_path", "/proj/f"}, {"lease_mode", "background"}}}}));
}

// A download walk skips names that would leave its directory and stops at 64 levels.
TEST(CliCpRequests, DownloadWalkGuards) {
  {
    CliSession cli;
    // Only "f" is fit to be copied. The others are a parent directory, a name with a slash, an
    // empty name and an entry that isn't an object. With no is_dir member, "f" counts as a file.
    const json listing = reply(
        {{"listing",
          {{"entries", {{{"name", ".."}, {"is_dir", true}}, {{"name", "a/b"}}, {{"name", ""}}, 3, {{"name", "f"}}}}}}});
    ASSERT_TRUE(cli.start_scripted_sequence(
        {reply({{"mode", "background"}}), reply({{"entry", {{"is_dir", true}}}}), listing, reply({{"bytes", 1}})}));
    const auto target = cli.root() / "got";
    const auto r = cli.run({"cp", "-r", "--json", "remote:d", target.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).at("files_copied"), 1);
    const auto c = wevi_test::tool_calls(cli);
    // The four calls are the mode, the stat, one listing and one download. Entering ".." or
    // fetching "a/b" would add to them.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[3], (json{{"name", "wevi_fs_download"},
                          {"arguments", {{"zivara_path", "d/f"}, {"local_path", (target / "f").string()}}}}));
    EXPECT_TRUE(fs::is_directory(target));
  }
  {
    // The last reply repeats without end, so nothing but the walk's own limit can stop it.
    CliSession cli;
    // Every listing names a folder inside itself.
    ASSERT_TRUE(
        cli.start_scripted_sequence({reply({{"mode", "background"}}), reply({{"entry", {{"is_dir", true}}}}),
                                     reply({{"listing", {{"entries", {{{"name", "x"}, {"is_dir", true}}}}}}})}));
    const auto r = cli.run({"cp", "-r", "remote:d", (cli.root() / "deep").string()});
    EXPECT_EQ(r.status, 1);
    // The start, d, counts as level 0. Folders down to level 64 are entered and the one at level
    // 65 is refused, so the path in the message has 65 times "/x".
    EXPECT_TRUE(r.err.ends_with("error: directory tree deeper than 64 levels: d" +
                                [] {
                                  std::string s;
                                  for (int i = 0; i < 65; ++i) s += "/x";
                                  return s;
                                }() +
                                "\n"))
        << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  }
}

}  // namespace
