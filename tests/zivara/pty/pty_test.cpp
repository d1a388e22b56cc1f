// Login shells on real pseudo-terminals: echo, window size, signals, termination,
// the login environment and descriptor or thread leaks over many sessions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "pty_support.hpp"
#include "zivara/pty/login_env.hpp"

namespace {

using namespace wevi_zivara::pty;
using wevi_test::kPeerDeadline;
using wevi_test::read_until;
using wevi_test::TempDir;
using wevi_test::wait_until;

// Owns one spawned shell and the output read from it so far. The declared destructor leaves the
// struct without an implicit move, so helpers build it in place as a returned temporary. Tests
// declare their TempDir first, so the shell is gone before the directory object is destroyed.
struct Session {
  SpawnedPty spawned;
  std::string seen;

  // `seen` keeps growing over the calls and is searched from its start, so `expect` must be text
  // that neither earlier output nor the echoed command holds; otherwise this returns true without
  // reading. That is why commands compute part of their answer: `echo ready-$((1+1))` is echoed as
  // typed, and "ready-2" appears only once the shell has run it.
  bool run(std::string_view command, std::string_view expect) {
    if (!spawned.control->write_input(command)) return false;
    return read_until(spawned.reader, seen, expect);
  }
  // Runs on an early return from a failed ASSERT as well, so a failing test leaves no shell
  // behind. The wait comes after the termination, since a shell still waiting for input would not
  // end by itself.
  ~Session() {
    spawned.control->terminate(true);
    spawned.reader.wait_child();
  }
};

Session start(const PtyHost& host, const TempDir& dir, std::optional<std::string_view> shell,
              const ExtraEnv& extra = {}, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  auto s = spawn_native_pty(host, dir.path() / "mux", "s", std::nullopt, false, cols, rows, shell, dir.path().string(),
                            extra);
  // ASSERT macros need a function returning void, so a failed spawn is thrown instead; GoogleTest
  // reports the exception as a failure of the calling test.
  if (!s) throw std::runtime_error(s.error());
  return Session{std::move(*s), {}};
}

TEST(Pty, LoginShellEchoesInput) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  Session bash = start(host, dir, "bash");
  EXPECT_EQ(bash.spawned.shell_label, "bash");
  // The echo of the line, then what bash printed: only the output holds "42" unquoted.
  ASSERT_TRUE(bash.run("echo typed-$((6*7))\n", "typed-42")) << bash.seen;
  EXPECT_NE(bash.seen.find("echo typed-$((6*7))"), std::string::npos);
  // A login shell: argument 0 starts with '-'.
  ASSERT_TRUE(bash.run("echo \"zero=$0\"\n", "zero=-bash")) << bash.seen;
}

TEST(Pty, SttySizeFollowsResize) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  Session sh = start(host, dir, "/bin/sh");
  ASSERT_TRUE(sh.run("stty size\n", "24 80")) << sh.seen;
  // Columns come first here, while stty prints rows first: 100 by 30 reads back as "30 100".
  ASSERT_TRUE(sh.spawned.control->resize(100, 30, 0, 0));
  ASSERT_TRUE(sh.run("stty size\n", "30 100")) << sh.seen;
}

TEST(Pty, InterruptStopsTheForegroundJobNotTheShell) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  Session bash = start(host, dir, "bash");
  ASSERT_TRUE(bash.run("echo ready-$((1+1))\n", "ready-2"));
  ASSERT_TRUE(bash.spawned.control->write_input("sleep 100\n"));
  // The shell leads its own session, so its pid is also the session id by which /proc is filtered.
  // A sleep started by another test running at the same time is not mistaken for this one.
  const int sid = static_cast<int>(bash.spawned.pid);
  // The interrupt reaches whichever job is in the foreground at that moment, so it may be sent
  // only once sleep is really running.
  ASSERT_TRUE(wait_until([&] { return wevi_test::session_runs(sid, "sleep"); }));
  EXPECT_EQ(probe_foreground_cmd(bash.spawned.pid, "none"), "sleep");
  ASSERT_TRUE(bash.spawned.control->send_signal(1));
  ASSERT_TRUE(wait_until([&] { return !wevi_test::session_runs(sid, "sleep"); }));
  // 130 is 128 plus 2, the number of SIGINT: sleep died of the interrupt. The 1 passed to
  // send_signal is therefore not a raw signal number, as SIGHUP would give 129. That the line is
  // answered at all shows that bash survived.
  ASSERT_TRUE(bash.run("echo after-$?\n", "after-130")) << bash.seen;
  EXPECT_EQ(probe_process_cwd(bash.spawned.pid), dir.path().string());
}

