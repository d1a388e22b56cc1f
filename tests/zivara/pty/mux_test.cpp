// The private multiplexer against the real tmux: sessions that outlive their client, are
// found again and re-attached, exit codes, literal titles, time limits, private folders;
// plus the probe, configuration and list-line rules on their own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "pty_support.hpp"
#include "zivara/pty/mux.hpp"
#include "zivara/rt/clock.hpp"

namespace {

using namespace wevi_zivara::pty;
using platform_pty::DiscoveredMuxSession;
using platform_pty::UnixPtyControl;
using wevi_test::read_until;
using wevi_test::TempDir;
using wevi_test::wait_until;
namespace fs = std::filesystem;

constexpr const char* kTmux = "/usr/bin/tmux";

// A test directory with a multiplexer folder in it; the tmux server on its socket is
// stopped at the end.
struct MuxLab {
  TempDir dir;
  fs::path mux_dir = dir.path() / "mux";
  MuxBinaryProbe probe{{kTmux}};
  PtyHost host = wevi_test::test_host(dir.path());
  std::vector<std::string> warnings;

  MuxLab() {
    host.mux = &probe;
    host.diag = [this](std::string_view level, std::string_view, std::string_view message) {
      if (level == "WARN") warnings.emplace_back(message);
    };
  }
  ~MuxLab() {
    const std::string cmd =
        std::string(kTmux) + " -S '" + (mux_dir / "wevi-mux.sock").string() + "' kill-server 2>/dev/null";
    (void)!std::system(cmd.c_str());
  }

  Result<SpawnedPty> spawn(std::string_view name, std::optional<std::string_view> title = std::nullopt) {
    return spawn_native_pty(host, mux_dir, name, title, true, 80, 24, "/bin/sh", dir.path().string(), {});
  }
  std::vector<DiscoveredMuxSession> sessions() { return discover_live_mux_sessions(host, mux_dir); }
  std::optional<DiscoveredMuxSession> session(std::string_view name) {
    for (auto& s : sessions())
      if (s.session_name == name) return s;
    return std::nullopt;
  }
};

const UnixPtyControl& unix_control(const SpawnedPty& s) { return dynamic_cast<const UnixPtyControl&>(*s.control); }

TEST(Mux, SessionOutlivesItsClientAndIsAttachedAgain) {
  MuxLab lab;
  auto first = lab.spawn("sess1", "work");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(unix_control(*first).mux().has_value()) << "the session did not start inside tmux";
  std::string seen;
  ASSERT_TRUE(first->control->write_input("echo first-$((1+1))\n"));
  ASSERT_TRUE(read_until(first->reader, seen, "first-2")) << seen;
  // The host loses its client (as when the program ends): the session goes on.
  ASSERT_EQ(::kill(first->reader.child->pid, SIGKILL), 0);
  first->reader.wait_child();
  std::optional<DiscoveredMuxSession> found;
  ASSERT_TRUE(wait_until([&] { return (found = lab.session("sess1")).has_value(); }));
  EXPECT_EQ(found->title, "work");
  EXPECT_EQ(found->pane_pid, first->pid);
  EXPECT_EQ(found->cols, 80);
  EXPECT_EQ(found->rows, 24);
  EXPECT_EQ(found->cwd, lab.dir.path().string());
  EXPECT_GT(found->created_at_ms, 0u);

  auto again = attach_existing_mux_session(lab.host, lab.mux_dir, "sess1", 80, 24, "sh", found->pane_pid);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->pid, found->pane_pid);
  seen.clear();
  ASSERT_TRUE(again->control->write_input("echo second-$((2+2))\n"));
  ASSERT_TRUE(read_until(again->reader, seen, "second-4")) << seen;
  // Inside the multiplexer a resize reaches the pane.
  ASSERT_TRUE(again->control->resize(100, 30, 0, 0));
  ASSERT_TRUE(wait_until([&] {
    auto s = lab.session("sess1");
    return s && s->cols == 100 && s->rows == 30;
  }));
  again->control->terminate(false);
  again->reader.wait_child();
  EXPECT_FALSE(fs::exists(lab.mux_dir / "sess1.conf"));
  EXPECT_TRUE(wait_until([&] { return !lab.session("sess1"); }));
}

