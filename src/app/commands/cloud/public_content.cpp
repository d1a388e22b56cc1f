#include "app/commands/cloud/public_content.hpp"

#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara_app_lib::commands {

asio::awaitable<std::expected<std::vector<wevi_zivara::cloud::ClientAnnouncementItem>, std::string>>
fetch_official_announcements(ZivaraAppState& state, const CloudCommandsEnv& env) {
  if (is_pure_self_hosted_or_community_mode(state)) co_return std::vector<wevi_zivara::cloud::ClientAnnouncementItem>{};
  const auto client = wevi_zivara::cloud::CloudClient::create(active_cloud_base_url(state, env.builtin_base));
  auto call = client.fetch_public_announcements();
  auto items = co_await std::move(call);
  co_return items;
}

asio::awaitable<std::expected<std::vector<wevi_proto::cloud::PublicChangelogEntry>, std::string>> fetch_app_changelogs(
    const ZivaraAppState& state, const CloudCommandsEnv& env) {
  const auto client = wevi_zivara::cloud::CloudClient::create(active_cloud_base_url(state, env.builtin_base));
  auto call = client.fetch_public_changelogs(kCloudProductKey);
  auto entries = co_await std::move(call);
  co_return entries;
}

}  // namespace wevi_zivara_app_lib::commands
