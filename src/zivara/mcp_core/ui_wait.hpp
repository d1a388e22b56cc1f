#pragma once
// Finding a host's UI element by what an agent can see of it, and acting on it: the
// selectors of `wevi_wait_ui` and `wevi_semantic_act`, the wait's options, and the
// pointer or touch packets an action sends at the element's centre. All pure (the tools
// are in ui_wait.cpp and semantic_act.cpp); the fuzz target checks them too.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/content/ui_node.hpp"
#include "proto/target/kinds.hpp"
#include "proto/wire/input_packet.hpp"
#include "zivara/mcp_core/errors.hpp"

namespace wevi_zivara::mcp_core {

// Both tools ask for this much of the tree and refuse a target without one thus.
inline constexpr std::uint8_t kSemanticTreeDepth = 8;
inline constexpr std::uint16_t kSemanticTreeNodes = 192;
inline constexpr std::string_view kSemanticHeadlessText = "headless server has no GUI semantic tree";
inline constexpr std::string_view kSemanticNoTreeText =
    "target does not expose semantic accessibility tree (supports_a11y_tree=false)";

// "text", "resource_id" and "content_desc": each a JSON string, trimmed and with ASCII
// letters lowered; a blank one counts as absent.
struct UiSelectors {
  std::optional<std::string> text, resource_id, content_desc;
  bool any() const { return text || resource_id || content_desc; }
};
UiSelectors read_ui_selectors(const nlohmann::json& args);

// Every present selector is a substring of the ASCII-lowered node: "text" of the title
// or the value, "resource_id" of the id, "content_desc" of the title, role or value.
bool ui_node_matches(const wevi_proto::UiNodeSummary& node, const UiSelectors& selectors);
// The first matching node in host order; none when nothing matches.
const wevi_proto::UiNodeSummary* find_ui_node(std::span<const wevi_proto::UiNodeSummary> nodes,
                                              const UiSelectors& selectors);

// What `wevi_wait_ui` waits for, at most how long and how often it looks.
struct UiWaitOptions {
  bool absent = false;                   // "state" "absent" in any letter case, not trimmed
  std::uint64_t timeout_ms = 5000;       // 200..30000
  std::uint64_t poll_interval_ms = 250;  // 100..2000
};
UiWaitOptions read_ui_wait_options(const nlohmann::json& args);

// A centre pixel on the normalised input axis: round(centre ÷ size × 65535), half away
// from zero, within the signed 32-bit range (below 65535 for a centre on the monitor).
std::int32_t semantic_norm_coord(std::uint32_t centre, std::uint32_t monitor_size);

// Phones, tablets and Android instances take touch; every other kind the mouse.
bool is_semantic_touch_target(wevi_proto::ZivaraNodeKind kind);

// The left button pressed (or released) at the point, or the finger of slot 0 (tracking
// id 1, pressure 512) put down (or lifted).
wevi_proto::wire::WrpInputPacket semantic_contact_packet(bool touch, bool down, std::int32_t x, std::int32_t y);

// "action" trimmed and lowered; absent or not a string: "tap".
std::string read_semantic_action(const nlohmann::json& args);

// What an action does at the element: press, hold, release, and for "type" the text
// committed 40 ms after the release.
struct SemanticActPlan {
  std::chrono::milliseconds hold{0};
  std::optional<std::string> text;
};
inline constexpr std::chrono::milliseconds kSemanticTypeGap{40};
// "tap" and "click", "long_press" ("duration_ms" 250..3000, else 650) and "type"
// ("input_text" required, at most 16 KiB); anything else INVALID_ARGUMENT.
std::expected<SemanticActPlan, McpStructuredError> plan_semantic_action(std::string_view action, bool touch,
                                                                        const nlohmann::json& args);

}  // namespace wevi_zivara::mcp_core
