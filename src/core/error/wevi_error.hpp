// `WeviError`: the error value of the core library (managed Android VM
// instances, their automation, and the keymaps and input events of this
// library). Each kind carries its details and has a fixed English display
// text, e.g. InvalidConfig{"x"} displays as "Invalid VM configuration: x".
//
// A plain owned value: movable between threads, no error of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace wevi_core::error {

// Which kind of process holds the workspace owner lock.
enum class WorkspaceOwnerKind : std::uint8_t { Gui, Headless, Cli };

// Why adb cannot run as root in an instance.
struct AdbRootBlockReason {
  enum class Kind : std::uint8_t { ProductionBuild, RootDisabled, SuOnlyMode, Transport };
  Kind kind = Kind::ProductionBuild;
  std::string transport_error;  // Transport only
  friend bool operator==(const AdbRootBlockReason&, const AdbRootBlockReason&) = default;
};

// The kinds whose only payload is one text; N is the kind's number.
template <int N>
struct TextError {
  std::string message;
  friend bool operator==(const TextError&, const TextError&) = default;
};

class WeviError {
 public:
  using InvalidConfig = TextError<0>;
  using NotFound = TextError<1>;
  using AlreadyExists = TextError<2>;
  struct InvalidStateTransition {
    std::string instance;
    std::string operation;  // a fixed text: "start", "stop", ...
    std::string state;
    friend bool operator==(const InvalidStateTransition&, const InvalidStateTransition&) = default;
  };
  using AdmissionDenied = TextError<4>;
  using RootCompatibility = TextError<5>;
  using QemuBackend = TextError<6>;
  using QmpProtocol = TextError<7>;
  using ImageProvisioning = TextError<8>;
  using GraphicsEnvironment = TextError<9>;
  using Automation = TextError<10>;
  using VirtualLocation = TextError<11>;
  using ScreenRecording = TextError<12>;
  using FileShare = TextError<13>;
  struct Io {
    std::error_code error;  // displayed by the operating system's message
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct WorkspaceOwnerLock {
    WorkspaceOwnerKind owner = WorkspaceOwnerKind::Gui;
    std::uint32_t pid = 0;
    friend bool operator==(const WorkspaceOwnerLock&, const WorkspaceOwnerLock&) = default;
  };
  struct WindowUnavailable {
    std::string what;
    std::string detail;
    friend bool operator==(const WindowUnavailable&, const WindowUnavailable&) = default;
  };
  struct AdbRootUnavailable {
    AdbRootBlockReason reason;
    friend bool operator==(const AdbRootUnavailable&, const AdbRootUnavailable&) = default;
  };
  struct DynamicInjectionUnavailable {
    std::uint32_t api_level = 0;
    std::string detail;
    friend bool operator==(const DynamicInjectionUnavailable&, const DynamicInjectionUnavailable&) = default;
  };
  struct EmulatorConsolePortLeased {
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    friend bool operator==(const EmulatorConsolePortLeased&, const EmulatorConsolePortLeased&) = default;
  };
  struct StableConsolePortBound {
    std::uint16_t port = 0;
    std::string instance;
    friend bool operator==(const StableConsolePortBound&, const StableConsolePortBound&) = default;
  };

  // In declaration order: index() is the kind's number.
  using Kind =
      std::variant<InvalidConfig, NotFound, AlreadyExists, InvalidStateTransition, AdmissionDenied, RootCompatibility,
                   QemuBackend, QmpProtocol, ImageProvisioning, GraphicsEnvironment, Automation, VirtualLocation,
                   ScreenRecording, FileShare, Io, WorkspaceOwnerLock, WindowUnavailable, AdbRootUnavailable,
                   DynamicInjectionUnavailable, EmulatorConsolePortLeased, StableConsolePortBound>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  WeviError(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

  // Appends the display text.
  void display(std::string& out) const;
  std::string to_string() const;

  friend bool operator==(const WeviError&, const WeviError&) = default;

 private:
  Kind kind_;
};

template <class T>
using Result = std::expected<T, WeviError>;

std::string_view display_name(WorkspaceOwnerKind kind);

}  // namespace wevi_core::error
