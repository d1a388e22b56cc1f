#include "zivara/cloud/client/cloud_urls.hpp"

#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"

namespace wevi_zivara::cloud::urls {

namespace {

using wevi_proto::url::percent_encode;

std::string join(std::string_view base, std::string_view path) {
  std::string out(base);
  out += path;
  return out;
}

std::string trimmed(std::string_view text) { return percent_encode(wevi_proto::unicode::trim_white_space(text)); }

// A value as one path segment: "." and ".." (which the encoding keeps) would
// move the address to another path once dot segments are removed.
std::string segment(std::string encoded) {
  if (encoded == ".") return "%2E";
  if (encoded == "..") return "%2E%2E";
  return encoded;
}

}  // namespace

std::string policy(std::string_view base, std::string_view device_id) {
  return join(base, "/v1/mesh/policy?device_id=") + percent_encode(device_id);
}

std::string latest_release(std::string_view base, std::string_view product, std::string_view platform_slot) {
  return join(base, "/v1/releases/latest?product=") + percent_encode(product) +
         "&platform=" + percent_encode(platform_slot);
}

std::string ota_manifest(std::string_view base, std::string_view product, std::string_view platform_slot,
                         std::string_view native_version, std::string_view effective_version, std::uint32_t ipc_abi) {
  return join(base, "/v1/releases/ota-manifest?product=") + percent_encode(product) +
         "&platform=" + percent_encode(platform_slot) + "&native_version=" + percent_encode(native_version) +
         "&effective_version=" + percent_encode(effective_version) + "&ipc_abi=" + std::to_string(ipc_abi);
}

std::string changelogs(std::string_view base, std::string_view product) {
  return join(base, "/v1/public/changelogs?product=") + trimmed(product);
}

std::string announcements(std::string_view base, std::string_view product) {
  return join(base, "/v1/public/announcements?product=") + trimmed(product);
}

std::string oauth_providers(std::string_view base, std::string_view product) {
  return join(base, "/v1/public/oauth-providers?product=") + trimmed(product);
}

std::string app_sso_poll(std::string_view base, std::string_view ticket_id) {
  return join(base, "/v1/auth/app-sso/") + segment(trimmed(ticket_id)) + "/poll";
}

std::string qr_status(std::string_view base, std::string_view qr_id, std::string_view secret) {
  return join(base, "/v1/auth/qr/") + segment(percent_encode(qr_id)) + "/status?secret=" + percent_encode(secret);
}

std::string qr_scan(std::string_view base, std::string_view qr_id) {
  return join(base, "/v1/auth/qr/") + segment(percent_encode(qr_id)) + "/scan";
}

}  // namespace wevi_zivara::cloud::urls
