// Coroutine calls are made in a statement of their own and awaited after
// (g++ 12 mishandles temporaries inside a co_await expression).
#include "app/commands/session/stream_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/commands/call_args.hpp"
#include "app/commands/session/clipboard_commands.hpp"
#include "app/commands/session/input_commands.hpp"
#include "app/commands/session/live_meta.hpp"
#include "proto/diag/diag.hpp"
#include "proto/json/record.hpp"
#include "proto/json/writer.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/wire/video_codec.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_proto::StreamQualityPreset;
using wevi_proto::wire::VideoFrameCodec;
using wevi_proto::wire::wire_byte;

constexpr std::uint32_t kDefaultFps = 90;
constexpr std::uint32_t kMinHeightPx = 720, kMaxHeightPx = 4320;
// Windows that a close from the UI never closes.
constexpr std::string_view kKeptWindows[] = {"main", "host-guard-banner"};

struct PresetWord {
  std::string_view word;
  StreamQualityPreset preset;
  std::optional<std::uint32_t> height;
};
constexpr PresetWord kPresetWords[] = {
    {"original", StreamQualityPreset::Original, std::nullopt},
    {"lossless", StreamQualityPreset::Original, std::nullopt},
    {"native", StreamQualityPreset::Original, std::nullopt},
    {"ultra", StreamQualityPreset::Ultra, std::nullopt},
    {"p4k", StreamQualityPreset::Ultra, 2160},
    {"p2k", StreamQualityPreset::Ultra, 1440},
    {"balanced", StreamQualityPreset::Balanced, 1080},
    {"p1080", StreamQualityPreset::Balanced, 1080},
    {"smooth", StreamQualityPreset::Smooth, 720},
    {"p720", StreamQualityPreset::Smooth, 720},
    {"low", StreamQualityPreset::Smooth, 720},
    {"ultra_low", StreamQualityPreset::Smooth, 720},
};

std::string host_payload(std::string_view host_id) {
  std::string out;
  wevi_proto::json::Writer w(out);
  w.begin_object();
  w.key("host_id");
  w.string(host_id);
  w.end_object();
  return out;
}

}  // namespace

StreamQualityChoice parse_stream_quality_preset_arg(std::string_view preset,
                                                    std::optional<std::uint32_t> max_height_px) {
  std::string word(wevi_proto::unicode::trim_white_space(preset));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
  StreamQualityChoice choice;
  for (const PresetWord& p : kPresetWords)
    if (p.word == word) choice = {p.preset, p.height};
  if (max_height_px && *max_height_px != 0)
    choice.max_height_px = std::clamp(*max_height_px, kMinHeightPx, kMaxHeightPx);
  return choice;
}

std::vector<std::uint8_t> stream_codec_preference(bool prefer_h264, bool prefer_hevc) {
  std::vector<VideoFrameCodec> list;
  if (prefer_hevc)
    list = {VideoFrameCodec::HevcAnnexB, VideoFrameCodec::H264AnnexB, VideoFrameCodec::ZlibRgb565,
            VideoFrameCodec::ZlibRgba, VideoFrameCodec::RawRgba};
  else if (prefer_h264)
    list = {VideoFrameCodec::H264AnnexB, VideoFrameCodec::ZlibRgb565, VideoFrameCodec::ZlibRgba,
            VideoFrameCodec::RawRgba};
  std::vector<std::uint8_t> bytes;
  for (VideoFrameCodec c : list) bytes.push_back(wire_byte(c));
  return bytes;
}

asio::awaitable<Sent> subscribe_zivara_stream(ZivaraAppState& state, std::string window_label, std::string host_id,
                                              std::string target_id, std::optional<std::uint32_t> max_fps,
                                              std::optional<bool> prefer_h264, std::optional<bool> prefer_hevc) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  state.record_window_stream(window_label, host_id);
  const std::uint32_t fps = max_fps.value_or(kDefaultFps);
  const bool h264 = prefer_h264.value_or(false), hevc = prefer_hevc.value_or(false);
  wevi_proto::diag::record_crash_breadcrumb(fmt::format("subscribe_stream(platform={}, fps={}, h264={}, hevc={})",
                                                        (*client)->identity.host_platform, fps, h264, hevc));
  auto op = (*client)->subscribe_stream_with_codecs(std::move(target_id), fps, stream_codec_preference(h264, hevc));
  co_return co_await std::move(op);
}

asio::awaitable<void> unsubscribe_zivara_stream(const SessionEnv& env, ZivaraAppState& state, std::string window_label,
                                                std::string host_id) {
  (void)state.clear_window_stream(window_label, host_id);
  bool other_window = false;
  auto asking = on_windows(
      env, [&](WindowControl& w) { other_window = state.has_any_other_window_viewing_host(w, host_id, window_label); });
  co_await std::move(asking);
  if (other_window) co_return;
  auto client = get_client(state, host_id);
  if (!client) co_return;
  auto op = (*client)->unsubscribe_stream();
  (void)co_await std::move(op);
}

