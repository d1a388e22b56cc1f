#include "zivara/mcp_core/engine.hpp"

#include <limits>

#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

McpStructuredError refusal(std::string code, std::string message) {
  return McpStructuredError::new_error(std::move(code), std::move(message), false, false);
}

constexpr std::string_view kGloballyPaused =
    "all MCP sessions are globally paused by human user; wait for human resume in Wevi Zivara UI";
constexpr std::string_view kHostPaused = "session is paused by human user; wait for human resume in Wevi Zivara UI";
constexpr std::string_view kAccessPaused = "human user paused AI access on this host";
constexpr std::string_view kOperationPaused =
    "human user paused AI operation on this host; wait for human resume in Wevi Zivara UI";
constexpr std::string_view kNoSelfElevate =
    "human user locked this controller to View-Only mode in Wevi Zivara settings; agent cannot self-elevate to "
    "background or operate";
constexpr std::string_view kNoCallLease =
    "human user locked this controller to View-Only mode in Wevi Zivara settings; per-call lease_mode cannot elevate";
constexpr std::string_view kViewOnlyOperate =
    "session is currently in 'view' mode; call wevi_set_mode with mode='operate' first";
constexpr std::string_view kBackgroundNoGui =
    "session is in 'background' mode to avoid disturbing the human user's mouse, keyboard, clipboard, or screen; "
    "call wevi_set_mode(mode='operate') if GUI control is intended";
constexpr std::string_view kViewOnlyBackground =
    "session is currently in 'view' mode; call wevi_set_mode with mode='background' (or mode='operate') first";

bool background_or_operate(McpControlMode m) { return m != McpControlMode::View; }

}  // namespace

std::optional<McpControlMode> parse_mcp_control_mode(std::string_view text) {
  const auto t = wevi_proto::unicode::trim_white_space(text);
  if (t == "view") return McpControlMode::View;
  if (t == "background") return McpControlMode::Background;
  if (t == "operate") return McpControlMode::Operate;
  return std::nullopt;
}

std::string_view control_mode_json(McpControlMode m) {
  switch (m) {
    case McpControlMode::View:
      return "view";
    case McpControlMode::Background:
      return "background";
    case McpControlMode::Operate:
      break;
  }
  return "operate";
}

std::string_view control_holder_json(McpControlHolder h) {
  switch (h) {
    case McpControlHolder::None:
      return "none";
    case McpControlHolder::Agent:
      return "agent";
    case McpControlHolder::Human:
      break;
  }
  return "human";
}

json McpSessionTriad::to_json() const {
  json j{
      {"mode", control_mode_json(mode)}, {"paused", paused}, {"holder", control_holder_json(holder)}, {"epoch", epoch}};
  if (mode_lease_remaining_ms) j["mode_lease_remaining_ms"] = *mode_lease_remaining_ms;
  if (fallback_mode) j["fallback_mode"] = control_mode_json(*fallback_mode);
  return j;
}

std::shared_ptr<McpAdapterEngine> McpAdapterEngine::create(std::shared_ptr<McpBackendHost> host,
                                                           const rt::Clock& clock) {
  return std::make_shared<McpAdapterEngine>(Private{}, std::move(host), clock);
}

McpAdapterEngine::McpAdapterEngine(Private, std::shared_ptr<McpBackendHost> host, const rt::Clock& clock)
    : backend_host_(std::move(host)),
      clock_(clock),
      data_dir_(backend_host_->data_dir()),
      idem_store_(clock),
      policy_watch_(data_dir_ / vault::kMcpPolicyFileName) {
  if (!data_dir_.empty()) (void)policy_watch_.changed();
  const auto policy = vault::load_mcp_local_policy(data_dir_);
  policy_seen_.allow_agent_operate = policy.allow_agent_operate;
  policy_seen_.global_paused = policy.global_paused;
  allow_agent_operate_ = policy.allow_agent_operate;
  global_paused_ = policy.global_paused;
  if (policy.global_paused) {
    (void)triads_.with([](TriadTable& t) {
      McpSessionTriad global;
      global.paused = true;
      global.holder = McpControlHolder::Human;
      t[std::string(kGlobalHostId)] = global;
    });
  }
}

