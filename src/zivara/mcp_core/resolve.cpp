// Host binding and target resolution: from a call's "host_id" and "target_id" to a live
// client and one of its targets, reconnecting a host the agent used before (and saying
// so: the dispatcher marks the reply of a call whose resolution dialled).
#include <algorithm>
#include <limits>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

// A null handle and a dropped connection count alike, so callers can test a lookup's result
// directly.
bool live(const ClientHandle& c) { return c && c->is_connected(); }

McpStructuredError not_connected(std::string message) {
  return McpStructuredError::new_error("HOST_NOT_CONNECTED", std::move(message), false, false);
}

}  // namespace

// A named host is looked up, and dialled if not live. Without a name the single live client is
// taken, or else the last bound host is dialled; several live ones are refused rather than guessed
// between.
asio::awaitable<McpResolveResult> McpAdapterEngine::resolve_client_and_target(json args) {
  // A connect whose client comes back live, with the host's epoch raised; else none.
  auto connect = [this](std::string host_id) -> asio::awaitable<ClientHandle> {
    // A connect made for another tool asks the host for no trust.
    auto connected = co_await backend_host_->connect_authorized_device(host_id, false);
    // A connect that succeeds but yields a client already down is treated as a failure, so callers
    // need only test for null.
    if (!connected || !live(*connected)) co_return nullptr;
    ui_bump_epoch((*connected)->identity.host_id);
    co_return std::move(*connected);
  };

  ClientHandle client;
  bool dialled = false;
  if (const auto host_id = trimmed_string(args, "host_id")) {
    client = backend_host_->get_connected_client(*host_id);
    if (!live(client)) {
      dialled = true;
      client = co_await connect(*host_id);
    }
    if (!client)
      co_return std::unexpected(not_connected("host '" + *host_id + "' is not connected; call wevi_connect first"));
  } else {
    auto clients = backend_host_->list_connected_clients();
    // Dropped before counting: one live and one dead client leave no ambiguity.
    std::erase_if(clients, [](const ClientHandle& c) { return !live(c); });
    if (clients.size() > 1)
      co_return std::unexpected(McpStructuredError::new_error(
          "AMBIGUOUS_HOST", "multiple hosts are connected; specify 'host_id' explicitly", false, false));
    if (clients.size() == 1)
      client = clients.front();
    else if (const auto last = last_bound_host()) {
      dialled = true;
      client = co_await connect(*last);
    }
    if (!client)
      co_return std::unexpected(
          not_connected("no remote host is currently connected; call wevi_list_devices and wevi_connect"));
  }
  // Catches a connection lost since the checks above. The id is copied first because `client` is
  // overwritten, and one more dial is tried before giving up.
  if (!live(client)) {
    const std::string host_id = client->identity.host_id;
    dialled = true;
    client = co_await connect(host_id);
    if (!client)
      co_return std::unexpected(
          McpStructuredError::new_error("SESSION_LOST", "connection to host '" + host_id + "' was lost", true, false));
  }
  auto resolved = finish_resolving_target(std::move(client), args);
  // Set whenever a dial was made, so the reply can tell the agent.
  if (resolved) resolved->reconnected = dialled;
  co_return resolved;
}

McpResolveResult McpAdapterEngine::finish_resolving_target(ClientHandle client, const json& args) {
  const std::string& host_id = client->identity.host_id;
  // Done before the target lookup, so a call failing with TARGET_NOT_FOUND still leaves the host
  // bound.
  mark_host_bound(host_id);
  const auto targets = client->cached_targets();
  const auto target_id = trimmed_string(args, "target_id");
  // Without a "target_id" the first cached target is taken; an empty list makes this the end,
  // which the check below reports.
  auto chosen = targets.begin();
  if (target_id)
    chosen = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.id == *target_id; });
  if (chosen == targets.end()) {
    const std::string message = target_id ? "target '" + *target_id + "' not found on host '" + host_id + "'"
                                          : "host '" + host_id + "' exposed zero targets";
    return std::unexpected(McpStructuredError::new_error("TARGET_NOT_FOUND", message, false, false));
  }
  // Held while the epoch is raised: two calls seeing a new size raise it once.
  (void)target_resolutions_.with([&](auto& seen) {
    // The first sighting just records the size. If a target seen at 1920x1080 later shows
    // 1280x720, the new size is stored and the epoch raised once; the same size again changes
    // nothing.
    auto [it, inserted] = seen.try_emplace({host_id, chosen->id}, chosen->resolution);
    if (inserted || it->second == chosen->resolution) return;
    it->second = chosen->resolution;
    ui_bump_epoch(host_id);
  });
  // `host_id` refers into the client, so it must not be used after this move.
  return McpResolvedTarget{std::move(client), *chosen};
}

// Drops the binding, lease and attached terms, and returns the mode to View. `paused` is left as
// it is.
void McpAdapterEngine::unmark_host_bound(const std::string& host_id) {
  const std::string id(wevi_proto::unicode::trim_white_space(host_id));
  if (id.empty()) return;
  (void)bound_hosts_.with([&](auto& s) { s.erase(id); });
  (void)last_bound_host_.with([&](auto& last) {
    // Another host bound more recently stays the one to reconnect to.
    if (last == id) last.reset();
  });
  (void)mode_leases_.with([&](auto& leases) { leases.erase(id); });
  (void)triads_.with([&](TriadTable& t) {
    // Creates the entry if there was none, so even an unknown host ends with a raised epoch.
    auto& e = t[id];
    e.mode = McpControlMode::View;
    e.mode_lease_remaining_ms.reset();
    e.fallback_mode.reset();
    e.holder = e.paused ? McpControlHolder::Human : McpControlHolder::None;
    // Stops at the maximum instead of wrapping to 0, which would make the epoch go backwards.
    if (e.epoch != std::numeric_limits<std::uint64_t>::max()) ++e.epoch;
  });
  (void)attached_terms_.with(
      [&](AttachedTermTable& t) { std::erase_if(t, [&](const auto& e) { return e.first.first == id; }); });
}

// One sign is enough: a binding, an attached term, or a mode other than View or a pause. A table
// that cannot be read counts as no sign.
bool McpAdapterEngine::has_active_bound_session(const std::string& host_id) {
  const std::string id(wevi_proto::unicode::trim_white_space(host_id));
  if (id.empty()) return false;
  if (bound_hosts_.read([&](const auto& s) { return s.contains(id); }).value_or(false)) return true;
  if (attached_terms_
          .read([&](const AttachedTermTable& t) {
            return std::any_of(t.begin(), t.end(), [&](const auto& e) { return e.first.first == id; });
          })
          .value_or(false))
    return true;
  // A paused host still counts as active after `unmark_host_bound`, which keeps the pause. `find`
  // avoids creating an entry by asking.
  return triads_
      .read([&](const TriadTable& t) {
        const auto it = t.find(id);
        return it != t.end() && (it->second.mode != McpControlMode::View || it->second.paused);
      })
      .value_or(false);
}

}  // namespace wevi_zivara::mcp_core
