// `WrpRpcRequest`: one request of a controller to a host inside a session,
// with its two writers and its reader.
//
// On the wire a request is one JSON object: "method" (the wire name),
// "params" (the method's fields; never written for the three unit methods)
// and, on every request after the handshake, "req_id" (the request number,
// added by the call path and read by the host before the request itself).
//
// The codec is pure: no state, no I/O, safe on any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "proto/json/error.hpp"
#include "proto/request/app_params.hpp"
#include "proto/request/device_params.hpp"
#include "proto/request/exec_params.hpp"
#include "proto/request/file_params.hpp"
#include "proto/request/method.hpp"
#include "proto/request/session_params.hpp"
#include "proto/request/target_params.hpp"
#include "proto/request/terminal_params.hpp"

namespace wevi_proto {

namespace json {
class Writer;
}

class WrpRpcRequest {
 public:
  using Hello = request::Hello;
  using SubmitAuth = request::SubmitAuth;
  using ListTargets = request::ListTargets;
  using StartTarget = request::StartTarget;
  using StopTarget = request::StopTarget;
  using CloneTarget = request::CloneTarget;
  using SubscribeStream = request::SubscribeStream;
  using UnsubscribeStream = request::UnsubscribeStream;
  using ListApps = request::ListApps;
  using LaunchApp = request::LaunchApp;
  using EnsureAppReady = request::EnsureAppReady;
  using UploadPackageInit = request::UploadPackageInit;
  using UploadPackageChunk = request::UploadPackageChunk;
  using UploadPackageCommit = request::UploadPackageCommit;
  using ListFiles = request::ListFiles;
  using CreateDir = request::CreateDir;
  using DeleteFile = request::DeleteFile;
  using StatFile = request::StatFile;
  using DownloadFileInit = request::DownloadFileInit;
  using DownloadFileChunk = request::DownloadFileChunk;
  using DownloadFileClose = request::DownloadFileClose;
  using SetBlackoutKeepAwake = request::SetBlackoutKeepAwake;
  using GetClipboard = request::GetClipboard;
  using SetClipboard = request::SetClipboard;
  using CaptureThumbnail = request::CaptureThumbnail;
  using InspectUiTree = request::InspectUiTree;
  using SetStreamQuality = request::SetStreamQuality;
  using SendKeyCombo = request::SendKeyCombo;
  using SetAutoClipboard = request::SetAutoClipboard;
  using SetCursorCapture = request::SetCursorCapture;
  using SignOutHostAccount = request::SignOutHostAccount;
  using ListDisplayModes = request::ListDisplayModes;
  using SetDisplayResolution = request::SetDisplayResolution;
  using CreateVirtualDisplay = request::CreateVirtualDisplay;
  using RemoveVirtualDisplay = request::RemoveVirtualDisplay;
  using CheckTerminalEnvironment = request::CheckTerminalEnvironment;
  using VerifyTerminalAccess = request::VerifyTerminalAccess;
  using OpenLocalTerminalCoView = request::OpenLocalTerminalCoView;
  using ListTerminals = request::ListTerminals;
  using OpenTerminal = request::OpenTerminal;
  using AttachTerminal = request::AttachTerminal;
  using DetachTerminal = request::DetachTerminal;
  using RenameTerminal = request::RenameTerminal;
  using CloseTerminal = request::CloseTerminal;
  using ExecCommand = request::ExecCommand;
  using GetSystemTelemetry = request::GetSystemTelemetry;
  using OpenLoopbackTunnel = request::OpenLoopbackTunnel;
  using LoopbackTunnelWrite = request::LoopbackTunnelWrite;
  using CloseLoopbackTunnel = request::CloseLoopbackTunnel;
  using OpenTcpTunnel = request::OpenTcpTunnel;

  // One alternative per method, in method order; each type names its method
  // as `kMethod`.
  using Params =
      std::variant<Hello, SubmitAuth, ListTargets, StartTarget, StopTarget, CloneTarget, SubscribeStream,
                   UnsubscribeStream, ListApps, LaunchApp, EnsureAppReady, UploadPackageInit, UploadPackageChunk,
                   UploadPackageCommit, ListFiles, CreateDir, DeleteFile, StatFile, DownloadFileInit, DownloadFileChunk,
                   DownloadFileClose, SetBlackoutKeepAwake, GetClipboard, SetClipboard, CaptureThumbnail, InspectUiTree,
                   SetStreamQuality, SendKeyCombo, SetAutoClipboard, SetCursorCapture, SignOutHostAccount,
                   ListDisplayModes, SetDisplayResolution, CreateVirtualDisplay, RemoveVirtualDisplay,
                   CheckTerminalEnvironment, VerifyTerminalAccess, OpenLocalTerminalCoView, ListTerminals, OpenTerminal,
                   AttachTerminal, DetachTerminal, RenameTerminal, CloseTerminal, ExecCommand, GetSystemTelemetry,
                   OpenLoopbackTunnel, LoopbackTunnelWrite, CloseLoopbackTunnel, OpenTcpTunnel>;

  template <class P>
    requires std::is_constructible_v<Params, P&&>
  WrpRpcRequest(P&& params) : params_(std::forward<P>(params)) {}  // NOLINT: implicit by design

  WrpMethod method() const;
  const Params& params() const { return params_; }
  template <class P>
  const P* get() const {
    return std::get_if<P>(&params_);
  }

  // Compact text, "method" then "params"; params in declaration order, or
  // sorted by key when `w` writes the value form. The text form is used for
  // "hello" and "submit_auth".
  void serialize_json(json::Writer& w) const;
  std::string to_text() const;
  // Value form: members ordered by key at every depth.
  nlohmann::json to_value() const;

  // Reads one request text. A fault is the fault text and its position
  // (`JsonError::to_string()` gives "... at line L column C"); nothing of a
  // refused request survives.
  // With `req_id`, also the text's request number as scan_request_id gives
  // it, taken on the way while the request is read.
  static std::expected<WrpRpcRequest, json::JsonError> deserialize_json(std::string_view text,
                                                                        std::optional<std::uint64_t>* req_id = nullptr);

  // Copies, moves, comparison and destruction are compiled once, beside the
  // codecs: inline, every unit handling a request would instantiate them
  // for every alternative.
  WrpRpcRequest(const WrpRpcRequest&);
  WrpRpcRequest(WrpRpcRequest&&) noexcept;
  WrpRpcRequest& operator=(const WrpRpcRequest&);
  WrpRpcRequest& operator=(WrpRpcRequest&&) noexcept;
  ~WrpRpcRequest();
  friend bool operator==(const WrpRpcRequest&, const WrpRpcRequest&);

 private:
  Params params_;
};

// The call path's text: the value form with "req_id" added, printed compactly
// ("method", "params", "req_id" in that order; params keys sorted).
std::string serialize_call(const WrpRpcRequest& request, std::uint64_t req_id);

// The host's pre-scan: the request number of a received text, when the text
// is valid JSON whose top level is an object with a whole-number "req_id"
// from 0 to 2^64-1 (the last one when repeated). Otherwise none.
std::optional<std::uint64_t> scan_request_id(std::string_view text);

// Request numbers of one connected session: 1 for the first request, then
// one more per request, taken in one atomic step.
class RequestCounter {
 public:
  std::uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace wevi_proto
