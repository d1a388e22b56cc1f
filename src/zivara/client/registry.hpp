#pragma once
// The application's clients by host id: one shared `WrpZivaraClient` per
// host, behind one poison-aware mutex held for a single lookup or update.
// The application inserts and removes; the loopback frame server only looks
// up (and takes a new client for the same host id as a replacement).
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::client {

class WrpZivaraClient;

class ClientRegistry {
 public:
  using Map = std::map<std::string, std::shared_ptr<WrpZivaraClient>, std::less<>>;

  // The client registered for `host_id` (null when none), or the lock's
  // "client_registry poisoned" text.
  std::expected<std::shared_ptr<WrpZivaraClient>, std::string> find(std::string_view host_id) const {
    return clients.read([&](const Map& m) {
      auto it = m.find(host_id);
      return it == m.end() ? std::shared_ptr<WrpZivaraClient>() : it->second;
    });
  }
  // Registers `client` for `host_id`, replacing an earlier one.
  void insert(std::string host_id, std::shared_ptr<WrpZivaraClient> client) {
    (void)clients.with([&](Map& m) { m.insert_or_assign(std::move(host_id), std::move(client)); });
  }
  void remove(std::string_view host_id) {
    (void)clients.with([&](Map& m) {
      if (auto it = m.find(host_id); it != m.end()) m.erase(it);
    });
  }

  rt::Guarded<Map> clients{"client_registry"};
};

}  // namespace wevi_zivara::client
