#include "zivara/cloud/relay/self_hosted_pubkey.hpp"

#include <nlohmann/json.hpp>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::unicode::trim_white_space;

namespace {

std::string trimmed_lower(std::string_view s) {
  std::string out(trim_white_space(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::expected<std::string, std::string> read_reported_relay_key(std::string_view text) {
  auto body = wevi_proto::json::read_text<nlohmann::json>(text);
  if (!body) return std::unexpected(body.error().to_string());
  if (!body->is_object()) return std::string();
  for (const char* key : {"node_pubkey_hex", "server_pubkey_hex"}) {
    auto it = body->find(key);
    if (it != body->end() && it->is_string()) return trimmed_lower(it->get<std::string>());
  }
  return std::string();
}

std::string self_hosted_check_base(std::string_view ws_url) {
  std::string_view t = trim_white_space(ws_url);
  while (t.ends_with('/')) t.remove_suffix(1);
  std::string base(t);
  replace_first(base, "wss://", "https://");
  replace_first(base, "ws://", "http://");
  return base;
}

bool SelfHostedPubkeyCache::fresh(std::string_view http_base, std::string_view pinned) const {
  const rt::MonoTime now = clock_->now();
  auto r = entry_.read([&](const std::optional<SelfHostedPubkeyEntry>& e) {
    if (!e || e->http_base != http_base || e->pinned != pinned) return false;
    if (now <= e->checked_at) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - e->checked_at) <= kPubkeyCheckFresh;
  });
  return r.value_or(false);
}

void SelfHostedPubkeyCache::remember(std::string http_base, std::string pinned) {
  const rt::MonoTime now = clock_->now();
  (void)entry_.with([&](std::optional<SelfHostedPubkeyEntry>& e) {
    e = SelfHostedPubkeyEntry{std::move(http_base), std::move(pinned), now};
  });
}

SelfHostedPubkeyCache& self_hosted_pubkey_cache() {
  static auto* cache = new SelfHostedPubkeyCache;
  return *cache;
}

PubkeyCheckEnv PubkeyCheckEnv::process() { return {shared_http_client(), &self_hosted_pubkey_cache()}; }

asio::awaitable<std::expected<void, std::string>> verify_self_hosted_pubkey_if_pinned(
    const wevi_proto::cloud::SelfHostedRelayNode& relay, PubkeyCheckEnv env) {
  using Result = std::expected<void, std::string>;
  if (!relay.server_pubkey_hex) co_return Result{};
  const std::string pinned = trimmed_lower(*relay.server_pubkey_hex);
  if (pinned.empty()) co_return Result{};
  const std::string base = self_hosted_check_base(relay.ws_url);
  if (env.cache->fresh(base, pinned)) co_return Result{};

  HttpRequest request;
  request.url = base + "/v1/rendezvous/whoami";
  request.timeout = kWhoamiTimeout;
  if (relay.access_token) {
    const std::string_view key = trim_white_space(relay.access_token->value);
    if (!key.empty()) {
      auto header = make_header("x-wevi-relay-key", std::string(key), true);
      if (!header) co_return std::unexpected("self-hosted relay pubkey check failed: " + header.error().message);
      request.headers.push_back(std::move(*header));
      request.secret = true;
    }
  }
  // Made before it is awaited: g++ 12 destroys by-value arguments of a call inside a co_await twice.
  auto sending = env.http.send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected("self-hosted relay pubkey check failed: " + reply.error().message);
  if (!reply->success())
    co_return std::unexpected("self-hosted relay pubkey check failed: HTTP " + describe_status(reply->status));
  auto text = reply->text();
  if (!text) co_return std::unexpected("self-hosted relay pubkey check failed: " + text.error());
  auto reported = read_reported_relay_key(*text);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  if (*reported != pinned)
    co_return std::unexpected("self-hosted relay public key mismatch (expected " + pinned + ", got " + *reported + ")");
  env.cache->remember(base, pinned);
  co_return Result{};
}

}  // namespace wevi_zivara::cloud
