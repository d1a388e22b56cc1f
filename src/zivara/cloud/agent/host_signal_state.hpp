#pragma once
// What a hosting device's handling of relay-open and hole-punch messages
// keeps: for one signaling connection the two sliding windows and the relay
// session permits; for the agent's life the relay-open messages it served;
// and where the tasks it starts run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "zivara/cloud/agent/receipts.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::chrono::seconds kHostSignalWindow{10};
inline constexpr std::size_t kRelayOpensPerWindow = 6;
inline constexpr std::size_t kPunchOffersPerWindow = 4;
inline constexpr std::size_t kRelaySessionPermits = 8;

// Instants of the last `span`; an instant exactly `span` old still counts.
class SlidingWindow {
 public:
  SlidingWindow(std::size_t limit, std::chrono::steady_clock::duration span) : limit_(limit), span_(span) {}
  // Forgets what is older than the span; whether fewer than the limit remain.
  bool has_room(rt::MonoTime now);
  void note(rt::MonoTime now) { instants_.push_back(now); }

 private:
  std::size_t limit_;
  std::chrono::steady_clock::duration span_;
  std::deque<rt::MonoTime> instants_;
};

// A fixed number of permits, each handed out as a RelaySessionPermit that
// comes back when its last holder lets go, also after the pool is gone.
class RelayPermitPool {
 public:
  explicit RelayPermitPool(std::size_t permits) : free_(std::make_shared<std::atomic<std::size_t>>(permits)) {}
  // None when every permit is out; never waits.
  RelaySessionPermit try_take();

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

struct HostSignalLimits {
  SlidingWindow relay_opens{kRelayOpensPerWindow, kHostSignalWindow};
  SlidingWindow punch_offers{kPunchOffersPerWindow, kHostSignalWindow};
  RelayPermitPool relay_permits{kRelaySessionPermits};
};

// The relay-open messages whose session was started, by session id and host
// token, so that one delivered again (replayed, or sent anew after a
// reconnection) does not make the host join the same relay session a second
// time. An entry is kept 10 minutes; beyond 512 entries the oldest go first.
class ServedRelayOpens {
 public:
  static constexpr auto kKeep = std::chrono::minutes(10);
  static constexpr std::size_t kMaxEntries = 512;

  bool contains(std::string_view session_id, std::string_view host_token, rt::MonoTime now);
  void note(std::string session_id, std::string host_token, rt::MonoTime now);

 private:
  struct Served {
    std::string session_id;
    std::string host_token;
    rt::MonoTime at;
  };
  void forget_old(rt::MonoTime now);
  std::deque<Served> served_;  // in the order served
};

// The executor for a task beside the agent: the agent runs on a strand of
// its own, and a task started from it gets a new strand of the runtime
// underneath, so that the two never hold each other up.
asio::any_io_executor side_task_executor(const asio::any_io_executor& agent_ex);

}  // namespace wevi_zivara::cloud