void McpAdapterEngine::sync_policy_file() {
  if (data_dir_.empty()) return;
  std::lock_guard lock(policy_mutex_);
  if (!policy_watch_.changed()) return;
  const auto policy = vault::load_mcp_local_policy(data_dir_);
  // Only what the file changed since this engine last saw it: a switch this engine set
  // and has not written yet is not undone.
  if (policy.allow_agent_operate != policy_seen_.allow_agent_operate) {
    policy_seen_.allow_agent_operate = policy.allow_agent_operate;
    if (policy.allow_agent_operate != allow_agent_operate_.load()) set_view_only_lock(policy.allow_agent_operate);
  }
  if (policy.global_paused != policy_seen_.global_paused) {
    policy_seen_.global_paused = policy.global_paused;
    if (policy.global_paused != global_paused_.load()) set_global_pause(policy.global_paused);
  }
}

void McpAdapterEngine::persist_local_policy(unsigned keys) {
  if (data_dir_.empty()) return;
  std::lock_guard lock(policy_mutex_);
  vault::PersistedMcpLocalPolicy written;
  // Only this engine's changed switch: the other one may have been set by another
  // engine, and the next check applies it here.
  auto saved = vault::update_mcp_local_policy(data_dir_, [&](vault::PersistedMcpLocalPolicy& p) {
    if (keys & kAllowKey) p.allow_agent_operate = allow_agent_operate_.load();
    if (keys & kPausedKey) p.global_paused = global_paused_.load();
    written = p;
  });
  if (!saved) return;
  if (keys & kAllowKey) policy_seen_.allow_agent_operate = written.allow_agent_operate;
  if (keys & kPausedKey) policy_seen_.global_paused = written.global_paused;
  policy_watch_.forget();
}

std::pair<McpSessionTriad, std::optional<std::uint64_t>> McpAdapterEngine::effective_triad_and_lease(
    const std::string& host_id, bool touch) {
  sync_policy_file();
  struct LeaseView {
    std::optional<std::uint64_t> remaining_ms;
    std::optional<McpControlMode> active_fallback;
    std::optional<McpControlMode> expired_fallback;
  };
  const auto now = clock_.now();
  const LeaseView lease =
      mode_leases_
          .with([&](auto& leases) {
            LeaseView v;
            auto it = leases.find(host_id);
            if (it == leases.end()) return v;
            if (now < it->second.expires_at) {
              if (touch) it->second.expires_at = now + std::chrono::milliseconds(it->second.ttl_ms);
              v.remaining_ms = static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(it->second.expires_at - now).count());
              v.active_fallback = it->second.fallback_mode;
            } else {
              v.expired_fallback = it->second.fallback_mode;
              leases.erase(it);
            }
            return v;
          })
          .value_or(LeaseView{});
  if (lease.expired_fallback) {
    const McpControlMode fallback = *lease.expired_fallback;
    (void)triads_.with([&](TriadTable& t) {
      auto& e = t[host_id];
      e.mode = fallback;
      e.mode_lease_remaining_ms.reset();
      e.fallback_mode.reset();
      if (!global_paused_.load() && !e.paused)
        e.holder = fallback == McpControlMode::Background ? McpControlHolder::Agent : McpControlHolder::None;
    });
  }
  McpSessionTriad copy = triads_
                             .read([&](const TriadTable& t) {
                               auto it = t.find(host_id);
                               return it == t.end() ? McpSessionTriad{} : it->second;
                             })
                             .value_or(McpSessionTriad{});
  McpSessionTriad out;
  out.mode = copy.mode;
  out.epoch = copy.epoch;
  out.paused = global_paused_.load() || copy.paused;
  out.holder = out.paused ? McpControlHolder::Human : copy.holder;
  out.mode_lease_remaining_ms = lease.remaining_ms;
  out.fallback_mode = lease.active_fallback;
  return {out, lease.remaining_ms};
}