TEST(Pty, TerminateLeavesNoProcessOfTheSession) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  // Spawned without the Session wrapper, because the test itself terminates and reaps the shell
  // and then looks at the closed state.
  auto s = spawn_native_pty(host, dir.path() / "mux", "s", std::nullopt, false, 80, 24, "/bin/sh", std::nullopt, {});
  ASSERT_TRUE(s) << s.error();
  const int sid = static_cast<int>(s->pid);
  ASSERT_TRUE(s->control->write_input("sleep 301\n"));
  ASSERT_TRUE(wait_until([&] { return wevi_test::session_runs(sid, "sleep"); }));
  s->control->terminate(false);
  s->reader.wait_child();
  EXPECT_TRUE(s->reader.reaped);
  // Reaping covers the shell alone. The sleep it started is not a child of this process and may
  // take a moment longer to go, so the check polls, and zombies do not count as alive.
  EXPECT_TRUE(wait_until([&] { return wevi_test::live_session_processes(sid).empty(); }));
  // Closed: input and resize fail, signals go nowhere (the child is reaped).
  EXPECT_EQ(s->control->write_input("x").error(), "pty session already closed");
  EXPECT_EQ(s->control->resize(80, 24, 0, 0).error(), "pty master already closed");
  EXPECT_TRUE(s->control->send_signal(2));
  EXPECT_FALSE(s->control->send_signal(9));
  s->control->terminate(true);  // a second terminate closes nothing twice
}

TEST(Pty, TheLoginEnvironmentTable) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  host.env.vars["TMUX"] = "/tmp/other,1,0";
  host.env.vars["TMUX_PANE"] = "%1";
  host.env.vars["LANG"] = "en_US";
  host.env.vars["KEPT_FROM_HOST"] = "kept";
  host.env.vars["TERM"] = "dumb";
  // One case per entry: blanks around a name are trimmed, a loader variable is refused in lower
  // case too, a name holding '=' is dropped, a table value is overridden, and an empty name is
  // passed along with the rest.
  const ExtraEnv extra = {
      {"  FOO  ", "bar"}, {"ld_preload", "/evil.so"}, {"A=B", "c"}, {"COLORTERM", "mine"}, {"", "x"}};
  Session sh = start(host, dir, "/bin/sh", extra);
  // Until the child has executed the shell, its environ in /proc still shows the memory of the
  // process it was forked from. An answer from the shell proves that the new environment is in
  // place.
  ASSERT_TRUE(sh.run("echo up-$((1+1))\n", "up-2")) << sh.seen;
  // What the shell was started with (its profile may change its own copy later).
  std::map<std::string, std::string> vars;
  const std::string environ_text =
      wevi_test::read_file("/proc/" + std::to_string(sh.spawned.pid) + "/environ").value_or("");
  // Entries are separated by NUL: in "A=1\0B=22\0" the first spans 0 to 3, the next starts at 4
  // and ends at 8, and the loop stops at 9. A last entry without its NUL ends at the end of the
  // text.
  for (std::size_t at = 0, end; at < environ_text.size(); at = end + 1) {
    end = environ_text.find('\0', at);
    if (end == std::string::npos) end = environ_text.size();
    const std::string entry = environ_text.substr(at, end - at);
    // Splitting at the first '=' keeps later ones in the value. Had the name "A=B" been let
    // through with value "c", the entry "A=B=c" would show up here as A, which the last check
    // excludes.
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  const UserHomeShell user = resolve_user_home_and_shell(host.env, "/bin/sh");
  // Absent names are tested with contains, since operator[] would insert them. For the expected
  // ones, a missing name reads as an empty string and fails the comparison.
  EXPECT_FALSE(vars.contains("TMUX"));
  EXPECT_FALSE(vars.contains("TMUX_PANE"));
  EXPECT_EQ(vars["WEVI_IN_MUX"], "1");
  EXPECT_EQ(vars["HOME"], dir.path().string());
  EXPECT_EQ(vars["USER"], "tester");
  EXPECT_EQ(vars["LOGNAME"], "tester");
  EXPECT_EQ(vars["SHELL"], "/bin/sh");
  // The expected value comes from the same function that the HydratedPath test examines; here it
  // only matters that the shell receives it.
  EXPECT_EQ(vars["PATH"], build_hydrated_path(host.env, user.home));
  EXPECT_EQ(vars["TERM"], "xterm-256color");
  EXPECT_EQ(vars["COLORTERM"], "mine");  // extra variables override the table
  EXPECT_EQ(vars["TERM_PROGRAM"], "WeviZivara");
  EXPECT_EQ(vars["LANG"], "C.UTF-8");
  EXPECT_EQ(vars["KEPT_FROM_HOST"], "kept");
  EXPECT_EQ(vars["FOO"], "bar");
  EXPECT_FALSE(vars.contains("ld_preload"));
  EXPECT_FALSE(vars.contains("A"));
}

