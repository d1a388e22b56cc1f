// The cloud's public content for the product "wevi-remote", fetched without
// credentials and handed to the UI as it came, in the cloud's order: the
// official announcements and the application's change log.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/commands/cloud/cloud_account.hpp"
#include "proto/account_ota/manifest.hpp"
#include "zivara/cloud/client/public_content.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kCloudProductKey = "wevi-remote";

// Signed out with a self-hosted relay configured: none, and no request.
// Otherwise the account's cloud (the built-in base when it names none),
// through the resilient sender (a second attempt on the other client after a
// connect failure or a time-out).
asio::awaitable<std::expected<std::vector<wevi_zivara::cloud::ClientAnnouncementItem>, std::string>>
fetch_official_announcements(ZivaraAppState& state, const CloudCommandsEnv& env);

// Always asked, whatever the mode: once on the proxy-aware client.
asio::awaitable<std::expected<std::vector<wevi_proto::cloud::PublicChangelogEntry>, std::string>> fetch_app_changelogs(
    const ZivaraAppState& state, const CloudCommandsEnv& env);

}  // namespace wevi_zivara_app_lib::commands
