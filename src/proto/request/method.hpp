// The 50 methods of the session protocol's requests, in their fixed order.
// The order is the variant index of a request and the order in which the
// unknown-method fault lists the wire names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wevi_proto {

enum class WrpMethod : std::uint8_t {
  Hello,
  SubmitAuth,
  ListTargets,
  StartTarget,
  StopTarget,
  CloneTarget,
  SubscribeStream,
  UnsubscribeStream,
  ListApps,
  LaunchApp,
  EnsureAppReady,
  UploadPackageInit,
  UploadPackageChunk,
  UploadPackageCommit,
  ListFiles,
  CreateDir,
  DeleteFile,
  StatFile,
  DownloadFileInit,
  DownloadFileChunk,
  DownloadFileClose,
  SetBlackoutKeepAwake,
  GetClipboard,
  SetClipboard,
  CaptureThumbnail,
  InspectUiTree,
  SetStreamQuality,
  SendKeyCombo,
  SetAutoClipboard,
  SetCursorCapture,
  SignOutHostAccount,
  ListDisplayModes,
  SetDisplayResolution,
  CreateVirtualDisplay,
  RemoveVirtualDisplay,
  CheckTerminalEnvironment,
  VerifyTerminalAccess,
  OpenLocalTerminalCoView,
  ListTerminals,
  OpenTerminal,
  AttachTerminal,
  DetachTerminal,
  RenameTerminal,
  CloseTerminal,
  ExecCommand,
  GetSystemTelemetry,
  OpenLoopbackTunnel,
  LoopbackTunnelWrite,
  CloseLoopbackTunnel,
  OpenTcpTunnel,
};

inline constexpr std::size_t kWrpMethodCount = 50;

struct WrpMethodInfo {
  std::string_view wire;     // "stop_target", the value of "method"
  std::string_view variant;  // "StopTarget", as fault texts name it
  bool unit;                 // carries no params
};

const WrpMethodInfo& method_info(WrpMethod m);
// Exact, case-sensitive match of a wire name.
std::optional<WrpMethod> find_method(std::string_view wire);
// All wire names in table order.
const std::array<std::string_view, kWrpMethodCount>& method_wire_names();

}  // namespace wevi_proto
