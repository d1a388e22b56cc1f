#include "cli/auth/password.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "zivara/vault/common.hpp"

namespace wevi_cli::auth {

namespace {

using wevi_zivara::vault::secure_zero;

constexpr std::array kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler puts back; set before the handlers are installed.
struct termios g_saved_mode;
volatile sig_atomic_t g_mode_fd = -1;
struct sigaction g_previous[kEndingSignals.size()];

void restore_and_reraise(int sig) {
  if (g_mode_fd >= 0) ::tcsetattr(g_mode_fd, TCSANOW, &g_saved_mode);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  ::raise(sig);
}

// Echo off on a terminal for its lifetime; nothing for anything else.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &g_saved_mode) != 0) return;
    g_mode_fd = fd;
    struct sigaction sa{};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &sa, &g_previous[i]);
    struct termios quiet = g_saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSANOW, &quiet);
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(g_mode_fd, TCSANOW, &g_saved_mode);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    g_mode_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
};

// Grows by copying; the old storage is zeroed before it goes.
class SecretBuffer {
 public:
  SecretBuffer() { bytes_.reserve(128); }
  ~SecretBuffer() { wipe(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  void push(char c) {
    if (bytes_.size() == bytes_.capacity()) {
      std::vector<char> bigger;
      bigger.reserve(bytes_.capacity() * 2);
      bigger.assign(bytes_.begin(), bytes_.end());
      wipe();
      bytes_.swap(bigger);
    }
    bytes_.push_back(c);
  }
  std::string take_line() {
    std::size_t n = bytes_.size();
    if (n > 0 && bytes_[n - 1] == '\n') --n;
    if (n > 0 && bytes_[n - 1] == '\r' && n < bytes_.size()) --n;
    return std::string(bytes_.data(), n);
  }

 private:
  void wipe() {
    secure_zero(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  std::vector<char> bytes_;
};

}  // namespace

std::expected<std::string, std::string> read_secret_line(int fd) {
  SecretBuffer line;
  EchoOff quiet(fd);
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::strerror(errno));
    if (n == 0) break;
    line.push(c);
    const bool end = c == '\n';
    secure_zero(&c, 1);
    if (end) break;
  }
  return line.take_line();
}

}  // namespace wevi_cli::auth
