// The window that shows a terminal on the host's own desktop, opened through the dispatcher
// and through our controller's session (for the host's own answer) against our real host
// whose PATH is this machine's programs less every graphical terminal emulator, plus
// stand-ins the test writes: each records how the host started it (its path, arguments,
// environment, open descriptors and pid) and, for the window test, runs the program after
// its first argument as the emulator would, on a pseudo-terminal the test holds as the
// window's screen and keyboard. The host's multiplexer is this machine's tmux, copied into a
// directory whose name needs quoting in a shell command line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/session/terminal_commands.hpp"
#include "support/program_dir.hpp"
#include "support/run_program.hpp"
#include "support/session_fixture.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using namespace wevi_test;

const std::set<std::string> kEmulators = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                          "xfce4-terminal",      "kitty",          "alacritty"};

// The window's screen and keyboard: a pseudo-terminal whose slave the stand-in emulator
// gives the program it runs; the test reads and types on the master.
class WindowTerminal {
 public:
  WindowTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const winsize size{24, 80, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &size);
    if (const char* name = ::ptsname(master_)) slave_ = name;
  }
  ~WindowTerminal() {
    if (master_ >= 0) ::close(master_);
  }
  WindowTerminal(const WindowTerminal&) = delete;
  WindowTerminal& operator=(const WindowTerminal&) = delete;

  const std::string& slave() const { return slave_; }
  // Waits until the window's program has printed `text`.
  bool shows(std::string_view text) {
    return wait_until([&] { return seen().find(text) != std::string::npos; });
  }
  bool type(std::string_view keys) { return ::write(master_, keys.data(), keys.size()) == ssize_t(keys.size()); }
  // All that the window's program has printed so far.
  const std::string& seen() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<std::size_t>(n));
    return seen_;
  }

 private:
  int master_ = -1;
  std::string slave_;
  std::string seen_;
};

