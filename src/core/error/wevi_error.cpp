#include "core/error/wevi_error.hpp"

#include <fmt/format.h>

#include <iterator>

namespace wevi_core::error {
namespace {

using E = WeviError;

// Display prefixes of the text-only kinds, by kind number.
constexpr std::string_view kTextPrefix[] = {
    "Invalid VM configuration: ",    "VM not found: ",
    "VM already exists: ",           "",
    "Hypervisor admission denied: ", "Root compatibility check failed: ",
    "QEMU backend error: ",          "QMP protocol error: ",
    "Image provisioning error: ",    "Graphics environment error: ",
    "Automation / playback error: ", "Virtual location error: ",
    "Screen recording error: ",      "File share error: ",
};

std::string reason_text(const AdbRootBlockReason& r) {
  switch (r.kind) {
    case AdbRootBlockReason::Kind::ProductionBuild:
      return "guest adbd cannot run as root in production user builds without Magisk escalation";
    case AdbRootBlockReason::Kind::RootDisabled:
      return "root_enabled is false in VM configuration; enable Magisk Root and set root_mode to adbd_root or auto";
    case AdbRootBlockReason::Kind::SuOnlyMode:
      return "adb root is blocked by root_mode=su_only to preserve Play Integrity; opt in to root_mode=adbd_root or "
             "auto if needed";
    case AdbRootBlockReason::Kind::Transport:
      return "adb transport error: " + r.transport_error;
  }
  return {};
}

struct Display {
  std::string& out;
  template <int N>
  void operator()(const TextError<N>& e) const {
    out += kTextPrefix[N];
    out += e.message;
  }
  void operator()(const E::InvalidStateTransition& e) const {
    fmt::format_to(std::back_inserter(out), "Invalid VM state transition for '{}': cannot {} while in {} state",
                   e.instance, e.operation, e.state);
  }
  void operator()(const E::Io& e) const { out += "I/O error: " + e.error.message(); }
  void operator()(const E::WorkspaceOwnerLock& e) const {
    fmt::format_to(std::back_inserter(out), "Workspace owner lock held by {} process (PID {})", display_name(e.owner),
                   e.pid);
  }
  void operator()(const E::WindowUnavailable& e) const {
    fmt::format_to(std::back_inserter(out), "VM window unavailable: {} ({})", e.what, e.detail);
  }
  void operator()(const E::AdbRootUnavailable& e) const { out += "adb root unavailable: " + reason_text(e.reason); }
  void operator()(const E::DynamicInjectionUnavailable& e) const {
    fmt::format_to(std::back_inserter(out), "Dynamic injection unavailable on Android API {}: {}", e.api_level,
                   e.detail);
  }
  void operator()(const E::EmulatorConsolePortLeased& e) const {
    fmt::format_to(std::back_inserter(out), "Emulator console port {} is leased by active process PID {}", e.port,
                   e.pid);
  }
  void operator()(const E::StableConsolePortBound& e) const {
    fmt::format_to(std::back_inserter(out), "Stable console port {} is already bound to VM '{}'", e.port, e.instance);
  }
};

}  // namespace

std::string_view display_name(WorkspaceOwnerKind kind) {
  switch (kind) {
    case WorkspaceOwnerKind::Gui:
      return "gui";
    case WorkspaceOwnerKind::Headless:
      return "headless";
    case WorkspaceOwnerKind::Cli:
      return "cli";
  }
  return {};
}

void WeviError::display(std::string& out) const { std::visit(Display{out}, kind_); }

std::string WeviError::to_string() const {
  std::string out;
  display(out);
  return out;
}

}  // namespace wevi_core::error
