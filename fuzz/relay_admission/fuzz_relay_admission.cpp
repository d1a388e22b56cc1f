// The relay-open admission and the cleaning of punch-hole candidates, on
// arbitrary input (both come from the cloud's signaling channel). The first
// byte picks the check, the second holds flags; the rest is lines.
//
// Admission: lines are the cloud base, the relay URL, the certificate's URL,
// a trusted self-hosted URL, then the URLs of a listing the cache may take in.
// The certificate is signed by an authority made at start-up, or tampered,
// or expired; that authority's key may be pinned. An admitted URL is a
// ws(s) relay path; outside a loopback cloud it is not internal, and where
// the dialer reads a numeric host it is a global address; a certificate is
// accepted only for the URL's own authority and, with a key known, only
// when genuine and valid; without one, a fresh listing names the relay.
//
// Candidates: each line is one candidate. The result is at most four
// distinct texts in canonical form with ports from 1024, cleaning it again
// changes nothing, and private or loopback addresses appear only where the
// rules allow them.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"
#include "zivara/cloud/agent/punch_limits.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace fuzz_relay_admission {

namespace {

using namespace wevi_zivara::cloud;
using wevi_fuzz::check;
namespace ws = wevi_zivara::ws;
namespace ifaces = wevi_zivara::ifaces;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

std::string_view line(const std::vector<std::string_view>& l, std::size_t i) { return i < l.size() ? l[i] : ""; }

const wevi_zivara::e2ee::Ed25519Keypair& authority() {
  static const auto* key = [] {
    auto k = wevi_zivara::e2ee::Ed25519Keypair::generate();
    check(k.has_value());
    return new wevi_zivara::e2ee::Ed25519Keypair(std::move(*k));
  }();
  return *key;
}

OfficialRelayNodeCert signed_cert(std::string_view ws_url, std::uint64_t now_ms, bool expired) {
  OfficialRelayNodeCert c{
      "n", "Relay", "eu", std::string(ws_url), "", now_ms - 60'000, expired ? now_ms - 1 : now_ms + 60'000, ""};
  const std::string text = c.canonical_payload();
  c.signature_hex = authority().sign_hex(wevi_zivara::vault::as_bytes(text)).value_or("");
  return c;
}

void authority_form(std::string_view url) {
  const std::string a = extract_ws_authority(url);
  check(a.find_first_of("/?") == std::string::npos);
  for (char c : a) check(c < 'A' || c > 'Z');
  check(wevi_proto::unicode::trim_white_space(a).size() == a.size());
  check(extract_ws_authority(a) == a);
}

// What the system resolver reads as a numeric address (no DNS).
std::optional<ws::IpBytes> numeric(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  if (res->ai_family == AF_INET) {
    ws::Ipv4Bytes v4{};
    std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    return ws::IpBytes(v4);
  }
  if (res->ai_family != AF_INET6) return std::nullopt;
  ws::Ipv6Bytes v6{};
  std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
  return ws::IpBytes(v6);
}

void admission(std::uint8_t flags, const std::vector<std::string_view>& l) {
  const bool self_hosted = flags & 1, loopback = flags & 2, with_cert = flags & 4, tamper = flags & 8,
             pinned = flags & 16, expired = flags & 32, listed = flags & 64;
  const std::string_view base = line(l, 0), url = line(l, 1);
  for (std::size_t i = 0; i < 4; ++i) authority_form(line(l, i));

  wevi_zivara::rt::ManualClock clock;
  const std::uint64_t now_ms = clock.unix_millis();
  OfficialRelayCertCache cache;
  TrustedSelfHostedAuthorities trusted;
  if (!line(l, 3).empty()) trusted.add_url(line(l, 3));
  const std::string key = authority().public_key_hex();
  std::optional<std::string> pin_slot;
  if (pinned) pin_slot = key;
  const AuthorityKeyPin pin{[&] { return pin_slot; }, [&](std::string_view k) { pin_slot = std::string(k); }};
  if (listed) {
    std::vector<OfficialRelayNodeCert> listing;
    for (std::size_t i = 4; i < l.size() && i < 8; ++i) listing.push_back(signed_cert(l[i], now_ms, false));
    cache_official_relay_certs(base, key, std::move(listing), cache, pin, clock);
  }

  std::optional<OfficialRelayNodeCert> cert;
  if (with_cert) {
    cert = signed_cert(line(l, 2), now_ms, expired);
    if (tamper) cert->region = "elsewhere";
  }
  const RelayAdmissionStores stores{&cache, &trusted, pin, &clock};
  const bool admitted = is_relay_open_target_allowed(base, url, self_hosted, cert, loopback, stores);
  if (!admitted) return;

  const std::string_view t = wevi_proto::unicode::trim_white_space(url);
  check(t.starts_with("ws://") || t.starts_with("wss://"));
  std::string_view rest = t.substr(t.find("//") + 2);
  const auto slash = rest.find('/');
  check(slash != std::string_view::npos);
  check(rest.substr(slash, rest.find('?', slash) - slash).starts_with("/v1/relay/"));
  if (loopback && self_hosted) return;

  const std::string authority = extract_ws_authority(url);
  check(!authority.empty());
  if (!loopback) {
    check(!is_ssrf_internal_ws_target(url, self_hosted, trusted));
    if (!(self_hosted && trusted.contains_url(url))) {
      // The host the WebSocket client would connect to.
      const auto parsed = ws::parse_ws_endpoint(t, "/");
      if (const auto ip = numeric(ws::strip_port_for_sni(parsed.host_value))) check(!ws::is_non_global_relay_ip(*ip));
    }
  }
  if (self_hosted) return;
  if (cert) {
    check(extract_ws_authority(cert->ws_url) == authority);
    // Every key this run knows is the authority's, so a known key means a real check.
    if (pin_slot || cache.any_key()) check(!tamper && !expired);
    return;
  }
  if (loopback) return;
  if (const auto list = cache.read(base, std::chrono::seconds(600), clock.now())) {
    bool named = extract_ws_authority(base) == authority;
    for (const auto& c : *list) named = named || extract_ws_authority(c.ws_url) == authority;
    check(named);
  }
}

// One LAN address, 192.168.1.5/24, so that no input waits on the real tables.
const ifaces::InterfaceSource& lan() {
  static const auto* src =
      new ifaces::InterfaceSource{[] {
                                    ifaces::IfAddrRecord r;
                                    r.name = "eth0";
                                    r.up = true;
                                    r.family = ifaces::IfAddrRecord::Family::ipv4;
                                    r.ipv4 = {192, 168, 1, 5};
                                    r.netmask = ws::Ipv4Bytes{255, 255, 255, 0};
                                    return std::optional(std::vector<ifaces::IfAddrRecord>{r});
                                  },
                                  [](const std::string&) { return std::optional<std::uint32_t>{}; },
                                  [](auto) { return std::optional<std::vector<ifaces::NamedIface>>{}; },
                                  [](const ws::IpBytes&, std::uint16_t) { return std::optional<ws::IpBytes>{}; }};
  return *src;
}

void candidates(std::uint8_t flags, const std::vector<std::string_view>& l) {
  const bool loopback = flags & 1;
  const std::vector<std::string> in(l.begin(), l.end());
  const auto out = sanitize_punch_hole_candidates(in, loopback, lan());
  check(out.size() <= kMaxPunchCandidates);
  check(std::set<std::string>(out.begin(), out.end()).size() == out.size());
  check(sanitize_punch_hole_candidates(out, loopback, lan()) == out);
  for (const auto& text : out) {
    std::string_view a = text;
    if (a.starts_with("udp://")) a.remove_prefix(6);
    const auto colon = a.rfind(':');
    check(colon != std::string_view::npos);
    const std::string port(a.substr(colon + 1));
    check(!port.empty() && port[0] != '0' && std::stoul(port) >= 1024);
    std::string host(a.substr(0, colon));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    auto ip = ws::parse_ip(host);
    check(ip.has_value());
    if (const auto* v6 = std::get_if<ws::Ipv6Bytes>(&*ip);
        v6 && std::all_of(v6->begin(), v6->begin() + 10, [](std::uint8_t b) { return b == 0; }) && (*v6)[10] == 0xff &&
        (*v6)[11] == 0xff)
      ip = ws::Ipv4Bytes{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};  // what a mapped address reaches
    if (!loopback && ws::is_private_lan_ip(*ip)) {
      const auto* v4 = std::get_if<ws::Ipv4Bytes>(&*ip);
      check(v4 && (*v4)[0] == 192 && (*v4)[1] == 168 && (*v4)[2] == 1);
    }
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_relay_admission)(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto l = lines(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  if (data[0] % 2 == 0)
    admission(data[1], l);
  else
    candidates(data[1], l);
  return 0;
}

}  // namespace fuzz_relay_admission