TEST(Pty, OpenFileLimitIsRaisedInTheChild) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlim_t expected = lim.rlim_cur;
  // The soft limit goes up to 65536 or the hard limit, whichever is lower, and is never lowered:
  // soft 1024 with hard 4096 gives 4096, soft 1024 with hard 1048576 gives 65536, and soft 100000
  // stays.
  if (lim.rlim_cur < 65536 && lim.rlim_cur < lim.rlim_max) expected = std::min<rlim_t>(lim.rlim_max, 65536);
  Session sh = start(host, dir, "/bin/sh");
  // The closing '=' marks the end of the number, so an expected 1024 does not match a printed
  // 10240.
  ASSERT_TRUE(sh.run("echo \"lim=$(ulimit -Sn)=\"\n", "lim=" + std::to_string(expected) + "=")) << sh.seen;
  ASSERT_TRUE(sh.run("echo \"mask=$(umask)=\"\n", "mask=0022=")) << sh.seen;
}

TEST(Pty, InputWaitsInABoundedQueueWhileTheProgramDoesNotRead) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  Session sh = start(host, dir, "/bin/sh");
  ASSERT_TRUE(sh.run("echo ready-$((1+1))\n", "ready-2"));
  ASSERT_TRUE(sh.spawned.control->write_input("sleep 300\n"));
  ASSERT_TRUE(wait_until([&] { return wevi_test::session_runs(static_cast<int>(sh.spawned.pid), "sleep"); }));
  // Nobody reads: the terminal takes a few KB, the queue 1 MiB, then input is refused.
  const std::string line(1023, 'x');
  std::string error;
  // Each write is 1024 bytes, so the loop offers up to 4 MiB, four times the queue. It ends by the
  // refusal, and the count only keeps a queue without a bound from looping forever.
  for (int i = 0; i < 4096 && error.empty(); ++i) {
    auto r = sh.spawned.control->write_input(line + "\n");
    if (!r) error = r.error();
  }
  EXPECT_EQ(error, "pty input buffer full");
  // Closing with a full queue does not hang.
  sh.spawned.control->terminate(true);
  // The queue was full a moment ago, yet the error now names the closed session.
  EXPECT_EQ(sh.spawned.control->write_input("x").error(), "pty session already closed");
}

