#include <limits>

#include "app/state/app_state.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/vault/pin/sealed_pin.hpp"

namespace wevi_zivara_app_lib {
namespace {

using wevi_proto::unicode::trim_white_space;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string pin_key(std::string_view host_id) { return "host:" + std::string(host_id); }

template <class Map>
void drop_expired(Map& m, std::uint64_t now) {
  std::erase_if(m, [&](const auto& kv) { return now >= kv.second.expires_at_ms; });
}

// A sealed PIN, or none for a blank PIN or a sealing failure.
std::optional<std::string> seal(const std::filesystem::path& data_dir, std::string_view pin) {
  auto sealed = wevi_zivara::vault::seal_pin(data_dir, pin);
  if (!sealed || sealed->empty()) return std::nullopt;
  return std::move(*sealed);
}

bool plain_direct_addr(std::string_view addr) {
  return !addr.empty() && !addr.starts_with("relay://") && !addr.starts_with("ws://") && !addr.starts_with("wss://");
}

}  // namespace

PendingAuthPin::~PendingAuthPin() { wevi_zivara::vault::secure_zero(sealed_pin); }

void ZivaraAppState::record_authorized_session_lease(const wevi_zivara::client::WrpZivaraClient& client,
                                                     std::optional<std::string> addr,
                                                     std::optional<wevi_proto::cloud::MeshNodeSummary> node,
                                                     std::optional<std::string> peer_code,
                                                     std::optional<std::string> pin) {
  const std::string host_id(trim_white_space(client.identity.host_id));
  if (host_id.empty()) return;
  const std::uint64_t now = now_ms();

  std::optional<std::string> sealed;
  if (pin) {
    if (!trim_white_space(*pin).empty()) sealed = seal(data_dir, trim_white_space(*pin));
    wevi_zivara::vault::secure_zero(*pin);
  }
  if (!sealed) {
    (void)pending_auth_pins.with([&](auto& m) {
      drop_expired(m, now);
      if (auto it = m.find(pin_key(host_id)); it != m.end()) {
        sealed = it->second.sealed_pin;
        m.erase(it);
      }
    });
  }

  std::optional<std::string> direct = std::move(addr);
  if (!direct) {
    const std::string_view a = trim_white_space(client.identity.endpoint_url);
    if (plain_direct_addr(a)) direct = std::string(a);
  }
  std::string code = peer_code ? std::move(*peer_code) : wevi_proto::cloud::derive_peer_code(host_id);

  (void)session_leases.with([&](auto& m) {
    drop_expired(m, now);
    std::optional<AuthorizedSessionLease> old;
    if (auto it = m.find(host_id); it != m.end()) {
      old = std::move(it->second);
      m.erase(it);
    }
    AuthorizedSessionLease lease;
    lease.host_id = host_id;
    lease.host_name = client.identity.host_name;
    lease.host_platform = client.identity.host_platform;
    lease.direct_addr = direct ? std::move(direct) : (old ? old->direct_addr : std::nullopt);
    lease.mesh_node = node ? std::move(node) : (old ? old->mesh_node : std::nullopt);
    lease.peer_code = std::move(code);
    lease.host_identity_pubkey_hex = client.identity.host_identity_pubkey_hex
                                         ? client.identity.host_identity_pubkey_hex
                                         : (old ? old->host_identity_pubkey_hex : std::nullopt);
    lease.sealed_pin = sealed ? std::move(sealed) : (old ? old->sealed_pin : std::nullopt);
    lease.expires_at_ms = saturating_add(now, kSessionLeaseLifetimeMs);
    m.insert_or_assign(host_id, std::move(lease));
  });
}

std::optional<AuthorizedSessionLease> ZivaraAppState::lookup_authorized_session_lease(std::string_view key) {
  key = trim_white_space(key);
  if (key.empty()) return std::nullopt;
  const std::uint64_t now = now_ms();
  auto found = session_leases.with([&](auto& m) -> std::optional<AuthorizedSessionLease> {
    drop_expired(m, now);
    if (auto it = m.find(key); it != m.end()) return it->second;
    const bool code_length = key.size() == 9;
    for (const auto& [id, lease] : m) {
      if (lease.direct_addr == key) return lease;
      if (code_length && lease.peer_code == key) return lease;
    }
    return std::nullopt;
  });
  return found ? std::move(*found) : std::nullopt;
}

void ZivaraAppState::remove_authorized_session_lease(std::string_view host_id) {
  const std::string_view id = trim_white_space(host_id);
  (void)session_leases.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) m.erase(it);
  });
}

void ZivaraAppState::clear_authorized_session_leases() {
  (void)session_leases.with([](auto& m) { m.clear(); });
  (void)pending_auth_pins.with([](auto& m) { m.clear(); });
}

std::optional<std::string> ZivaraAppState::unseal_lease_pin(const AuthorizedSessionLease& lease) const {
  if (!lease.sealed_pin) return std::nullopt;
  auto opened = wevi_zivara::vault::open_pin(data_dir, *lease.sealed_pin);
  if (!opened || opened->pin.empty()) return std::nullopt;
  return std::move(opened->pin);
}

void ZivaraAppState::stage_pending_auth_pin(std::optional<std::string_view> /*attempt_id*/,
                                            std::optional<std::string_view> host_id, std::string pin) {
  const std::string_view trimmed = trim_white_space(pin);
  std::optional<std::string> sealed;
  if (!trimmed.empty()) sealed = seal(data_dir, trimmed);
  wevi_zivara::vault::secure_zero(pin);
  if (!sealed) return;
  const std::uint64_t now = now_ms();
  const std::string_view id = host_id ? trim_white_space(*host_id) : std::string_view{};
  (void)pending_auth_pins.with([&](auto& m) {
    drop_expired(m, now);
    if (id.empty()) return;
    m.erase(pin_key(id));
    while (m.size() >= kMaxStagedPins) {
      auto oldest = m.begin();
      for (auto it = m.begin(); it != m.end(); ++it)
        if (it->second.staged_at_ms < oldest->second.staged_at_ms) oldest = it;
      m.erase(oldest);
    }
    m.emplace(pin_key(id), PendingAuthPin(std::move(*sealed), saturating_add(now, kStagedPinLifetimeMs), now));
  });
  if (sealed) wevi_zivara::vault::secure_zero(*sealed);
}

}  // namespace wevi_zivara_app_lib
