#pragma once
// Two one-shot duties beside the mesh agent: the profile refresher, which
// asks the cloud for the account's display name and avatar when the
// registration answer carried none, and the authority key fetch, which pins
// the cloud's authority public key when the device knows none yet. Both are
// fire-and-forget: a failure leaves everything as it was, without a log
// entry and without a retry (the next chance is the agent's next connection).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zivara/cloud/agent/mesh_handle.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

// Where the agent's handle keeps the profile: the pair behind a
// readers-writer lock, and a revision counter raised after each store, so
// that a reader who sees the new revision finds the new pair (unless another
// store came in between).
struct ProfileSlot {
  std::shared_ptr<ProfileCell> profile = std::make_shared<ProfileCell>("mesh profile");
  std::shared_ptr<std::atomic<std::uint64_t>> revision = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Replaces the pair under the write lock, then raises the revision; a
  // poisoned lock drops the value and leaves the revision as it is.
  void store(AccountProfile p) const;
  std::optional<AccountProfile> latest() const;
};

// What the agent does with the profile of a `registered` answer: both texts
// empty means it carried none, and the refresher is wanted (true); otherwise
// the pair is stored at once (false) and the revision raised, also when a
// poisoned lock dropped the pair, as for every profile the cloud pushes.
bool take_registered_profile(const ProfileSlot& slot, std::string_view display_name, std::string_view avatar);

// One GET "/v1/auth/profile" with the access token; on success the display
// name and avatar are stored (also when both are empty).
asio::awaitable<void> refresh_profile_once(CloudClient cloud, std::string access_token, ProfileSlot slot);
// The same, started with spawn_detached as "wevi-profile-sync" (a task of
// the caller's runtime, which outlives the connection that started it).
void spawn_profile_refresher(CloudClient cloud, std::string access_token, ProfileSlot slot);

// One GET "/v1/mesh/authority-pubkey" from a client of `base`; a key the
// cloud states is pinned by set_trusted_cloud_authority_pubkey (which takes
// only 64 hexadecimal digits).
asio::awaitable<void> fetch_authority_key_once(std::string base);
// Starts that fetch as a task on `ex` when trusted_cloud_authority_pubkey
// yields no key; whether it did.
bool spawn_authority_key_fetch_if_unknown(asio::any_io_executor ex, std::string base);

}  // namespace wevi_zivara::cloud
