#include "app/desktop_tray/tray_model.hpp"

#include <fmt/format.h>

namespace wevi_zivara_app_lib::desktop_tray {

namespace {

std::string peer_of(std::string_view name, std::string_view platform) { return fmt::format("{} ({})", name, platform); }

// FNV-1a over the fields in a fixed order.
struct Fnv1a {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void byte(std::uint8_t b) {
    value ^= b;
    value *= 0x100000001b3ULL;
  }
  void bytes(std::string_view text) {
    for (const char c : text) byte(static_cast<std::uint8_t>(c));
  }
};

}  // namespace

TrayStateSnapshot tray_snapshot(const std::optional<AgentHostStatusView>& view, bool autostart) {
  TrayStateSnapshot s;
  s.autostart = autostart;
  if (!view) return s;
  s.listening = view->listening && !view->shield_paused;
  s.active_count = view->active_controllers.size();
  if (!view->active_controllers.empty())
    s.peer_label =
        peer_of(view->active_controllers.front().client_name, view->active_controllers.front().client_platform);
  if (view->pending_approval)
    s.pending_label = peer_of(view->pending_approval->client_name, view->pending_approval->client_platform);
  s.close_to_tray = view->close_to_tray;
  return s;
}

std::string tray_status_text(const TrayStateSnapshot& s) {
  if (s.active_count > 0) return fmt::format("正在被远控中 ({} 台连接 · {})", s.active_count, s.peer_label);
  if (s.pending_label) return fmt::format("待确认远控请求 ({})", *s.pending_label);
  if (s.listening) return "状态：本机被控已开启（后台待命）";
  return "状态：本机被控未开启";
}

std::string tray_tooltip(const TrayStateSnapshot& s) {
  if (s.active_count > 0) return fmt::format("Wevi 远程 · 正在被 {} 远控", s.peer_label);
  if (s.pending_label) return fmt::format("Wevi 远程 · 待确认来自 {} 的远控申请", *s.pending_label);
  if (s.listening) return "Wevi 远程 · 本机被控后台待命中";
  return "Wevi 远程 · 未开启本机被控";
}

std::vector<TrayMenuItem> tray_menu_items(const TrayStateSnapshot& s) {
  const TrayMenuItem separator{TrayItemKind::Separator, "", "", true, false};
  return {
      {TrayItemKind::Plain, "tray_status", tray_status_text(s), false, false},
      separator,
      {TrayItemKind::Plain, "tray_open", "打开 Wevi 远程主界面", true, false},
      {TrayItemKind::Plain, "tray_disconnect", "立即断开当前远控连接",
       s.active_count > 0 || s.pending_label.has_value(), false},
      {TrayItemKind::Plain, "tray_toggle_host", s.listening ? "关闭本机被控" : "开启本机被控", true, false},
      {TrayItemKind::Plain, "tray_settings", "安全与后台自启设置...", true, false},
      separator,
      {TrayItemKind::Check, "tray_autostart", "开机自动启动", true, s.autostart},
      {TrayItemKind::Check, "tray_close_to_tray", "关闭窗口时驻留后台托盘", true, s.close_to_tray},
      separator,
      {TrayItemKind::Plain, "tray_quit", "完全退出 Wevi 远程", true, false},
  };
}

std::uint64_t tray_snapshot_hash(const TrayStateSnapshot& s) {
  Fnv1a h;
  h.byte(s.listening);
  for (int i = 0; i < 8; ++i) h.byte(static_cast<std::uint8_t>(static_cast<std::uint64_t>(s.active_count) >> (8 * i)));
  h.byte(s.pending_label.has_value());
  h.bytes(s.pending_label.value_or(""));
  h.byte(0xFF);
  h.bytes(s.peer_label);
  h.byte(0xFF);
  h.byte(s.close_to_tray);
  h.byte(s.autostart);
  return h.value == 0 ? 1 : h.value;
}

}  // namespace wevi_zivara_app_lib::desktop_tray