// A text as one word of a /bin/sh command line.
std::string sh_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0, end;
  while ((end = text.find('\0', start)) != std::string::npos) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class CoViewWindow : public SessionFixture {
 protected:
  ChildHostOptions host_options() override {
    programs_.emplace(tmp_.path() / "bin", kEmulators);
    // A multiplexer (and its terminal descriptions) whose path a shell would split and expand.
    std::filesystem::create_directories(mux_dir() / "terminfo" / "t");
    std::filesystem::create_directories(mux_dir() / "terminfo" / "x");
    std::filesystem::copy_file("/usr/bin/tmux", mux_bin());
    std::filesystem::copy_file("/lib/terminfo/t/tmux-256color", mux_dir() / "terminfo" / "t" / "tmux-256color");
    std::filesystem::copy_file("/lib/terminfo/x/xterm-256color", mux_dir() / "terminfo" / "x" / "xterm-256color");
    ChildHostOptions o{screen_->display()};
    o.env = {{"PATH", programs_->path().string()}, {"WEVI_MUX_BIN", mux_bin().string()}};
    return o;
  }

  std::filesystem::path mux_dir() const { return tmp_.path() / "it's a $(false) mux"; }
  std::filesystem::path mux_bin() const { return mux_dir() / "tmux"; }
  std::string socket() const { return (host_->data_dir() / "wevi-mux" / "wevi-mux.sock").string(); }
  // The command line a window runs to show the terminal `term_id`.
  std::string attach_command(const std::string& term_id) const {
    return "TERMINFO=" + sh_word((mux_dir() / "terminfo").string()) + " " + sh_word(mux_bin().string()) + " -S " +
           sh_word(socket()) + " attach-session -f ignore-size -t " + sh_word(term_id);
  }

  // The stand-in's lines that record how it was started into files named after it:
  // ".args" (its path, then each argument, each ended by a NUL), ".env" (its environment
  // as the kernel gave it), ".fds" (its open descriptors, listed from a subshell so that the
  // listing's own redirection is not among them) and ".pid"; ".args" comes last.
  std::string recorder(const std::string& name) const {
    const std::string base = sh_word((tmp_.path() / name).string());
    return "printf %s $$ > " + base + ".pid\n" + "cat /proc/$$/environ > " + base + ".env\n" +
           "(ls -l /proc/$$/fd) > " + base + ".fds\n" + "printf '%s\\0' \"$0\" \"$@\" > " + base + ".tmp && mv " +
           base + ".tmp " + base + ".args\n";
  }
  std::string record(const std::string& name, const char* suffix) const {
    return file_text(tmp_.path() / (name + suffix));
  }
  bool recorded(const std::string& name) const { return std::filesystem::exists(tmp_.path() / (name + ".args")); }
  void forget_records() const {
    for (const auto& name : kEmulators)
      for (const char* suffix : {".args", ".env", ".fds", ".pid"})
        std::filesystem::remove(tmp_.path() / (name + suffix));
  }
  // The process of that pid is gone, not left a zombie for want of a wait.
  static bool reaped(const std::string& pid) {
    EXPECT_FALSE(pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) << pid;
    return wait_until([&] {
      const auto stat = read_file("/proc/" + pid + "/stat");
      return !stat || stat->find(") Z ") == std::string::npos;
    });
  }

  json open_shell() {
    return ok("open_zivara_terminal",
              {{"hostId", host_id_}, {"targetId", desktop_target()}, {"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  }
  ipc::Answer co_view(const std::string& term_id) {
    return invoke("open_zivara_local_terminal_co_view",
                  {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}});
  }
  void close_shell(const std::string& term_id) {
    ok("close_zivara_terminal",
       {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}, {"forceKill", true}});
  }
  // The terminal's output as the controller polls it, until it holds `marker`.
  bool controller_sees(int term_num, const std::string& marker, std::string& text) {
    return wait_until([&] {
      const json v = ok("poll_zivara_terminal_output", {{"hostId", host_id_}, {"termNum", term_num}});
      const auto bytes = wevi_zivara::ws::base64_decode(v.at("data_base64").get<std::string>());
      if (bytes) text.append(bytes->begin(), bytes->end());
      return text.find(marker) != std::string::npos;
    });
  }
  // The session each multiplexer client on the terminal `tty` shows.
  std::vector<std::string> sessions_shown_on(const std::string& tty) const {
    const auto r =
        run_program({mux_bin().string(), "-S", socket(), "list-clients", "-F", "#{client_tty} #{session_name}"}, "");
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(tty + " ")) names.push_back(line.substr(tty.size() + 1));
    return names;
  }

  std::optional<ProgramDir> programs_;
};

// The environment entries of /proc/<pid>/environ, by name.
std::map<std::string, std::string> environment_of(const std::string& environ_text) {
  std::map<std::string, std::string> vars;
  for (const auto& entry : split_nul(environ_text))
    if (const auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  return vars;
}

TEST_F(CoViewWindow, TheWindowShowsAndTypesIntoTheSharedTerminal) {
  WindowTerminal window;
  ASSERT_FALSE(window.slave().empty());
  // As x-terminal-emulator does with "-e": the rest of its arguments is the program to run,
  // on the window's terminal, with a terminal type of its own.
  programs_->write_script("x-terminal-emulator", recorder("x-terminal-emulator") + "shift\n" +
                                                     "TERM=xterm-256color exec setsid -w -c \"$@\" <> " +
                                                     sh_word(window.slave()) + " >&0 2>&0\n");
  const json opened = open_shell();
  const std::string term_id = opened.at("summary").at("term_id");
  const int term = opened.at("term_num").get<int>();

  const auto answer = co_view(term_id);
  ASSERT_EQ(answer.kind, ipc::Answer::Kind::Json) << answer.text;
  EXPECT_EQ(json::parse(answer.text), term_id);

  // Started from the host's PATH with "-e" and a command line that attaches to the session
  // by its socket, every path quoted.
  ASSERT_TRUE(wait_until([&] { return recorded("x-terminal-emulator"); }));
  EXPECT_EQ(split_nul(record("x-terminal-emulator", ".args")),
            (std::vector<std::string>{(programs_->path() / "x-terminal-emulator").string(), "-e", "/bin/sh", "-c",
                                      attach_command(term_id)}));
  // With the host's own environment (its display among it), on the null device, and none
  // of the host's other descriptors (the shell's own copies of its input and script aside).
  const std::string host_pid = std::to_string(host_->peer().pid());
  const auto env = environment_of(record("x-terminal-emulator", ".env"));
  EXPECT_EQ(env, environment_of(file_text("/proc/" + host_pid + "/environ")));
  EXPECT_EQ(env.at("DISPLAY"), screen_->display());
  std::istringstream fds(record("x-terminal-emulator", ".fds"));
  const std::string script = (programs_->path() / "x-terminal-emulator").string();
  int standard_streams = 0;
  for (std::string line; std::getline(fds, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    const std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << line;
      ++standard_streams;
    } else {
      EXPECT_TRUE(target == "/dev/null" || target == script) << "a descriptor of the host: " << line;
    }
  }
  EXPECT_EQ(standard_streams, 3) << record("x-terminal-emulator", ".fds");

  // The window is a client of the terminal's own session.
  ASSERT_TRUE(wait_until([&] { return sessions_shown_on(window.slave()) == std::vector<std::string>{term_id}; }))
      << window.seen();

  // What the controller types shows in the window, and what is typed in the window reaches
  // the terminal the controller reads (the shells compute the markers, so no echo matches).
  EXPECT_EQ(ok("write_zivara_terminal", {{"hostId", host_id_}, {"termNum", term}, {"text", "echo co_$((3*4))\n"}}),
            json());
  EXPECT_TRUE(window.shows("co_12")) << window.seen();
  ASSERT_TRUE(window.type("echo typed_$((5*5))\r"));
  std::string output;
  EXPECT_TRUE(controller_sees(term, "typed_25", output)) << output;

  // Closing the terminal ends the window's client, and the emulator's process is waited for.
  close_shell(term_id);
  EXPECT_TRUE(wait_until([&] { return sessions_shown_on(window.slave()).empty(); }));
  EXPECT_TRUE(reaped(record("x-terminal-emulator", ".pid")));
}

TEST_F(CoViewWindow, TheFirstEmulatorThatStartsOpensTheWindow) {
  // A stand-in that starts and ends at once (the window closed), that starts and fails at
  // once, that may not be run, or whose interpreter is missing.
  enum class StandIn { Starts, Fails, NotExecutable, NoInterpreter };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, StandIn>> programs;
    const char* started;  // none: the window cannot open
    const char* flag;
  };
  const Case cases[] = {
      {"gnome-terminal runs what follows --", {{"gnome-terminal", StandIn::Starts}}, "gnome-terminal", "--"},
      {"konsole alone", {{"konsole", StandIn::Starts}}, "konsole", "-e"},
      {"xfce4-terminal alone", {{"xfce4-terminal", StandIn::Starts}}, "xfce4-terminal", "-e"},
      {"kitty alone", {{"kitty", StandIn::Starts}}, "kitty", "-e"},
      {"alacritty alone", {{"alacritty", StandIn::Starts}}, "alacritty", "-e"},
      {"the first of the order wins",
       {{"alacritty", StandIn::Starts}, {"x-terminal-emulator", StandIn::Starts}, {"gnome-terminal", StandIn::Starts}},
       "x-terminal-emulator",
       "-e"},
      {"one that may not be run is passed over",
       {{"x-terminal-emulator", StandIn::NotExecutable}, {"kitty", StandIn::Starts}},
       "kitty",
       "-e"},
      {"one without its interpreter is passed over",
       {{"gnome-terminal", StandIn::NoInterpreter}, {"konsole", StandIn::Starts}, {"alacritty", StandIn::Starts}},
       "konsole",
       "-e"},
      {"one that started counts even when it fails at once",
       {{"xfce4-terminal", StandIn::Fails}, {"kitty", StandIn::Starts}},
       "xfce4-terminal",
       "-e"},
      {"none that starts",
       {{"x-terminal-emulator", StandIn::NotExecutable}, {"alacritty", StandIn::NoInterpreter}},
       nullptr,
       nullptr},
  };
  const std::string term_id = open_shell().at("summary").at("term_id");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_records();
    for (const auto& name : kEmulators) programs_->remove(name);
    for (const auto& [name, kind] : c.programs) {
      switch (kind) {
        case StandIn::Starts:
          programs_->write_script(name, recorder(name));
          break;
        case StandIn::Fails:
          programs_->write_script(name, recorder(name) + "exit 1\n");
          break;
        case StandIn::NotExecutable:
          programs_->write_script(name, recorder(name), 0600);
          break;
        case StandIn::NoInterpreter:
          programs_->write_program(name, "#!/nonexistent/sh\n" + recorder(name));
          break;
      }
    }

    // The host's own answer, as the controller's session receives it.
    using wevi_proto::WrpRpcRequest;
    const auto answer = run(
        client_->call_rpc(WrpRpcRequest(wevi_proto::request::OpenLocalTerminalCoView{desktop_target(), term_id}), 12));
    if (!c.started) {
      ASSERT_FALSE(answer) << answer->to_text();
      EXPECT_EQ(answer.error(), "terminal_co_view_failed: no local graphical terminal emulator found on host");
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    const auto* done = answer->get<wevi_proto::event::ActionOk>();
    ASSERT_NE(done, nullptr) << answer->to_text();
    EXPECT_EQ(*done, (wevi_proto::event::ActionOk{"open_local_terminal_co_view", c.started}));
    ASSERT_TRUE(wait_until([&] { return recorded(c.started); }));
    EXPECT_EQ(split_nul(record(c.started, ".args")),
              (std::vector<std::string>{(programs_->path() / c.started).string(), c.flag, "/bin/sh", "-c",
                                        attach_command(term_id)}));
    EXPECT_TRUE(reaped(record(c.started, ".pid")));
    for (const auto& name : kEmulators)
      if (name != c.started) EXPECT_FALSE(recorded(name)) << name << " started too";
  }
  close_shell(term_id);
}

}  // namespace
