#include "app/windows/secondary.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/context/shell_config.hpp"
#include "proto/json/writer.hpp"
#include "proto/url/percent.hpp"
#include "zivara/client/client.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara_app_lib::windows {

std::atomic<std::uint64_t> NEXT_DESKTOP_WIN_SEQ{1};

namespace {

namespace url = wevi_proto::url;

struct SettingsRecord {
  std::optional<std::string> label;
  bool opening = false;
};

wevi_zivara::rt::Guarded<SettingsRecord>& settings_record() {
  static wevi_zivara::rt::Guarded<SettingsRecord> record{"settings window"};
  return record;
}

std::uint64_t next_window_number() { return NEXT_DESKTOP_WIN_SEQ.fetch_add(1); }

void bring_forward(shell::App& app, std::string_view label) {
  (void)app.show(label);
  (void)app.unminimize(label);
  (void)app.focus(label);
}

struct WindowPlan {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

std::expected<void, std::string> build(shell::App& app, const WindowPlan& plan, bool live_picture = false) {
  context::WindowEntry entry;
  entry.live_picture = live_picture;
  entry.label = plan.label;
  entry.page = plan.page;
  entry.title = plan.title;
  entry.width = plan.width;
  entry.height = plan.height;
  entry.min_width = plan.min_width;
  entry.min_height = plan.min_height;
  entry.resizable = true;
  return app.open_window(shell::WindowRequest{entry, plan.label, std::nullopt});
}

// What the search of the binding map found.
struct Found {
  enum Kind { None, Opening, Present } kind = None;
  std::string label;
};

// The common part of the VM and standalone spawns (steps 3 to 10).
std::expected<void, std::string> spawn_remote(AppHandle& handle, const std::string& key, std::string_view host_id,
                                              std::string_view target_id, bool match_host, std::string_view poisoned,
                                              const std::function<WindowPlan(std::uint64_t)>& plan_for,
                                              const std::optional<std::string>& retitle) {
  ZivaraAppState* state = handle.state();
  if (!state) return std::unexpected(std::string("application state not initialized"));
  shell::App& app = handle.app();
  std::vector<std::string> stale;
  std::string label;
  std::uint64_t n = 0;
  const auto decided = state->window_bindings.with([&](auto& m) -> Found {
    std::erase_if(m, [&](const auto& kv) { return !kv.second.opening && !app.has_window(kv.first); });
    for (auto it = m.begin(); it != m.end(); ++it) {
      const auto& b = it->second;
      const bool same = b.key == key || (match_host && b.host_id == host_id && b.target_id == target_id);
      if (!same) continue;
      if (b.opening) return {Found::Opening, it->first};
      if (app.has_window(it->first)) return {Found::Present, it->first};
      stale.push_back(it->first);
      m.erase(it);
      break;
    }
    n = next_window_number();
    label = plan_for(n).label;
    m.insert_or_assign(label, StandaloneWindowBinding{key, std::string(host_id), std::string(target_id), true});
    return {};
  });
  if (!decided) return std::unexpected(std::string(poisoned));
  if (decided->kind == Found::Opening) return {};
  if (decided->kind == Found::Present) {
    if (retitle) (void)app.set_title(decided->label, *retitle);
    bring_forward(app, decided->label);
    return {};
  }
  for (const std::string& l : stale)
    if (app.has_window(l)) safely_close_webview_window(app, l);
  const auto built = build(app, plan_for(n), true);
  (void)state->window_bindings.with([&](auto& m) {
    const auto it = m.find(label);
    if (it == m.end()) return;
    if (built)
      it->second.opening = false;
    else
      m.erase(it);
  });
  return built;
}

asio::awaitable<void> unsubscribe(ZivaraAppState::ClientPtr client) { (void)co_await client->unsubscribe_stream(); }

}  // namespace

std::string label_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out.push_back(alnum ? static_cast<char>(c) : '-');
    // One "-" per character: a UTF-8 sequence counts once.
    std::size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    i += std::min(len, text.size() - i);
  }
  return out;
}

std::string vm_window_label(std::string_view host_id, std::string_view target_id, std::uint64_t n) {
  return fmt::format("zivara-vm-{}-{}-{}", label_safe(host_id), label_safe(target_id), n);
}

std::string vm_window_page(std::string_view host_id, std::string_view target_id) {
  return fmt::format("index.html?view=vm&hostId={}&targetId={}", url::percent_encode(host_id),
                     url::percent_encode(target_id));
}

std::pair<int, int> vm_window_size(std::uint32_t width, std::uint32_t height) {
  return width < height ? std::pair{432, 820} : std::pair{1200, 713};
}

std::string standalone_window_key(const url::ZivaraAppLaunchUri& launch) {
  return fmt::format("standalone::{}::{}::{}", launch.host, launch.target, label_safe(launch.package_name));
}

std::string standalone_window_label(const url::ZivaraAppLaunchUri& launch, std::uint64_t n) {
  return fmt::format("zivara-standalone-{}-{}-{}-{}", label_safe(launch.host), label_safe(launch.target),
                     label_safe(launch.package_name), n);
}

