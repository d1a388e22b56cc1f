#pragma once
// Real TCP targets on 127.0.0.1 for the tunnel tests, each on a port the
// system picks: every accepted connection is served by its own thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wevi_test {

class TcpTarget {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TcpTarget(Handler h, int rcvbuf = 0);
  ~TcpTarget();
  std::uint16_t port() const { return port_; }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::set<int> fds_;  // connections still being served
};

bool write_all(int fd, const void* data, std::size_t n);
// Reads until `n` bytes came, end of input or the deadline.
std::string read_n(int fd, std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(30));
// Connects to 127.0.0.1:port; -1 on failure. Reads time out after 30 s.
int connect_loopback(std::uint16_t port);
// True when the peer closed (read gives 0 or an error) within the deadline.
bool wait_closed(int fd, std::chrono::seconds deadline = std::chrono::seconds(30));
int open_fd_count();

// Handlers.
void echo_handler(int fd);
void never_read_handler(int fd);

}  // namespace wevi_test