// Commands for a session that is gone never reach another whose name it begins.
TEST(Mux, CommandsTargetTheExactSessionName) {
  MuxLab lab;
  auto longer = lab.spawn("abc");
  ASSERT_TRUE(longer) << longer.error();
  ASSERT_TRUE(wait_until([&] { return lab.session("abc").has_value(); }));
  auto gone = attach_existing_mux_session(lab.host, lab.mux_dir, "ab", 80, 24, "sh", 0);
  ASSERT_TRUE(gone) << gone.error();
  std::string seen;
  if (!wevi_test::read_to_end(gone->reader, seen)) {  // the client finds no session "ab" and ends
    gone->control->terminate(true);
    gone->reader.wait_child();
    FAIL() << "the client for \"ab\" attached to another session";
  }
  gone->reader.wait_child();
  gone->control->rename_session("renamed");
  gone->control->terminate(false);
  ASSERT_TRUE(lab.session("abc").has_value());
  EXPECT_NE(lab.session("abc")->title, "renamed");
  longer->control->terminate(true);
  longer->reader.wait_child();
}

TEST(Mux, ExitCodeReachesTheExitFile) {
  MuxLab lab;
  auto s = lab.spawn("exits");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(unix_control(*s).mux().has_value());
  EXPECT_EQ(s->reader.exit_path, lab.mux_dir / "exits.exit");
  EXPECT_EQ(s->reader.conf_path, lab.mux_dir / "exits.conf");
  ASSERT_TRUE(s->control->write_input("exit 42\n"));
  std::string seen;
  ASSERT_TRUE(wevi_test::read_to_end(s->reader, seen)) << seen;
  s->reader.wait_child();
  std::optional<std::string> code;
  ASSERT_TRUE(wait_until([&] { return (code = wevi_test::read_file(lab.mux_dir / "exits.exit")) && !code->empty(); }));
  EXPECT_EQ(*code, "42");
}

// Windows made from the configuration's default-command (not the start command) run the
// same wrapper, so tmux must not expand the wrapper's "$rc" when it reads the file.
TEST(Mux, DefaultCommandOfTheConfigurationRecordsTheExitCode) {
  MuxLab lab;
  fs::create_directories(lab.mux_dir);
  const fs::path conf = lab.mux_dir / "d.conf", exit = lab.mux_dir / "d.exit";
  ASSERT_TRUE(write_mux_session_conf(conf, "tmux-256color", mux_wrapper_command("/bin/sh", "sh", exit.string())));
  const std::string tmux = std::string(kTmux) + " -S '" + (lab.mux_dir / "wevi-mux.sock").string() + "' ";
  ASSERT_EQ(std::system((tmux + "-f '" + conf.string() + "' new-session -d -s d -x 80 -y 24").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return std::system((tmux + "send-keys -t d 'exit 42' Enter").c_str()) == 0; }));
  std::optional<std::string> code;
  ASSERT_TRUE(wait_until([&] { return (code = wevi_test::read_file(exit)) && !code->empty(); }));
  EXPECT_EQ(*code, "42");
}

TEST(Mux, TitlesWithHashStayLiteral) {
  MuxLab lab;
  auto s = lab.spawn("titled", "a#{pane_pid}b#");
  ASSERT_TRUE(s) << s.error();
  std::optional<DiscoveredMuxSession> found;
  ASSERT_TRUE(wait_until([&] { return (found = lab.session("titled")).has_value(); }));
  EXPECT_EQ(found->title, "a#{pane_pid}b#");
  s->control->rename_session("x#{session_name}" + std::string(80, 'y'));
  ASSERT_TRUE(wait_until([&] {
    auto t = lab.session("titled");
    return t && t->title && t->title->starts_with("x#");
  }));
  EXPECT_EQ(lab.session("titled")->title, "x#{session_name}" + std::string(64 - 16, 'y'));
  s->control->rename_session("");  // nothing happens
  EXPECT_EQ(lab.session("titled")->title, "x#{session_name}" + std::string(64 - 16, 'y'));
  // Signals inside the multiplexer: 1 writes ^C to the pane's program.
  std::string seen;
  ASSERT_TRUE(s->control->write_input("sleep 100; echo not-interrupted\n"));
  ASSERT_TRUE(wait_until([&] { return probe_foreground_cmd(s->pid, "") == "sleep"; }));
  ASSERT_TRUE(s->control->send_signal(1));
  ASSERT_TRUE(wait_until([&] { return probe_foreground_cmd(s->pid, "") != "sleep"; }));
  s->control->send_signal(3);  // kill: ends the session
  s->reader.wait_child();
  EXPECT_TRUE(wait_until([&] { return !lab.session("titled"); }));
}

