#include "app/commands/session_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <span>

#include "core/keymap/presets.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/wire/input_packet.hpp"
#include "proto/wire/term_packet.hpp"
#include "proto/wire/video_packet.hpp"
#include "zivara/client/client.hpp"
#include "zivara/frame_ws/server.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/unique_fd.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_proto::wire::WrpInputPacket;

// The package name the preset listing builds its profiles for, to count their bindings.
constexpr std::string_view kPresetCountPackage = "com.wevi.keymap.preview";
constexpr std::uint32_t kSaturatedRxKbps = 524'280;
constexpr std::uint16_t kMinCols = 20, kMaxCols = 400, kMinRows = 6, kMaxRows = 200;
constexpr std::pair<std::string_view, wevi_proto::wire::NavAction> kNavActions[] = {
    {"back", wevi_proto::wire::NavAction::Back},           {"home", wevi_proto::wire::NavAction::Home},
    {"recents", wevi_proto::wire::NavAction::Recents},     {"vol_up", wevi_proto::wire::NavAction::VolumeUp},
    {"vol_down", wevi_proto::wire::NavAction::VolumeDown}, {"rotate", wevi_proto::wire::NavAction::Rotate},
    {"wake", wevi_proto::wire::NavAction::Wake},           {"lock", wevi_proto::wire::NavAction::Lock},
};
constexpr wevi_proto::DisplaySize kDefaultResolution{1920, 1080};
constexpr std::string_view kDefaultPackageFile = "package.apk";
constexpr std::uint8_t kEndOfFileByte[] = {0x04};
constexpr std::uint8_t kQuitByte[] = {0x1C};
constexpr std::span<const std::uint8_t> kEndOfFile{kEndOfFileByte};
constexpr std::span<const std::uint8_t> kQuit{kQuitByte};

template <class F>
Sent with_client(std::string_view host_id, const ZivaraAppState& state, F&& f) {
  auto client = get_client(state, host_id);
  if (!client) return std::unexpected(std::move(client.error()));
  return f(**client);
}

}  // namespace

Sent send_zivara_pointer(std::string_view host_id, bool relative, std::uint8_t buttons, std::int32_t x_or_dx,
                         std::int32_t y_or_dy, const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    return c.send_input_now(WrpInputPacket::Pointer{relative, buttons, x_or_dx, y_or_dy});
  });
}

Sent send_zivara_wheel(std::string_view host_id, bool line_units, float dx, float dy, const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    return c.send_input_now(WrpInputPacket::Wheel{line_units, dx, dy});
  });
}

Sent send_zivara_hid_key(std::string_view host_id, std::uint16_t usb_hid_usage, bool pressed,
                         std::optional<std::uint8_t> modifiers, std::optional<std::uint8_t> lock_flags,
                         const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    return c.send_hid_key_with_locks(usb_hid_usage, pressed, modifiers.value_or(0), lock_flags.value_or(0));
  });
}

Sent send_zivara_video_ack(std::string_view host_id, std::uint32_t acked_seq, std::uint16_t render_delay_ms,
                           std::uint32_t rx_kbps, std::uint16_t jitter_ms, const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    wevi_proto::wire::VideoFrameAck ack;
    ack.acked_seq = acked_seq;
    ack.render_delay_ms = render_delay_ms;
    ack.rx_rate = rx_kbps >= kSaturatedRxKbps ? std::uint16_t{65535} : static_cast<std::uint16_t>(rx_kbps / 8);
    ack.jitter_ms = jitter_ms;
    ack.flags = 0;
    return c.send_video_ack(ack);
  });
}

Sent send_zivara_gamepad(std::string_view host_id, std::uint32_t buttons, std::int16_t lx, std::int16_t ly,
                         std::int16_t rx, std::int16_t ry, std::uint16_t lt, std::uint16_t rt,
                         const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    return c.send_input_now(WrpInputPacket::Gamepad{buttons, lx, ly, rx, ry, lt, rt});
  });
}

Sent send_zivara_multitouch(std::string_view host_id, std::vector<wevi_proto::wire::TouchSlotCommand> slots,
                            bool normalized, const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    return c.send_multitouch(std::move(slots), normalized);
  });
}

Sent send_zivara_nav(std::string_view host_id, std::string_view nav, const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) -> Sent {
    for (const auto& [name, action] : kNavActions)
      if (name == nav) return c.send_nav_action(static_cast<std::uint8_t>(action));
    return std::unexpected("unknown nav action '" + std::string(nav) + "'");
  });
}

Sent send_zivara_domain_event(std::string_view host_id, std::string_view target_id,
                              const wevi_core::input::InputDomainEvent& event, const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    wevi_proto::DisplaySize size = kDefaultResolution;
    for (const auto& t : c.cached_targets())
      if (t.id == target_id) size = t.resolution;
    return c.send_multitouch({event.project_to_resolution(size.width, size.height)}, false);
  });
}

