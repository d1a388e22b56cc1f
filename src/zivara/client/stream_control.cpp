// What the host streams to this controller: subscription, quality, key-frame
// requests, the web view's own acknowledgements, the host settings that go
// with a stream, and the replay of all of it onto a replacement session.
//
// Coroutine calls are made first and awaited after: g++ 12 may destroy a
// by-value argument of a call inside a co_await expression twice.
#include <fmt/format.h>

#include <algorithm>

#include "proto/event/session_events.hpp"
#include "zivara/client/client.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::client {
namespace {

using namespace wevi_zivara::rt::race_operators;
using wevi_proto::StreamQualityPreset;
using wevi_proto::WrpEvent;
using wevi_proto::WrpRpcRequest;
namespace req = wevi_proto::request;
using Status = std::expected<void, std::string>;

constexpr std::uint64_t kSubscribeTimeoutSecs = 10;
constexpr std::uint64_t kSettingTimeoutSecs = 5;
constexpr std::uint32_t kMinHeightPx = 720;
constexpr std::uint32_t kMaxHeightPx = 2160;
constexpr std::uint32_t kFallbackBitrateKbps = 45000;
constexpr auto kFirstPictureWait = std::chrono::milliseconds(120);

const CallKinds kAnyReply{{WrpEvent::ActionOk}, {}};
const CallKinds kActionOk{{WrpEvent::ActionOk}, {}};

bool expects_video(const std::vector<std::uint8_t>& codecs) {
  return std::any_of(codecs.begin(), codecs.end(), [](std::uint8_t c) { return c == 3 || c == 4; });
}

// The codec bytes the request can name; unknown numbers are left out.
std::vector<wevi_proto::wire::VideoFrameCodec> codec_list(const std::vector<std::uint8_t>& codecs) {
  std::vector<wevi_proto::wire::VideoFrameCodec> out;
  for (std::uint8_t b : codecs)
    if (auto c = wevi_proto::wire::codec_from_wire_byte(b)) out.push_back(*c);
  return out;
}

bool mentions_original_refusal(std::string_view e) {
  for (std::string_view marker : {"unknown variant", "invalid_rpc", "Original", "original"})
    if (e.find(marker) != std::string_view::npos) return true;
  return false;
}

// Only action_ok counts; anything else fails with `prefix` and its debug form.
template <class R>
std::expected<R, std::string> action_ok(std::expected<wevi_proto::WrpRpcMessage, std::string> reply,
                                        std::string_view prefix) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto* ok = reply->get<wevi_proto::event::ActionOk>();
  if (!ok) return std::unexpected(std::string(prefix) + reply->debug_text());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return ok->detail;
  }
}

}  // namespace

asio::awaitable<Status> WrpZivaraClient::subscribe_stream_with_codecs(std::string target_id, std::uint32_t max_fps,
                                                                      std::vector<std::uint8_t> codecs) {
  (void)stream_subscription.with(
      [&](std::optional<StreamSubscription>& s) { s = StreamSubscription{target_id, max_fps, codecs}; });
  frame_store->prepare_for_resubscribe(expects_video(codecs));
  // This controller lays changed rectangles over the picture it holds (inbound_media.cpp).
  req::SubscribeStream r{std::move(target_id), max_fps != 0 ? max_fps : 1, codec_list(codecs), true};
  auto call = call_rpc(WrpRpcRequest(std::move(r)), kSubscribeTimeoutSecs, kAnyReply);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Status{};
}

asio::awaitable<Status> WrpZivaraClient::unsubscribe_stream() {
  (void)stream_subscription.with([](std::optional<StreamSubscription>& s) { s.reset(); });
  frame_store->prepare_for_resubscribe(false);
  frame_store->reset_arrival();
  auto call = call_rpc(WrpRpcRequest(req::UnsubscribeStream{}), kSettingTimeoutSecs, kAnyReply);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Status{};
}

