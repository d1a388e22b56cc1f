#include "zivara/cloud/agent/profile_sync.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara::cloud {

void ProfileSlot::store(AccountProfile p) const {
  // The lock is held for the replacement only; the revision follows it.
  if (profile->with([&](std::optional<AccountProfile>& cell) { cell = std::move(p); })) revision->fetch_add(1);
}

std::optional<AccountProfile> ProfileSlot::latest() const {
  auto r = profile->read([](const std::optional<AccountProfile>& cell) { return cell; });
  return r ? *r : std::nullopt;
}

bool take_registered_profile(const ProfileSlot& slot, std::string_view display_name, std::string_view avatar) {
  if (display_name.empty() && avatar.empty()) return true;
  (void)slot.profile->with([&](std::optional<AccountProfile>& cell) {
    cell = AccountProfile{std::string(display_name), std::string(avatar)};
  });
  slot.revision->fetch_add(1);
  return false;
}

asio::awaitable<void> refresh_profile_once(CloudClient cloud, std::string access_token, ProfileSlot slot) {
  auto fetch = cloud.get_profile(access_token);
  auto got = co_await std::move(fetch);
  if (!got) co_return;
  slot.store({std::move(got->display_name), std::move(got->avatar)});
}

void spawn_profile_refresher(CloudClient cloud, std::string access_token, ProfileSlot slot) {
  spawn_detached("wevi-profile-sync", refresh_profile_once(std::move(cloud), std::move(access_token), std::move(slot)));
}

asio::awaitable<void> fetch_authority_key_once(std::string base) {
  const CloudClient cloud = CloudClient::create(base);
  auto fetch = cloud.fetch_authority_pubkey();
  auto key = co_await std::move(fetch);
  if (key) set_trusted_cloud_authority_pubkey(*key);
}

bool spawn_authority_key_fetch_if_unknown(asio::any_io_executor ex, std::string base) {
  if (trusted_cloud_authority_pubkey()) return false;
  asio::co_spawn(std::move(ex), fetch_authority_key_once(std::move(base)), asio::detached);
  return true;
}

}  // namespace wevi_zivara::cloud
