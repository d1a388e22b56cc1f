#pragma once
// Connection slots of a loopback listener shared out by local user, so that one
// user holding many connections never shuts out the user the program runs as.
// The owner (our effective uid) may take every slot; each other user at most
// `per_other_user`, and all other users together at most `others_together`, so
// that the owner always finds room. A peer whose user cannot be found counts as
// one other user.
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace wevi_zivara::ws {

struct PeerSlotLimits {
  std::size_t total = 0;
  std::size_t per_other_user = 0;
  std::size_t others_together = 0;
};

class PeerSlots {
  struct Counts;

 public:
  // A slot held; given back when destroyed or released.
  class Slot {
   public:
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class PeerSlots;
    Slot(std::shared_ptr<Counts> counts, std::optional<uid_t> user) : counts_(std::move(counts)), user_(user) {}
    std::shared_ptr<Counts> counts_;
    std::optional<uid_t> user_;
  };

  explicit PeerSlots(PeerSlotLimits limits, uid_t owner);

  // A slot for a peer of `user` (none: unknown), or none when its share is used up.
  std::optional<Slot> try_take(std::optional<uid_t> user);
  bool is_owner(std::optional<uid_t> user) const { return user == owner_; }

 private:
  uid_t owner_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace wevi_zivara::ws
