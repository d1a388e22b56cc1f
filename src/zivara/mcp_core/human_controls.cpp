// The human user's controls: pause one host or all, the View-Only lock, the listing of
// held hosts, epoch bumps and the sign-out reset.
#include <limits>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

void bump(McpSessionTriad& t) {
  if (t.epoch != std::numeric_limits<std::uint64_t>::max()) ++t.epoch;
}

bool is_global_id(const std::string& host_id) {
  return host_id == kGlobalHostId || host_id == "*" || wevi_proto::unicode::trim_white_space(host_id).empty();
}

std::vector<ClientHandle> connected_only(std::vector<ClientHandle> all) {
  std::erase_if(all, [](const ClientHandle& c) { return !c || !c->is_connected(); });
  return all;
}

}  // namespace

void McpAdapterEngine::ui_bump_epoch(const std::string& host_id) {
  (void)triads_.with([&](TriadTable& t) { bump(t[host_id]); });
}

void McpAdapterEngine::release_inputs_of_connected_clients() {
  for (const auto& c : connected_only(backend_host_->list_connected_clients())) c->release_held_inputs_now();
}

void McpAdapterEngine::set_global_pause(bool paused) {
  global_paused_ = paused;
  const auto clients = connected_only(backend_host_->list_connected_clients());
  (void)triads_.with([&](TriadTable& t) {
    for (const auto& c : clients) (void)t[c->identity.host_id];
    auto& global = t[std::string(kGlobalHostId)];
    global.paused = paused;
    global.holder = paused ? McpControlHolder::Human : McpControlHolder::None;
    for (auto& [id, triad] : t) bump(triad);
  });
  if (paused)
    for (const auto& c : clients) c->release_held_inputs_now();
}

void McpAdapterEngine::set_view_only_lock(bool allow) {
  allow_agent_operate_ = allow;
  if (allow) return;
  (void)mode_leases_.with([](auto& leases) { leases.clear(); });
  (void)triads_.with([](TriadTable& t) {
    for (auto& [id, triad] : t) {
      if (triad.mode == McpControlMode::View) continue;
      triad.mode = McpControlMode::View;
      triad.mode_lease_remaining_ms.reset();
      triad.fallback_mode.reset();
      if (triad.holder == McpControlHolder::Agent) triad.holder = McpControlHolder::None;
      bump(triad);
    }
  });
  release_inputs_of_connected_clients();
}

McpSessionTriad McpAdapterEngine::ui_set_human_pause(const std::string& host_id, bool paused) {
  if (is_global_id(host_id)) {
    set_global_pause(paused);
    persist_local_policy(kPausedKey);
    append_audit("ui_set_human_pause", std::string(kGlobalHostId), json{{"global", true}, {"paused", paused}});
    return effective_triad_and_lease(std::string(kGlobalHostId), false).first;
  }
  (void)triads_.with([&](TriadTable& t) {
    auto& e = t[host_id];
    e.paused = paused;
    bump(e);
    if (paused)
      e.holder = McpControlHolder::Human;
    else if (e.holder == McpControlHolder::Human)
      e.holder = e.mode == McpControlMode::View ? McpControlHolder::None : McpControlHolder::Agent;
  });
  if (paused)
    if (auto c = backend_host_->get_connected_client(host_id)) c->release_held_inputs_now();
  append_audit("ui_set_human_pause", host_id, json{{"paused", paused}});
  return effective_triad_and_lease(host_id, false).first;
}

void McpAdapterEngine::ui_set_allow_agent_operate(bool allow) {
  set_view_only_lock(allow);
  persist_local_policy(kAllowKey);
  append_audit("ui_set_allow_agent_operate", std::nullopt, json{{"allow", allow}});
}

std::vector<json> McpAdapterEngine::ui_list_control_states() {
  sync_policy_file();
  std::vector<std::string> ids;
  auto add = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  const bool global = global_paused_.load();
  if (global) add(std::string(kGlobalHostId));
  (void)triads_.read([&](const TriadTable& t) {
    for (const auto& [id, triad] : t) add(id);
  });
  if (global)
    for (const auto& c : connected_only(backend_host_->list_connected_clients())) add(c->identity.host_id);
  std::vector<json> rows;
  for (const auto& id : ids) {
    const auto [triad, remaining] = effective_triad_and_lease(id, false);
    if (!triad.paused && triad.mode == McpControlMode::View && triad.holder == McpControlHolder::None) continue;
    rows.push_back(json{{"host_id", id},
                        {"mode", control_mode_json(triad.mode)},
                        {"mode_lease_remaining_ms", remaining ? json(*remaining) : json(nullptr)},
                        {"paused", triad.paused},
                        {"holder", control_holder_json(triad.holder)},
                        {"epoch", triad.epoch}});
  }
  return rows;
}

void McpAdapterEngine::reset_all_sessions() {
  (void)bound_hosts_.with([](auto& s) { s.clear(); });
  (void)last_bound_host_.with([](auto& last) { last.reset(); });
  (void)mode_leases_.with([](auto& leases) { leases.clear(); });
  idem_store_.clear();
  snapshots_.clear();
  (void)capture_sizes_.with([](auto& sizes) { sizes.clear(); });
  (void)attached_terms_.with([](AttachedTermTable& t) { t.clear(); });
  const bool global = global_paused_.load();
  (void)triads_.with([&](TriadTable& t) {
    if (!global) {
      t.clear();
      return;
    }
    const std::string key(kGlobalHostId);
    std::uint64_t epoch = 1;
    if (auto it = t.find(key); it != t.end()) epoch = it->second.epoch;
    t.clear();
    McpSessionTriad row;
    row.paused = true;
    row.holder = McpControlHolder::Human;
    row.epoch = epoch;
    bump(row);
    t.emplace(key, row);
  });
}

}  // namespace wevi_zivara::mcp_core
