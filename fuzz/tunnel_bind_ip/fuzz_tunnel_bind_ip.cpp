// A local forward's bind address as a user types it: one that is accepted is
// a loopback address (127.0.0.0/8 or ::1), and a refusal carries the one
// bind_ip error text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/fuzz_target.hpp"
#include "zivara/tunnel/client_tunnels.hpp"

namespace fuzz_tunnel_bind_ip {

using namespace wevi_zivara::tunnel;

WEVI_FUZZ_TARGET(fuzz_tunnel_bind_ip)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = parse_loopback_forward_bind_ip(text);
  if (!r) {
    if (r.error() != "INVALID_ARGUMENT: local port forward bind_ip must be a loopback address (127.0.0.1 or ::1)")
      std::abort();
    return 0;
  }
  if (r->is_v4() ? r->to_v4().to_bytes()[0] != 127 : r->to_v6() != asio::ip::address_v6::loopback()) std::abort();
  return 0;
}

}  // namespace fuzz_tunnel_bind_ip
