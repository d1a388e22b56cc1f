#include "zivara/cloud/relay/relay_session.hpp"

#include <chrono>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::unicode::trim_white_space;
using namespace std::chrono_literals;

namespace {

// The waits before the second and the third request of a busy cloud.
constexpr std::chrono::milliseconds kBusyWaits[] = {750ms, 1500ms};

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_cloud_base_on_this_machine(std::string_view base) {
  std::string_view rest = trim_white_space(base);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  const std::string h = ascii_lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

RelaySessionRequest relay_session_request(const RelaySessionHints& hints) {
  RelaySessionRequest r;
  r.target_device_id = hints.target_device_id;
  r.controller_device_id = trimmed_or_none(hints.controller_device_id);
  r.controller_device_name = trimmed_or_none(hints.controller_device_name);
  r.controller_os = trimmed_or_none(hints.controller_os);
  r.preferred_relay_node_id = hints.preferred_relay_node_id;
  r.node_rtts = hints.node_rtts;
  r.exclude_node_ids = hints.exclude_node_ids;
  r.official_only = PREFER_OFFICIAL_RELAY_ONLY.load(std::memory_order_relaxed);
  r.require_wss = false;
  return r;
}

asio::awaitable<std::expected<RelaySessionTicket, std::string>> open_relay_session_smart_with_controller(
    const CloudClient& cloud, std::string_view access_token, const RelaySessionHints& hints) {
  const std::string url = cloud.base_url() + "/v1/mesh/relay/session";
  const std::string body = wevi_proto::json::write_text(relay_session_request(hints));
  const std::string token(access_token);
  for (std::size_t attempt = 0;; ++attempt) {
    // Made before it is awaited: g++ 12 destroys the temporaries of a call inside a co_await twice.
    RequestBuilder build = [&](const HttpClient&) { return cloud_request("POST", url, token, body); };
    auto sending = send_resilient_or(cloud, std::move(build), "open relay session failed: ");
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success()) {
      if (reply->status == 503 && attempt < std::size(kBusyWaits)) {
        auto wait = rt::sleep_for(kBusyWaits[attempt]);
        co_await std::move(wait);
        continue;
      }
      const std::string message = err_message(*reply);
      if (message.find("target_hosting_disabled") != std::string::npos)
        co_return std::unexpected(std::string(relay_text::kHostingDisabled));
      if (message.find("not currently connected to signaling gateway") != std::string::npos)
        co_return std::unexpected(std::string(relay_text::kOfflineSignaling));
      co_return std::unexpected("open relay session rejected (" + describe_status(reply->status) + "): " + message);
    }
    auto ticket = decode_body<RelaySessionTicket>(*reply, "invalid relay session ticket: ");
    if (ticket && !is_cloud_base_on_this_machine(cloud.base_url()))
      ws::mark_public_wan_relay_target(ticket->controller_ws_url());
    co_return ticket;
  }
}

}  // namespace wevi_zivara::cloud
