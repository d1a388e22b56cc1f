#include "proto/target/capabilities.hpp"

#include <algorithm>

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

using Caps = TargetCapabilities;
WEVI_JSON_RECORD_IMPL(TargetCapabilities, "TargetCapabilities", Positional::Yes,
                      required("node_kind", &Caps::node_kind), required("media", &Caps::media),
                      required("input", &Caps::input), required("transfer", &Caps::transfer),
                      optional("android", &Caps::android), optional("desktop", &Caps::desktop),
                      defaulted("terminal", &Caps::terminal, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("mcp", &Caps::mcp, std::nullopt, Emit::OmitIfAbsent))

TargetCapabilities TargetCapabilities::for_desktop_host(ZivaraNodeKind kind, std::uint8_t monitor_count,
                                                        std::uint32_t refresh_rate) {
  using K = ZivaraNodeKind;
  using wire::VideoFrameCodec;
  const bool limited = kind == K::LinuxDesktop && refresh_rate == 0;
  const bool windows = kind == K::WindowsDesktop;
  const bool mac = kind == K::MacOsDesktop;

  TargetCapabilities caps;
  caps.node_kind = kind;
  if (!limited)
    caps.media.codecs = {VideoFrameCodec::HevcAnnexB, VideoFrameCodec::H264AnnexB, VideoFrameCodec::ZlibRgb565,
                         VideoFrameCodec::ZlibRgba, VideoFrameCodec::RawRgba};
  caps.media.supports_yuv444 = false;
  caps.media.supports_audio_capture = windows || mac;
  caps.media.max_refresh_rate = refresh_rate == 0 ? 0 : std::clamp<std::uint32_t>(refresh_rate, 30, 144);

  caps.input.multitouch_slots = 0;
  caps.input.hid_keyboard = !limited;
  caps.input.gamepad = false;
  caps.input.relative_mouse = !limited;
  caps.input.cursor_shape_sync = !limited;

  caps.transfer = {.clipboard_sync = true, .chunked_file_transfer = true};

  caps.desktop = DesktopTargetCapabilities{
      .monitor_count = std::max<std::uint8_t>(monitor_count, 1),
      .supports_session_lock = true,
      .supports_uac_elevation = windows,
      .is_virtual = false,
      .supports_virtual_display = windows || mac || kind == K::LinuxDesktop,
  };
  caps.terminal = TerminalTargetCapabilities::for_node_kind(kind, "user_home");
  // Every permission off until the host puts in its owner's settings.
  McpTargetCapabilities& mcp = caps.mcp.emplace();
  mcp.supports_input_ack = true;
  mcp.supports_system_lock = true;
  mcp.supports_action_sequence = true;
  return caps;
}

}  // namespace wevi_proto
