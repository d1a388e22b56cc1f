#pragma once
// Finding and acting on a UI element from fuzzer bytes; each broken rule aborts.
// - A node's bounds and the reply's and target's monitor sizes (32-bit extremes
//   included): the centre lies on the monitor and its normalised point within 0..65535;
//   the press packet there holds the button or finger down and the release lifts it.
// - NUL-separated texts of any bytes as the node's fields and three selectors: a
//   selector read is trimmed, lower-case in ASCII and not empty; a match does not depend
//   on the ASCII case of the node; a node always matches its own fields as selectors;
//   the first match of a list is the first node that matches.
// - An action text with a duration and a typed text of fuzzer length: a plan within its
//   bounds, or a refusal that is neither retryable nor dirty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp_input/pointer_checks.hpp"
#include "zivara/mcp_core/ui_tree.hpp"
#include "zivara/mcp_core/ui_wait.hpp"

namespace wevi_fuzz_mcp_input {

inline std::string fuzz_ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

inline void check_selector_text(const std::optional<std::string>& s) {
  if (!s) return;
  if (s->empty() || s->front() == ' ' || s->back() == ' ' || s->back() == '\n' || s->back() == '\t') std::abort();
  if (std::any_of(s->begin(), s->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) std::abort();
}

inline void check_semantic(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kFixed = 4 * 4 + 4 * 4 + 1 + 4 + 2;
  ByteReader r(data, size);
  wevi_zivara::client::ZivaraUiTree tree;
  tree.monitor_width = r.take<std::uint32_t>();
  tree.monitor_height = r.take<std::uint32_t>();
  wevi_proto::ZivaraTargetSummary target;
  target.resolution = {r.take<std::uint32_t>(), r.take<std::uint32_t>()};
  wevi_proto::UiNodeSummary node;
  node.bounds = {r.take<std::int32_t>(), r.take<std::int32_t>(), r.take<std::int32_t>(), r.take<std::int32_t>()};
  const bool touch = r.take<std::uint8_t>() & 1;
  const auto duration = r.take<std::uint32_t>();
  const auto typed_bytes = r.take<std::uint16_t>();

  const auto monitor = mc::tree_monitor_size(tree, target);
  if (monitor.width == 0 || monitor.height == 0) std::abort();
  const std::uint32_t cx = mc::ui_centre_coordinate(node.bounds.x, node.bounds.width, monitor.width);
  const std::uint32_t cy = mc::ui_centre_coordinate(node.bounds.y, node.bounds.height, monitor.height);
  if (cx >= monitor.width || cy >= monitor.height) std::abort();
  const std::int32_t nx = mc::semantic_norm_coord(cx, monitor.width), ny = mc::semantic_norm_coord(cy, monitor.height);
  if (nx < 0 || nx > 65535 || ny < 0 || ny > 65535) std::abort();
  const auto down = mc::semantic_contact_packet(touch, true, nx, ny),
             up = mc::semantic_contact_packet(touch, false, nx, ny);
  if (touch) {
    const auto *d = down.get<WrpInputPacket::Multitouch>(), *u = up.get<WrpInputPacket::Multitouch>();
    if (!d || !u || d->slots.size() != 1 || !d->slots[0].active() || u->slots[0].active()) std::abort();
  } else {
    const auto *d = down.get<WrpInputPacket::Pointer>(), *u = up.get<WrpInputPacket::Pointer>();
    if (!d || !u || d->relative || d->buttons != 1 || u->buttons != 0 || d->x_or_dx != nx || u->y_or_dy != ny)
      std::abort();
  }

  std::vector<std::string> texts{""};
  for (std::size_t i = std::min(kFixed, size); i < size; ++i) {
    if (data[i] == 0)
      texts.emplace_back();
    else
      texts.back() += static_cast<char>(data[i]);
  }
  texts.resize(std::max<std::size_t>(texts.size(), 8));
  node.title = texts[0];
  node.value = texts[1];
  node.role = texts[2];
  node.id = texts[3];
  const nlohmann::json args{{"text", texts[4]}, {"resource_id", texts[5]}, {"content_desc", texts[6]}};
  const mc::UiSelectors s = mc::read_ui_selectors(args);
  check_selector_text(s.text);
  check_selector_text(s.resource_id);
  check_selector_text(s.content_desc);

  wevi_proto::UiNodeSummary upper = node;
  upper.title = fuzz_ascii_upper(node.title);
  upper.value = fuzz_ascii_upper(node.value);
  upper.role = fuzz_ascii_upper(node.role);
  upper.id = fuzz_ascii_upper(node.id);
  const bool matched = mc::ui_node_matches(node, s);
  if (mc::ui_node_matches(upper, s) != matched) std::abort();
  for (const auto& own : {nlohmann::json{{"text", node.title}}, nlohmann::json{{"text", node.value}},
                          nlohmann::json{{"resource_id", node.id}}, nlohmann::json{{"content_desc", node.role}},
                          nlohmann::json{{"text", node.title}, {"resource_id", node.id}}}) {
    const mc::UiSelectors mine = mc::read_ui_selectors(own);
    if (mine.any() && !mc::ui_node_matches(node, mine)) std::abort();
  }
  wevi_proto::UiNodeSummary other = node;
  other.title = texts[7];
  other.value = other.role = other.id = "";
  const std::vector<wevi_proto::UiNodeSummary> nodes{other, upper, node};
  const auto* first = mc::find_ui_node(nodes, s);
  const auto want = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return mc::ui_node_matches(n, s); });
  if (first != (want == nodes.end() ? nullptr : &*want)) std::abort();
  if (s.any() && (first != nullptr) != (matched || mc::ui_node_matches(other, s))) std::abort();

  const std::string action = mc::read_semantic_action({{"action", texts[4]}});
  const nlohmann::json act_args{{"duration_ms", duration}, {"input_text", std::string(typed_bytes, 'x')}};
  const auto plan = mc::plan_semantic_action(action, touch, act_args);
  if (!plan) {
    const auto& e = plan.error();
    if ((e.code != "INVALID_ARGUMENT" && e.code != "MESSAGE_TOO_LARGE") || e.dirty || e.retryable) std::abort();
    return;
  }
  if (action == "long_press") {
    if (plan->hold.count() < 250 || plan->hold.count() > 3000 || plan->text) std::abort();
  } else if (plan->hold.count() < 25 || plan->hold.count() > 35 || (action == "type") != plan->text.has_value()) {
    std::abort();
  }
  if (plan->text && (plan->text->empty() || plan->text->size() > 16384)) std::abort();
}

}  // namespace wevi_fuzz_mcp_input
