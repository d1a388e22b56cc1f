// Key and secret files: who may own them, their permissions, and the temporary files
// their writers leave when they die.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/warn_lines.hpp"
#include "zivara/e2ee/secret_at_rest.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/data_dir.hpp"
#include "zivara/vault/key_file.hpp"
#include "zivara/vault/master_key.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/temp_dir.hpp"

namespace vault = wevi_zivara::vault;

namespace {

using wevi_test::WarnLines;

// Read back as a found key by read_key_file, and uniform, so a key file that was replaced or cut
// short shows up in a whole-text comparison.
const std::string kSeed(32, '\x5a');

}  // namespace

// Reading a loose key file succeeds but tightens it: the group and other bits are cleared and the
// owner's bits stay as they were.
TEST(PrivateFiles, OpenKeyFilesAreClosedToOthersWithAWarning) {
  struct Case {
    unsigned mode;
    bool warned;
  };
  // For 0640 the expected mode is 0640 & 0700 = 0600, with a warning. 0400 stays 0400 without one,
  // so the reader masks bits off and does not force a fixed 0600.
  for (const Case c : {Case{0666, true}, Case{0640, true}, Case{0604, true}, Case{0600, false}, Case{0400, false}}) {
    wevi_test::TempDir tmp;
    const auto key = tmp / "host_ed25519.key";
    // The file is written first and then given its mode by chmod, because the umask could strip
    // bits such as the 0066 of 0666 from a mode passed at creation.
    wevi_test::write_file(key, kSeed);
    ::chmod(key.c_str(), c.mode);
    WarnLines lines;
    const vault::KeyFileRead read = vault::read_key_file(key, true);
    ASSERT_EQ(read.status, vault::KeyFileStatus::found) << std::oct << c.mode;
    EXPECT_EQ(wevi_test::file_mode(key), c.mode & 0700) << std::oct << c.mode;
    EXPECT_EQ(lines.any_with("WARN", key.string()), c.warned) << std::oct << c.mode;
  }
}

// Ownership is checked apart from the mode: the file is 0600 here, so only its owner can be the
// ground for refusing it.
TEST(PrivateFiles, KeyFilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  wevi_test::TempDir tmp;
  const auto key = tmp / ".host_pin_master.key";
  wevi_test::write_file(key, kSeed);
  ::chmod(key.c_str(), 0600);
  // chown takes plain numbers, so 4242 needs no account on the machine. It only has to differ from
  // the effective uid, which is 0 once the skip above has been passed.
  ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0);
  const vault::KeyFileRead read = vault::read_key_file(key, true);
  EXPECT_EQ(read.status, vault::KeyFileStatus::unreadable);
  EXPECT_NE(read.error.find("owned by uid 4242"), std::string::npos) << read.error;
  // The loader must report the foreign file as an error and not treat it as absent. Otherwise its
  // create path would put a new key in its place.
  auto loaded = vault::load_or_create_master_key(tmp.path());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("owned by uid 4242"), std::string::npos) << loaded.error();
  EXPECT_EQ(wevi_test::file_text(key), kSeed) << "the foreign file is neither used nor replaced";
}

// A temporary file is stale when nobody holds its lock; only our own naming is touched.
TEST(PrivateFiles, NextWriteRemovesStaleTemporariesOfItsTargetOnly) {
  wevi_test::TempDir tmp;
  const auto target = tmp / "hosts.json";
  // Both accepted suffix forms: two numbers joined by a dot, and 32 hex digits.
  const std::string stale[] = {".hosts.json.tmp.123.456", ".hosts.json.tmp.0123456789abcdef0123456789abcdef"};
  // Each name misses the pattern in one way: a suffix with letters outside hex, no leading dot,
  // another target's name, and an empty suffix.
  const std::string kept[] = {".hosts.json.tmp.notes", "hosts.json.tmp.1", ".other.json.tmp.1.2", ".hosts.json.tmp."};
  for (const auto& n : stale) wevi_test::write_file(tmp / n, kSeed);
  for (const auto& n : kept) wevi_test::write_file(tmp / n, "x");
  // A live writer's temporary: held under its lock.
  const auto live = tmp / ".hosts.json.tmp.77.88";
  // A flock lock belongs to the open file description. A sweep in this same process that opens the
  // file again therefore still finds it locked, and no second process is needed to play the live
  // writer.
  const int live_fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

  ASSERT_TRUE(vault::atomic_write_bytes(target, vault::as_bytes("[]")));
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(tmp / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(tmp / n)) << n;
  EXPECT_TRUE(std::filesystem::exists(live)) << "a writer that still runs keeps its file";
  ::close(live_fd);

  // The text writer and the key publisher sweep their targets the same way.
  wevi_test::write_file(tmp / ".pinned_hosts.json.tmp.00ff", "{}");
  ASSERT_TRUE(wevi_zivara::e2ee::write_atomic_private_text(tmp / "pinned_hosts.json", "{}"));
  EXPECT_FALSE(std::filesystem::exists(tmp / ".pinned_hosts.json.tmp.00ff"));
  // This target's own name already begins with a dot. Leftovers spelled with that single dot and
  // with a second one in front must both go.
  wevi_test::write_file(tmp / ".host_pin_master.key.tmp.abc", kSeed);
  wevi_test::write_file(tmp / "..host_pin_master.key.tmp.1.2", kSeed);
  // The caller names the temporary here. On success it has become the target, so it does not show
  // in the count below.
  auto published = vault::publish_new_file(tmp / ".host_pin_master.key.tmp.def", tmp / ".host_pin_master.key",
                                           vault::as_bytes(kSeed));
  ASSERT_TRUE(published);
  // Left are .hosts.json.tmp.77.88 and the four names in kept. The live file's lock is gone by
  // now, but the two later writes had other targets and so never swept it.
  EXPECT_EQ(wevi_test::count_entries(tmp.path(), ".tmp."), 5) << "the live one and four foreign names";
  EXPECT_TRUE(std::filesystem::exists(live));
}

