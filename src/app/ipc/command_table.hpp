// The application's IPC commands: one row per command with its mode and its
// payload arguments (camelCase keys, decoded in this order) and the context
// arguments it takes from the invoke. The table is the contract between the
// web UI and the core; it is fixed when the program is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wevi_zivara_app_lib::ipc {

enum class ArgType : std::uint8_t {
  String,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I16,
  I32,
  F32,
  F64,
  Usize,
  StringList,
  U8List,
  TouchSlots,       // array of wevi_proto::wire::TouchSlotCommand
  FeedbackTickets,  // array of wevi_proto::cloud::CloudFeedbackLookupTicket
  LaunchUri,        // wevi_proto::url::ZivaraAppLaunchUri
  DomainEvent,      // wevi_core::input::InputDomainEvent
  MeshNode,         // wevi_proto::cloud::MeshNodeSummary
  FeedbackRequest,  // wevi_proto::cloud::CloudFeedbackSubmitRequest
  ShortcutRequest,  // wevi_proto::url::ZivaraShortcutRequest
};

struct ArgDecl {
  std::string_view key;
  ArgType type;
  bool optional;
};

enum class Mode : std::uint8_t { Sync, Async };

// Context arguments, taken from the invoke rather than the payload.
enum ContextArg : std::uint8_t { kNoContext = 0, kState = 1, kApp = 2, kWindow = 4 };

struct CommandRow {
  std::string_view name;
  Mode mode;
  std::span<const ArgDecl> args;
  std::uint8_t context;  // ContextArg bits
};

inline constexpr std::size_t kMinCommandName = 14;
inline constexpr std::size_t kMaxCommandName = 35;

// Every row, sorted by name (bytes).
std::span<const CommandRow> command_table();

// The row's index in command_table() for exactly this name; names outside
// 14..35 bytes are turned away before any compare.
std::optional<std::size_t> find_command(std::string_view name);

}  // namespace wevi_zivara_app_lib::ipc
