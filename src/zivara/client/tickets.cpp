#include "zivara/client/tickets.hpp"

#include <algorithm>
#include <unordered_map>

#include "proto/request/hello_fill.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::client {
namespace {

struct Entry {
  std::string ticket;
  rt::MonoTime stored;
};
using Map = std::unordered_map<std::string, Entry>;

rt::SharedGuarded<Map>& cache() {
  static rt::SharedGuarded<Map> c("reconnect ticket cache");
  return c;
}

void insert_bounded(Map& m, std::string key, Entry e) {
  if (auto it = m.find(key); it != m.end()) {
    it->second = std::move(e);
    return;
  }
  while (m.size() >= kTicketCapacity) {
    auto oldest = std::min_element(m.begin(), m.end(),
                                   [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; });
    m.erase(oldest);
  }
  m.emplace(std::move(key), std::move(e));
}

}  // namespace

std::optional<std::string> lookup_cached_reconnect_ticket(std::string_view key, const rt::Clock& clock) {
  const auto now = clock.now();
  return cache()
      .read([&](const Map& m) -> std::optional<std::string> {
        auto it = m.find(std::string(key));
        if (it == m.end()) return std::nullopt;
        if (now >= it->second.stored && now - it->second.stored >= kTicketOfferAge) return std::nullopt;
        return it->second.ticket;
      })
      .value_or(std::nullopt);
}

void store_reconnect_ticket(std::string_view address, bool via_relay, std::string_view host_id, std::string_view ticket,
                            const rt::Clock& clock) {
  if (wevi_proto::unicode::trim_white_space(ticket).empty()) return;
  (void)cache().with([&](Map& m) {
    const auto now = clock.now();
    std::erase_if(m,
                  [&](const auto& kv) { return now >= kv.second.stored && now - kv.second.stored >= kTicketSweepAge; });
    if (auto k = wevi_proto::request::endpoint_ticket_key(!via_relay, address))
      insert_bounded(m, *k, Entry{std::string(ticket), now});
    if (auto k = wevi_proto::request::host_ticket_key(host_id)) insert_bounded(m, *k, Entry{std::string(ticket), now});
  });
}

void clear_cached_reconnect_ticket(std::string_view address, std::string_view host_id) {
  (void)cache().with([&](Map& m) {
    if (auto k = wevi_proto::request::endpoint_ticket_key(true, address)) m.erase(*k);
    if (auto k = wevi_proto::request::host_ticket_key(host_id)) m.erase(*k);
  });
}

std::size_t cached_reconnect_ticket_count() {
  return cache().read([](const Map& m) { return m.size(); }).value_or(0);
}

}  // namespace wevi_zivara::client
