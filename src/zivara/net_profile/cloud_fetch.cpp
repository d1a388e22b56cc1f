#include "zivara/net_profile/cloud_fetch.hpp"

#include <curl/curl.h>

#include <memory>

#include "zivara/net_profile/curl_lib.hpp"
#include "zivara/net_profile/curl_tls.hpp"
#include "zivara/net_profile/http_status.hpp"
#include "zivara/ws/tls.hpp"

namespace wevi_zivara::net_profile {

using wevi_proto::policy::DynamicNetworkProfile;

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { CurlLib::get()->curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { CurlLib::get()->curl_slist_free_all(l); }
};

struct Body {
  std::string bytes;
  bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > kMaxProfileBodyBytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

std::expected<DynamicNetworkProfile, std::string> fetch_network_profile(std::string_view base_url) {
  const std::string base = wevi_proto::policy::normalize_cloud_base_url(base_url);
  if (base.empty()) return std::unexpected("empty cloud base URL");
  const std::string url = base + std::string(kNetworkProfilePath);

  auto tls = ws::tls_http_client_config();
  if (!tls) return std::unexpected(tls.error().message);

  const CurlLib* curl = CurlLib::get();
  if (!curl) return std::unexpected(std::string("network profile fetch failed: ") + CurlLib::load_error());
  std::unique_ptr<CURL, EasyDeleter> easy(curl->curl_easy_init());
  if (!easy) return std::unexpected("HTTP client could not be built");
  std::unique_ptr<curl_slist, ListDeleter> headers(curl->curl_slist_append(nullptr, "Accept: application/json"));
  if (!headers) return std::unexpected("HTTP client could not be built");

  Body body;
  char detail[CURL_ERROR_SIZE] = "";
  CURL* c = easy.get();
  const bool configured =
      curl->curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kFetchTimeout.count())) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &apply_shared_tls) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<ws::TlsClientConfig*>(tls->get())) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
      curl->curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail) == CURLE_OK;
  if (!configured) return std::unexpected("HTTP client could not be built");

  const CURLcode sent = curl->curl_easy_perform(c);
  long status = 0;
  curl->curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // No status line yet: nothing was answered (connection, TLS, time-out).
  if (status == 0) return std::unexpected("network profile fetch failed: " + curl_error_text(sent, detail));
  if (status < 200 || status > 299) return std::unexpected("network profile HTTP " + describe_status(status));
  if (body.too_large) {
    return std::unexpected("invalid network profile JSON: response body exceeds " +
                           std::to_string(kMaxProfileBodyBytes) + " bytes");
  }
  if (sent != CURLE_OK) return std::unexpected("invalid network profile JSON: " + curl_error_text(sent, detail));
  auto profile = DynamicNetworkProfile::deserialize_json(body.bytes);
  if (!profile) return std::unexpected("invalid network profile JSON: " + profile.error().to_string());
  return std::move(*profile);
}

}  // namespace wevi_zivara::net_profile