std::string standalone_window_page(const url::ZivaraAppLaunchUri& launch) {
  return "index.html?view=standalone&uri=" + url::percent_encode(launch.to_scheme_url());
}

std::string standalone_window_title(const url::ZivaraAppLaunchUri& launch) {
  return launch.title ? *launch.title : launch.package_name;
}

std::pair<int, int> standalone_window_size(const url::ZivaraAppLaunchUri& launch) {
  return launch.orientation == std::optional<std::string>("landscape") ? std::pair{1060, 630} : std::pair{430, 810};
}

std::expected<void, std::string> spawn_settings_window(AppHandle& handle, std::string_view title) {
  shell::App& app = handle.app();
  std::string label;
  enum class Step { Build, Done, Forward };
  const auto step = settings_record().with([&](SettingsRecord& r) {
    if (r.opening) return Step::Done;
    if (r.label && app.has_window(*r.label)) {
      label = *r.label;
      return Step::Forward;
    }
    label = fmt::format("settings-{}", next_window_number());
    r.label = label;
    r.opening = true;
    return Step::Build;
  });
  if (!step) return std::unexpected(std::string("settings window lock poisoned"));
  if (*step == Step::Done) return {};
  if (*step == Step::Forward) {
    (void)app.set_title(label, title);
    bring_forward(app, label);
    return {};
  }
  const auto built = build(app, WindowPlan{label, "index.html?view=settings", std::string(title), 840, 620, 640, 480});
  (void)settings_record().with([&](SettingsRecord& r) {
    if (!built) r.label.reset();
    r.opening = false;
  });
  return built;
}

std::expected<void, std::string> spawn_vm_zivara_window(AppHandle& handle, std::string_view host_id,
                                                        std::string_view target_id, std::string_view title,
                                                        std::uint32_t width, std::uint32_t height) {
  const std::string key = fmt::format("vm::{}::{}", host_id, target_id);
  const auto [w, h] = vm_window_size(width, height);
  return spawn_remote(
      handle, key, host_id, target_id, true, "zivara window lock poisoned",
      [&](std::uint64_t n) {
        return WindowPlan{vm_window_label(host_id, target_id, n),
                          vm_window_page(host_id, target_id),
                          std::string(title),
                          w,
                          h,
                          420,
                          360};
      },
      std::string(title));
}

std::expected<void, std::string> spawn_standalone_zivara_window(AppHandle& handle,
                                                                const url::ZivaraAppLaunchUri& launch) {
  const auto [w, h] = standalone_window_size(launch);
  return spawn_remote(
      handle, standalone_window_key(launch), launch.host, launch.target, !launch.host.empty(),
      "standalone window lock poisoned",
      [&](std::uint64_t n) {
        return WindowPlan{standalone_window_label(launch, n),
                          standalone_window_page(launch),
                          standalone_window_title(launch),
                          w,
                          h,
                          320,
                          480};
      },
      std::nullopt);
}

std::optional<ClosedZivaraWindow> untrack_zivara_vm_window(AppHandle& handle, std::string_view label) {
  ZivaraAppState* state = handle.state();
  if (!state) return std::nullopt;
  ShellWindowQuery query(handle.app());
  return state->untrack_window(query, label);
}

void on_standalone_zivara_window_closed(AppHandle& handle, std::string_view label) {
  const auto info = untrack_zivara_vm_window(handle, label);
  if (!info || info->other_window_viewing) return;
  ZivaraAppState& state = *handle.state();
  state.clear_all_streams_for_host(info->host_id);
  const auto found = state.clients->find(info->host_id);
  const ZivaraAppState::ClientPtr client = found ? *found : nullptr;
  if (client && state.should_preserve_client_on_window_close(info->host_id, *client)) {
    asio::co_spawn(handle.runtime(), unsubscribe(client), asio::detached);
    return;
  }
  const auto removed = state.clients->clients.with([&](auto& m) -> ZivaraAppState::ClientPtr {
    const auto it = m.find(info->host_id);
    if (it == m.end()) return nullptr;
    auto c = std::move(it->second);
    m.erase(it);
    return c;
  });
  if (!removed || !*removed) return;
  (*removed)->disconnect();
  std::string payload;
  wevi_proto::json::Writer w(payload);
  w.begin_object();
  w.key("host_id");
  w.string(info->host_id);
  w.end_object();
  handle.app().emit("zivara-host-manually-disconnected", payload);
}

void close_zivara_windows_for_host(AppHandle& handle, std::string_view host_id) {
  ZivaraAppState* state = handle.state();
  if (!state) return;
  for (const std::string& l : state->forget_windows_of_host(host_id))
    if (handle.app().has_window(l)) safely_close_webview_window(handle.app(), l);
}

void ShellWindowControl::post(std::function<void()> work) { app_.post(std::move(work)); }

void safely_close_webview_window(shell::App& app, std::string_view label) {
  (void)app.hide(label);
  app.post([&app, label = std::string(label)] { (void)app.close(label); });
}

}  // namespace wevi_zivara_app_lib::windows