std::uint16_t clamp_terminal_cols(std::uint16_t cols) { return std::clamp(cols, kMinCols, kMaxCols); }
std::uint16_t clamp_terminal_rows(std::uint16_t rows) { return std::clamp(rows, kMinRows, kMaxRows); }

Sent resize_zivara_terminal(std::string_view host_id, std::uint16_t term_num, std::uint16_t cols, std::uint16_t rows,
                            std::optional<std::uint16_t> pixel_width, std::optional<std::uint16_t> pixel_height,
                            const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) {
    return c.send_terminal_resize(term_num, clamp_terminal_cols(cols), clamp_terminal_rows(rows),
                                  pixel_width.value_or(0), pixel_height.value_or(0));
  });
}

Sent signal_zivara_terminal(std::string_view host_id, std::uint16_t term_num, std::string_view signal,
                            const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) -> Sent {
    std::string name(wevi_proto::unicode::trim_white_space(signal));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (name == "eof" || name == "ctrl_d") return c.send_terminal_input(term_num, kEndOfFile);
    if (name == "quit" || name == "sigquit") return c.send_terminal_input(term_num, kQuit);
    const auto code = wevi_proto::wire::term_signal_from_name(name);
    if (!code) return std::unexpected("unsupported terminal signal '" + name + "'");
    return c.send_terminal_signal(term_num, *code);
  });
}

Sent write_zivara_terminal(std::string_view host_id, std::uint16_t term_num,
                           std::optional<std::string_view> data_base64, std::optional<std::string_view> text,
                           const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) -> Sent {
    if (data_base64) {
      auto bytes = wevi_zivara::ws::base64_decode(*data_base64);
      if (!bytes) return std::unexpected(std::string("invalid base64 terminal input"));
      if (bytes->empty()) return {};
      return c.send_terminal_input(term_num, *bytes);
    }
    if (!text || text->empty()) return {};
    return c.send_terminal_input(term_num, wevi_zivara::vault::as_bytes(*text));
  });
}

namespace {

bool upload_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
}

// A directory only this user may enter; an existing one is kept as it is.
std::expected<void, std::string> private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(wevi_zivara::vault::system_error_text(errno));
  return {};
}

}  // namespace

std::string clean_upload_id(std::string_view upload_id) {
  std::string id;
  for (char ch : upload_id)
    if (upload_char(ch)) id += ch;
  return id;
}

std::string staged_file_name(std::string_view given) {
  std::string_view last;
  if (wevi_proto::unicode::is_valid_utf8(given)) {
    for (std::size_t at = 0; at <= given.size();) {
      const std::size_t end = std::min(given.find('/', at), given.size());
      const std::string_view part = given.substr(at, end - at);
      if (!part.empty() && part != ".") last = part;
      at = end + 1;
    }
  }
  if (last.empty() || last == "..") return std::string(kDefaultPackageFile);
  std::string out;
  // One "_" per character, not per byte.
  for (std::size_t i = 0; i < last.size();) {
    const unsigned char ch = static_cast<unsigned char>(last[i]);
    const std::size_t len = ch < 0x80 ? 1 : ch < 0xE0 ? 2 : ch < 0xF0 ? 3 : 4;
    out += (len == 1 && (upload_char(last[i]) || last[i] == '.')) ? last[i] : '_';
    i += len;
  }
  return out;
}

