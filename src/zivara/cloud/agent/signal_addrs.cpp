#include "zivara/cloud/agent/signal_addrs.hpp"

#include <algorithm>
#include <utility>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/portmap/snapshot.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/udp_fast/mux.hpp"

namespace wevi_zivara::cloud {

namespace {

void append_new(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

asio::awaitable<std::optional<asio::ip::address>> production_stun(std::chrono::milliseconds budget) {
  auto ep = co_await preflight::process_preflight().discover_stun_mapped_addr(budget);
  if (!ep) co_return std::nullopt;
  co_return ep->address();
}

}  // namespace

std::string socket_addr_text(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

SignalAddrSources SignalAddrSources::production() {
  SignalAddrSources s;
  s.lan_ips = [](std::uint16_t port) { return ifaces::detect_local_lan_ips(port); };
  s.portmap_wan = [] { return portmap::active_portmap_wan_addrs(); };
  s.mux_wan = [](std::chrono::milliseconds bound) { return udp_fast::active_host_discover_wan_udp_addrs(bound, true); };
  s.stun = production_stun;
  s.whoami = [](std::string_view base) { return CloudClient::create(base).cached_whoami_nonblocking(); };
  return s;
}

asio::awaitable<HostSignalAddrs> collect_host_signal_addrs(std::string base, std::vector<std::string> seed_wan,
                                                           std::uint16_t wrp_port, const SignalAddrSources& sources) {
  HostSignalAddrs out;
  out.lan_addrs = sources.lan_ips(wrp_port);
  out.wan_addrs = std::move(seed_wan);
  for (const auto& lan : out.lan_addrs)
    if (lan.starts_with("[")) append_new(out.wan_addrs, lan);
  for (auto& a : sources.portmap_wan()) append_new(out.wan_addrs, std::move(a));
  for (auto& a : co_await sources.mux_wan(kMuxWanBound)) append_new(out.wan_addrs, std::move(a));
  // The port the STUN server saw belongs to the probe's socket, not to the listener.
  if (auto ip = co_await sources.stun(kStunBudget)) append_new(out.wan_addrs, socket_addr_text(*ip, wrp_port));
  if (auto seen = sources.whoami(base)) {
    std::error_code ec;
    const auto ip = asio::ip::make_address(*seen, ec);
    append_new(out.wan_addrs, ec ? *seen + ":" + std::to_string(wrp_port) : socket_addr_text(ip, wrp_port));
  }
  co_return out;
}

}  // namespace wevi_zivara::cloud
