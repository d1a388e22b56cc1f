#include "zivara/ws/relay.hpp"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "proto/cloud/substream.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/ws/addr/endpoint.hpp"

namespace wevi_zivara::ws {

namespace {

using namespace std::chrono_literals;
using wevi_proto::unicode::trim_white_space;
constexpr auto kMarkLife = 600s;
constexpr std::size_t kPruneAt = 512;
constexpr auto kIdleMeterAge = 30s;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The URL's dial address in lower case, when it is a relay URL of a domain.
std::optional<std::string> public_relay_authority(std::string_view url) {
  auto p = parse_ws_endpoint(url, "/");
  if (!p.request_target.starts_with("/v1/relay/")) return std::nullopt;
  if (!is_domain_hostname(strip_port_for_sni(p.host_value))) return std::nullopt;
  return lower(p.dial_addr);
}

struct Marks {
  std::map<std::string, rt::MonoTime> at;
};
rt::SharedGuarded<Marks>& marks() {
  static auto* m = new rt::SharedGuarded<Marks>("PUBLIC_WAN_RELAY_GUARDS");
  return *m;
}

rt::SharedGuarded<std::map<std::string, std::shared_ptr<RelayByteMeter>>>& meters() {
  static auto* m =
      new rt::SharedGuarded<std::map<std::string, std::shared_ptr<RelayByteMeter>>>("RELAY_SESSION_METERS");
  return *m;
}

std::string meter_key(std::string_view session, std::string_view role) {
  return fmt::format("{}:{}", trim_white_space(session), role);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> extract_relay_base_session_and_role(std::string_view url) {
  auto at = url.find("/v1/relay/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + 10);
  auto q = rest.find('?');
  std::string_view session = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  while (session.ends_with('/')) session.remove_suffix(1);
  if (session.empty()) return std::nullopt;
  std::optional<std::string> role;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    auto amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && lower(pair.substr(0, eq)) == "role") {
      std::string v = lower(pair.substr(eq + 1));
      if (v == "controller" || v == "host") role = v;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!role) return std::nullopt;
  // Traffic of every sub-stream counts under its base session.
  return std::pair(std::string(wevi_proto::cloud::split_relay_substream_sid(session).first), *role);
}

void mark_public_wan_relay_target(std::string_view url, const rt::Clock& clock) {
  auto auth = public_relay_authority(url);
  if (!auth) return;
  auto now = clock.now();
  auto sr = extract_relay_base_session_and_role(url);
  (void)marks().with([&](Marks& m) {
    if (m.at.size() >= kPruneAt) std::erase_if(m.at, [&](const auto& kv) { return now - kv.second >= kMarkLife; });
    if (sr) m.at[fmt::format("sid:{}:{}", sr->first, sr->second)] = now;
    m.at["auth:" + *auth] = now;
  });
}

bool is_marked_public_wan_relay_target(std::string_view url, const rt::Clock& clock) {
  auto auth = public_relay_authority(url);
  if (!auth) return false;
  auto now = clock.now();
  auto sr = extract_relay_base_session_and_role(url);
  auto r = marks().read([&](const Marks& m) {
    auto fresh = [&](const std::string& key) {
      auto it = m.at.find(key);
      return it != m.at.end() && now - it->second < kMarkLife;
    };
    if (sr && fresh(fmt::format("sid:{}:{}", sr->first, sr->second))) return true;
    return fresh("auth:" + *auth);
  });
  return r && *r;
}

std::shared_ptr<RelayByteMeter> get_or_create_relay_byte_meter(std::string_view session, std::string_view role,
                                                               const rt::Clock& clock) {
  const std::string key = meter_key(session, role);
  if (auto found = lookup_relay_byte_meter(session, role)) return found;
  auto fresh = std::make_shared<RelayByteMeter>(clock.now());
  auto now = clock.now();
  auto r = meters().with([&](auto& m) {
    if (m.size() >= kPruneAt)
      std::erase_if(m, [&](const auto& kv) {
        return kv.second->active_streams.load() == 0 && now - kv.second->created_at >= kIdleMeterAge;
      });
    auto [it, inserted] = m.emplace(key, fresh);
    return it->second;
  });
  return r ? *r : fresh;
}

std::shared_ptr<RelayByteMeter> lookup_relay_byte_meter(std::string_view session, std::string_view role) {
  const std::string key = meter_key(session, role);
  auto r = meters().read([&](const auto& m) -> std::shared_ptr<RelayByteMeter> {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  });
  return r ? *r : nullptr;
}

void remove_relay_byte_meter(std::string_view session, std::string_view role) {
  const std::string key = meter_key(session, role);
  (void)meters().with([&](auto& m) { m.erase(key); });
}

}  // namespace wevi_zivara::ws
