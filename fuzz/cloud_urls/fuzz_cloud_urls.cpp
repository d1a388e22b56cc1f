// The cloud base resolution and the addresses that carry values, on arbitrary input (bases
// come from settings and the network profile, values from the cloud and the UI). The first
// byte picks the check; the rest is the base, or values separated by line feeds.
// - The primary base has no leading blanks and no trailing "/", and a private one stands alone; the
//   fallbacks are "https://" bases without repeats, never the primary.
// - Every value stays inside its own path segment or query value ("." and ".." included):
//   libcurl parses each address, finds exactly the path and query built for it, and the
//   value decodes back.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/cloud_urls.hpp"

namespace fuzz_cloud_urls {

namespace {

using namespace wevi_zivara::cloud;
using wevi_fuzz::check;

constexpr std::string_view kBase = "http://127.0.0.1:9";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void bases(std::string_view configured) {
  const auto r = resolve_effective_cloud_base_url(configured);
  // Blanks are trimmed before the slashes: only the leading ones are sure to be gone.
  const auto t = wevi_proto::unicode::trim_white_space(r.primary);
  check(t.empty() || t.data() == r.primary.data());
  check(!r.primary.ends_with('/'));
  const std::string l = lower(r.primary);
  const bool builtin = l == BUILTIN_CLOUD_BASE || l == BUILTIN_CONTROL_API_BASE || l == BUILTIN_PUBLIC_API_BASE;
  if (r.primary.empty() || !builtin) check(r.fallbacks.empty() || r.primary.starts_with("https://"));
  std::set<std::string> seen;
  for (const auto& f : r.fallbacks) {
    check(f != r.primary && seen.insert(f).second);
    check(f.size() > 7 && f.starts_with("https://") && !f.ends_with('/'));
  }
}

struct Parts {
  std::string path;
  std::string query;
};

// What libcurl makes of an address: its path and query, or none.
std::optional<Parts> parse(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Parts out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) out.path = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK) out.query = part;
  curl_free(part);
  return out;
}

void decodes_back(std::string_view encoded, std::string_view value) {
  for (char c : encoded)
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~' || c == '%');
  if (wevi_proto::unicode::is_valid_utf8(value)) check(wevi_proto::url::percent_decode(encoded) == value);
}

void addresses(std::string_view data) {
  std::vector<std::string_view> v;
  for (std::size_t at = 0; v.size() < 2;) {
    const auto nl = data.find('\n', at);
    v.push_back(data.substr(at, nl == data.npos ? data.npos : nl - at));
    if (nl == data.npos) break;
    at = nl + 1;
  }
  while (v.size() < 2) v.emplace_back();
  const auto a = v[0], b = v[1];
  const std::string enc_a = wevi_proto::url::percent_encode(a), enc_b = wevi_proto::url::percent_encode(b);
  const std::string trim_a = wevi_proto::url::percent_encode(wevi_proto::unicode::trim_white_space(a));
  decodes_back(enc_a, a);
  const auto segment = [](const std::string& e) { return e == "." ? "%2E" : e == ".." ? "%2E%2E" : e; };

  const struct {
    std::string url, path, query;
  } cases[] = {
      {urls::qr_status(kBase, a, b), "/v1/auth/qr/" + segment(enc_a) + "/status", "secret=" + enc_b},
      {urls::qr_scan(kBase, a), "/v1/auth/qr/" + segment(enc_a) + "/scan", ""},
      {urls::app_sso_poll(kBase, a), "/v1/auth/app-sso/" + segment(trim_a) + "/poll", ""},
      {urls::policy(kBase, a), "/v1/mesh/policy", "device_id=" + enc_a},
      {urls::latest_release(kBase, a, b), "/v1/releases/latest", "product=" + enc_a + "&platform=" + enc_b},
      {urls::changelogs(kBase, a), "/v1/public/changelogs", "product=" + trim_a},
      {urls::oauth_providers(kBase, a), "/v1/public/oauth-providers", "product=" + trim_a},
      {urls::announcements(kBase, a), "/v1/public/announcements", "product=" + trim_a},
      {urls::ota_manifest(kBase, a, b, a, b, 5), "/v1/releases/ota-manifest",
       "product=" + enc_a + "&platform=" + enc_b + "&native_version=" + enc_a + "&effective_version=" + enc_b +
           "&ipc_abi=5"},
  };
  for (const auto& c : cases) {
    const auto parts = parse(c.url);
    check(parts.has_value());
    check(parts->path == c.path);
    check(parts->query == c.query);
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_cloud_urls)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    bases(text);
  else
    addresses(text);
  return 0;
}

}  // namespace fuzz_cloud_urls