asio::awaitable<Status> WrpZivaraClient::set_stream_quality_ex(std::string target_id,
                                                               std::optional<StreamQualityPreset> preset,
                                                               std::optional<std::uint32_t> max_fps,
                                                               std::optional<std::uint32_t> max_height_px,
                                                               std::optional<std::uint32_t> bitrate_kbps,
                                                               std::optional<bool> dynamic_fps) {
  if (max_height_px == 0u) max_height_px.reset();
  if (max_height_px) max_height_px = std::clamp(*max_height_px, kMinHeightPx, kMaxHeightPx);
  const std::optional<std::uint32_t> fps = max_fps && *max_fps != 0 ? max_fps : std::nullopt;
  auto attempt = [&](StreamQuality q) -> asio::awaitable<std::expected<wevi_proto::WrpRpcMessage, std::string>> {
    (void)stream_quality.with([&](std::optional<StreamQuality>& s) { s = q; });
    // A request without a preset leaves the choice to the host ("auto").
    req::SetStreamQuality r{
        q.target_id, q.preset.value_or(StreamQualityPreset::Auto), fps, q.max_height_px, q.bitrate_kbps, q.dynamic_fps};
    auto call = call_rpc(WrpRpcRequest(std::move(r)), kSettingTimeoutSecs, kActionOk);
    co_return co_await std::move(call);
  };
  auto first = attempt(StreamQuality{target_id, max_fps, max_height_px, bitrate_kbps, preset, dynamic_fps});
  auto reply = co_await std::move(first);
  if (!reply && preset == StreamQualityPreset::Original && mentions_original_refusal(reply.error())) {
    auto fallback =
        attempt(StreamQuality{target_id, max_fps, max_height_px.value_or(kMaxHeightPx),
                              bitrate_kbps.value_or(kFallbackBitrateKbps), StreamQualityPreset::Ultra, dynamic_fps});
    reply = co_await std::move(fallback);
  }
  co_return action_ok<void>(std::move(reply), "unexpected SetStreamQuality reply: ");
}

std::expected<void, std::string> WrpZivaraClient::request_keyframe_with_flags(std::uint8_t flags) {
  if (!connected_->load()) return std::unexpected(std::string(text::kPeerDisconnected));
  wevi_proto::wire::VideoFrameAck ack;
  ack.acked_seq = frame_store->delivered_seq();
  ack.flags = static_cast<std::uint8_t>(flags | wevi_proto::wire::kAckRequestKeyframe);
  auto bytes = ack.encode_auto();
  // A key-frame request travels both ways: UDP when it takes it, and the session.
  (void)try_send_udp_ctrl_now(bytes);
  if (!queue_packet(std::move(bytes))) return std::unexpected(std::string(text::kSendChannelClosed));
  return {};
}

std::expected<void, std::string> WrpZivaraClient::send_video_ack(wevi_proto::wire::VideoFrameAck ack) {
  if (!connected_->load()) return std::unexpected(std::string(text::kPeerDisconnected));
  ui_acks->store(true);
  client_stage_tenths_ms.store(
      static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{ack.render_delay_ms} * 10, 65535)));
  auto bytes = enrich_ack(*this, ack).encode_auto();
  if (try_send_udp_ctrl_now(bytes)) return {};
  if (!queue_packet(std::move(bytes))) return std::unexpected(std::string(text::kSendChannelClosed));
  return {};
}

bool WrpZivaraClient::is_stream_subscribed() const {
  return stream_subscription.read([](const std::optional<StreamSubscription>& s) { return s.has_value(); })
      .value_or(false);
}

PipelineSnapshot WrpZivaraClient::pipeline_snapshot() const {
  PipelineSnapshot s;
  s.video_loss_events = video_loss_events.load();
  s.client_stage_ms = static_cast<float>(client_stage_tenths_ms.load()) / 10.0f;
  // The record holds bytes 1..11 of the packet: index i is packet byte i + 1.
  const auto t = pipeline_telemetry.read([](const PipelineTelemetry& p) { return p; }).value_or(PipelineTelemetry{});
  auto u16 = [&](std::size_t packet_byte) {
    return static_cast<std::uint16_t>(t[packet_byte - 1] | (t[packet_byte] << 8));
  };
  for (std::size_t k = 0; k < 3; ++k) s.host_stage_ms[k] = static_cast<float>(u16(4 + 2 * k)) / 10.0f;
  s.host_word = u16(10);
  s.host_bytes = {t[1], t[2]};
  for (std::size_t k = 0; k < 3; ++k) s.host_flags[k] = (t[0] >> k) & 1;
  return s;
}

std::optional<std::pair<std::uint64_t, std::string>> WrpZivaraClient::pushed_clipboard_since(
    std::uint64_t after) const {
  return mirror_.read([&](const auto& m) { return m.pushed_clipboard_since(after); }).value_or(std::nullopt);
}

