#include "zivara/cloud/agent/relay_admission.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <variant>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/plain_http.hpp"
#include "zivara/vault_stores/key_text.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::cloud {

namespace {

using namespace std::chrono_literals;
using wevi_proto::unicode::trim_white_space;

using ws::IpBytes;
using ws::Ipv4Bytes;
using ws::Ipv6Bytes;

constexpr auto kCachedListMaxAge = 600s;

bool in_net(const Ipv4Bytes& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, int prefix) {
  return ws::in_ipv4_net(ip, a, b, c, 0, prefix);
}

// The ranges no relay may sit in; `trusted` lifts the private ones.
bool internal_v4(const Ipv4Bytes& ip, bool trusted) {
  if (in_net(ip, 0, 0, 0, 8) || in_net(ip, 127, 0, 0, 8) || in_net(ip, 169, 254, 0, 16) || in_net(ip, 224, 0, 0, 4) ||
      ip == Ipv4Bytes{255, 255, 255, 255} || in_net(ip, 192, 0, 2, 24) || in_net(ip, 198, 51, 100, 24) ||
      in_net(ip, 203, 0, 113, 24) || in_net(ip, 198, 18, 0, 15))
    return true;
  if (in_net(ip, 10, 0, 0, 8) || in_net(ip, 100, 64, 0, 10) || in_net(ip, 172, 16, 0, 12) ||
      in_net(ip, 192, 168, 0, 16))
    return !trusted;
  return false;
}

bool internal_v6(const Ipv6Bytes& ip, bool trusted) {
  bool high96_zero = true;
  for (int i = 0; i < 12; ++i) high96_zero = high96_zero && ip[i] == 0;
  if (high96_zero) return true;  // ::, ::1 and the IPv4-compatible forms
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  if (mapped) return internal_v4({ip[12], ip[13], ip[14], ip[15]}, trusted);
  if (ip[0] == 0xff || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80)) return true;
  if ((ip[0] & 0xfe) == 0xfc) return !trusted;
  return false;
}

// What the system's resolver takes as a numeric address without asking DNS:
// besides the strict forms, "127.1", "0x7f000001", "2130706433" and IPv6
// with a zone index. The dialer would connect to these, so they are judged
// by the address they name.
std::optional<IpBytes> numeric_host(const std::string& host) {
  if (auto ip = ws::parse_ip(host)) return ip;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  if (res->ai_family == AF_INET) {
    Ipv4Bytes v4{};
    std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    return IpBytes(v4);
  }
  if (res->ai_family == AF_INET6) {
    Ipv6Bytes v6{};
    std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
    return IpBytes(v6);
  }
  return std::nullopt;
}

// The text after "wss://" or "ws://"; none for any other scheme.
std::optional<std::string_view> after_ws_scheme(std::string_view url) {
  if (url.starts_with("wss://")) return url.substr(6);
  if (url.starts_with("ws://")) return url.substr(5);
  return std::nullopt;
}

bool has_relay_path(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find('?'));
  return path.starts_with("/v1/relay/");
}

}  // namespace

bool is_loopback_cloud_base(std::string_view base) {
  return base.find("127.0.0.1") != std::string_view::npos || base.find("localhost") != std::string_view::npos ||
         base.find("[::1]") != std::string_view::npos;
}

std::string extract_ws_authority(std::string_view url) {
  std::string_view t = trim_white_space(url);
  for (std::string_view scheme : {"wss://", "ws://", "https://", "http://"}) {
    if (t.starts_with(scheme)) {
      t.remove_prefix(scheme.size());
      break;
    }
  }
  t = t.substr(0, t.find_first_of("/?"));
  return vault_stores::ascii_lower(trim_white_space(t));
}

void TrustedSelfHostedAuthorities::add_url(std::string_view ws_url) {
  std::string authority = extract_ws_authority(ws_url);
  if (authority.empty()) return;
  (void)set_.with([&authority](std::set<std::string>& s) { s.insert(std::move(authority)); });
}

bool TrustedSelfHostedAuthorities::contains_url(std::string_view url) const {
  const std::string authority = extract_ws_authority(url);
  if (authority.empty()) return false;
  auto r = set_.read([&authority](const std::set<std::string>& s) { return s.contains(authority); });
  return r && *r;
}