// A stand-in multiplexer that answers -V and then hangs on every other command.
fs::path write_fake_binary(const fs::path& dir, const std::string& on_version, const std::string& otherwise) {
  const fs::path p = dir / "fake-mux";
  std::ofstream(p) << "#!/bin/sh\nif [ \"$1\" = -V ]; then " << on_version << "; fi\n" << otherwise << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(Mux, AHangingBinaryFallsBackToADirectPtyWithinTheLimit) {
  MuxLab lab;
  const fs::path pid_file = lab.dir.path() / "hung.pid";
  MuxBinaryProbe fake({write_fake_binary(lab.dir.path(), "echo tmux 9.9; exit 0",
                                         "echo $$ > '" + pid_file.string() + "'; exec sleep 1000")});
  lab.host.mux = &fake;
  lab.host.limits.command = std::chrono::milliseconds(500);
  const auto began = std::chrono::steady_clock::now();
  auto s = lab.spawn("hung");
  ASSERT_TRUE(s) << s.error();
  // Generous bound: what matters is that the start gave up at its limit, not when the
  // stand-in ends (in 1000 s).
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_FALSE(unix_control(*s).mux().has_value());
  EXPECT_FALSE(fs::exists(lab.mux_dir / "hung.conf"));
  const auto hung_pid = wevi_test::read_file(pid_file);
  ASSERT_TRUE(hung_pid);
  EXPECT_FALSE(fs::exists("/proc/" + std::string(wevi_test::trim(*hung_pid))));  // killed and reaped
  std::string seen;
  ASSERT_TRUE(s->control->write_input("echo direct-$((3*3))\n"));
  EXPECT_TRUE(read_until(s->reader, seen, "direct-9")) << seen;
  s->control->terminate(true);
  s->reader.wait_child();

  // A binary that hangs on -V is skipped at the version limit.
  MuxBinaryProbe silent({write_fake_binary(lab.dir.path(), "exec sleep 1000", "exit 1")},
                        {.version = std::chrono::milliseconds(500), .command = std::chrono::milliseconds(500)});
  EXPECT_FALSE(silent.get());
}

TEST(Mux, AFolderOfAnotherUserIsRefused) {
  MuxLab lab;
  fs::create_directories(lab.mux_dir);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(lab.mux_dir.c_str(), 65534, 65534), 0);
  } else {
    lab.host.env.uid = ::geteuid() + 1;  // the folder is then not owned by the host's user
  }
  auto s = lab.spawn("foreign");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(unix_control(*s).mux().has_value());
  ASSERT_EQ(lab.warnings.size(), 1u);
  EXPECT_NE(lab.warnings[0].find(lab.mux_dir.string()), std::string::npos) << lab.warnings[0];
  EXPECT_FALSE(fs::exists(lab.mux_dir / "foreign.conf"));
  s->control->terminate(true);
  s->reader.wait_child();
}

TEST(Mux, DiscoveryRefusesAFolderThatIsNotPrivate) {
  MuxLab lab;
  auto s = lab.spawn("listed");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(wait_until([&] { return lab.session("listed").has_value(); }));
  ASSERT_EQ(::chmod(lab.mux_dir.c_str(), 0755), 0);
  EXPECT_TRUE(lab.sessions().empty());
  EXPECT_FALSE(lab.warnings.empty());
  ASSERT_EQ(::chmod(lab.mux_dir.c_str(), 0700), 0);
  s->control->terminate(true);
  s->reader.wait_child();
}

TEST(Mux, DisabledOrUnavailableMultiplexerGivesADirectPty) {
  MuxLab lab;
  lab.host.env.vars["WEVI_DISABLE_MUX"] = "1";
  auto s = lab.spawn("off");
  ASSERT_TRUE(s);
  EXPECT_FALSE(unix_control(*s).mux().has_value());
  EXPECT_FALSE(fs::exists(lab.mux_dir));
  s->control->terminate(true);
  s->reader.wait_child();
  EXPECT_TRUE(lab.sessions().empty());  // no socket
  PtyHost without = lab.host;
  without.mux = nullptr;
  EXPECT_EQ(attach_existing_mux_session(without, lab.mux_dir, "x", 80, 24, "sh", 0).error(),
            "wevi-mux binary unavailable");
}

