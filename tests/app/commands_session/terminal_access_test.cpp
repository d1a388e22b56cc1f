// What a controller learns and proves before it uses the host's terminals, and the
// window that shows a terminal on the host's own desktop, through the dispatcher against
// our real host. The host's login manager is a loginctl on its PATH that answers from a
// file the test writes (the screen locked or not), with a system bus named so the host
// asks it; its terminal emulator is a stand-in that runs the command it is given on a
// pseudo-terminal of `script` and keeps that terminal's screen in a file. Without any
// graphical terminal emulator on the host's PATH, the window cannot open.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "app/commands/session/terminal_commands.hpp"
#include "support/program_dir.hpp"
#include "support/run_program.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace wevi_test;

class StubbedDesktopTerminals : public SessionFixture {
 protected:
  ChildHostOptions host_options() override {
    const auto bin = tmp_.path() / "bin";
    std::filesystem::create_directories(bin);
    set_locked(false);
    write_program(bin / "loginctl", "cat '" + locked_file().string() + "'\n");
    // Its keyboard is a FIFO open for reading and writing, so it never ends: at the end of
    // its input script would type ^D into the shell.
    const std::string keys = (tmp_.path() / "co-view-keys").string();
    write_program(bin / "x-terminal-emulator", "printf '%s\\n' \"$@\" > '" + emulator_args().string() + "'\n" +
                                                   "mkfifo '" + keys + "'\n" + "exec script -qfec \"$4\" '" +
                                                   co_view_screen().string() + "' <> '" + keys + "'\n");
    ChildHostOptions o{screen_->display()};
    const char* path = std::getenv("PATH");
    o.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp_.path() / "no-bus").string()}};
    return o;
  }

  void set_locked(bool locked) { write_file(locked_file(), locked ? "yes\n" : "no\n"); }
  std::filesystem::path locked_file() const { return tmp_.path() / "locked"; }
  std::filesystem::path emulator_args() const { return tmp_.path() / "emulator-args"; }
  std::filesystem::path co_view_screen() const { return tmp_.path() / "co-view-screen"; }

  json environment() {
    return ok("check_zivara_terminal_environment", {{"hostId", host_id_}, {"targetId", desktop_target()}});
  }
  json verify(const std::string& credential, json extra = json::object()) {
    json a{{"hostId", host_id_}, {"targetId", desktop_target()}, {"credential", credential}};
    a.update(extra);
    return ok("verify_zivara_terminal_access", a);
  }
  json access(bool verified, int attempts, const char* message) {
    return {{"target_id", desktop_target()},
            {"verified", verified},
            {"attempts_used", attempts},
            {"max_attempts", 5},
            {"message", message}};
  }
  ipc::Answer list() { return invoke("list_zivara_terminals", {{"hostId", host_id_}, {"targetId", desktop_target()}}); }

 private:
  static void write_program(const std::filesystem::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0700);
  }
};

TEST_F(StubbedDesktopTerminals, EnvironmentThenTheCodeOpensTerminalsOnALockedScreen) {
  // Unlocked: every key in its order, terminals ready in the multiplexer, a window can open.
  const json open_env = environment();
  std::vector<std::string> keys;
  const auto raw = invoke("check_zivara_terminal_environment", {{"hostId", host_id_}, {"targetId", desktop_target()}});
  for (const auto& [k, v] : nlohmann::ordered_json::parse(raw.text).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target_id", "ready", "mux_backend", "mux_version", "available_shells",
                                            "default_shell", "user_logged_in", "screen_locked", "access_verified",
                                            "supports_local_co_view", "os_platform", "hint"}));
  EXPECT_EQ(open_env.at("target_id"), desktop_target());
  EXPECT_EQ(open_env.at("ready"), true);
  EXPECT_EQ(open_env.at("mux_backend"), "wevi-mux");
  EXPECT_TRUE(open_env.at("mux_version").is_string()) << open_env;
  EXPECT_NE(std::ranges::find(open_env.at("available_shells"), open_env.at("default_shell")),
            open_env.at("available_shells").end())
      << open_env;
  EXPECT_EQ(open_env.at("user_logged_in"), true);
  EXPECT_EQ(open_env.at("screen_locked"), false);
  EXPECT_EQ(open_env.at("access_verified"), true);
  EXPECT_EQ(open_env.at("supports_local_co_view"), true);
  EXPECT_EQ(open_env.at("os_platform"), "linux");
  EXPECT_EQ(open_env.at("hint"), nullptr);
  ASSERT_EQ(list().kind, ipc::Answer::Kind::Json);

  // Locked: the terminals wait for the host's security code.
  set_locked(true);
  const json locked_env = environment();
  EXPECT_EQ(locked_env.at("screen_locked"), true);
  EXPECT_EQ(locked_env.at("access_verified"), false);
  EXPECT_EQ(locked_env.at("hint"), "HOST_SCREEN_LOCKED");
  const auto refused = list();
  EXPECT_EQ(refused.kind, ipc::Answer::Kind::Error);
  EXPECT_NE(refused.text.find("HOST_SCREEN_LOCKED"), std::string::npos) << refused.text;

  // A wrong code counts; the right one, blanks around it, passes and resets the count.
  EXPECT_EQ(verify(" 0000-0000 "), access(false, 1, "TERM_VERIFY_FAILED"));
  EXPECT_EQ(verify("  " + host_->code + " ", {{"unlockDesktop", true}}), access(true, 0, "verified"));
  const json verified_env = environment();
  EXPECT_EQ(verified_env.at("screen_locked"), true);
  EXPECT_EQ(verified_env.at("access_verified"), true);
  EXPECT_EQ(verified_env.at("hint"), nullptr);
  EXPECT_EQ(list().kind, ipc::Answer::Kind::Json) << "the pass holds for the session";
}

