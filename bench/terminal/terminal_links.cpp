#include "terminal/terminal_links.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/bench_host.hpp"
#include "support/piped_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/pty/mux.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace wevi_bench::terminal {
namespace {

namespace fs = std::filesystem;
namespace cl = wevi_zivara::client;
namespace pty = wevi_zivara::pty;

constexpr const char* kShell = "/bin/bash";
constexpr const char* kTarget = "primary";
// How long the host may take to end the session of a controller that disconnected.
constexpr auto kHostSessionEndLimit = std::chrono::seconds(30);

// The shell's environment on both sides (the host adds its login variables).
std::map<std::string, std::string> shell_env(const fs::path& home) {
  return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"HISTFILE", "/dev/null"}, {"LANG", "C.UTF-8"}};
}

// Kills the tmux server on `socket`, if one still runs there.
void kill_tmux_server(const fs::path& tmux, const fs::path& socket) {
  if (fs::exists(socket))
    run_and_wait({tmux.string(), "-S", socket.string(), "kill-server"}, {.out = "/dev/null", .err = "/dev/null"});
}

// The line our host's process writes once it listens: "ready PORT MUX_DIR PIN".
constexpr std::string_view kReadyWord = "ready";
constexpr auto kHostStartLimit = std::chrono::seconds(30);

// Our host in a process and a session of its own, as on a real host machine and
// as sshd's session process is for the ssh side: its threads do not share the
// scheduler's group of this process, whose polling thread is always runnable.
class OurTerminalLink final : public TerminalLink {
 public:
  OurTerminalLink()
      : host_({fs::read_symlink("/proc/self/exe").string(), std::string(kTerminalHostProcessFlag)}, {}, true) {
    static wevi_test::TempDir pinned;
    static const bool pinned_ready = [] {
      wevi_zivara::e2ee::init_global_pinned_hosts(pinned.path());
      return true;
    }();
    (void)pinned_ready;
  }
  ~OurTerminalLink() override {
    if (client_) {
      client_->disconnect();
      client_.reset();
    }
    // The host process ends its terminals and multiplexer once its input closes.
    if (!host_.finish(kHostSessionEndLimit + std::chrono::seconds(10)))
      std::fprintf(stderr, "our host process did not end by itself\n%s\n", host_.describe().c_str());
  }

  bool open() {
    const auto ready = ready_line();
    if (!ready) return false;
    unsigned port = 0;
    std::string mux_dir, pin;
    if (std::istringstream in(*ready); !(in >> port >> mux_dir >> pin)) {
      problem_ = "unreadable ready line: " + *ready;
      return false;
    }
    cl::ConnectArgs a;
    a.address = "127.0.0.1:" + std::to_string(port);
    a.client_name = "bench";
    a.client_platform = "linux";
    a.security_pin = pin;
    auto c = run(cl::connect_with_account(a, cl::ConnectContext{}));
    if (!c) {
      problem_ = "connect: " + c.error();
      return false;
    }
    client_ = *c;
    auto opened = run(
        client_->open_terminal(kTarget, std::nullopt, std::string(kShell), std::nullopt, kCols, kRows, true, false));
    if (!opened) {
      problem_ = "open_terminal: " + opened.error();
      return false;
    }
    term_ = opened->term_num;
    // A persistent terminal runs inside the multiplexer when one is usable; this one must.
    if (!fs::exists(fs::path(mux_dir) / "wevi-mux.sock")) {
      problem_ = "the terminal did not start inside the multiplexer";
      return false;
    }
    return true;
  }

  bool type(std::string_view keys) override {
    return client_->send_terminal_input(term_, {reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()})
        .has_value();
  }
  bool take_output(std::string& out) override {
    auto got = client_->drain_terminal_output(term_);
    out.append(got.data.begin(), got.data.end());
    return !got.exit;
  }
  std::string describe() const override { return "our host and controller: " + problem_ + "\n" + host_.describe(); }

 private:
  // What follows the ready word on the host process's first line.
  std::optional<std::string> ready_line() {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kHostStartLimit;
    while (got.find('\n') == std::string::npos) {
      if (!host_.read_available(got)) {
        problem_ = "the host process ended before it was ready";
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        problem_ = "the host process was not ready in time";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string line = got.substr(0, got.find('\n'));
    if (!line.starts_with(kReadyWord)) {
      problem_ = "unexpected first line from the host process: " + line;
      return std::nullopt;
    }
    return line.substr(kReadyWord.size());
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), std::move(a), asio::use_future).get();
  }

  PipedProcess host_;
  wevi_zivara::rt::Runtime rt_{2};
  std::shared_ptr<cl::WrpZivaraClient> client_;
  std::uint16_t term_ = 0;
  std::string problem_;
};

class SshTmuxTerminalLink final : public TerminalLink {
 public:
  ~SshTmuxTerminalLink() override {
    ssh_.reset();
    if (!tmux_.empty()) kill_tmux_server(tmux_, socket());
  }