TrustedSelfHostedAuthorities& trusted_self_hosted_authorities() {
  static auto* set = new TrustedSelfHostedAuthorities;
  return *set;
}

void register_trusted_self_hosted_ws_urls(std::string_view ws_url) {
  trusted_self_hosted_authorities().add_url(ws_url);
}

bool is_trusted_local_self_hosted_authority(std::string_view url) {
  return trusted_self_hosted_authorities().contains_url(url);
}

bool is_ssrf_internal_ws_target(std::string_view url, bool allow_trusted_self_hosted,
                                const TrustedSelfHostedAuthorities& trusted) {
  const std::string_view t = trim_white_space(url);
  const std::string_view rest = after_ws_scheme(t).value_or(t);
  const std::string_view host_port = rest.substr(0, rest.find_first_of("/?"));
  std::string_view host;
  if (host_port.starts_with('[')) {
    host = host_port.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = host_port.substr(0, host_port.find(':'));
  }
  host = trim_white_space(host);
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return true;
  const std::string name = vault_stores::ascii_lower(host);
  if (name == "localhost" || name == "0.0.0.0" || name.ends_with(".localhost") || name.ends_with(".local") ||
      name.ends_with(".internal"))
    return true;
  const auto ip = numeric_host(name);
  if (!ip) return false;
  const auto judge = [&](auto internal, const auto& addr) {
    if (internal(addr, true)) return true;  // internal even for a trusted relay
    if (!internal(addr, false)) return false;
    // A private range: internal unless the whole URL names a trusted relay.
    return !(allow_trusted_self_hosted && trusted.contains_url(url));
  };
  if (const auto* v4 = std::get_if<Ipv4Bytes>(&*ip)) return judge(internal_v4, *v4);
  return judge(internal_v6, std::get<Ipv6Bytes>(*ip));
}

RelayAdmissionStores RelayAdmissionStores::process() {
  return {&official_relay_cert_cache(), &trusted_self_hosted_authorities(), AuthorityKeyPin::process(),
          &rt::system_clock()};
}

bool is_clouds_own_relay(std::string_view relay_authority, std::string_view cloud_base, bool cloud_on_this_machine) {
  return !relay_authority.empty() && relay_authority == extract_ws_authority(cloud_base) &&
         (cloud_on_this_machine || starts_with_ascii_icase(trim_white_space(cloud_base), "https://"));
}

bool is_relay_open_target_allowed(std::string_view cloud_base, std::string_view relay_ws_url, bool is_self_hosted,
                                  const std::optional<OfficialRelayNodeCert>& relay_cert, bool loopback_cloud,
                                  const RelayAdmissionStores& stores) {
  const std::string_view url = trim_white_space(relay_ws_url);
  const auto rest = after_ws_scheme(url);
  if (!rest || !has_relay_path(*rest)) return false;
  if (loopback_cloud && is_self_hosted) return true;
  if (!loopback_cloud) {
    const bool internal = is_ssrf_internal_ws_target(url, is_self_hosted, *stores.self_hosted);
    if (is_self_hosted) return !internal;
    if (internal) return false;
  }
  const std::string authority = extract_ws_authority(url);
  if (authority.empty()) return false;

  if (relay_cert) {
    if (extract_ws_authority(relay_cert->ws_url) != authority) return false;
    auto key = stores.certs->key_for_base(cloud_base);
    if (!key) key = trusted_relay_authority_key(*stores.certs, stores.key_pin);
    if (!key) return true;  // nothing known to check it against
    return relay_cert->verify_with_authority_pubkey(*key, stores.clock->unix_millis()).has_value();
  }

  if (loopback_cloud) return true;
  const auto listed = stores.certs->read(cloud_base, kCachedListMaxAge, stores.clock->now());
  if (!listed) return true;
  if (is_clouds_own_relay(authority, cloud_base, false)) return true;
  for (const auto& c : *listed)
    if (extract_ws_authority(c.ws_url) == authority) return true;
  return false;
}

}  // namespace wevi_zivara::cloud