TEST_F(StubbedDesktopTerminals, FiveWrongCodesEndTheChecksForTheSession) {
  set_locked(true);
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_EQ(verify("0000-000" + std::to_string(attempt)), access(false, attempt, "TERM_VERIFY_FAILED"));
  // Not even the right code is checked now.
  EXPECT_EQ(verify(host_->code), access(false, 5, "TERM_VERIFY_RATE_LIMITED"));
  EXPECT_EQ(verify(""), access(false, 5, "TERM_VERIFY_RATE_LIMITED"));
  EXPECT_EQ(list().kind, ipc::Answer::Kind::Error);
}

TEST_F(StubbedDesktopTerminals, CoViewShowsTheSameTerminalOnTheHostsDesktop) {
  const json opened =
      ok("open_zivara_terminal",
         {{"hostId", host_id_}, {"targetId", desktop_target()}, {"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  const std::string term_id = opened.at("summary").at("term_id");
  const int term = opened.at("term_num").get<int>();

  EXPECT_EQ(ok("open_zivara_local_terminal_co_view",
               {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}}),
            term_id);
  // The window runs a multiplexer client on the terminal's own session, beside the host's
  // own client of it; the window's is the one that ignores its size.
  const std::string socket = (host_->data_dir() / "wevi-mux" / "wevi-mux.sock").string();
  std::string clients;
  ASSERT_TRUE(wait_until([&] {
    const auto r = run_program({"tmux", "-S", socket, "list-clients", "-F", "#{session_name} #{client_flags}"}, "");
    clients = r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(term_id + " ") && line.find("ignore-size") != std::string::npos) return true;
    return false;
  })) << "clients:\n"
      << clients << "emulator:\n"
      << file_text(emulator_args());
  EXPECT_EQ(std::ranges::count(clients, '\n'), 2) << "the host's client and the window's:\n" << clients;
  const std::string args = file_text(emulator_args());
  EXPECT_TRUE(args.starts_with("-e\n/bin/sh\n-c\n")) << args;
  EXPECT_NE(args.find("attach-session"), std::string::npos) << args;

  // What the controller types shows in the window on the host's desktop.
  EXPECT_EQ(ok("write_zivara_terminal", {{"hostId", host_id_}, {"termNum", term}, {"text", "echo co_$((3*4))\n"}}),
            json());
  EXPECT_TRUE(wait_until([&] { return file_text(co_view_screen()).find("co_12") != std::string::npos; }))
      << file_text(co_view_screen());

  struct Case {
    const char* term_id;
    const char* text;
  };
  const Case refusals[] = {
      {"no-such-terminal", "terminal_co_view_failed: terminal session 'no-such-terminal' not found"},
      {"a/b", "terminal_co_view_failed: invalid terminal session identifier"},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(error_of("open_zivara_local_terminal_co_view",
                       {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", c.term_id}}),
              c.text);

  // Closing the terminal ends its session and with it the window's client.
  ok("close_zivara_terminal",
     {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}, {"forceKill", true}});
  EXPECT_TRUE(wait_until([&] {
    return run_program({"tmux", "-S", socket, "list-clients", "-F", "#{session_name}"}, "").out.find(term_id) ==
           std::string::npos;
  }));
}

// The host's programs are this machine's, less every graphical terminal emulator it would try.
class PlainDesktopTerminals : public SessionFixture {
 protected:
  ChildHostOptions host_options() override {
    const ProgramDir bin(tmp_.path() / "bin",
                         {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "kitty", "alacritty"});
    ChildHostOptions o{screen_->display()};
    o.env = {{"PATH", bin.path().string()}};
    return o;
  }
};

TEST_F(PlainDesktopTerminals, CoViewWithoutAnEmulatorSaysSo) {
  const json opened =
      ok("open_zivara_terminal",
         {{"hostId", host_id_}, {"targetId", desktop_target()}, {"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  const std::string term_id = opened.at("summary").at("term_id");
  EXPECT_EQ(error_of("open_zivara_local_terminal_co_view",
                     {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}}),
            "terminal_co_view_failed: no local graphical terminal emulator found on host");
  ok("close_zivara_terminal",
     {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}, {"forceKill", true}});
}

}  // namespace