  bool open() {
    if (!sshd_.ready()) {
      problem_ = "no sshd on loopback";
      return false;
    }
    const auto bin = pty::process_mux_probe().get();
    if (!bin) {
      problem_ = "no multiplexer binary found";
      return false;
    }
    tmux_ = bin->path;
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home);
    // The wrapper and configuration our host gives its multiplexer sessions.
    const std::string wrapper = pty::mux_wrapper_command(kShell, "bash", (dir_.path() / "bench.exit").string());
    const fs::path conf = dir_.path() / "tmux.conf";
    if (!pty::write_mux_session_conf(conf, pty::mux_terminal_type(*bin), wrapper)) {
      problem_ = "cannot write the tmux configuration";
      return false;
    }
    auto vars = shell_env(home);
    const passwd* pw = ::getpwuid(::getuid());
    const std::string user = pw ? pw->pw_name : "root";
    vars.insert(
        {{"USER", user}, {"LOGNAME", user}, {"SHELL", kShell}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}});
    std::string env;
    for (const auto& [k, v] : vars) env += " " + pty::quote_for_shell(k + "=" + v);
    const auto q = [](const fs::path& p) { return pty::quote_for_shell(p.string()); };
    // The pseudo-terminal sshd made has no size (ssh's input is no terminal): it gets ours.
    const std::string remote = fmt::format(
        "stty cols {} rows {} && exec env -i{} {} -S {} -f {} new-session -d -s bench -x {} -y {} -c {} "
        "/bin/sh -c {} ';' attach-session -t bench",
        kCols, kRows, env, q(tmux_), q(socket()), q(conf), kCols, kRows, q(home), pty::quote_for_shell(wrapper));
    auto argv = sshd_.client({"-tt", "-e", "none"});
    argv.push_back(remote);
    ssh_ = std::make_unique<PipedProcess>(argv, std::vector<std::string>{"TERM=xterm-256color"});
    if (!ssh_->started()) {
      problem_ = "ssh did not start";
      return false;
    }
    return true;
  }

  bool type(std::string_view keys) override { return ssh_->write(keys); }
  bool take_output(std::string& out) override { return ssh_->read_available(out); }
  std::string describe() const override {
    return "ssh -tt into tmux: " + problem_ + (ssh_ ? "\n" + ssh_->describe() : std::string());
  }

 private:
  fs::path socket() const { return dir_.path() / "tmux.sock"; }

  wevi_test::TempDir dir_;
  ThrowawaySshd sshd_;
  fs::path tmux_;
  std::unique_ptr<PipedProcess> ssh_;
  std::string problem_;
};

template <class Link>
std::unique_ptr<TerminalLink> opened(std::unique_ptr<Link> link) {
  if (link->open()) return link;
  std::fprintf(stderr, "%s\n", link->describe().c_str());
  return nullptr;
}

}  // namespace

std::unique_ptr<TerminalLink> open_our_terminal_link() { return opened(std::make_unique<OurTerminalLink>()); }
std::unique_ptr<TerminalLink> open_ssh_tmux_terminal_link() { return opened(std::make_unique<SshTmuxTerminalLink>()); }

int run_terminal_host_process() {
  wevi_test::TempDir dir;
  const fs::path home = dir.path() / "home", mux_dir = dir.path() / "mux";
  fs::create_directories(home);
  pty::PtyHost pty_host;
  pty_host.env = pty::ProcessEnv::current();
  pty_host.env.vars = shell_env(home);
  pty_host.mux = &pty::process_mux_probe();
  const auto mux = pty_host.mux->get();
  if (!mux) {
    std::fprintf(stderr, "no multiplexer binary found\n");
    return 1;
  }
  {
    BenchHost host("bench-terminal-host", {online_desktop(kTarget)});
    auto ended = std::make_shared<std::atomic<bool>>(false);
    host.backend->terminals = true;
    host.backend->pty = pty::PtySessionManager::with_mux_dir(pty_host, mux_dir);
    ON_CALL(*host.backend, on_controller_disconnected(testing::_)).WillByDefault([ended](std::string_view) {
      ended->store(true);
    });
    std::printf("%s %u %s %s\n", std::string(kReadyWord).c_str(), unsigned{host.port}, mux_dir.c_str(),
                host.backend->pin->c_str());
    std::fflush(stdout);
    // Serves until the benchmark closes our standard input.
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0 || errno == EINTR) {
    }
    // The host's session detaches its terminals from the service as it ends, on a
    // thread of its own, and reports the end afterwards: the service stays until then.
    const auto deadline = std::chrono::steady_clock::now() + kHostSessionEndLimit;
    while (!ended->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The service goes before the host description it points to.
    host.backend->pty->close_all_terminals(true);
    host.backend->pty.reset();
  }
  kill_tmux_server(mux->path, mux_dir / "wevi-mux.sock");
  return 0;
}

}  // namespace wevi_bench::terminal
