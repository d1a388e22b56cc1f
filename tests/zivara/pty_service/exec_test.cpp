// Commands without a terminal: /bin/sh, bash -lc, sleep and a background child that keeps
// standard output open.
#include "zivara/pty/exec.hpp"

#include <gtest/gtest.h>

#include "zivara/pty/pty_support.hpp"

namespace {

using namespace wevi_zivara::pty;
using namespace std::chrono_literals;
using wevi_test::TempDir;

struct ExecLab {
  TempDir dir;
  ProcessEnv env = wevi_test::test_env(dir.path());
  ExecLab() { env.vars["SHELL"] = "/bin/bash"; }
  Result<ExecCommandOutcome> run(ExecCommandParams p) { return exec_login_shell_command_ext(env, p); }
};

TEST(Exec, LimitsAreClamped) {
  EXPECT_EQ(exec_time_limit_ms(std::nullopt), 30000u);
  EXPECT_EQ(exec_time_limit_ms(50), 200u);
  EXPECT_EQ(exec_time_limit_ms(10000000), 300000u);
  EXPECT_EQ(exec_output_limit(std::nullopt), 262144u);
  EXPECT_EQ(exec_output_limit(1), 4096u);
  EXPECT_EQ(exec_output_limit(100000000), 2097152u);
}

TEST(Exec, ValidationTextsComeInOrder) {
  ExecLab lab;
  struct Case {
    ExecCommandParams p;
    const char* error;
  } cases[] = {
      {{.command = std::string(" \0 ", 3)}, "INVALID_ARGUMENT: command must not contain NUL bytes"},
      {{.command = "echo", .args = {std::string("a\0", 2)}},
       "INVALID_ARGUMENT: command arguments must not contain NUL bytes"},
      {{.command = "echo", .cwd = std::string("/\0", 2)}, "INVALID_ARGUMENT: shell and cwd must not contain NUL bytes"},
      {{.command = "echo", .env = {{"A", std::string("\0", 1)}}},
       "INVALID_ARGUMENT: environment variable keys and values must not contain NUL bytes"},
      {{.command = "   "}, "INVALID_ARGUMENT: command must not be empty"},
      {{.command = "echo", .cwd = "%NO_SUCH%/x"},
       "INVALID_ARGUMENT: working directory '%NO_SUCH%/x' does not exist or is not a directory"},
  };
  for (auto& c : cases) {
    auto r = lab.run(c.p);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Exec, ExitCodesOutputAndStandardInput) {
  ExecLab lab;
  auto three = lab.run({.command = "exit 3"});
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_FALSE(three->timed_out);
  auto signalled = lab.run({.command = "kill -9 $$"});
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->exit_code.has_value());
  EXPECT_FALSE(signalled->timed_out);
  auto echoed = lab.run({.command = "cat; echo err >&2", .stdin_text = "from stdin"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_text, "from stdin");
  EXPECT_EQ(echoed->stderr_text, "err\n");
  // Direct mode: the program with its arguments, no shell in between.
  auto direct = lab.run({.command = "printf", .args = {"%s-%s", "a b", "$HOME"}});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->stdout_text, "a b-$HOME");
  auto sh = lab.run({.command = "echo $0", .shell = "/bin/sh"});
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->stdout_text, "/bin/sh\n");
}

// Input the command never reads (more than any pipe holds) must not end the host
// through SIGPIPE once the command is gone.
TEST(Exec, UnreadStandardInputEndsQuietly) {
  ExecLab lab;
  auto r = lab.run({.command = "exit 4", .stdin_text = std::string(8 << 20, 'x')});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_FALSE(r->timed_out);
}

TEST(Exec, TimeOutKillsTheWholeGroupWellBeforeTheCommandEnds) {
  ExecLab lab;
  const auto marker = lab.dir.file("child.pid");
  // The marker appears whole (renamed into place) once the background child runs.
  const std::string command =
      "echo before; sleep 5 & echo $! > '" + marker + ".new'; mv '" + marker + ".new' '" + marker + "'; sleep 5";
  // A busy machine may not let the login shell reach the command within 200 ms: the run
  // is repeated, until a deadline, until the child started before the time-out.
  std::optional<std::string> pid_text;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!pid_text && std::chrono::steady_clock::now() < deadline) {
    const auto start = std::chrono::steady_clock::now();
    auto r = lab.run({.command = command, .timeout_ms = 200});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->exit_code.has_value());
    EXPECT_LT(took, 2s);
    pid_text = wevi_test::read_file(marker);
    if (pid_text) {
      EXPECT_EQ(r->stdout_text, "before\n");
    }
  }
  ASSERT_TRUE(pid_text) << "the command never started its child within 200 ms";
  const int child = std::stoi(*pid_text);
  EXPECT_TRUE(wevi_test::wait_until([&] {
    for (const auto& p : wevi_test::all_processes())
      if (p.pid == child && p.state != 'Z') return false;
    return true;
  })) << "the background sleep of the group survived";
}

