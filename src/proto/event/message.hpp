// `WrpRpcMessage`: one host-to-controller message of a session, one of 30
// events, with its two written forms and its reader.
//
// On the wire: {"event": wire name, "data": record}, plus "req_id" on a
// reply. The event form (no number) writes "event", "data" and the record's
// members in declaration order; the reply form is the printed value tree:
// keys sorted at every depth ("data", "event", "req_id"), f32 widened. The
// reader takes either key order, the array form [name, data], and the event
// name also as {"name": null} in the object form.
//
// Pure values and functions: safe on any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "proto/event/file_events.hpp"
#include "proto/event/screen_events.hpp"
#include "proto/event/session_events.hpp"
#include "proto/event/target_events.hpp"
#include "proto/event/terminal_events.hpp"
#include "proto/event/tunnel_events.hpp"
#include "proto/json/error.hpp"

namespace wevi_proto {

namespace json {
class Writer;
}

// The 30 events in their fixed order (the variant index).
enum class WrpEvent : std::uint8_t {
  Welcome,
  AuthPending,
  TargetsSnapshot,
  AppsList,
  AppLaunchProgress,
  UploadReady,
  UploadAck,
  InstallStatus,
  ActionOk,
  ClipboardData,
  ThumbnailFrame,
  UiTreeSnapshot,
  FilesList,
  DownloadReady,
  DownloadChunk,
  DisplayModes,
  TerminalEnvironment,
  TerminalAccessResult,
  TerminalAttached,
  TerminalsSnapshot,
  TerminalExited,
  ExecCommandResult,
  SystemTelemetry,
  LoopbackTunnelOpened,
  LoopbackTunnelData,
  LoopbackTunnelClosed,
  FileStat,
  TcpTunnelOpened,
  SessionKicked,
  Error,
};
inline constexpr std::size_t kWrpEventCount = 30;

std::string_view event_wire_name(WrpEvent e);     // "terminal_exited"
std::string_view event_variant_name(WrpEvent e);  // "TerminalExited"
const std::array<std::string_view, kWrpEventCount>& event_wire_names();

class WrpRpcMessage {
 public:
  using Welcome = event::Welcome;
  using AuthPending = event::AuthPending;
  using TargetsSnapshot = event::TargetsSnapshot;
  using AppsList = event::AppsList;
  using AppLaunchProgress = event::AppLaunchProgress;
  using UploadReady = event::UploadReady;
  using UploadAck = event::UploadAck;
  using InstallStatus = event::InstallStatus;
  using ActionOk = event::ActionOk;
  using ClipboardData = event::ClipboardData;
  using ThumbnailFrame = event::ThumbnailFrame;
  using UiTreeSnapshot = event::UiTreeSnapshot;
  using FilesList = event::FilesList;
  using DownloadReady = event::DownloadReady;
  using DownloadChunk = event::DownloadChunk;
  using DisplayModes = event::DisplayModes;
  using TerminalEnvironment = event::TerminalEnvironment;
  using TerminalAccessResult = event::TerminalAccessResult;
  using TerminalAttached = event::TerminalAttached;
  using TerminalsSnapshot = event::TerminalsSnapshot;
  using TerminalExited = event::TerminalExited;
  using ExecCommandResult = event::ExecCommandResult;
  using SystemTelemetry = event::SystemTelemetry;
  using LoopbackTunnelOpened = event::LoopbackTunnelOpened;
  using LoopbackTunnelData = event::LoopbackTunnelData;
  using LoopbackTunnelClosed = event::LoopbackTunnelClosed;
  using FileStat = event::FileStat;
  using TcpTunnelOpened = event::TcpTunnelOpened;
  using SessionKicked = event::SessionKicked;
  using Error = event::Error;

  // One alternative per event, in event order.
  using Data =
      std::variant<Welcome, AuthPending, TargetsSnapshot, AppsList, AppLaunchProgress, UploadReady, UploadAck,
                   InstallStatus, ActionOk, ClipboardData, ThumbnailFrame, UiTreeSnapshot, FilesList, DownloadReady,
                   DownloadChunk, DisplayModes, TerminalEnvironment, TerminalAccessResult, TerminalAttached,
                   TerminalsSnapshot, TerminalExited, ExecCommandResult, SystemTelemetry, LoopbackTunnelOpened,
                   LoopbackTunnelData, LoopbackTunnelClosed, FileStat, TcpTunnelOpened, SessionKicked, Error>;

  template <class D>
    requires std::is_constructible_v<Data, D&&>
  WrpRpcMessage(D&& data) : data_(std::forward<D>(data)) {}  // NOLINT: implicit by design

  WrpEvent event() const { return static_cast<WrpEvent>(data_.index()); }
  const Data& data() const { return data_; }
  template <class D>
  const D* get() const {
    return std::get_if<D>(&data_);
  }

  // Event form into the writer (the reply form when `w` writes the value form).
  void serialize_json(json::Writer& w) const;
  std::string to_text() const;
  nlohmann::json to_json_value() const;
  // Reads one message text; a fault is the text and its position. With
  // `req_id`, also the text's request number as scan_request_id gives it,
  // taken on the way while the message is read.
  static std::expected<WrpRpcMessage, json::JsonError> deserialize_json(std::string_view text,
                                                                        std::optional<std::uint64_t>* req_id = nullptr);
  // The event of a wire name (exact), or the unknown-event fault.
  static std::expected<WrpEvent, json::JsonError> from_wire_name(std::string_view name);
  // The one-line form error texts quote: `Variant { field: value, ... }`,
  // with the welcome's ticket and UDP key redacted and long payloads cut.
  std::string debug_text() const;

  // Copies, moves, comparison and destruction are compiled once, beside the
  // codecs: inline, every unit handling a message would instantiate them
  // for every alternative.
  WrpRpcMessage(const WrpRpcMessage&);
  WrpRpcMessage(WrpRpcMessage&&) noexcept;
  WrpRpcMessage& operator=(const WrpRpcMessage&);
  WrpRpcMessage& operator=(WrpRpcMessage&&) noexcept;
  ~WrpRpcMessage();
  friend bool operator==(const WrpRpcMessage&, const WrpRpcMessage&);

 private:
  Data data_;
};

// The text the host sends: the event form without a number, the reply form
// with "req_id" when the request had one.
std::string serialize_rpc_reply(const WrpRpcMessage& message, std::optional<std::uint64_t> req_id);

}  // namespace wevi_proto
