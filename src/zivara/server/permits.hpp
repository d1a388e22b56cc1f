#pragma once
// The listener's upgrade permits, shared fairly among networks and the
// addresses of a network (give_way.hpp). A connection holds a permit from its
// accept to the end of its upgrade. One address alone may hold every permit
// (a controller's connect race opens several connections at once), but until
// its upgrade is done a connection can be asked to give its permit up: when
// all are held and a connection arrives, the oldest connection of the network
// or address holding more than the newcomer's gives way (of equal shares, the
// address that gave way most lately). Contended, each
// network and address keeps its share; a flood of silent, dribbling or
// churning connections from a few addresses never keeps a connection from
// another address out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wevi_zivara::server {

class UpgradePermits : public std::enable_shared_from_this<UpgradePermits> {
  struct Holder {
    std::uint64_t id;
    std::string network;
    std::string address;
    // Closes the connection; empty for one that cannot give way.
    std::function<void()> give_way;
  };

 public:
  // When an address last had to give way (the later, the likelier a flood's);
  // called under the permits' lock.
  using GaveWayLast = std::function<std::chrono::steady_clock::time_point(std::string_view address)>;
  explicit UpgradePermits(std::size_t permits, GaveWayLast gave_way_last = {})
      : permits_(permits), gave_way_last_(std::move(gave_way_last)) {}

  // Owned by its connection; dropping it gives the permit back.
  class Permit {
   public:
    Permit(std::shared_ptr<UpgradePermits> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    // False once the permit was given up (the connection must end).
    bool held() const;

   private:
    std::shared_ptr<UpgradePermits> owner_;
    std::uint64_t id_;
  };

  // A permit for a connection from `address` of `network`; none when every
  // permit is held and no connection has to give way. `give_way` closes the
  // connection when it is asked to give its permit up (called from the caller
  // of a later take, so it must only hand the close to the connection's own
  // executor); an empty one makes a connection that never gives way.
  std::unique_ptr<Permit> take(const std::string& network, const std::string& address, std::function<void()> give_way);

  std::size_t in_use() const;

 private:
  void give_back(std::uint64_t id);
  bool holds(std::uint64_t id) const;

  const std::size_t permits_;
  const GaveWayLast gave_way_last_;
  mutable std::mutex mutex_;
  std::list<Holder> holders_;  // in the order the permits were taken
  std::uint64_t next_id_ = 1;
};

}  // namespace wevi_zivara::server