// Input goes straight in while nothing waits and queues behind whatever does:
// over a small pipe that the test drains late, every byte arrives once, in order.
TEST(Pty, InputKeepsItsOrderAcrossDirectAndQueuedWrites) {
  int fds[2];
  // Non-blocking on both ends: a full pipe refuses a write instead of stalling the queue, and an
  // empty one ends the read loops below instead of hanging them.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // The pieces add up to about 40 KB, which a default 64 KiB pipe would swallow whole; with a
  // single page most of them have to queue.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int reading = fds[0];
  std::string sent;
  {
    // The inner scope destroys the queue before the read end is closed, so no late write can meet
    // a pipe without a reader. The test closes only the read end itself.
    platform_pty::InputQueue queue(fds[1]);
    ASSERT_TRUE(queue.push("first"));  // fits: written at once
    sent = "first";
    for (int i = 0; i < 40; ++i) {
      // The leading index tells pieces apart even where the letter repeats (0 and 26 both use
      // 'a'), so a lost, doubled or swapped piece breaks the comparison.
      const std::string piece = std::to_string(i) + std::string(997, static_cast<char>('a' + i % 26)) + "|";
      ASSERT_TRUE(queue.push(piece)) << i;  // never waits, though nobody reads yet
      sent += piece;
    }
    std::string got;
    char buf[8192];
    ASSERT_TRUE(wait_until([&] {
      ssize_t n;
      while ((n = ::read(reading, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      return got.size() >= sent.size();
    }));
    EXPECT_EQ(got, sent);
    // Drained: the next input is written at once again and follows the rest.
    ASSERT_TRUE(queue.push("last"));
    got.clear();
    ASSERT_TRUE(wait_until([&] {
      const ssize_t n = ::read(reading, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return got.size() >= 4;
    }));
    EXPECT_EQ(got, "last");
  }
  ::close(reading);
}

// One read hands over all the output already waiting, up to the buffer's size, however
// many writes made it; what ends a batch (nothing more yet, the end) shows on the next read.
// The writes stay below what the terminal holds while nobody reads (about 15 KB).
TEST(Pty, ReadTakesTheWaitingOutputUpToTheBuffer) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::size_t buffer;
    std::vector<std::size_t> reads;
  };
  // The expected reads add up to the writes: 9000 bytes into a buffer of 8192 leave 808, and 300
  // bytes into 256 leave 44.
  const Case cases[] = {
      {"several small writes, one read", {1000, 1000, 1000, 1000, 1000}, 16384, {5000}},
      {"more than the buffer, in two", {3000, 3000, 3000}, 8192, {8192, 808}},
      {"a small buffer fills first", {100, 100, 100}, 256, {256, 44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = open_pty_pair(80, 24);
    ASSERT_TRUE(pair) << pair.error();
    ASSERT_EQ(::fcntl(pair->master, F_SETFL, ::fcntl(pair->master, F_GETFL) | O_NONBLOCK), 0);
    // No child stands behind this reader: the test plays the program by writing to the slave side.
    // The bytes hold no newline, which terminal output processing could turn into two characters
    // and so upset the counts.
    platform_pty::UnixPtyReader reader(std::nullopt, std::nullopt, nullptr, pair->master);
    for (const std::size_t n : c.writes) {
      const std::string bytes(n, 'x');
      ASSERT_EQ(::write(pair->slave, bytes.data(), n), static_cast<ssize_t>(n));
    }
    std::vector<char> buf(c.buffer);
    std::vector<std::size_t> reads;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      auto r = reader.read(buf, std::chrono::milliseconds(kPeerDeadline));
      ASSERT_TRUE(r) << r.error();
      reads.push_back(r->bytes);
    }
    EXPECT_EQ(reads, c.reads);
    auto idle = reader.read(buf, std::chrono::milliseconds(20));
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->timed_out);
    ::close(pair->slave);
    // The test held the only slave descriptor, so closing it is what ends the output; another open
    // copy would keep the master waiting until the deadline.
    auto end = reader.read(buf, std::chrono::milliseconds(kPeerDeadline));
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->end_of_output);
  }
}

// The pump wakes its viewers in `before_wait`: it must run before every wait, so that no
// output already handed on stays unseen while the reader sleeps.
TEST(Pty, ReadRunsBeforeWaitBeforeEveryPoll) {
  auto pair = open_pty_pair(80, 24);
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_EQ(::fcntl(pair->master, F_SETFL, ::fcntl(pair->master, F_GETFL) | O_NONBLOCK), 0);
  platform_pty::UnixPtyReader reader(std::nullopt, std::nullopt, nullptr, pair->master);
  // Atomic because the reading thread increments it while the writer thread polls it.
  std::atomic<int> waits = 0;
  const std::function<void()> count = [&] { ++waits; };
  std::vector<char> buf(4096);
  const auto write_bytes = [&](std::size_t n) {
    const std::string bytes(n, 'x');
    ASSERT_EQ(::write(pair->slave, bytes.data(), n), static_cast<ssize_t>(n));
  };

  write_bytes(100);  // there already: read without a poll
  auto r = reader.read(buf, std::chrono::milliseconds(kPeerDeadline), count);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, 100u);
  EXPECT_EQ(waits.load(), 0);

  auto idle = reader.read(buf, std::chrono::milliseconds(20), count);  // nothing: it waits
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->timed_out);
  EXPECT_EQ(waits.load(), 1);

  // Written once the read is about to wait: written earlier, the bytes would be read without one.
  std::thread writer([&] {
    (void)wait_until([&] { return waits == 2; }, kPeerDeadline);
    write_bytes(10);
  });
  // The hook raises the count from 1 to 2 just before the wait, which releases the writer. Bytes
  // landing between the hook and the poll still wake the poll, so the count stays at 2 either way.
  auto later = reader.read(buf, std::chrono::milliseconds(kPeerDeadline), count);  // waits for it
  // Joined before the next ASSERT, whose early return would otherwise destroy a joinable thread
  // and end the whole program.
  writer.join();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->bytes, 10u);
  EXPECT_EQ(waits.load(), 2);
  ::close(pair->slave);
}

