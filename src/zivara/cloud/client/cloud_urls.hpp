#pragma once
// The addresses of the cloud calls that carry values: each is the base, a
// fixed path and the values percent-encoded (letters, digits and "-._~" stay,
// every other byte becomes "%XX"); a path segment that would be "." or ".."
// is written "%2E" or "%2E%2E", so that no value moves the address.
#include <cstdint>
#include <string>
#include <string_view>

namespace wevi_zivara::cloud::urls {

std::string policy(std::string_view base, std::string_view device_id);
std::string latest_release(std::string_view base, std::string_view product, std::string_view platform_slot);
std::string ota_manifest(std::string_view base, std::string_view product, std::string_view platform_slot,
                         std::string_view native_version, std::string_view effective_version, std::uint32_t ipc_abi);
// The product key is trimmed first in these three.
std::string changelogs(std::string_view base, std::string_view product);
std::string announcements(std::string_view base, std::string_view product);
std::string oauth_providers(std::string_view base, std::string_view product);
// The ticket is trimmed first.
std::string app_sso_poll(std::string_view base, std::string_view ticket_id);
std::string qr_status(std::string_view base, std::string_view qr_id, std::string_view secret);
std::string qr_scan(std::string_view base, std::string_view qr_id);

}  // namespace wevi_zivara::cloud::urls