TEST(Exec, OutputTruncatesAtTheLimit) {
  ExecLab lab;
  auto exact = lab.run({.command = "head -c 4096 /dev/zero | tr '\\0' a", .max_output_bytes = 4096});
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->stdout_text.size(), 4096u);
  auto over = lab.run({.command = "head -c 4097 /dev/zero | tr '\\0' a", .max_output_bytes = 4096});
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->stdout_text, std::string(4096, 'a'));
  // A chatty command is never blocked by the full pipe.
  auto big = lab.run({.command = "head -c 5000000 /dev/zero; echo done >&2"});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->exit_code, 0);
  EXPECT_EQ(big->stderr_text, "done\n");
}

TEST(Exec, BackgroundChildHoldingStdoutDoesNotHoldTheResult) {
  ExecLab lab;
  const auto start = std::chrono::steady_clock::now();
  auto r = lab.run({.command = "(sleep 8; echo late) & echo now", .timeout_ms = 20000});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->stdout_text, "now\n");
  EXPECT_GE(took, 450ms) << "the readers get their drain time";
  EXPECT_LT(took, 5s);
}

TEST(Exec, CwdAndEnvironment) {
  ExecLab lab;
  std::filesystem::create_directories(lab.dir.path() / "src");
  const std::string home = lab.dir.path().string();
  for (const char* cwd : {"~/src", "%HOME%/src", "  ~/src  "}) {
    auto r = lab.run({.command = "pwd", .cwd = cwd});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, home + "/src\n") << cwd;
  }
  auto at_home = lab.run({.command = "pwd", .cwd = "  "});
  ASSERT_TRUE(at_home);
  EXPECT_EQ(at_home->stdout_text, home + "\n");
  // Direct mode, so that no login profile resets PATH.
  auto env = lab.run({.command = "sh",
                      .args = {"-c", "echo \"$PATH|${LD_PRELOAD-unset}|$TERM|${TERM_PROGRAM-none}|$A\""},
                      .env = {{" ld_preload ", "/x.so"}, {"B=C", "1"}, {"PATH", "/usr/bin:/bin"}, {"A", "1"}}});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->stdout_text, "/usr/bin:/bin|unset|xterm-256color|none|1\n");
}

TEST(Exec, CwdNormalisation) {
  ProcessEnv env;
  env.vars = {{"Proj", "/p"}, {"X", "1"}};
  const std::filesystem::path home = "/home/u";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"~", "/home/u"}, {"~/a", "/home/u/a"}, {"%proj%/x", "/p/x"}, {"%NOPE%", "%NOPE%"},
               {"%%X%", "%1"},   {"/C:/x", "C:\\x"},   {"c:", "c:\\"},       {"%userprofile%", "/home/u"},
               {"50%", "50%"},   {"  ", ""},           {"/C:", "C:\\"},      {"/Cx", "/Cx"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_exec_cwd_string(c.in, home, env), c.out) << c.in;
  EXPECT_TRUE(is_direct_exec_mode({}, " NoNe "));
  EXPECT_TRUE(is_direct_exec_mode({"x"}, std::nullopt));
  EXPECT_FALSE(is_direct_exec_mode({}, "/bin/sh"));
  EXPECT_FALSE(is_direct_exec_mode({}, std::nullopt));
}

TEST(Exec, AtMostEightCommandsPerConnection) {
  ExecSlots slots;
  std::vector<ExecSlots::Slot> held;
  for (int i = 0; i < 8; ++i) {
    auto s = slots.acquire("c1");
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  auto ninth = slots.acquire("c1");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "SESSION_LIMIT: at most 8 concurrent commands");
  EXPECT_TRUE(slots.acquire("c2")) << "other connections are not affected";
  held.pop_back();
  EXPECT_TRUE(slots.acquire("c1"));
}

}  // namespace
