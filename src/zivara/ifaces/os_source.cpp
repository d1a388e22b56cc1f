#include "zivara/ifaces/os_source.hpp"

#include "zivara/rt/unique_fd.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::ifaces {
namespace {

Ipv4Bytes v4_of(const sockaddr* sa) {
  Ipv4Bytes b{};
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return b;
}

std::optional<std::vector<IfAddrRecord>> read_ifaddrs() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<IfAddrRecord> out;
  for (const ifaddrs* a = head; a; a = a->ifa_next) {
    IfAddrRecord r;
    r.name = a->ifa_name ? wevi_proto::unicode::from_utf8_lossy(a->ifa_name) : std::string();
    r.up = (a->ifa_flags & IFF_UP) != 0;
    r.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    r.point_to_point = (a->ifa_flags & IFF_POINTOPOINT) != 0;
    if (a->ifa_addr) {
      switch (a->ifa_addr->sa_family) {
        case AF_INET:
          r.family = IfAddrRecord::Family::ipv4;
          r.ipv4 = v4_of(a->ifa_addr);
          if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) r.netmask = v4_of(a->ifa_netmask);
          break;
        case AF_INET6: {
          const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
          r.family = IfAddrRecord::Family::ipv6;
          std::memcpy(r.ipv6.data(), &s6->sin6_addr, 16);
          r.scope_id = s6->sin6_scope_id;
          break;
        }
        default:
          r.family = IfAddrRecord::Family::other;
      }
    }
    out.push_back(std::move(r));
  }
  ::freeifaddrs(head);
  return out;
}

std::optional<std::uint32_t> index_of_name(const std::string& name) {
  const unsigned i = ::if_nametoindex(name.c_str());
  if (i == 0) return std::nullopt;
  return i;
}

using Fd = rt::UniqueFd;

std::optional<std::vector<NamedIface>> query_by_name(std::span<const std::string_view> names) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  std::vector<NamedIface> out;
  for (const std::string_view name : names) {
    NamedIface n;
    ifreq req{};
    if (name.size() >= IFNAMSIZ) {
      out.push_back(n);
      continue;
    }
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) == 0) {
      n.found = true;
      n.up = (req.ifr_flags & IFF_UP) != 0;
      n.loopback = (req.ifr_flags & IFF_LOOPBACK) != 0;
      n.point_to_point = (req.ifr_flags & IFF_POINTOPOINT) != 0;
      if (::ioctl(fd.get(), SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET) n.ipv4 = v4_of(&req.ifr_addr);
      if (::ioctl(fd.get(), SIOCGIFNETMASK, &req) == 0 && req.ifr_netmask.sa_family == AF_INET)
        n.netmask = v4_of(&req.ifr_netmask);
      n.index = index_of_name(std::string(name));
    }
    out.push_back(n);
  }
  return out;
}

std::optional<IpBytes> source_towards(const IpBytes& target, std::uint16_t port) {
  if (const auto* v4 = std::get_if<Ipv4Bytes>(&target)) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, v4->data(), 4);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    return IpBytes(v4_of(reinterpret_cast<sockaddr*>(&local)));
  }
  const auto& v6 = std::get<Ipv6Bytes>(target);
  Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  std::memcpy(&to.sin6_addr, v6.data(), 16);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  Ipv6Bytes out{};
  std::memcpy(out.data(), &local.sin6_addr, 16);
  return IpBytes(out);
}

}  // namespace

InterfaceSource InterfaceSource::system() {
  return InterfaceSource{&read_ifaddrs, &index_of_name, &query_by_name, &source_towards};
}

}  // namespace wevi_zivara::ifaces
