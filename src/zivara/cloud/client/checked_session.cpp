#include "zivara/cloud/client/checked_session.hpp"

#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::cloud {

namespace {

// The key the cloud announces now, else the one already held (a cloud that cannot be
// asked this moment has vouched for it before).
asio::awaitable<std::expected<std::string, std::string>> signin_authority_key(const CloudClient& cloud) {
  auto fetched = co_await cloud.fetch_authority_pubkey();
  std::string why;
  if (fetched) {
    std::string key = vault_stores::trimmed_ascii_lower(*fetched);
    if (vault_stores::is_hex64(key)) co_return key;
    why = "the cloud's authority key is not 64 hexadecimal digits";
  } else {
    why = std::move(fetched.error());
  }
  if (auto held = trusted_cloud_authority_pubkey()) co_return std::move(*held);
  co_return std::unexpected("cannot check the sign-in: " + why + "; nothing was stored, try again");
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> store_checked_session(const CloudClient& cloud,
                                                                        const std::filesystem::path& dir,
                                                                        const PersistedCloudSession& session,
                                                                        std::uint64_t now_ms) {
  init_cloud_authority_cache_dir(dir);
  auto key = co_await signin_authority_key(cloud);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (auto checked = session.lease.verify_with_authority_pubkey(*key, now_ms); !checked)
    co_return std::unexpected("the cloud's device lease was refused: " + checked.error() + "; nothing was stored");
  set_trusted_cloud_authority_pubkey(*key);
  co_return save_cloud_session(dir, session);
}

std::expected<void, std::string> check_stored_lease(const wevi_proto::cloud::DeviceMeshLease& lease,
                                                    std::uint64_t now_ms) {
  const auto key = trusted_cloud_authority_pubkey();
  if (!key) return std::unexpected("no cloud authority key is known to check it");
  return lease.verify_with_authority_pubkey(*key, now_ms);
}

}  // namespace wevi_zivara::cloud