TEST(Pty, ManySessionsLeaveNoDescriptorOrThread) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  const auto open_once = [&] {
    auto s = spawn_native_pty(host, dir.path(), "s", std::nullopt, false, 80, 24, "/bin/sh", std::nullopt, {});
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->control->write_input("exit\n"));
    s->control->terminate(true);
    s->reader.wait_child();
  };
  open_once();  // first use of lazily made process state
  // Listing the directory opens a descriptor of its own, which is counted both here and at the end
  // and so cancels out.
  const std::size_t fds = wevi_test::count_entries("/proc/self/fd");
  const std::size_t threads = wevi_test::count_entries("/proc/self/task");
  for (int i = 0; i < 500; ++i) {
    open_once();
    // An ASSERT inside the lambda leaves only the lambda, so the loop has to look for the failure
    // itself.
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(wevi_test::count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(wevi_test::count_entries("/proc/self/task"), threads);
}

TEST(Pty, BadOptionsFailBeforeAnythingStarts) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  // The explicit length keeps the NUL and the 'b'; built from the bare literal, the string would
  // be just "a".
  const std::string nul("a\0b", 3);
  EXPECT_EQ(spawn_native_pty(host, dir.path(), "s", nul, false, 80, 24, std::nullopt, std::nullopt, {}).error(),
            "INVALID_ARGUMENT: terminal options must not contain NUL bytes");
  EXPECT_EQ(spawn_native_pty(host, dir.path(), "s", std::nullopt, false, 80, 24, std::nullopt, nul, {}).error(),
            "INVALID_ARGUMENT: terminal options must not contain NUL bytes");
  EXPECT_EQ(
      spawn_native_pty(host, dir.path(), "s", std::nullopt, false, 80, 24, std::nullopt, std::nullopt, {{"K", nul}})
          .error(),
      "INVALID_ARGUMENT: environment variable keys and values must not contain NUL bytes");
}

TEST(Pty, MissingWorkingDirectoryStartsInHome) {
  TempDir dir;
  PtyHost host = wevi_test::test_host(dir.path());
  auto s = spawn_native_pty(host, dir.path(), "s", std::nullopt, false, 80, 24, "/bin/sh",
                            (dir.path() / "missing").string(), {});
  ASSERT_TRUE(s);
  // Hands the shell to the wrapper, which ends and reaps it when the test leaves.
  Session sh{std::move(*s), {}};
  ASSERT_TRUE(sh.run("echo \"at=$(pwd)=\"\n", "at=" + dir.path().string() + "=")) << sh.seen;
}

TEST(LoginEnv, UserHomeAndShell) {
  TempDir dir;
  ProcessEnv env = wevi_test::test_env(dir.path());
  auto r = resolve_user_home_and_shell(env, "sh");
  EXPECT_EQ(r.shell, "/bin/sh");
  EXPECT_EQ(r.home, dir.path());
  EXPECT_EQ(r.user, "tester");
  env.vars["SHELL"] = "/bin/sh";
  // An unknown name falls back to SHELL, and so does a missing absolute path: its last component,
  // bash, is not looked up elsewhere.
  EXPECT_EQ(resolve_user_home_and_shell(env, "  no-such-shell  ").shell, "/bin/sh");
  EXPECT_EQ(resolve_user_home_and_shell(env, "/no/such/bash").shell, "/bin/sh");
  env.vars.erase("SHELL");
  env.vars.erase("USER");
  env.vars["LOGNAME"] = "logname";
  env.vars["HOME"] = (dir.path() / "missing").string();
  r = resolve_user_home_and_shell(env, std::nullopt);
  EXPECT_EQ(r.user, "logname");
  EXPECT_NE(r.home, dir.path() / "missing");  // the password entry's home instead
  EXPECT_FALSE(r.shell.empty());
  EXPECT_EQ(shell_label_of("/usr/bin/zsh"), "zsh");
  EXPECT_EQ(shell_label_of("/"), "sh");
}

