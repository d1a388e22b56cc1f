#include "zivara/cloud/client/cloud_client.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "proto/policy/net_profile.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::cloud {

namespace {

using vault_stores::ascii_lower;
using wevi_proto::policy::normalize_cloud_base_url;

HttpClientSettings production_settings(bool direct) {
  HttpClientSettings s;
  s.direct = direct;
  return s;
}

using ClientSlot = rt::SharedGuarded<HttpClient>;

// Whether each variant's slot (index: direct) was built, so that a reset builds none.
std::atomic<bool> g_made[2];

template <bool Direct>
ClientSlot& slot_of() {
  static ClientSlot* s = [] {
    // Process-wide, never destroyed.
    auto* made = new ClientSlot(Direct ? "direct HTTP client" : "shared HTTP client", make_http_client_inner(Direct));
    g_made[Direct].store(true);
    return made;
  }();
  return *s;
}

ClientSlot& slot(bool direct) { return direct ? slot_of<true>() : slot_of<false>(); }

HttpClient cached(bool direct) {
  if (auto share = slot(direct).read([](const HttpClient& c) { return c; })) return *share;
  return make_http_client_inner(direct);
}

bool usable_https(const std::string& base) { return base.size() > 7 && base.starts_with("https://"); }

}  // namespace

HttpClient make_http_client_inner(bool direct) { return HttpClient::make(production_settings(direct)); }
HttpClient shared_http_client() { return cached(false); }
HttpClient direct_http_client() { return cached(true); }
HttpClient preferred_http_client() { return cached(PREFER_DIRECT_HTTP.load(std::memory_order_relaxed)); }

void reset_cloud_transports() {
  PREFER_DIRECT_HTTP.store(false, std::memory_order_relaxed);
  for (bool direct : {false, true}) {
    if (!g_made[direct].load()) continue;
    (void)slot(direct).with([direct](HttpClient& c) { c = make_http_client_inner(direct); });
  }
  clear_whoami_cache();
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ResolvedCloudBase resolve_effective_cloud_base_url(std::string_view configured) {
  const std::string n = normalize_cloud_base_url(configured);
  if (n.empty()) return {n, {}};
  const std::string lower = ascii_lower(n);
  if (lower != BUILTIN_CONTROL_API_BASE && lower != BUILTIN_CLOUD_BASE && lower != BUILTIN_PUBLIC_API_BASE)
    return {n, {}};
  const auto profile = net_profile::active_network_profile();
  ResolvedCloudBase out{n, {}};
  if (profile.preferred_cloud_base_url) {
    std::string preferred = normalize_cloud_base_url(*profile.preferred_cloud_base_url);
    if (usable_https(preferred)) out.primary = std::move(preferred);
  }
  const auto add = [&out](std::string candidate) {
    if (candidate == out.primary) return;
    for (const auto& f : out.fallbacks)
      if (f == candidate) return;
    out.fallbacks.push_back(std::move(candidate));
  };
  for (const auto& f : profile.fallback_cloud_base_urls) {
    std::string candidate = normalize_cloud_base_url(f);
    if (usable_https(candidate)) add(std::move(candidate));
  }
  add(n);
  add(std::string(BUILTIN_CONTROL_API_BASE));
  add(std::string(BUILTIN_CLOUD_BASE));
  add(std::string(BUILTIN_PUBLIC_API_BASE));
  return out;
}

CloudClient CloudClient::create(std::string_view base) {
  return CloudClient(resolve_effective_cloud_base_url(base).primary, shared_http_client(), direct_http_client());
}

CloudClient::CloudClient(std::string base_url, HttpClient shared, HttpClient direct, CloudClientOptions options)
    : base_url_(std::move(base_url)),
      shared_http_(std::move(shared)),
      direct_http_(std::move(direct)),
      options_(options) {}

CloudClient CloudClient::clone() const { return CloudClient(base_url_, shared_http_, direct_http_, options_); }

asio::awaitable<HttpResult> CloudClient::send_resilient(RequestBuilder build) const {
  const bool direct_first = PREFER_DIRECT_HTTP.load(std::memory_order_relaxed);
  const HttpClient& first = direct_first ? direct_http_ : shared_http_;
  const HttpClient& other = direct_first ? shared_http_ : direct_http_;
  auto request = build(first);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const bool single_delivery = request->single_delivery;
  HttpResult reply = co_await first.send(std::move(*request));
  if (reply || !reply.error().retryable()) co_return reply;
  if (single_delivery && reply.error().maybe_delivered) co_return reply;
  auto again = build(other);
  if (!again) co_return reply;
  HttpResult second = co_await other.send(std::move(*again));
  if (!second) {
    // The first failure is the one reported, but the request may have arrived by the second.
    reply.error().maybe_delivered = reply.error().maybe_delivered || second.error().maybe_delivered;
    co_return reply;
  }
  PREFER_DIRECT_HTTP.store(!direct_first, std::memory_order_relaxed);
  co_return second;
}

asio::awaitable<ReplyOr> send_once(const HttpClient& client, std::expected<HttpRequest, HttpError> request,
                                   std::string_view prefix) {
  if (!request) co_return std::unexpected(std::string(prefix) + request.error().message);
  auto reply = co_await client.send(std::move(*request));
  if (!reply) co_return std::unexpected(std::string(prefix) + reply.error().message);
  co_return std::move(*reply);
}

asio::awaitable<ReplyOr> send_resilient_or(const CloudClient& cloud, RequestBuilder build, std::string_view prefix) {
  auto reply = co_await cloud.send_resilient(std::move(build));
  if (!reply) co_return std::unexpected(std::string(prefix) + reply.error().message);
  co_return std::move(*reply);
}

std::string CloudClient::extract_err_message(long status, std::string_view body) {
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_object()) {
    const nlohmann::json* taken = nullptr;
    if (auto it = parsed.find("error"); it != parsed.end())
      taken = &*it;
    else if (auto m = parsed.find("message"); m != parsed.end())
      taken = &*m;
    if (taken && taken->is_string()) {
      const auto& text = taken->get_ref<const std::string&>();
      if (!wevi_proto::unicode::trim_white_space(text).empty()) return text;
    }
  }
  if (!wevi_proto::unicode::trim_white_space(body).empty())
    return "HTTP " + describe_status(status) + ": " + std::string(body);
  return "HTTP " + describe_status(status);
}

std::expected<HttpRequest, HttpError> cloud_request(std::string method, std::string url,
                                                    std::optional<std::string_view> bearer_token,
                                                    std::optional<std::string> json_body) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (bearer_token) {
    auto h = bearer_header(*bearer_token);
    if (!h) return std::unexpected(std::move(h.error()));
    r.headers.push_back(std::move(*h));
  }
  r.body = std::move(json_body);
  return r;
}

}  // namespace wevi_zivara::cloud
