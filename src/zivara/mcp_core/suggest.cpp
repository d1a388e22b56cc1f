#include <algorithm>
#include <vector>

#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/catalogue.hpp"

namespace wevi_zivara::mcp_core {

namespace {

struct Alias {
  std::string_view candidate;
  std::string_view tool;
};

constexpr Alias kAliases[] = {
    {"wevi_run", "wevi_exec_command"},
    {"wevi_exec", "wevi_exec_command"},
    {"wevi_shell", "wevi_exec_command"},
    {"wevi_run_command", "wevi_exec_command"},
    {"wevi_terminal_exec", "wevi_exec_command"},
    {"wevi_tap", "wevi_pointer_action"},
    {"wevi_drag", "wevi_pointer_action"},
    {"wevi_click", "wevi_pointer_action"},
    {"wevi_mouse", "wevi_pointer_action"},
    {"wevi_key", "wevi_keyboard_key"},
    {"wevi_hotkey", "wevi_keyboard_key"},
    {"wevi_shortcut", "wevi_keyboard_key"},
    {"wevi_press_key", "wevi_keyboard_key"},
    {"wevi_type", "wevi_keyboard_type"},
    {"wevi_type_text", "wevi_keyboard_type"},
    {"wevi_paste", "wevi_paste_text"},
    {"wevi_snap", "wevi_screen_capture"},
    {"wevi_capture", "wevi_screen_capture"},
    {"wevi_screenshot", "wevi_screen_capture"},
    {"wevi_screen_shot", "wevi_screen_capture"},
    {"wevi_state", "wevi_system_state"},
    {"wevi_status", "wevi_system_state"},
    {"wevi_get_state", "wevi_system_state"},
    {"wevi_get_status", "wevi_system_state"},
    {"wevi_host_state", "wevi_system_state"},
    {"wevi_stat", "wevi_fs_stat"},
    {"wevi_ls", "wevi_fs_list"},
    {"wevi_list_files", "wevi_fs_list"},
    {"wevi_mkdir", "wevi_fs_mkdir"},
    {"wevi_rm", "wevi_fs_delete"},
    {"wevi_remove", "wevi_fs_delete"},
    {"wevi_delete", "wevi_fs_delete"},
    {"wevi_delete_file", "wevi_fs_delete"},
    {"wevi_tunnel", "wevi_tunnel_open"},
    {"wevi_forward", "wevi_tunnel_open"},
    {"wevi_port_forward", "wevi_tunnel_open"},
    {"wevi_devices", "wevi_list_devices"},
};

constexpr std::size_t kMaxDistance = 6;

// The longest catalogue name plus the largest distance that can still suggest.
constexpr std::size_t kLongestUsefulCandidate = [] {
  std::size_t n = 0;
  for (auto name : kMcpToolNames) n = std::max(n, name.size());
  return n + kMaxDistance;
}();

// Unicode scalar values; an invalid sequence counts as one character.
std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < s.size();) {
    const auto d = wevi_proto::unicode::decode_at(s, at);
    out.push_back(d.valid ? d.value : U'\uFFFD');
    at += d.len;
  }
  return out;
}

std::size_t edit_distance(const std::vector<char32_t>& a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == static_cast<unsigned char>(b[j - 1]) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::optional<std::string_view> suggest_closest_mcp_tool(std::string_view name) {
  const std::string_view trimmed = wevi_proto::unicode::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  std::string candidate(trimmed);
  for (char& c : candidate) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  if (!candidate.starts_with("wevi_")) candidate.insert(0, "wevi_");
  for (const auto& a : kAliases)
    if (a.candidate == candidate) return a.tool;
  // Every catalogue name is ASCII and shorter than this by more than 6, so a longer
  // candidate is more than 6 edits from all of them whatever its characters.
  const auto chars = scalars(candidate);
  if (chars.size() > kLongestUsefulCandidate) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = kMaxDistance + 1;
  for (auto tool : kMcpToolNames) {
    const std::size_t d = edit_distance(chars, tool);
    if (d < best_distance) {
      best_distance = d;
      best = tool;
    }
  }
  return best;
}

}  // namespace wevi_zivara::mcp_core
