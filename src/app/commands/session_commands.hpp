// The remote-session command bodies that the synchronous adapters call: input
// and acknowledgements for a connected host (each looks its client up with
// `get_client`), the loopback frame socket's port and tickets, the package
// paths waiting for the UI, and the built-in keymap presets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "app/agent_host/views.hpp"
#include "app/state/app_state.hpp"
#include "core/input/domain_event.hpp"
#include "core/keymap/profile.hpp"
#include "proto/json/decl.hpp"
#include "proto/wire/touch_slot.hpp"

namespace wevi_zivara_app_lib::commands {

using Sent = std::expected<void, std::string>;

Sent send_zivara_pointer(std::string_view host_id, bool relative, std::uint8_t buttons, std::int32_t x_or_dx,
                         std::int32_t y_or_dy, const ZivaraAppState& state);
Sent send_zivara_wheel(std::string_view host_id, bool line_units, float dx, float dy, const ZivaraAppState& state);
// Absent modifiers and lock flags are 0.
Sent send_zivara_hid_key(std::string_view host_id, std::uint16_t usb_hid_usage, bool pressed,
                         std::optional<std::uint8_t> modifiers, std::optional<std::uint8_t> lock_flags,
                         const ZivaraAppState& state);
// The rate goes as kilobytes per second (65535 from 524,280 kbit/s on).
Sent send_zivara_video_ack(std::string_view host_id, std::uint32_t acked_seq, std::uint16_t render_delay_ms,
                           std::uint32_t rx_kbps, std::uint16_t jitter_ms, const ZivaraAppState& state);
Sent send_zivara_gamepad(std::string_view host_id, std::uint32_t buttons, std::int16_t lx, std::int16_t ly,
                         std::int16_t rx, std::int16_t ry, std::uint16_t lt, std::uint16_t rt,
                         const ZivaraAppState& state);
Sent send_zivara_multitouch(std::string_view host_id, std::vector<wevi_proto::wire::TouchSlotCommand> slots,
                            bool normalized, const ZivaraAppState& state);
// Exact names "back", "home", "recents", "vol_up", "vol_down", "rotate",
// "wake", "lock"; else "unknown nav action '<nav>'".
Sent send_zivara_nav(std::string_view host_id, std::string_view nav, const ZivaraAppState& state);
// The event projected onto the target's resolution (1920 x 1080 for a target
// the client does not list), sent as one contact in pixels.
Sent send_zivara_domain_event(std::string_view host_id, std::string_view target_id,
                              const wevi_core::input::InputDomainEvent& event, const ZivaraAppState& state);
// Terminal sizes as they are sent to the host: columns 20..400, rows 6..200.
std::uint16_t clamp_terminal_cols(std::uint16_t cols);
std::uint16_t clamp_terminal_rows(std::uint16_t rows);
// The size clamped; absent pixel sizes are 0.
Sent resize_zivara_terminal(std::string_view host_id, std::uint16_t term_num, std::uint16_t cols, std::uint16_t rows,
                            std::optional<std::uint16_t> pixel_width, std::optional<std::uint16_t> pixel_height,
                            const ZivaraAppState& state);
// The trimmed, lower-cased name: "eof" and "ctrl_d" send the byte 0x04, "quit"
// and "sigquit" 0x1C, any other a terminal signal of that name; else
// "unsupported terminal signal '<name>'".
Sent signal_zivara_terminal(std::string_view host_id, std::uint16_t term_num, std::string_view signal,
                            const ZivaraAppState& state);
// Base64 data (which wins when given, "invalid base64 terminal input" when
// it does not decode) or the text's UTF-8 bytes; nothing is sent when
// neither has content.
Sent write_zivara_terminal(std::string_view host_id, std::uint16_t term_num,
                           std::optional<std::string_view> data_base64, std::optional<std::string_view> text,
                           const ZivaraAppState& state);

// At most this many bytes per staged piece, and per staged file.
inline constexpr std::size_t kMaxStagedChunkBytes = std::size_t{4} << 20;
inline constexpr std::uint64_t kMaxStagedPackageBytes = std::uint64_t{2} << 30;
inline constexpr std::string_view kStagedChunkTooLarge = "package chunk exceeds 4 MiB limit";
inline constexpr std::string_view kStagedPackageTooLarge = "staged package exceeds 2 GiB limit";

// The upload id's ASCII letters, digits, "-" and "_", in their order.
std::string clean_upload_id(std::string_view upload_id);
// The last component of the name ("" and "." components ignored), every
// character other than ASCII letters, digits, "-", "." and "_" made one "_";
// "package.apk" when no component is left, it is "..", or the name is not UTF-8.
std::string staged_file_name(std::string_view file_name);

// Appends the chunk to <data dir>/uploads/<upload id>/<file name> (truncated
// first when `reset`), both names cleaned as above ("invalid upload_id" when
// nothing is left of the id). Directories 0700, the file 0600. A piece
// over 4 MiB or a file that would pass 2 GiB is refused before anything is
// written. The staged file's full path, or the system's error text.
std::expected<std::string, std::string> stage_local_package_chunk(std::string_view upload_id,
                                                                  std::string_view file_name,
                                                                  std::span<const std::uint8_t> chunk, bool reset,
                                                                  const ZivaraAppState& state);

// The output drained since the last poll, padded standard base64.
struct ZivaraTerminalPollView {
  std::string data_base64;
  std::optional<std::uint64_t> latest_offset;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> exit_reason;
  friend bool operator==(const ZivaraTerminalPollView&, const ZivaraTerminalPollView&) = default;
};
WEVI_JSON_RECORD(ZivaraTerminalPollView);
std::expected<ZivaraTerminalPollView, std::string> poll_zivara_terminal_output(std::string_view host_id,
                                                                               std::uint16_t term_num,
                                                                               const ZivaraAppState& state);

// The host's next live packet after `last_seq`; empty when there is none or
// the host is not connected.
std::vector<std::uint8_t> poll_zivara_frame(std::string_view host_id, std::uint32_t last_seq,
                                            const ZivaraAppState& state);
Sent send_zivara_text(std::string_view host_id, std::string_view text, const ZivaraAppState& state);
Sent request_zivara_keyframe(std::string_view host_id, const ZivaraAppState& state);

// The paths handed over at start-up or by a second instance, oldest first,
// each once; empty when the list's lock is poisoned.
std::vector<std::string> take_pending_package_paths(ZivaraAppState& state);

// The frame socket server's port, started on `runtime` when none runs yet;
// 0 when it cannot be started (a later call tries again).
std::uint16_t ensure_frame_ws_server(ZivaraAppState& state, const asio::any_io_executor& runtime);

struct FrameWsTicket {
  std::uint16_t port = 0;
  std::string ticket;  // empty: none issued
};
std::string frame_ws_ticket_json(const FrameWsTicket& t);
// A one-time ticket for the trimmed host id (none for a blank one or without
// a server).
FrameWsTicket issue_zivara_frame_ws_ticket(std::string_view host_id, ZivaraAppState& state,
                                           const asio::any_io_executor& runtime);

// The five presets in preset order, each with its number of bindings (0 when
// its profile cannot be built).
std::vector<BuiltinKeymapSummary> list_builtin_keymap_presets();
// The preset's profile for `package_name`, or the keymap error's display text.
std::expected<wevi_core::input::KeymapProfile, std::string> get_builtin_keymap_profile(std::string_view preset_id,
                                                                                       std::string_view package_name);

}  // namespace wevi_zivara_app_lib::commands
