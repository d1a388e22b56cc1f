// A throw-away sshd on 127.0.0.1 as a benchmark peer: its own port, host key,
// client key and config in a temporary folder; nothing of /etc/ssh or ~/.ssh
// is read or changed, and the client runs with `-F /dev/null` and its own
// known_hosts. Root logs in by key only. Sessions get a HOME of their own (an
// empty folder): the login shell then reads none of the machine user's rc files,
// whose set-up (a version manager's, say) would otherwise be timed with every
// command.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/ports.hpp"

namespace wevi_bench {

// Runs a short program to its end; true when it exited with 0.
inline bool run_to_end(std::vector<std::string> argv) {
  wevi_test::Peer p(std::move(argv));
  const auto code = p.wait_exit();
  if (!code || *code != 0) std::fprintf(stderr, "%s\n", p.describe().c_str());
  return code && *code == 0;
}

// Runs a program to its end and waits for it directly (no polling in the
// time); true when it exited with 0.
struct RunOptions {
  char** envp = environ;
  const char* cwd = nullptr;     // none: this process's folder
  std::string in = "/dev/null";  // standard input
  std::string out{};             // standard output written to this file; empty: inherited
  std::string err{};             // standard error likewise
};
inline bool run_and_wait(std::vector<std::string> argv, const RunOptions& o = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, o.in.c_str(), O_RDONLY, 0);
  if (!o.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!o.err.empty()) posix_spawn_file_actions_addopen(&fa, 2, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), o.envp);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ThrowawaySshd {
 public:
  ThrowawaySshd() {
    char tmpl[] = "/tmp/wevi-bench-sshd-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    if (!std::filesystem::exists("/run/sshd") && ::mkdir("/run/sshd", 0755) == 0) made_run_sshd_ = true;
    const std::string d = dir_.string();
    if (!run_to_end({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench-host", "-f", d + "/host_key"}) ||
        !run_to_end({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench-client", "-f", d + "/id_key"}))
      return;
    std::filesystem::copy_file(d + "/id_key.pub", d + "/authorized_keys");
    std::filesystem::create_directory(d + "/session-home");
    ::chmod((d + "/authorized_keys").c_str(), 0600);
    port_ = wevi_test::free_port();
    std::string host_pub;
    {
      std::ifstream in(d + "/host_key.pub");
      std::string type, key;
      in >> type >> key;
      host_pub = type + " " + key;
    }
    std::ofstream(d + "/known_hosts") << "[127.0.0.1]:" << port_ << " " << host_pub << "\n";
    const passwd* pw = ::getpwuid(::getuid());
    user_ = pw ? pw->pw_name : "root";
    std::ofstream(d + "/sshd_config") << "ListenAddress 127.0.0.1:" << port_ << "\n"
                                      << "HostKey " << d << "/host_key\n"
                                      << "PidFile " << d << "/sshd.pid\n"
                                      << "AuthorizedKeysFile " << d << "/authorized_keys\n"
                                      << "StrictModes no\n"
                                      << "PermitRootLogin prohibit-password\n"
                                      << "PubkeyAuthentication yes\n"
                                      << "PasswordAuthentication no\n"
                                      << "KbdInteractiveAuthentication no\n"
                                      << "UsePAM no\n"
                                      << "AllowUsers " << user_ << "\n"
                                      << "AllowTcpForwarding local\n"
                                      << "X11Forwarding no\n"
                                      << "PrintMotd no\n"
                                      << "SetEnv HOME=" << d << "/session-home\n"
                                      << "Subsystem sftp internal-sftp\n"
                                      << "LogLevel ERROR\n";
    if (!run_to_end({"/usr/sbin/sshd", "-t", "-f", d + "/sshd_config"})) return;
    sshd_ = std::make_unique<wevi_test::Peer>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});
    if (!sshd_->wait_listening(wevi_test::Proto::Tcp, "127.0.0.1", port_)) {
      std::fprintf(stderr, "%s\n", sshd_->describe().c_str());
      sshd_.reset();
    }
  }
  ~ThrowawaySshd() {
    forwards_.clear();
    sshd_.reset();
    if (made_run_sshd_) ::rmdir("/run/sshd");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return sshd_ != nullptr; }

  // The server's own command line (`sshd -D -e -f <config>`), for a caller that
  // starts and stops further copies itself once `stop_server` ended this one.
  std::vector<std::string> server_command() const {
    return {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()};
  }
  void stop_server() { sshd_.reset(); }

  // `ssh` with this server's key files and the given options, up to the
  // destination; the caller appends the command, if any.
  std::vector<std::string> client(std::vector<std::string> options) const {
    auto argv = with_keys("ssh");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-p", std::to_string(port_), user_ + "@127.0.0.1"});
    return argv;
  }

  std::uint16_t port() const { return port_; }
  // `ssh` as `client` but to another local port that leads to this server (a
  // TCP splice in front of it): the host key is looked up under the server's
  // own address.
  std::vector<std::string> client_via(std::uint16_t port, std::vector<std::string> options) const {
    auto argv = with_keys("ssh");
    argv.insert(argv.end(), {"-o", "HostKeyAlias=[127.0.0.1]:" + std::to_string(port_)});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-p", std::to_string(port), user_ + "@127.0.0.1"});
    return argv;
  }

  // `scp -q` (SFTP) with this server's key files and the given options from
  // `from` to `to`; a path on the server is written `remote(path)`.
  std::vector<std::string> scp(const std::string& from, const std::string& to,
                               std::vector<std::string> options = {}) const {
    auto argv = with_keys("scp");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-q", "-P", std::to_string(port_), from, to});
    return argv;
  }
  std::string remote(const std::string& path) const { return user_ + "@127.0.0.1:" + path; }

  // `ssh -N -L` from a free local port to 127.0.0.1:target with `cipher`;
  // the local port once it listens, else 0.
  std::uint16_t forward(const std::string& cipher, std::uint16_t target) {
    const std::uint16_t local = wevi_test::free_port();
    auto p = std::make_unique<wevi_test::Peer>(
        client({"-o", "ExitOnForwardFailure=yes", "-c", cipher, "-N", "-L",
                "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(target)}));
    if (!p->wait_listening(wevi_test::Proto::Tcp, "127.0.0.1", local)) {
      std::fprintf(stderr, "%s\n", p->describe().c_str());
      return 0;
    }
    forwards_.push_back(std::move(p));
    return local;
  }

 private:
  // The program with `-F /dev/null` and only this server's keys and known host.
  std::vector<std::string> with_keys(const std::string& program) const {
    const std::string d = dir_.string();
    return {program,
            "-F",
            "/dev/null",
            "-i",
            d + "/id_key",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + d + "/known_hosts",
            "-o",
            "GlobalKnownHostsFile=/dev/null"};
  }

  std::filesystem::path dir_;
  bool made_run_sshd_ = false;
  std::uint16_t port_ = 0;
  std::string user_;
  std::unique_ptr<wevi_test::Peer> sshd_;
  std::vector<std::unique_ptr<wevi_test::Peer>> forwards_;
};

// The wall times in milliseconds of `runs` sequential logins to a throw-away
// sshd, each `ssh -o BatchMode=yes <user>@127.0.0.1 true` to its end; none
// without an sshd or when a login fails.
inline std::optional<std::vector<double>> ssh_login_times_ms(int runs) {
  ThrowawaySshd sshd;
  if (!sshd.ready()) return std::nullopt;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto argv = sshd.client({});
    argv.push_back("true");
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_and_wait(argv)) {
      std::fprintf(stderr, "ssh login failed\n");
      return std::nullopt;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return times;
}

// Their median.
inline std::optional<double> ssh_login_median_ms(int runs) {
  auto times = ssh_login_times_ms(runs);
  if (!times) return std::nullopt;
  std::sort(times->begin(), times->end());
  return (*times)[times->size() / 2];
}

// An open master connection to a ThrowawaySshd (`ssh -M -S <control> -N`);
// `client()` runs commands over it without a new login.
class SshMaster {
 public:
  SshMaster(const ThrowawaySshd& sshd, std::filesystem::path control) : sshd_(sshd), control_(std::move(control)) {
    master_ = std::make_unique<wevi_test::Peer>(sshd.client({"-M", "-S", control_.string(), "-N"}));
    ready_ = wevi_test::wait_until([&] { return std::filesystem::exists(control_) || !master_->running(); }) &&
             std::filesystem::exists(control_);
    if (!ready_) std::fprintf(stderr, "the ssh master connection did not come up: %s\n", master_->describe().c_str());
  }
  bool ready() const { return ready_; }
  // `ssh` over the master connection, up to the destination; the caller
  // appends the command.
  std::vector<std::string> client() const { return sshd_.client({"-S", control_.string(), "-o", "ControlMaster=no"}); }
  // `scp` over the master connection (its SFTP session opened there, no new login).
  std::vector<std::string> scp(const std::string& from, const std::string& to) const {
    return sshd_.scp(from, to, {"-o", "ControlPath=" + control_.string(), "-o", "ControlMaster=no"});
  }

 private:
  const ThrowawaySshd& sshd_;
  std::filesystem::path control_;
  std::unique_ptr<wevi_test::Peer> master_;
  bool ready_ = false;
};

}  // namespace wevi_bench
