#include "core/error/wevi_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wevi_core::error;
using E = WeviError;

TEST(WeviError, DisplayTexts) {
  const std::pair<WeviError, std::string> cases[] = {
      {E::InvalidConfig{"package name must not be empty"}, "Invalid VM configuration: package name must not be empty"},
      {E::NotFound{""}, "VM not found: "},
      {E::AlreadyExists{"a"}, "VM already exists: a"},
      {E::InvalidStateTransition{"vm-1", "start", "Running"},
       "Invalid VM state transition for 'vm-1': cannot start while in Running state"},
      {E::AdmissionDenied{"x"}, "Hypervisor admission denied: x"},
      {E::RootCompatibility{"x"}, "Root compatibility check failed: x"},
      {E::QemuBackend{"x"}, "QEMU backend error: x"},
      {E::QmpProtocol{"x"}, "QMP protocol error: x"},
      {E::ImageProvisioning{"x"}, "Image provisioning error: x"},
      {E::GraphicsEnvironment{"x"}, "Graphics environment error: x"},
      {E::Automation{"x"}, "Automation / playback error: x"},
      {E::VirtualLocation{"x"}, "Virtual location error: x"},
      {E::ScreenRecording{"x"}, "Screen recording error: x"},
      {E::FileShare{"x"}, "File share error: x"},
      {E::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
       "I/O error: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {E::WorkspaceOwnerLock{WorkspaceOwnerKind::Headless, 4242},
       "Workspace owner lock held by headless process (PID 4242)"},
      {E::WorkspaceOwnerLock{WorkspaceOwnerKind::Gui, 1}, "Workspace owner lock held by gui process (PID 1)"},
      {E::WorkspaceOwnerLock{WorkspaceOwnerKind::Cli, 2}, "Workspace owner lock held by cli process (PID 2)"},
      {E::WindowUnavailable{"main", "no display"}, "VM window unavailable: main (no display)"},
      {E::AdbRootUnavailable{{AdbRootBlockReason::Kind::ProductionBuild, {}}},
       "adb root unavailable: guest adbd cannot run as root in production user builds without Magisk escalation"},
      {E::AdbRootUnavailable{{AdbRootBlockReason::Kind::RootDisabled, {}}},
       "adb root unavailable: root_enabled is false in VM configuration; enable Magisk Root and set root_mode to "
       "adbd_root or auto"},
      {E::AdbRootUnavailable{{AdbRootBlockReason::Kind::SuOnlyMode, {}}},
       "adb root unavailable: adb root is blocked by root_mode=su_only to preserve Play Integrity; opt in to "
       "root_mode=adbd_root or auto if needed"},
      {E::AdbRootUnavailable{{AdbRootBlockReason::Kind::Transport, "device offline"}},
       "adb root unavailable: adb transport error: device offline"},
      {E::DynamicInjectionUnavailable{28, "no agent"}, "Dynamic injection unavailable on Android API 28: no agent"},
      {E::EmulatorConsolePortLeased{5554, 77}, "Emulator console port 5554 is leased by active process PID 77"},
      {E::StableConsolePortBound{5556, "a"}, "Stable console port 5556 is already bound to VM 'a'"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
  EXPECT_EQ(std::variant_size_v<WeviError::Kind>, 21u);
}

TEST(WeviError, DisplayAppendsToTheSink) {
  std::string out = "error: ";
  WeviError(E::NotFound{"vm"}).display(out);
  EXPECT_EQ(out, "error: VM not found: vm");
}

}  // namespace
