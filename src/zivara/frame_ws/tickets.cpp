#include "zivara/frame_ws/tickets.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "proto/unicode/utf8.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::frame_ws {

void FrameWsTicketStore::prune(Map& m, rt::MonoTime now) {
  std::erase_if(m, [&](const auto& kv) { return kv.second.expiry <= now; });
}

std::string FrameWsTicketStore::issue(std::string_view host_id) {
  std::array<std::uint8_t, 24> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  std::string ticket = ws::base64_url_encode_unpadded(raw);
  const auto now = clock_.now();
  (void)tickets_.with([&](Map& m) {
    prune(m, now);
    if (m.size() >= kMaxTickets) {
      auto first = std::min_element(m.begin(), m.end(),
                                    [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
      m.erase(first);
    }
    m.insert_or_assign(ticket, Entry{std::string(host_id), now + kLifetime});
  });
  return ticket;
}

std::optional<std::string> FrameWsTicketStore::consume(std::string_view ticket) {
  const auto t = wevi_proto::unicode::trim_white_space(ticket);
  if (t.size() != kTicketLength) return std::nullopt;
  const auto now = clock_.now();
  auto r = tickets_.with([&](Map& m) -> std::optional<std::string> {
    prune(m, now);
    auto it = m.find(t);
    if (it == m.end()) return std::nullopt;
    auto e = std::move(it->second);
    m.erase(it);
    if (now < e.expiry) return std::move(e.host_id);
    return std::nullopt;
  });
  return r ? std::move(*r) : std::nullopt;
}

}  // namespace wevi_zivara::frame_ws