TEST(LoginEnv, LocaleTable) {
  // Both spellings, utf8 and UTF-8, are kept as written. A locale without either, an unset one,
  // and one with a stray byte after the encoding become C.UTF-8.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"en_US.utf8", "en_US.utf8"}, {"de_DE.UTF-8", "de_DE.UTF-8"}, {"en_US", "C.UTF-8"},
      {std::nullopt, "C.UTF-8"},    {"x.UTF8\xff", "C.UTF-8"},
  };
  for (const auto& [lang, expected] : cases) {
    ProcessEnv env;
    if (lang) env.vars["LANG"] = *lang;
    EXPECT_EQ(ensure_utf8_locale(env), expected);
  }
}

TEST(LoginEnv, HydratedPath) {
  TempDir dir;
  const auto home = dir.path();
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_directories(home / ".nvm/versions/node/v18.20.0/bin");
  std::filesystem::create_directories(home / ".nvm/versions/node/v9.11.2/bin");
  std::filesystem::create_directories(home / ".nvm/versions/node/v99-no-bin");
  ProcessEnv env;
  // Holds an empty entry, a directory of its own, and /usr/bin a second time with a trailing
  // slash; the result must end with the custom entry and list /usr/bin once.
  env.vars["PATH"] = "/usr/bin::/custom/bin:/usr/bin/";
  const std::string path = build_hydrated_path(env, home);
  // v99-no-bin sorts highest but has no bin directory and is passed over. Of the other two,
  // v9.11.2 is expected first: it is the greater as text, since '9' follows '1'.
  EXPECT_TRUE(
      path.starts_with((home / ".nvm/versions/node/v9.11.2/bin").string() + ":" + (home / ".local/bin").string() + ":"))
      << path;
  EXPECT_TRUE(path.ends_with(":/bin:/custom/bin") || path.ends_with(":/sbin:/custom/bin")) << path;
  EXPECT_EQ(path.find("/usr/bin:"), path.rfind("/usr/bin:")) << path;
}

TEST(LoginEnv, ExtraVariableChecks) {
  for (const char* name : {"ENV", " bash_env ", "LD_AUDIT", "Ld_Preload", "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH",
                           "DYLD_FRAMEWORK_PATH", "DYLD_INSERT_LIBRARIES"}) {
    EXPECT_TRUE(is_dangerous_extra_env_key(name)) << name;
  }
  // Names are matched whole: sharing a prefix such as LD_, DYLD_ or ENV with a refused name is not
  // enough.
  for (const char* name : {"LD_BIND_NOW", "DYLD_PRINT", "ENVX", "PATH"}) EXPECT_FALSE(is_dangerous_extra_env_key(name));
  EXPECT_TRUE(validate_extra_env_no_nul({{"A", "b"}}));
  EXPECT_FALSE(validate_extra_env_no_nul({{std::string("A\0", 2), "b"}}));
  const auto usable = usable_extra_env({{" FOO ", "1"}, {"A=B", "2"}, {"ENV", "3"}, {" ", "4"}});
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(usable[0], (std::pair<std::string, std::string>{"FOO", "1"}));
}

TEST(LoginEnv, AvailableShellsAndProbes) {
  TempDir dir;
  ProcessEnv env = wevi_test::test_env(dir.path());
  env.vars["SHELL"] = "/bin/sh";
  const AvailableShells shells = list_available_shells(env);
  EXPECT_EQ(shells.default_shell, "/bin/sh");
  ASSERT_FALSE(shells.shells.empty());
  EXPECT_EQ(shells.shells.front(), "/bin/sh");
  // The default shell is put first and must not turn up again further down the list.
  EXPECT_EQ(std::count(shells.shells.begin(), shells.shells.end(), "/bin/sh"), 1);
  EXPECT_EQ(probe_process_cwd(static_cast<std::uint32_t>(::getpid())), std::filesystem::current_path().string());
  // 0x7ffffff0 lies far above the highest pid Linux hands out (about four million), so no process
  // can have it.
  EXPECT_FALSE(probe_process_cwd(0x7ffffff0u));
  EXPECT_EQ(probe_foreground_cmd(0x7ffffff0u, "fallback"), "fallback");
}

}  // namespace
