#include "app/commands/session/live_meta.hpp"

#include "app/commands/connect/connected_hosts.hpp"
#include "app/commands/connect/nic_hash_cache.hpp"
#include "proto/json/record.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

constexpr std::string_view kCursorCss[] = {
    "default",   "pointer",     "text",        "crosshair",   "grab", "grabbing", "ew-resize",
    "ns-resize", "nwse-resize", "nesw-resize", "not-allowed", "wait", "none",     "none",
};
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kMask53 = (std::uint64_t{1} << 53) - 1;

std::string_view transport_name(const wevi_zivara::client::ClientIdentity& id) {
  if (!id.via_relay) return "direct_p2p";
  return id.relay_kind == 2 ? "self_hosted_relay" : "official_relay";
}

}  // namespace

WEVI_JSON_RECORD_IMPL(ZivaraSessionLiveMeta, "ZivaraSessionLiveMeta", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("cursor_css", &ZivaraSessionLiveMeta::cursor_css),
                      wevi_proto::json::required("cursor_visible", &ZivaraSessionLiveMeta::cursor_visible),
                      wevi_proto::json::required("clipboard_seq", &ZivaraSessionLiveMeta::clipboard_seq),
                      wevi_proto::json::optional("clipboard_text", &ZivaraSessionLiveMeta::clipboard_text),
                      wevi_proto::json::required("live_rtt_ms", &ZivaraSessionLiveMeta::live_rtt_ms),
                      wevi_proto::json::required("udp_active", &ZivaraSessionLiveMeta::udp_active),
                      wevi_proto::json::required("transport_kind", &ZivaraSessionLiveMeta::transport_kind),
                      wevi_proto::json::required("addr", &ZivaraSessionLiveMeta::addr),
                      wevi_proto::json::required("trust_asked", &ZivaraSessionLiveMeta::trust_asked),
                      wevi_proto::json::required("local_nic_hash", &ZivaraSessionLiveMeta::local_nic_hash),
                      wevi_proto::json::required("capture_ms", &ZivaraSessionLiveMeta::capture_ms),
                      wevi_proto::json::required("encode_ms", &ZivaraSessionLiveMeta::encode_ms),
                      wevi_proto::json::required("pacer_ms", &ZivaraSessionLiveMeta::pacer_ms),
                      wevi_proto::json::required("decode_ms", &ZivaraSessionLiveMeta::decode_ms),
                      wevi_proto::json::required("fec_active", &ZivaraSessionLiveMeta::fec_active),
                      wevi_proto::json::required("fec_recovered", &ZivaraSessionLiveMeta::fec_recovered),
                      wevi_proto::json::required("quality_tier", &ZivaraSessionLiveMeta::quality_tier),
                      wevi_proto::json::required("session_state", &ZivaraSessionLiveMeta::session_state),
                      wevi_proto::json::required("targets_hash", &ZivaraSessionLiveMeta::targets_hash),
                      wevi_proto::json::required("session_serial", &ZivaraSessionLiveMeta::session_serial))

std::string_view cursor_css(std::uint8_t kind) {
  return kind < std::size(kCursorCss) ? kCursorCss[kind] : kCursorCss[0];
}

std::uint64_t targets_hash(std::span<const wevi_proto::ZivaraTargetSummary> targets) {
  std::uint64_t h = kFnvOffset ^ targets.size();
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * kFnvPrime; };
  for (const auto& t : targets) {
    for (unsigned char ch : t.id) mix(ch);
    for (unsigned char ch : t.status) mix(ch);
    mix(t.resolution.width);
    mix(t.resolution.height);
    mix(t.refresh_rate);
  }
  const std::uint64_t masked = h & kMask53;
  return masked == 0 ? 1 : masked;
}

std::expected<ZivaraSessionLiveMeta, std::string> poll_zivara_live_meta(const SessionEnv& env, ZivaraAppState& state,
                                                                        std::string_view host_id,
                                                                        std::uint64_t since_clipboard_seq) {
  auto found = get_client(state, host_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const wevi_zivara::client::WrpZivaraClient& c = **found;
  if (!c.is_connected()) {
    evict_kicked_zivara_hosts(state, env.host_ui);
    return std::unexpected(std::string("ZIVARA_HOST_DISCONNECTED"));
  }
  ZivaraSessionLiveMeta m;
  const auto cursor = c.cursor_state.read([](const wevi_zivara::client::CursorState& s) { return s; })
                          .value_or(wevi_zivara::client::CursorState{});
  m.cursor_css = cursor_css(cursor.shape);
  m.cursor_visible = cursor.visible;
  if (auto pushed = c.pushed_clipboard_since(since_clipboard_seq)) {
    m.clipboard_seq = pushed->first;
    m.clipboard_text = std::move(pushed->second);
  } else {
    m.clipboard_seq = since_clipboard_seq;
  }
  const auto pipeline = c.pipeline_snapshot();
  m.capture_ms = pipeline.host_stage_ms[0];
  m.encode_ms = pipeline.host_stage_ms[1];
  m.pacer_ms = pipeline.host_stage_ms[2];
  m.decode_ms = pipeline.client_stage_ms;
  m.fec_active = pipeline.host_flags[0];
  m.fec_recovered = pipeline.video_loss_events;
  m.quality_tier = pipeline.host_bytes[0];
  m.session_state = pipeline.host_flags[1] ? "degraded" : pipeline.host_flags[2] ? "still" : "connected";
  m.targets_hash = targets_hash(c.cached_targets());
  m.session_serial = c.serial;
  const std::uint32_t rtt = c.rtt_ms.load();
  m.live_rtt_ms = rtt != 0 ? rtt : c.identity.connect_ms;
  m.udp_active = c.udp_fast_active.load();
  m.transport_kind = transport_name(c.identity);
  m.addr = c.identity.endpoint_url;
  m.trust_asked = c.identity.trust_asked;
  m.local_nic_hash = nic_hash_cache::cached_local_nic_hash();
  return m;
}

}  // namespace wevi_zivara_app_lib::commands
