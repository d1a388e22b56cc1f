#pragma once
// Where the interface scan gets its facts: the operating system's interface
// address list, interface queries by name and route look-ups, as one value.
// `InterfaceSource::system()` reads the real tables; tests pass their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::ifaces {

using ws::IpBytes;
using ws::Ipv4Bytes;
using ws::Ipv6Bytes;

// One record of the interface address list.
struct IfAddrRecord {
  enum class Family : std::uint8_t { none, ipv4, ipv6, other };
  std::string name;  // invalid UTF-8 already replaced
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  Family family = Family::none;
  Ipv4Bytes ipv4{};
  Ipv6Bytes ipv6{};
  std::uint32_t scope_id = 0;        // IPv6 only
  std::optional<Ipv4Bytes> netmask;  // when the OS gives an IPv4 netmask
};

// What the queries by name tell about one interface.
struct NamedIface {
  bool found = false;  // the flags query succeeded
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::optional<Ipv4Bytes> ipv4;     // the address, when it is IPv4
  std::optional<Ipv4Bytes> netmask;  // none when the query failed
  std::optional<std::uint32_t> index;
};

struct InterfaceSource {
  // The interface address list; none when it cannot be read.
  std::function<std::optional<std::vector<IfAddrRecord>>()> read_list;
  // Interface index by name; none when the look-up yields 0.
  std::function<std::optional<std::uint32_t>(const std::string&)> index_of;
  // One answer per name, in order; none when no query socket can be opened.
  std::function<std::optional<std::vector<NamedIface>>(std::span<const std::string_view>)> query_named;
  // The source address the OS would use towards target:port (a connected
  // UDP socket; nothing is sent); none when any step fails.
  std::function<std::optional<IpBytes>(const IpBytes& target, std::uint16_t port)> route_source;

  static InterfaceSource system();
};

}  // namespace wevi_zivara::ifaces