asio::awaitable<void> close_current_zivara_window(const SessionEnv& env, ZivaraAppState& state,
                                                  std::string window_label, std::optional<std::string> host_id,
                                                  std::optional<bool> disconnect_host) {
  std::optional<ClosedZivaraWindow> closed;
  auto untracking = on_windows(env, [&](WindowControl& w) { closed = state.untrack_window(w, window_label); });
  co_await std::move(untracking);

  std::optional<std::string> host;
  if (host_id && !wevi_proto::unicode::trim_white_space(*host_id).empty())
    host = std::move(*host_id);
  else if (closed)
    host = closed->host_id;
  const bool viewed_elsewhere = closed && closed->other_window_viewing;
  if (disconnect_host.value_or(true) && host && !viewed_elsewhere) {
    state.clear_all_streams_for_host(*host);
    const auto found = state.clients->find(*host);
    const ZivaraAppState::ClientPtr client = found ? *found : nullptr;
    if (client && state.should_preserve_client_on_window_close(*host, *client)) {
      auto op = client->unsubscribe_stream();
      (void)co_await std::move(op);
    } else {
      state.clear_silent_upgrade_backoff(*host);
      const auto removed = state.clients->clients.with([&](auto& m) -> ZivaraAppState::ClientPtr {
        const auto it = m.find(*host);
        if (it == m.end()) return nullptr;
        auto c = std::move(it->second);
        m.erase(it);
        return c;
      });
      if (removed && *removed) (*removed)->disconnect();
      auto closing = on_windows(env, [&](WindowControl& w) {
        for (const std::string& label : state.forget_windows_of_host(*host))
          if (w.window_exists(label)) w.close_window(label);
      });
      co_await std::move(closing);
      if (env.emit) env.emit("zivara-host-manually-disconnected", host_payload(*host));
    }
  }
  if (std::find(std::begin(kKeptWindows), std::end(kKeptWindows), window_label) != std::end(kKeptWindows)) co_return;
  auto closing = on_windows(env, [&](WindowControl& w) { w.close_window(window_label); });
  co_await std::move(closing);
}

asio::awaitable<Sent> set_zivara_stream_quality(ZivaraAppState& state, std::string host_id, std::string target_id,
                                                std::string preset, std::optional<std::uint32_t> max_fps,
                                                std::optional<std::uint32_t> max_height_px,
                                                std::optional<std::uint32_t> bitrate_kbps,
                                                std::optional<bool> dynamic_fps) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const StreamQualityChoice choice = parse_stream_quality_preset_arg(preset, max_height_px);
  auto op = (*client)->set_stream_quality_ex(std::move(target_id), choice.preset, max_fps, choice.max_height_px,
                                             bitrate_kbps, dynamic_fps);
  co_return co_await std::move(op);
}

asio::awaitable<Sent> set_zivara_cursor_capture(ZivaraAppState& state, std::string host_id, std::string target_id,
                                                bool capture_cursor) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->set_cursor_capture(std::move(target_id), capture_cursor);
  co_return co_await std::move(op);
}

namespace {

using ipc::Answer;
using ipc::Call;
using Env = std::shared_ptr<const SessionEnv>;
using namespace args;

asio::awaitable<Answer> subscribe_body(Call c) {
  auto op = subscribe_zivara_stream(state_of(c), c.window.label, text(c, 0), text(c, 1),
                                    maybe_number<std::uint32_t>(c, 2), maybe_flag(c, 3), maybe_flag(c, 4));
  auto r = co_await std::move(op);
  co_return sent(std::move(r));
}

asio::awaitable<Answer> unsubscribe_body(Env env, Call c) {
  auto op = unsubscribe_zivara_stream(*env, state_of(c), c.window.label, text(c, 0));
  co_await std::move(op);
  co_return Answer::null();
}

asio::awaitable<Answer> close_window_body(Env env, Call c) {
  const auto host = given_text(c, 0);
  auto op = close_current_zivara_window(*env, state_of(c), c.window.label,
                                        host ? std::optional<std::string>(*host) : std::nullopt, maybe_flag(c, 1));
  co_await std::move(op);
  co_return Answer::null();
}

asio::awaitable<Answer> quality_body(Call c) {
  auto op =
      set_zivara_stream_quality(state_of(c), text(c, 0), text(c, 1), text(c, 2), maybe_number<std::uint32_t>(c, 3),
                                maybe_number<std::uint32_t>(c, 4), maybe_number<std::uint32_t>(c, 5), maybe_flag(c, 6));
  auto r = co_await std::move(op);
  co_return sent(std::move(r));
}

asio::awaitable<Answer> cursor_capture_body(Call c) {
  auto op = set_zivara_cursor_capture(state_of(c), text(c, 0), text(c, 1), flag(c, 2));
  auto r = co_await std::move(op);
  co_return sent(std::move(r));
}

Answer live_meta_body(const SessionEnv& env, Call& c) {
  auto meta = poll_zivara_live_meta(env, state_of(c), text(c, 0), number<std::uint64_t>(c, 1));
  if (!meta) return Answer::error(std::move(meta.error()));
  return Answer::json(wevi_proto::json::write_text(*meta));
}

}  // namespace

bool install_session_stream_commands(ipc::Dispatcher& dispatcher, SessionEnv session_env) {
  const Env env = std::make_shared<const SessionEnv>(std::move(session_env));
  bool ok = true;
  ok &= dispatcher.set_body("subscribe_zivara_stream", ipc::AsyncBody(subscribe_body));
  ok &= dispatcher.set_body("unsubscribe_zivara_stream",
                            ipc::AsyncBody([env](Call c) { return unsubscribe_body(env, std::move(c)); }));
  ok &= dispatcher.set_body("close_current_zivara_window",
                            ipc::AsyncBody([env](Call c) { return close_window_body(env, std::move(c)); }));
  ok &= dispatcher.set_body("set_zivara_stream_quality", ipc::AsyncBody(quality_body));
  ok &= dispatcher.set_body("set_zivara_cursor_capture", ipc::AsyncBody(cursor_capture_body));
  ok &= dispatcher.set_body("poll_zivara_live_meta", ipc::SyncBody([env](Call& c) { return live_meta_body(*env, c); }));
  ok &= install_session_input_commands(dispatcher);
  ok &= install_session_clipboard_commands(dispatcher, env);
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