asio::awaitable<Status> WrpZivaraClient::set_cursor_capture(std::string target_id, bool capture) {
  (void)cursor_capture.with([&](std::optional<CursorCapture>& c) { c = CursorCapture{target_id, capture}; });
  auto call =
      call_rpc(WrpRpcRequest(req::SetCursorCapture{std::move(target_id), capture}), kSettingTimeoutSecs, kActionOk);
  auto reply = co_await std::move(call);
  co_return action_ok<void>(std::move(reply), "unexpected SetCursorCapture reply: ");
}

asio::awaitable<Status> WrpZivaraClient::set_auto_clipboard(bool enabled) {
  auto_clipboard.store(enabled, std::memory_order_relaxed);
  auto call = call_rpc(WrpRpcRequest(req::SetAutoClipboard{enabled}), kSettingTimeoutSecs, kActionOk);
  auto reply = co_await std::move(call);
  co_return action_ok<void>(std::move(reply), "unexpected SetAutoClipboard reply: ");
}

asio::awaitable<std::expected<std::string, std::string>> WrpZivaraClient::send_key_combo(std::string target_id,
                                                                                         std::string combo) {
  auto call = call_rpc(WrpRpcRequest(req::SendKeyCombo{std::move(target_id), std::move(combo)}), kSettingTimeoutSecs,
                       kActionOk);
  auto reply = co_await std::move(call);
  co_return action_ok<std::string>(std::move(reply), "unexpected SendKeyCombo reply: ");
}

asio::awaitable<void> WrpZivaraClient::release_all_modifiers(std::string target_id) {
  if (!connected_->load()) co_return;
  release_held_inputs_now();
  (void)send_input_now(wevi_proto::wire::WrpInputPacket::ReleaseAll{});
  auto combo = send_key_combo(std::move(target_id), "release_all_modifiers");
  (void)co_await std::move(combo);
}

asio::awaitable<void> WrpZivaraClient::clone_stream_state_from(std::shared_ptr<WrpZivaraClient> source) {
  if (!source) co_return;
  if (auto c = source->cursor_state.read([](const CursorState& s) { return s; }))
    (void)cursor_state.with([&](CursorState& s) { s = *c; });
  if (source->ui_acks->load()) ui_acks->store(true);
  if (source->auto_clipboard.load(std::memory_order_relaxed)) {
    auto on = set_auto_clipboard(true);
    (void)co_await std::move(on);
  }
  auto capture = source->cursor_capture.read([](const auto& v) { return v; }).value_or(std::nullopt);
  auto subscription = source->stream_subscription.read([](const auto& v) { return v; }).value_or(std::nullopt);
  auto quality = source->stream_quality.read([](const auto& v) { return v; }).value_or(std::nullopt);
  auto replay_quality = [&]() -> asio::awaitable<void> {
    if (!quality) co_return;
    auto op = set_stream_quality_ex(quality->target_id, quality->preset, quality->max_fps, quality->max_height_px,
                                    quality->bitrate_kbps, quality->dynamic_fps);
    (void)co_await std::move(op);
  };
  auto replay_capture = [&]() -> asio::awaitable<void> {
    if (!capture) co_return;
    auto op = set_cursor_capture(capture->target_id, capture->capture);
    (void)co_await std::move(op);
  };
  if (!subscription) {
    co_await replay_quality();
    co_await replay_capture();
    co_return;
  }
  auto signal = frame_store->frame_signal();
  auto subscribe = subscribe_stream_with_codecs(subscription->target_id, subscription->max_fps, subscription->codecs);
  if (!co_await std::move(subscribe)) {
    co_await replay_capture();
    co_return;
  }
  co_await replay_quality();
  co_await replay_capture();
  auto has_picture = [&] { return frame_store->has_ready_h264_after(0) || frame_store->latest().has_value(); };
  if (!has_picture()) (void)request_keyframe_with_flags(0);
  const auto until = std::chrono::steady_clock::now() + kFirstPictureWait;
  while (!has_picture()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto r = co_await (signal.changed() || rt::sleep_for(until - now));
    if (r.index() != 0 || !std::get<0>(r)) break;
  }
}

}  // namespace wevi_zivara::client
