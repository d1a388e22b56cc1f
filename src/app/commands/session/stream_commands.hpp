// A window's live stream of a connected host: subscribe and unsubscribe the
// calling window, close it (and, unless another window or a kept session
// still needs it, end the host's connection), the stream quality presets and
// cursor capture. The asynchronous bodies run on the runtime; every step on
// a window runs on the shell's main thread through `SessionEnv::windows`.
// The key-frame request and frame socket tickets are synchronous adapters
// (app/commands/session_commands.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/commands/session/session_env.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "proto/target/kinds.hpp"

namespace wevi_zivara_app_lib::commands {

using Sent = std::expected<void, std::string>;

// The preset word (trimmed, ASCII lower case) and the optional height:
// "original"/"lossless"/"native" Original; "ultra" Ultra; "p4k" Ultra 2160;
// "p2k" Ultra 1440; "balanced"/"p1080" Balanced 1080; "smooth"/"p720"/"low"/
// "ultra_low" Smooth 720; anything else Auto. A given height other than 0
// replaces the word's, clamped to 720..4320.
struct StreamQualityChoice {
  wevi_proto::StreamQualityPreset preset = wevi_proto::StreamQualityPreset::Auto;
  std::optional<std::uint32_t> max_height_px;
  friend bool operator==(const StreamQualityChoice&, const StreamQualityChoice&) = default;
};
StreamQualityChoice parse_stream_quality_preset_arg(std::string_view preset,
                                                    std::optional<std::uint32_t> max_height_px);

// The codec preference list as wire bytes, most preferred first: HEVC, H.264,
// RGB565, RGBA (zlib), raw RGBA with `prefer_hevc`; the same without HEVC with
// `prefer_h264`; else empty (the host chooses).
std::vector<std::uint8_t> stream_codec_preference(bool prefer_h264, bool prefer_hevc);

// Binds the window to the host (kept also when the request fails), then
// subscribes at `max_fps` (90 when not given).
asio::awaitable<Sent> subscribe_zivara_stream(ZivaraAppState& state, std::string window_label, std::string host_id,
                                              std::string target_id, std::optional<std::uint32_t> max_fps,
                                              std::optional<bool> prefer_h264, std::optional<bool> prefer_hevc);
// Drops the window's binding to the host; unsubscribes unless another window
// still shows the host. Never fails.
asio::awaitable<void> unsubscribe_zivara_stream(const SessionEnv& env, ZivaraAppState& state, std::string window_label,
                                                std::string host_id);
// Forgets the calling window and closes it ("main" and "host-guard-banner"
// stay open); with `disconnect_host` (default true) ends the connection of
// the given host (else the window's) unless another window shows it, or only
// stops its stream while the session is to be kept. Never fails.
asio::awaitable<void> close_current_zivara_window(const SessionEnv& env, ZivaraAppState& state,
                                                  std::string window_label, std::optional<std::string> host_id,
                                                  std::optional<bool> disconnect_host);
asio::awaitable<Sent> set_zivara_stream_quality(ZivaraAppState& state, std::string host_id, std::string target_id,
                                                std::string preset, std::optional<std::uint32_t> max_fps,
                                                std::optional<std::uint32_t> max_height_px,
                                                std::optional<std::uint32_t> bitrate_kbps,
                                                std::optional<bool> dynamic_fps);
asio::awaitable<Sent> set_zivara_cursor_capture(ZivaraAppState& state, std::string host_id, std::string target_id,
                                                bool capture_cursor);

// Installs the stream, live metadata, input and clipboard commands; false
// when a name is no command of its mode in the table.
bool install_session_stream_commands(ipc::Dispatcher& dispatcher, SessionEnv env);

}  // namespace wevi_zivara_app_lib::commands