std::expected<std::string, std::string> stage_local_package_chunk(std::string_view upload_id,
                                                                  std::string_view file_name,
                                                                  std::span<const std::uint8_t> chunk, bool reset,
                                                                  const ZivaraAppState& state) {
  const std::string id = clean_upload_id(upload_id);
  if (id.empty()) return std::unexpected(std::string("invalid upload_id"));
  if (chunk.size() > kMaxStagedChunkBytes) return std::unexpected(std::string(kStagedChunkTooLarge));
  std::error_code ec;
  std::filesystem::create_directories(state.data_dir, ec);
  if (ec) return std::unexpected(wevi_zivara::vault::system_error_text(ec.value()));
  const auto uploads = state.data_dir / "uploads";
  const auto dir = uploads / id;
  for (const auto& d : {uploads, dir})
    if (auto made = private_dir(d); !made) return std::unexpected(std::move(made.error()));
  const auto path = dir / staged_file_name(file_name);
  wevi_zivara::rt::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (reset ? O_TRUNC : O_APPEND), 0600));
  if (!fd) return std::unexpected(wevi_zivara::vault::system_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(wevi_zivara::vault::system_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) + chunk.size() > kMaxStagedPackageBytes)
    return std::unexpected(std::string(kStagedPackageTooLarge));
  std::size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t n = ::write(fd.get(), chunk.data() + done, chunk.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(wevi_zivara::vault::system_error_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return std::unexpected(wevi_zivara::vault::system_error_text(errno));
  return path.string();
}

WEVI_JSON_RECORD_IMPL(ZivaraTerminalPollView, "ZivaraTerminalPollView", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("data_base64", &ZivaraTerminalPollView::data_base64),
                      wevi_proto::json::optional("latest_offset", &ZivaraTerminalPollView::latest_offset),
                      wevi_proto::json::optional("exit_code", &ZivaraTerminalPollView::exit_code),
                      wevi_proto::json::optional("exit_reason", &ZivaraTerminalPollView::exit_reason))

std::expected<ZivaraTerminalPollView, std::string> poll_zivara_terminal_output(std::string_view host_id,
                                                                               std::uint16_t term_num,
                                                                               const ZivaraAppState& state) {
  auto client = get_client(state, host_id);
  if (!client) return std::unexpected(std::move(client.error()));
  auto drain = (*client)->drain_terminal_output(term_num);
  ZivaraTerminalPollView view;
  // Written once into its own buffer: a busy terminal's poll is tens of MiB.
  const std::size_t size = wevi_zivara::ws::base64_encoded_size(drain.data.size());
  view.data_base64.resize_and_overwrite(size, [&](char* text, std::size_t) {
    wevi_zivara::rt::advise_huge_pages(text, size);
    wevi_zivara::ws::base64_encode_into(drain.data, text);
    return size;
  });
  view.latest_offset = drain.acked_offset;
  if (drain.exit) {
    view.exit_code = drain.exit->exit_code;
    view.exit_reason = std::move(drain.exit->reason);
  }
  return view;
}

std::vector<std::uint8_t> poll_zivara_frame(std::string_view host_id, std::uint32_t last_seq,
                                            const ZivaraAppState& state) {
  auto client = get_client(state, host_id);
  if (!client || !(*client)->frame_store) return {};
  return (*client)->frame_store->encode_live_packet(last_seq);
}

Sent send_zivara_text(std::string_view host_id, std::string_view text, const ZivaraAppState& state) {
  return with_client(host_id, state, [&](wevi_zivara::client::WrpZivaraClient& c) { return c.send_text_commit(text); });
}

Sent request_zivara_keyframe(std::string_view host_id, const ZivaraAppState& state) {
  return with_client(host_id, state,
                     [&](wevi_zivara::client::WrpZivaraClient& c) { return c.request_keyframe_with_flags(0); });
}

std::vector<std::string> take_pending_package_paths(ZivaraAppState& state) {
  auto taken =
      state.pending_package_paths.with([](std::vector<std::string>& paths) { return std::exchange(paths, {}); });
  return taken ? std::move(*taken) : std::vector<std::string>{};
}

std::uint16_t ensure_frame_ws_server(ZivaraAppState& state, const asio::any_io_executor& runtime) {
  if (const std::uint16_t port = state.frame_ws_port.load()) return port;
  const std::uint16_t port =
      wevi_zivara::frame_ws::spawn_frame_ws_server_on_handle(runtime, state.clients, state.frame_ws_tickets);
  if (port != 0) state.frame_ws_port.exchange(port);
  return port;
}

std::string frame_ws_ticket_json(const FrameWsTicket& t) {
  std::string out;
  wevi_proto::json::Writer w(out);
  w.begin_object();
  w.key("port");
  w.unsigned_integer(t.port);
  w.key("ticket");
  w.string(t.ticket);
  w.end_object();
  return out;
}

FrameWsTicket issue_zivara_frame_ws_ticket(std::string_view host_id, ZivaraAppState& state,
                                           const asio::any_io_executor& runtime) {
  FrameWsTicket t;
  t.port = ensure_frame_ws_server(state, runtime);
  if (t.port == 0) return t;
  const std::string_view id = wevi_proto::unicode::trim_white_space(host_id);
  if (!id.empty()) t.ticket = state.frame_ws_tickets->issue(id);
  return t;
}

std::vector<BuiltinKeymapSummary> list_builtin_keymap_presets() {
  std::vector<BuiltinKeymapSummary> out;
  for (const auto& info : wevi_core::keymap::builtin_profile_infos()) {
    auto profile = wevi_core::keymap::builtin_profile(info.id, kPresetCountPackage);
    out.push_back({std::string(info.id), std::string(info.name), profile ? profile->bindings.size() : 0});
  }
  return out;
}

std::expected<wevi_core::input::KeymapProfile, std::string> get_builtin_keymap_profile(std::string_view preset_id,
                                                                                       std::string_view package_name) {
  auto profile = wevi_core::keymap::builtin_profile(preset_id, package_name);
  if (!profile) return std::unexpected(profile.error().to_string());
  return std::move(*profile);
}

}  // namespace wevi_zivara_app_lib::commands