// Writers of every kind killed at random points of their writes, then one normal start:
// no temporary file remains and every target is whole.
TEST(PrivateFiles, AfterWritersAreKilledMidWriteAStartLeavesNoTemporary) {
  wevi_test::TempDir tmp;
  const auto data = tmp / "data";
  // The lambda captures data by reference, so data has to outlive env, which is used again after
  // the kills.
  auto env = vault::Environment{
      .get = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "WEVI_ZIVARA_DATA_DIR") return data.string();
        return std::nullopt;
      },
      .uid = ::geteuid(),
  };
  // Called once before any writer runs and once after the last kill, where the same call is the
  // start that has to clean up.
  ASSERT_TRUE(vault::resolve_zivara_data_dir(env));
  wevi_test::write_file(data / "host_ed25519.key", kSeed);
  // Each target gets its own letter and length, so a truncated or mixed-up file cannot compare
  // equal at the end.
  const std::string hosts(8192, 'h');
  const std::string pinned(4096, 'p');

  constexpr int kKills = 300;
  for (int i = 0; i < kKills; ++i) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      // The child never leaves this loop except through _exit or a signal, so it cannot return
      // into the test runner and carry on with the parent's tests.
      for (;;) {
        const char tick = 't';
        // The tick goes out before the round: after n ticks, n - 1 rounds are complete and the nth
        // may be anywhere. With its own read end closed, the child also stops here if the parent
        // dies, through SIGPIPE or a failed write.
        if (::write(progress[1], &tick, 1) != 1) ::_exit(1);
        (void)vault::atomic_write_bytes(data / "hosts.json", vault::as_bytes(hosts));
        (void)wevi_zivara::e2ee::write_atomic_private_text(data / "pinned_hosts.json", pinned);
        // The key file exists, so each round writes a full seed to a temporary and drops it.
        (void)vault::publish_new_file(data / (".host_ed25519.key.tmp." + vault::random_uuid_hex()),
                                      data / "host_ed25519.key", vault::as_bytes(kSeed));
      }
    }
    ::close(progress[1]);
    // Let the child get 1 to 4 rounds in, so the kill lands at varying points.
    const int rounds = 1 + i % 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int got = 0; got < rounds;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      ASSERT_GT(left, 0) << "writer " << i << " made no progress";
      pollfd pfd{progress[0], POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check at the top of
      // the loop decides when to give up.
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buf[16];
      const ssize_t n = ::read(progress[0], buf, sizeof buf);
      // The parent has closed its write end, so the child holds the last one and a read of 0 means
      // that the child has exited.
      ASSERT_GT(n, 0) << "writer " << i << " ended on its own";
      // One read can return several ticks, so got may pass rounds. For i = 6, rounds is 1 + 6 % 4
      // = 3.
      got += static_cast<int>(n);
    }
    ::kill(child, SIGKILL);
    // SIGKILL lets the child clean up nothing, but the kernel drops its flock locks as it exits.
    // Waiting for it here also keeps zombies from piling up over 300 turns.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
  }

  ASSERT_TRUE(vault::resolve_zivara_data_dir(env));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) left.push_back(e.path().filename());
  }
  // The streamed message is evaluated only when the check fails, so left.front() is not called on
  // an empty vector.
  EXPECT_TRUE(left.empty()) << left.size() << " temporaries remain, first " << left.front();
  EXPECT_EQ(wevi_test::file_text(data / "hosts.json"), hosts);
  EXPECT_EQ(wevi_test::file_text(data / "pinned_hosts.json"), pinned);
  EXPECT_EQ(wevi_test::file_text(data / "host_ed25519.key"), kSeed);
}
