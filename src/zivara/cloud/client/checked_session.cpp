#include "zivara/cloud/client/checked_session.hpp"

#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::cloud {

namespace {

// The key the cloud announced, else the one already held (a cloud that cannot be asked
// this moment has vouched for it before).
std::expected<std::string, std::string> signin_authority_key(std::expected<std::string, std::string> fetched) {
  std::string why;
  if (fetched) {
    std::string key = vault_stores::trimmed_ascii_lower(*fetched);
    if (vault_stores::is_hex64(key)) return key;
    why = "the cloud's authority key is not 64 hexadecimal digits";
  } else {
    why = std::move(fetched.error());
  }
  if (auto held = trusted_cloud_authority_pubkey()) return std::move(*held);
  return std::unexpected("cannot check the sign-in: " + why + "; nothing was stored, try again");
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> store_checked_session(const CloudClient& cloud,
                                                                        const std::filesystem::path& dir,
                                                                        const PersistedCloudSession& session,
                                                                        std::uint64_t now_ms) {
  auto fetched = co_await cloud.fetch_authority_pubkey();
  co_return store_checked_session(dir, session, std::move(fetched), now_ms);
}

std::expected<void, std::string> store_checked_session(const std::filesystem::path& dir,
                                                       const PersistedCloudSession& session,
                                                       std::expected<std::string, std::string> fetched_key,
                                                       std::uint64_t now_ms) {
  init_cloud_authority_cache_dir(dir);
  auto key = signin_authority_key(std::move(fetched_key));
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto checked = session.lease.verify_with_authority_pubkey(*key, now_ms); !checked)
    return std::unexpected("the cloud's device lease was refused: " + checked.error() + "; nothing was stored");
  set_trusted_cloud_authority_pubkey(*key);
  return save_cloud_session(dir, session);
}

std::expected<void, std::string> check_stored_lease(const wevi_proto::cloud::DeviceMeshLease& lease,
                                                    std::uint64_t now_ms) {
  const auto key = trusted_cloud_authority_pubkey();
  if (!key) return std::unexpected("no cloud authority key is known to check it");
  return lease.verify_with_authority_pubkey(*key, now_ms);
}

}  // namespace wevi_zivara::cloud
