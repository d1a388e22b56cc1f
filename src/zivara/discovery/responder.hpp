#pragma once
// The host's LAN discovery responder: answers probes with a fresh beacon and
// broadcasts the beacon after every quiet interval (5 s without a datagram).
//
// It answers only senders on this machine or its local networks (loopback,
// RFC 1918 and RFC 4193 private, link-local), never the open internet. It
// ends when its stop signal becomes true or when the signal's sender is
// dropped, closing its socket; it never spins.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "proto/target/beacon.hpp"
#include "zivara/discovery/lan_wire.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::discovery {

// Called on the responder's task for every answer and broadcast; must be
// quick and thread-safe. An exception skips that answer.
using BeaconBuilder = std::function<wevi_proto::LanDiscoveryBeacon()>;

struct ResponderOptions {
  asio::ip::address_v4 broadcast = asio::ip::address_v4::broadcast();
  std::chrono::milliseconds quiet_interval{5000};
};

enum class ResponderEnd {
  Stopped,     // the stop signal became true or its sender went away
  BindFailed,  // neither the port nor port + 1 could be bound (a debug trace event says so)
};

// Whether a probe from `sender` gets an answer.
bool lan_sender_allowed(const asio::ip::address& sender);

// The responder itself: binds 0.0.0.0 at `port` (else port + 1) with address
// and port reuse and broadcast, then serves until stopped. Broadcasts go to
// the configured port, not the fallback one.
asio::awaitable<ResponderEnd> run_lan_discovery_responder(std::uint16_t port, rt::WatchReceiver<bool> stop,
                                                          BeaconBuilder builder, ResponderOptions options = {});

// Starts the responder as the detached service "wevi-wrp-discovery".
void spawn_lan_discovery_responder(std::uint16_t port, rt::WatchReceiver<bool> stop, BeaconBuilder builder,
                                   ResponderOptions options = {});

// The host's one responder: starting again stops the previous one first
// (its stop signal turns true and its sender is dropped), so hosting twice
// never leaves two responders. Thread-safe.
class LanDiscoveryResponderSlot {
 public:
  using Spawn = std::function<void(std::uint16_t, rt::WatchReceiver<bool>, BeaconBuilder, ResponderOptions)>;
  explicit LanDiscoveryResponderSlot(Spawn spawn = &spawn_lan_discovery_responder) : spawn_(std::move(spawn)) {}
  ~LanDiscoveryResponderSlot() { stop(); }

  void start(std::uint16_t port, BeaconBuilder builder, ResponderOptions options = {});
  void stop();

 private:
  Spawn spawn_;
  std::mutex mutex_;
  std::optional<rt::WatchSender<bool>> stop_;
};

}  // namespace wevi_zivara::discovery
