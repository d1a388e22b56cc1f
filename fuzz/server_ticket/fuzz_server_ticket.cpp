// Reconnect ticket checks on arbitrary presented text: never crash, and a
// genuine ticket altered anywhere is accepted only when the alteration
// leaves its meaning intact (blanks around parts, case of the MAC).
//
// Input: one mode byte, then
//   mode even: the rest is the presented ticket;
//   mode odd:  a genuine presented ticket with the rest XORed over it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/fuzz_target.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/server/welcome.hpp"

namespace fuzz_server_ticket {

namespace {
constexpr std::string_view kKey = "8f2a7c1d9e3b4f5a6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d";
}

WEVI_FUZZ_TARGET(fuzz_server_ticket)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static wevi_zivara::rt::ManualClock clock;
  wevi_zivara::e2ee::Transcript t{};
  t.fill(0x42);
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    wevi_zivara::server::verify_host_reconnect_ticket("fuzz-host", std::nullopt, kKey, rest, t, clock);
    wevi_zivara::server::verify_host_reconnect_ticket("fuzz-host", rest, rest, rest, t, clock);
    return 0;
  }
  const auto ticket = wevi_zivara::server::issue_host_reconnect_ticket("fuzz-host", std::nullopt, kKey, clock);
  std::string presented = ticket + ":" + wevi_zivara::e2ee::compute_pin_channel_binding(t, ticket);
  bool changed = false;
  for (std::size_t i = 0; i < rest.size() && i < presented.size(); ++i) {
    presented[i] = static_cast<char>(presented[i] ^ rest[i]);
    changed |= rest[i] != 0;
  }
  const bool ok =
      wevi_zivara::server::verify_host_reconnect_ticket("fuzz-host", std::nullopt, kKey, presented, t, clock);
  if (!changed && !ok) std::abort();
  // Only the MAC's letter case may change without changing the outcome
  // (the binding covers the ticket text as presented, so that too fails).
  if (changed && ok) {
    for (std::size_t i = 0; i < presented.size(); ++i) {
      const char orig = (ticket + ":").size() > i ? (ticket + ":")[i] : 0;
      if (i < ticket.size() && std::tolower(static_cast<unsigned char>(presented[i])) != orig) std::abort();
    }
  }
  return 0;
}

}  // namespace fuzz_server_ticket
