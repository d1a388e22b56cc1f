// The CLI state file: its written form, the reading rules, the refusals of a file that
// cannot be trusted, whole-file replacement, and the operations that change the state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cli/state/cli_state.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace wevi_cli::state {
namespace {

namespace fs = std::filesystem;

class CliStateFile : public testing::Test {
 protected:
  fs::path path() const { return cli_state_path(dir_.path()); }
  fs::path corrupt_path() const { return dir_.path() / ".cli_state.json.corrupt"; }
  unsigned mode() const {
    struct stat st{};
    ::stat(path().c_str(), &st);
    return st.st_mode & 07777;
  }
  void write(std::string_view text, unsigned mode = 0600) {
    wevi_test::write_file(path(), text);
    ::chmod(path().c_str(), mode);
  }
  // Loads with standard error captured into `warning`.
  CliState load() {
    testing::internal::CaptureStderr();
    auto state = CliState::load(dir_.path());
    warning = testing::internal::GetCapturedStderr();
    return state;
  }
  std::string ignored(std::string_view reason) const {
    return "warning: ignoring CLI state file " + path().string() + ": " + std::string(reason) + "\n";
  }

  wevi_test::TempDir dir_;
  std::string warning;
};

CliState two_hosts() {
  CliState s;
  s.default_host_id = "office";
  s.snapshots["b"] = {"tb", {1280, 720}, {2560, 1440}, {0, 0, 2560, 1440}, 1700000000123};
  s.snapshots["a"] = {"ta\"\n", {1, 2}, {3, 4}, {5, 6, 7, 8}, 18446744073709551615u};
  return s;
}

TEST_F(CliStateFile, WrittenFormIsIndentedInKeyOrderWithoutFinalLineFeed) {
  ASSERT_TRUE(two_hosts().save(dir_.path()));
  EXPECT_EQ(wevi_test::file_text(path()),
            R"({
  "default_host_id": "office",
  "snapshots": {
    "a": {
      "snapshot_token": "ta\"\n",
      "snapshot_size": [
        1,
        2
      ],
      "monitor_size": [
        3,
        4
      ],
      "crop_rect": [
        5,
        6,
        7,
        8
      ],
      "captured_at_ms": 18446744073709551615
    },
    "b": {
      "snapshot_token": "tb",
      "snapshot_size": [
        1280,
        720
      ],
      "monitor_size": [
        2560,
        1440
      ],
      "crop_rect": [
        0,
        0,
        2560,
        1440
      ],
      "captured_at_ms": 1700000000123
    }
  }
})");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(load(), two_hosts());
  EXPECT_EQ(warning, "");
  ASSERT_TRUE(CliState{}.save(dir_.path()));
  EXPECT_EQ(wevi_test::file_text(path()), "{\n  \"snapshots\": {}\n}");
}

TEST_F(CliStateFile, ReadingRules) {
  const std::string entry =
      R"("snapshot_token":"t","snapshot_size":[1,2],"monitor_size":[3,4],"crop_rect":[5,6,7,8],"captured_at_ms":9)";
  CliState full;
  full.default_host_id = "h";
  full.snapshots["h"] = {"t", {1, 2}, {3, 4}, {5, 6, 7, 8}, 9};
  CliState no_rect = full;
  no_rect.snapshots["h"].crop_rect = {0, 0, 0, 0};
  CliState token_only;
  token_only.snapshots["h"] = {"t", {0, 0}, {0, 0}, {0, 0, 0, 0}, 0};
  const struct {
    std::string text;
    std::optional<CliState> state;  // none: unreadable, the empty state and a warning
  } cases[] = {
      {R"({"default_host_id":"h","snapshots":{"h":{)" + entry + "}}}", full},
      {" \n{\"default_host_id\":\"h\",\"version\":3,\"snapshots\":{\"h\":{\"extra\":[{}]," + entry + "}}}\n ", full},
      {R"({"default_host_id":"h","snapshots":{"h":{"snapshot_token":"t","snapshot_size":[1,2],"monitor_size":[3,4],"captured_at_ms":9}}})",
       no_rect},
      {R"({"default_host_id":null,"snapshots":{"h":{"snapshot_token":"t"}}})", token_only},
      {"{}", CliState{}},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
      {"{} {}", std::nullopt},
      {R"({"snapshots":{}}x)", std::nullopt},
      {R"({"snapshots":{},"snapshots":{}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t","snapshot_token":"u"}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t"},"h":{"snapshot_token":"u"}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t","snapshot_size":[4294967296,1]}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t","snapshot_size":[1280,720,1]}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t","snapshot_size":[1280]}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t","snapshot_size":[-1,1]}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t","crop_rect":[1,2,3,4.5]}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":"t","captured_at_ms":18446744073709551616}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_size":[1,2]}}})", std::nullopt},
      {R"({"snapshots":{"h":{"snapshot_token":5}}})", std::nullopt},
      {R"({"default_host_id":7,"snapshots":{}})", std::nullopt},
      {R"({"snapshots":[]})", std::nullopt},
      {"{\"default_host_id\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(corrupt_path());
    write(c.text);
    const auto state = load();
    if (c.state) {
      EXPECT_EQ(state, *c.state) << c.text;
      EXPECT_EQ(warning, "") << c.text;
      EXPECT_FALSE(fs::exists(corrupt_path())) << c.text;
    } else {
      EXPECT_EQ(state, CliState{}) << c.text;
      const auto prefix = ignored("");
      EXPECT_TRUE(warning.starts_with(prefix.substr(0, prefix.size() - 1))) << c.text << warning;
      EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
      // The malformed file is kept for the user before the next write replaces it.
      EXPECT_EQ(wevi_test::file_text(corrupt_path()), c.text) << c.text;
    }
  }
  write(R"({"snapshots":{"h":{"snapshot_size":[1,2]}}})");
  load();
  EXPECT_EQ(warning, ignored("missing field `snapshot_token` at line 1 column 41"));
}

