#pragma once
// The listener's upgrade permits, shared fairly among sources (the peers'
// addresses: not their networks, so that a flood from one machine gives way to
// its neighbours too). A connection holds a permit from its accept to the end
// of its upgrade. One source alone may hold every permit (a controller's
// connect race opens several connections at once), but while a connection has
// sent nothing it can be asked to give its permit up: when all are held and a
// connection arrives, the source holding most permits among those with a
// silent connection gives its newest silent one up, provided it holds at least
// two more than the newcomer's source. Contended, each source keeps its share;
// a flood of silent connections from one source never keeps a connection from
// another source out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace wevi_zivara::server {

class UpgradePermits : public std::enable_shared_from_this<UpgradePermits> {
  struct Holder {
    std::uint64_t id;
    std::string source;
    // Closes the connection; empty once it has spoken (or for one that never
    // could be silent).
    std::function<void()> give_way;
  };

 public:
  explicit UpgradePermits(std::size_t permits) : permits_(permits) {}

  // Owned by its connection; dropping it gives the permit back.
  class Permit {
   public:
    Permit(std::shared_ptr<UpgradePermits> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    // The connection has sent its first bytes: the permit is no longer given
    // up. False when it was given up already (the connection must end).
    bool spoke();

   private:
    std::shared_ptr<UpgradePermits> owner_;
    std::uint64_t id_;
  };

  // A permit for a connection from `source`; none when every permit is held and
  // no silent connection has to give way. `give_way` closes the connection when
  // it is asked to give its permit up (called from the caller of a later take,
  // so it must only hand the close to the connection's own executor); an empty
  // one makes a connection that has spoken already.
  std::unique_ptr<Permit> take(const std::string& source, std::function<void()> give_way);

  std::size_t in_use() const;

 private:
  void give_back(std::uint64_t id);
  bool mark_spoken(std::uint64_t id);

  const std::size_t permits_;
  mutable std::mutex mutex_;
  std::list<Holder> holders_;  // in the order the permits were taken
  std::uint64_t next_id_ = 1;
};

}  // namespace wevi_zivara::server