TEST(MuxProbe, VersionLabelCandidatesAndCache) {
  TempDir dir;
  const fs::path good = write_fake_binary(dir.path(), "echo '  tmux 3.4  '; exit 0", "exit 0");
  const fs::path failing = dir.path() / "failing";
  std::ofstream(failing) << "#!/bin/sh\necho tmux 1.0; exit 3\n";
  const fs::path blank = dir.path() / "blank";
  std::ofstream(blank) << "#!/bin/sh\necho '   '\n";
  fs::permissions(failing, fs::perms::owner_all);
  fs::permissions(blank, fs::perms::owner_all);
  auto info = probe_mux_binary_uncached({dir.path() / "missing", failing, blank, good}, {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, good);
  EXPECT_EQ(info->version_label, "wevi-mux 3.4");
  EXPECT_FALSE(info->terminfo_dir);
  fs::create_directories(dir.path() / "terminfo");
  EXPECT_EQ(probe_mux_binary_uncached({good}, {})->terminfo_dir, dir.path() / "terminfo");

  // The result, found or not, holds for the life of the probe.
  MuxBinaryProbe cached({good});
  ASSERT_TRUE(cached.get());
  fs::remove(good);
  EXPECT_TRUE(cached.get());
  MuxBinaryProbe none({good});
  EXPECT_FALSE(none.get());
  write_fake_binary(dir.path(), "echo tmux 3.4; exit 0", "exit 0");
  EXPECT_FALSE(none.get());
  EXPECT_EQ(probe_mux_binary_uncached({kTmux}, {})->version_label.rfind("wevi-mux 3.", 0), 0u);
}

TEST(MuxProbe, ProductionHostUsesTheProcessWideProbe) {
  const PtyHost host = production_pty_host(nullptr);
  EXPECT_EQ(host.mux, &process_mux_probe());
  EXPECT_EQ(host.clock, &wevi_zivara::rt::system_clock());
  EXPECT_EQ(host.env.uid, ::geteuid());
  EXPECT_TRUE(host.env.exe_path.has_value());
  // Asked twice, the probe answers the same without running again.
  EXPECT_EQ(probe_wevi_mux_binary().has_value(), probe_wevi_mux_binary().has_value());
}

TEST(MuxProbe, CandidateListAndDefaultFolder) {
  ProcessEnv env;
  env.vars["WEVI_MUX_BIN"] = "  /opt/x/tmux  ";
  env.exe_path = "/app/bin/wevi";
  const std::vector<fs::path> expected = {"/opt/x/tmux",
                                          "/app/bin/wevi-mux/wevi-mux",
                                          "/app/bin/wevi-mux",
                                          "/app/Helpers/wevi-mux/wevi-mux",
                                          "/app/Resources/wevi-mux/wevi-mux",
                                          "/usr/local/bin/wevi-mux",
                                          "/opt/homebrew/bin/tmux",
                                          "/usr/local/bin/tmux",
                                          "/usr/bin/tmux",
                                          "/bin/tmux"};
  EXPECT_EQ(default_mux_candidates(env), expected);
  env.vars["WEVI_MUX_BIN"] = "   ";
  env.exe_path.reset();
  EXPECT_EQ(default_mux_candidates(env).front(), "/usr/local/bin/wevi-mux");

  ProcessEnv bare;
  bare.uid = 1000;
  EXPECT_EQ(resolve_default_mux_dir(bare, std::nullopt), "/tmp/wevi-mux-1000");
  bare.vars["TMPDIR"] = "/var/tmp";
  EXPECT_EQ(resolve_default_mux_dir(bare, std::nullopt), "/var/tmp/wevi-mux-1000");
  bare.vars["HOME"] = "/home/u";
  EXPECT_EQ(resolve_default_mux_dir(bare, std::nullopt), "/home/u/.wevivm/wevi-mux");
  EXPECT_EQ(resolve_default_mux_dir(bare, fs::path("/data")), "/data/wevi-mux");
}

TEST(MuxConf, WrapperQuotingAndConfigurationLines) {
  EXPECT_EQ(quote_for_shell("it's"), "'it'\"'\"'s'");
  const std::string sh = mux_wrapper_command("/bin/sh", "sh", "/m/s.exit");
  EXPECT_NE(sh.find("export WEVI_IN_MUX=1; '/bin/sh'; rc=$?; printf '%s' \"$rc\" > '/m/s.exit'; exit \"$rc\""),
            std::string::npos)
      << sh;
  EXPECT_NE(mux_wrapper_command("/bin/bash", "bash", "/e").find("'/bin/bash' -l; rc=$?"), std::string::npos);

  const std::string text = mux_session_conf_text("tmux-256color", "a\\b \"q\" $rc");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
  EXPECT_NE(text.find("set -g default-command \"a\\\\b \\\"q\\\" \\$rc\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("set -g default-terminal \"tmux-256color\"\n"), std::string::npos);
  EXPECT_NE(text.find("set -g set-titles-string \"#{window_name}\"\n"), std::string::npos);
  EXPECT_NE(text.find("set -ga terminal-overrides \",*:Ms=\\\\E]52;%p1%s;%p2%s\\\\007\"\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("set -g prefix C-]\nunbind C-b\n"));
  EXPECT_TRUE(text.ends_with("bind -Tcopy-mode-vi WheelDownPane { select-pane; send -N1 -X scroll-down }\n"));

  TempDir dir;
  const fs::path conf = dir.path() / "sub" / "s.conf";
  ASSERT_TRUE(write_mux_session_conf(conf, "xterm-256color", "true"));
  struct stat st{};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(conf.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(wevi_test::read_file(conf), mux_session_conf_text("xterm-256color", "true"));
  EXPECT_TRUE(write_mux_session_conf(dir.path() / "missing" / "dir" / "x.conf", "t", "c"));
  const auto bad = write_mux_session_conf(conf / "not-a-dir.conf", "t", "c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("unable to create mux config ")) << bad.error();
}

TEST(MuxConf, ListSessionsLineTable) {
  using platform_pty::parse_mux_session_line;
  const std::uint64_t now = 1'700'000'000'000;
  auto s = parse_mux_session_line(" work \t1700000000\tedit\t4242\tvim\t/home/u\t10\t300", now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_name, "work");
  EXPECT_EQ(s->created_at_ms, 1'700'000'000'000u);
  EXPECT_EQ(s->title, "edit");
  EXPECT_EQ(s->pane_pid, 4242u);
  EXPECT_EQ(s->current_command, "vim");
  EXPECT_EQ(s->shell, "vim");
  EXPECT_EQ(s->cwd, "/home/u");
  EXPECT_EQ(s->cols, 20);
  EXPECT_EQ(s->rows, 200);
  s = parse_mux_session_line("w\t0\tw\tx\t\t/\t\t", now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->created_at_ms, now);
  EXPECT_FALSE(s->title);  // the window name equals the session name
  EXPECT_EQ(s->pane_pid, 0u);
  EXPECT_EQ(s->shell, "zsh");
  EXPECT_EQ(s->cols, 80);
  EXPECT_EQ(s->rows, 24);
  EXPECT_EQ(parse_mux_session_line("w\t+12\t\t1\tsh\t/\t100\t50", now)->created_at_ms, 12'000u);
  EXPECT_EQ(parse_mux_session_line("w\tjunk\t\t1\tsh\t/\t100\t50", now)->created_at_ms, now);
  EXPECT_EQ(parse_mux_session_line("w\t99999999999999999\t\t1\tsh\t/\t100\t50", now)->created_at_ms, UINT64_MAX);
  EXPECT_FALSE(parse_mux_session_line("a b\t1\t\t1\tsh\t/\t80\t24", now));
  EXPECT_FALSE(parse_mux_session_line(std::string(65, 'a') + "\t1\t\t1\tsh\t/\t80\t24", now));
  EXPECT_TRUE(parse_mux_session_line(std::string(64, 'a') + "\t1\t\t1\tsh\t/\t80\t24", now));
  EXPECT_FALSE(parse_mux_session_line("w\t1\t\t1\tsh\t/\t80", now));
}

TEST(MuxConf, CoViewChecksComeFirst) {
  MuxLab lab;
  EXPECT_EQ(open_local_co_view(lab.host, lab.mux_dir, "a/b").error(), "invalid session id");
  EXPECT_EQ(open_local_co_view(lab.host, lab.mux_dir, "a.b").error(), "invalid session id");
  EXPECT_EQ(open_local_co_view(lab.host, lab.mux_dir, "ok").error(), "wevi-mux socket is not active for this session");
  PtyHost without = lab.host;
  without.mux = nullptr;
  EXPECT_EQ(open_local_co_view(without, lab.mux_dir, "ok").error(),
            "local terminal co-viewing requires wevi-mux session server");
  const TerminalMuxInfo info = probe_terminal_mux_info(lab.host, lab.mux_dir);
  EXPECT_EQ(info.backend, "wevi-mux");
  EXPECT_EQ(info.socket_path, lab.mux_dir / "wevi-mux.sock");
  EXPECT_EQ(info.binary, fs::path(kTmux));
  EXPECT_FALSE(info.display_present);
  const TerminalMuxInfo native = probe_terminal_mux_info(without, std::nullopt);
  EXPECT_EQ(native.backend, "native-pty");
  EXPECT_FALSE(native.version);
  EXPECT_EQ(native.socket_path, lab.dir.path() / ".wevivm" / "wevi-mux" / "wevi-mux.sock");
}

}  // namespace
