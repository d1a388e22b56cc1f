#include "app/state/window_streams.hpp"

#include "app/state/app_state.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara_app_lib {

void ZivaraAppState::record_window_stream(std::string_view window_label, std::string_view host_id) {
  (void)window_streams.with([&](auto& m) { m.insert_or_assign(std::string(window_label), std::string(host_id)); });
  if (!window_label.starts_with("zivara-") && !window_label.starts_with("vm-")) return;
  (void)window_bindings.with([&](auto& m) {
    if (auto it = m.find(window_label); it != m.end() && it->second.host_id.empty())
      it->second.host_id = std::string(host_id);
  });
}

std::optional<std::string> ZivaraAppState::clear_window_stream(std::string_view window_label,
                                                               std::optional<std::string_view> expected_host_id) {
  auto removed = window_streams.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(window_label);
    if (it == m.end()) return std::nullopt;
    if (expected_host_id && it->second != *expected_host_id) return std::nullopt;
    std::string host = std::move(it->second);
    m.erase(it);
    return host;
  });
  return removed ? std::move(*removed) : std::nullopt;
}

void ZivaraAppState::clear_all_streams_for_host(std::string_view host_id) {
  (void)window_streams.with([&](auto& m) { std::erase_if(m, [&](const auto& kv) { return kv.second == host_id; }); });
}

bool ZivaraAppState::has_any_other_window_viewing_host(WindowQuery& windows, std::string_view host_id,
                                                       std::optional<std::string_view> closing_label) {
  const auto other = window_bindings.with([&](auto& m) {
    std::erase_if(m, [&](const auto& kv) { return !kv.second.opening && !windows.window_exists(kv.first); });
    for (const auto& [label, binding] : m)
      if (binding.host_id == host_id && (!closing_label || label != *closing_label)) return true;
    return false;
  });
  if (other && *other) return true;
  if (closing_label == "main") return false;
  const auto main_views = window_streams.read([&](const auto& m) {
    auto it = m.find(std::string_view("main"));
    return it != m.end() && it->second == host_id;
  });
  if (!main_views || !*main_views) return false;
  if (!windows.window_exists("main")) return false;
  return windows.window_visible("main").value_or(false);
}

bool ZivaraAppState::should_preserve_client_on_window_close(std::string_view host_id,
                                                            const wevi_zivara::client::WrpZivaraClient& client) {
  if (!client.list_local_port_forwards().empty()) return true;
  auto engine = mcp_engine.with([](auto& e) { return e; });
  if (!engine || !*engine) return false;
  return (*engine)->has_active_bound_session(std::string(host_id));
}

std::optional<ClosedZivaraWindow> ZivaraAppState::untrack_window(WindowQuery& windows, std::string_view label) {
  const std::optional<std::string> streamed = clear_window_stream(label, std::nullopt);
  const auto binding = window_bindings.with([&](auto& m) -> std::optional<StandaloneWindowBinding> {
    const auto it = m.find(label);
    if (it == m.end()) return std::nullopt;
    StandaloneWindowBinding b = std::move(it->second);
    m.erase(it);
    return b;
  });
  const std::optional<StandaloneWindowBinding> b = binding ? *binding : std::nullopt;
  ClosedZivaraWindow out;
  if (b && !b->host_id.empty())
    out.host_id = b->host_id;
  else if (streamed)
    out.host_id = *streamed;
  else
    return std::nullopt;
  if (b) out.target_id = b->target_id;
  out.other_window_viewing = has_any_other_window_viewing_host(windows, out.host_id, label);
  return out;
}

std::vector<std::string> ZivaraAppState::forget_windows_of_host(std::string_view host_id) {
  clear_all_streams_for_host(host_id);
  std::vector<std::string> labels;
  (void)window_bindings.with([&](auto& m) {
    std::erase_if(m, [&](const auto& kv) {
      if (kv.second.host_id != host_id) return false;
      labels.push_back(kv.first);
      return true;
    });
  });
  return labels;
}

}  // namespace wevi_zivara_app_lib