McpGateResult McpAdapterEngine::apply_control_mode_and_lease(const std::string& host_id, McpControlMode mode,
                                                             std::optional<std::uint64_t> ttl_ms,
                                                             std::optional<McpControlMode> fallback) {
  sync_policy_file();
  if (global_paused_.load()) return std::unexpected(refusal("PAUSED_BY_HUMAN", std::string(kGloballyPaused)));
  if (background_or_operate(mode) && !allow_agent_operate_.load())
    return std::unexpected(refusal("PERM_VIEW_ONLY", std::string(kNoSelfElevate)));
  if (fallback == McpControlMode::Operate)
    return std::unexpected(
        refusal("INVALID_ARGUMENT", "fallback_mode must be 'view' or 'background' (never 'operate')"));
  const McpControlMode fallback_mode = fallback.value_or(McpControlMode::View);
  const bool set = triads_
                       .with([&](TriadTable& t) {
                         auto& e = t[host_id];
                         if (global_paused_.load() || e.paused) return false;
                         e.mode = mode;
                         e.holder = background_or_operate(mode) ? McpControlHolder::Agent : McpControlHolder::None;
                         return true;
                       })
                       .value_or(false);
  if (!set) return std::unexpected(refusal("PAUSED_BY_HUMAN", std::string(kHostPaused)));
  const auto now = clock_.now();
  (void)mode_leases_.with([&](auto& leases) {
    if (background_or_operate(mode) && ttl_ms && *ttl_ms != 0) {
      const std::uint64_t ttl = std::clamp(*ttl_ms, kMinLeaseMs, kMaxLeaseMs);
      leases[host_id] = McpModeLease{now + std::chrono::milliseconds(ttl), ttl, fallback_mode};
    } else {
      leases.erase(host_id);
    }
  });
  return effective_triad_and_lease(host_id, false).first;
}

McpGateResult McpAdapterEngine::require_not_paused(const std::string& host_id) {
  auto triad = effective_triad_and_lease(host_id, false).first;
  if (triad.paused) return std::unexpected(refusal("PAUSED_BY_HUMAN", std::string(kAccessPaused)));
  return triad;
}

McpGateResult McpAdapterEngine::operate_gate(const std::string& host_id, bool touch) {
  auto triad = effective_triad_and_lease(host_id, touch).first;
  if (triad.paused) return std::unexpected(refusal("PAUSED_BY_HUMAN", std::string(kOperationPaused)));
  switch (triad.mode) {
    case McpControlMode::Operate:
      return triad;
    case McpControlMode::Background:
      return std::unexpected(refusal("MODE_BACKGROUND_NO_GUI", std::string(kBackgroundNoGui)));
    case McpControlMode::View:
      break;
  }
  return std::unexpected(refusal("MODE_VIEW_ONLY", std::string(kViewOnlyOperate)));
}

McpGateResult McpAdapterEngine::require_operate_mode(const std::string& host_id) { return operate_gate(host_id, true); }

McpGateResult McpAdapterEngine::require_operate_mode_active_step(const std::string& host_id) {
  return operate_gate(host_id, false);
}

McpGateResult McpAdapterEngine::require_background_or_operate_mode(const std::string& host_id) {
  auto triad = effective_triad_and_lease(host_id, true).first;
  if (triad.paused) return std::unexpected(refusal("PAUSED_BY_HUMAN", std::string(kOperationPaused)));
  if (!background_or_operate(triad.mode))
    return std::unexpected(refusal("MODE_VIEW_ONLY", std::string(kViewOnlyBackground)));
  return triad;
}

McpGateResult McpAdapterEngine::require_background_or_operate_with_call_lease(const std::string& host_id,
                                                                              const json& args) {
  if (args.is_object()) {
    const auto it = args.find("lease_mode");
    if (it != args.end() && it->is_string()) {
      const auto lease = wevi_proto::unicode::trim_white_space(it->get_ref<const std::string&>());
      if (lease == "background" || lease == "operate") {
        auto triad = effective_triad_and_lease(host_id, false).first;
        if (triad.paused) return std::unexpected(refusal("PAUSED_BY_HUMAN", std::string(kAccessPaused)));
        if (!allow_agent_operate_.load()) return std::unexpected(refusal("PERM_VIEW_ONLY", std::string(kNoCallLease)));
        if (triad.mode == McpControlMode::View) {
          triad.mode = lease == "operate" ? McpControlMode::Operate : McpControlMode::Background;
          triad.holder = McpControlHolder::Agent;
        }
        return triad;
      }
      if (!lease.empty())
        return std::unexpected(refusal(
            "INVALID_ARGUMENT", "lease_mode must be 'background' or 'operate', got '" + std::string(lease) + "'"));
    }
  }
  return require_background_or_operate_mode(host_id);
}

void McpAdapterEngine::mark_host_bound(const std::string& host_id) {
  (void)bound_hosts_.with([&](auto& s) { s.insert(host_id); });
  (void)last_bound_host_.with([&](auto& last) { last = host_id; });
}

std::optional<std::string> McpAdapterEngine::last_bound_host() const {
  return last_bound_host_.read([](const auto& last) { return last; }).value_or(std::nullopt);
}

}  // namespace wevi_zivara::mcp_core