TEST_F(CliStateFile, MissingFileIsTheEmptyStateSilently) {
  EXPECT_EQ(load(), CliState{});
  EXPECT_EQ(warning, "");
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(CliStateFile, UntrustedFilesAreIgnoredAndNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  two_hosts().save(dir_.path());
  ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(load(), CliState{});
  EXPECT_EQ(warning, ignored(path().string() + " is owned by uid 65534, not by this user (uid 0); remove it or "
                                               "restore its owner"));
  EXPECT_FALSE(fs::exists(corrupt_path()));
}

TEST_F(CliStateFile, OpenPermissionsAreTakenAway) {
  two_hosts().save(dir_.path());
  ::chmod(path().c_str(), 0666);
  EXPECT_EQ(load(), two_hosts());
  EXPECT_EQ(warning, "");
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(CliStateFile, OversizedFileIsIgnored) {
  std::string big = "{\"snapshots\":{},\"pad\":\"" + std::string(2 << 20, 'x') + "\"}";
  write(big);
  EXPECT_EQ(load(), CliState{});
  EXPECT_EQ(warning, ignored("it is larger than 1048576 bytes"));
  // Exactly at the limit it is read.
  const std::string head = "{\"snapshots\":{},\"pad\":\"";
  write(head + std::string(kMaxCliStateBytes - head.size() - 2, 'x') + "\"}");
  EXPECT_EQ(load(), CliState{});
  EXPECT_EQ(warning, "");
}

TEST_F(CliStateFile, SymbolicLinkIsIgnoredAndReplacedNotFollowed) {
  const auto elsewhere = dir_.path() / "elsewhere.json";
  two_hosts().save(dir_.path());
  fs::rename(path(), elsewhere);
  fs::create_symlink(elsewhere, path());
  EXPECT_EQ(load(), CliState{});
  EXPECT_EQ(warning, ignored("it is a symbolic link; remove it"));
  const auto before = wevi_test::file_text(elsewhere);
  CliState s;
  s.set_default_host(dir_.path(), "x");
  EXPECT_FALSE(fs::is_symlink(path()));
  EXPECT_EQ(wevi_test::file_text(elsewhere), before);
  EXPECT_EQ(load().default_host_id, "x");
}

TEST_F(CliStateFile, KilledWriterLeavesTheOldOrTheNewFile) {
  CliState a = two_hosts();
  CliState b;
  for (int n = 0; n < 2000; ++n)
    b.snapshots["host-" + std::to_string(n)] = {"token-" + std::to_string(n), {1, 2}, {3, 4}, {5, 6, 7, 8}, 9};
  ASSERT_TRUE(a.save(dir_.path()));
  const auto a_text = a.to_text(), b_text = b.to_text();
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (bool flip = false;; flip = !flip) (void)(flip ? a : b).save(dir_.path());
    }
    // Kill it once it has begun replacing the file, in the middle of its stream of saves.
    const bool changed = wevi_test::wait_until([&] { return wevi_test::file_text(path()) != a_text; });
    ::kill(child, SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(changed);
    const auto text = wevi_test::file_text(path());
    EXPECT_TRUE(text == a_text || text == b_text) << "round " << round << ": " << text.size() << " bytes";
    EXPECT_EQ(mode(), 0600u);
    const auto loaded = load();
    EXPECT_TRUE(loaded == a || loaded == b);
    EXPECT_EQ(warning, "");
    ASSERT_TRUE(a.save(dir_.path()));
  }
}

TEST_F(CliStateFile, RecordSnapshotTrimsAndSetsTheDefaultHost) {
  CliState s;
  s.record_snapshot(dir_.path(), " office\t", "\u3000tok ", {640, 480}, {1920, 1080}, {1, 2, 3, 4}, 42);
  EXPECT_EQ(s.default_host_id, "office");
  ASSERT_EQ(s.snapshots.count("office"), 1u);
  EXPECT_EQ(s.snapshots["office"], (CachedSnapshotState{"tok", {640, 480}, {1920, 1080}, {1, 2, 3, 4}, 42}));
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(load(), s);
  // A second host does not take over the default; a new snapshot replaces the old one.
  s.record_snapshot(dir_.path(), "lab", "t2", {1, 1}, {1, 1}, {0, 0, 1, 1}, 43);
  s.record_snapshot(dir_.path(), "office", "t3", {2, 2}, {2, 2}, {0, 0, 2, 2}, 44);
  EXPECT_EQ(s.default_host_id, "office");
  EXPECT_EQ(s.snapshots["office"].snapshot_token, "t3");
  EXPECT_EQ(load(), s);
  // Blank host or token: no change and no write.
  fs::remove(path());
  const CliState before = s;
  s.record_snapshot(dir_.path(), "office", "  ", {9, 9}, {9, 9}, {9, 9, 9, 9});
  s.record_snapshot(dir_.path(), "", "tok", {9, 9}, {9, 9}, {9, 9, 9, 9});
  EXPECT_EQ(s, before);
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(CliStateFile, RecordSnapshotTakesTheWallClock) {
  CliState s;
  const auto before = wall_clock_ms();
  s.record_snapshot(dir_.path(), "h", "t", {1, 1}, {1, 1}, {0, 0, 1, 1});
  const auto after = wall_clock_ms();
  EXPECT_GE(s.snapshots["h"].captured_at_ms, before);
  EXPECT_LE(s.snapshots["h"].captured_at_ms, after);
  EXPECT_GT(before, 1'600'000'000'000u);
}

TEST_F(CliStateFile, LatestSnapshotAndDefaultHost) {
  CliState s;
  EXPECT_EQ(s.latest_snapshot_for(std::nullopt), nullptr);
  EXPECT_EQ(s.latest_snapshot_for("  "), nullptr);
  s.record_snapshot(dir_.path(), "a", "ta", {1, 1}, {1, 1}, {0, 0, 1, 1}, 1);
  s.record_snapshot(dir_.path(), "b", "tb", {1, 1}, {1, 1}, {0, 0, 1, 1}, 2);
  ASSERT_NE(s.latest_snapshot_for(" b "), nullptr);
  EXPECT_EQ(s.latest_snapshot_for(" b ")->snapshot_token, "tb");
  EXPECT_EQ(s.latest_snapshot_for("  ")->snapshot_token, "ta");
  EXPECT_EQ(s.latest_snapshot_for(std::nullopt)->snapshot_token, "ta");
  EXPECT_EQ(s.latest_snapshot_for("B"), nullptr);
  s.set_default_host(dir_.path(), " b ");
  EXPECT_EQ(s.default_host_id, "b");
  EXPECT_EQ(s.latest_snapshot_for(std::nullopt)->snapshot_token, "tb");
  s.set_default_host(dir_.path(), "\t");
  EXPECT_EQ(s.default_host_id, "b");
  EXPECT_EQ(load(), s);
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(CliStateFile, ClearDefaultHostRewritesEveryTime) {
  CliState s;
  s.record_snapshot(dir_.path(), "a", "ta", {1, 1}, {1, 1}, {0, 0, 1, 1}, 1);
  s.record_snapshot(dir_.path(), "b", "tb", {1, 1}, {1, 1}, {0, 0, 1, 1}, 2);
  // Not the default: its snapshot still goes.
  s.clear_default_host_if_matches(dir_.path(), "b");
  EXPECT_EQ(s.default_host_id, "a");
  EXPECT_EQ(s.snapshots.count("b"), 0u);
  EXPECT_EQ(load(), s);
  // Unknown host: the file is written unchanged.
  fs::remove(path());
  s.clear_default_host_if_matches(dir_.path(), "zzz");
  EXPECT_EQ(load(), s);
  EXPECT_EQ(mode(), 0600u);
  s.clear_default_host_if_matches(dir_.path(), " a ");
  EXPECT_EQ(s, CliState{});
  EXPECT_EQ(wevi_test::file_text(path()), "{\n  \"snapshots\": {}\n}");
  // An unreadable file is replaced by the next write.
  write("{");
  auto fresh = load();
  fresh.set_default_host(dir_.path(), "c");
  EXPECT_EQ(load().default_host_id, "c");
  EXPECT_EQ(wevi_test::file_text(corrupt_path()), "{");
}

}  // namespace
}  // namespace wevi_cli::state
