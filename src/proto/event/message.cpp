#include "proto/event/message.hpp"

#include "proto/json/record.hpp"
#include "proto/json/tagged.hpp"
#include "proto/request/request.hpp"

namespace wevi_proto {
namespace {

using json::Reader;
using Data = WrpRpcMessage::Data;

constexpr std::array<std::string_view, kWrpEventCount> kWireNames{{
    "welcome",
    "auth_pending",
    "targets_snapshot",
    "apps_list",
    "app_launch_progress",
    "upload_ready",
    "upload_ack",
    "install_status",
    "action_ok",
    "clipboard_data",
    "thumbnail_frame",
    "ui_tree_snapshot",
    "files_list",
    "download_ready",
    "download_chunk",
    "display_modes",
    "terminal_environment",
    "terminal_access_result",
    "terminal_attached",
    "terminals_snapshot",
    "terminal_exited",
    "exec_command_result",
    "system_telemetry",
    "loopback_tunnel_opened",
    "loopback_tunnel_data",
    "loopback_tunnel_closed",
    "file_stat",
    "tcp_tunnel_opened",
    "session_kicked",
    "error",
}};
constexpr std::array<std::string_view, kWrpEventCount> kVariantNames{{
    "Welcome",
    "AuthPending",
    "TargetsSnapshot",
    "AppsList",
    "AppLaunchProgress",
    "UploadReady",
    "UploadAck",
    "InstallStatus",
    "ActionOk",
    "ClipboardData",
    "ThumbnailFrame",
    "UiTreeSnapshot",
    "FilesList",
    "DownloadReady",
    "DownloadChunk",
    "DisplayModes",
    "TerminalEnvironment",
    "TerminalAccessResult",
    "TerminalAttached",
    "TerminalsSnapshot",
    "TerminalExited",
    "ExecCommandResult",
    "SystemTelemetry",
    "LoopbackTunnelOpened",
    "LoopbackTunnelData",
    "LoopbackTunnelClosed",
    "FileStat",
    "TcpTunnelOpened",
    "SessionKicked",
    "Error",
}};

struct EventCodec {
  bool (*read)(Reader&, Data&, std::string_view expecting) = nullptr;
  void (*write)(json::Writer&, const Data&) = nullptr;
  void (*value)(nlohmann::json&, const Data&) = nullptr;
  void (*debug)(std::string&, const Data&) = nullptr;
};

// The content is read in place and the alternative taken by its index: a
// thirty-alternative variant assigned from each record type would weigh
// every alternative against it, for every event.
template <std::size_t I>
EventCodec codec_for() {
  return {[](Reader& r, Data& out, std::string_view expecting) { return json_read_as(r, out.emplace<I>(), expecting); },
          [](json::Writer& w, const Data& d) { json_write(w, std::get<I>(d)); },
          [](nlohmann::json& out, const Data& d) { json_value(out, std::get<I>(d)); },
          [](std::string& out, const Data& d) { json_debug(out, std::get<I>(d)); }};
}

template <std::size_t... I>
std::array<EventCodec, kWrpEventCount> make_codecs(std::index_sequence<I...>) {
  return {codec_for<I>()...};
}
static_assert(std::variant_size_v<Data> == kWrpEventCount, "one record per event");

const std::array<EventCodec, kWrpEventCount>& codecs() {
  static const auto t = make_codecs(std::make_index_sequence<kWrpEventCount>{});
  return t;
}

// "struct variant WrpRpcMessage::Welcome" and so on.
const std::string& expectation(std::size_t e) {
  static const auto texts = [] {
    std::array<std::string, kWrpEventCount> t;
    for (std::size_t i = 0; i < kWrpEventCount; ++i)
      t[i] = "struct variant WrpRpcMessage::" + std::string(kVariantNames[i]);
    return t;
  }();
  return texts[e];
}

class DataContent final : public json::TaggedContent {
 public:
  bool read(Reader& r, std::size_t e) override { return codecs()[e].read(r, data, expectation(e)); }
  bool missing(Reader& r, std::size_t) override { return r.missing_field("data"); }  // every event has data
  Data data;
};

const json::TaggedSpec kMessageEnvelope{"event", "data", "adjacently tagged enum WrpRpcMessage", kWireNames, true};

}  // namespace

static_assert(std::is_nothrow_move_constructible_v<WrpRpcMessage::Data> &&
              std::is_nothrow_move_assignable_v<WrpRpcMessage::Data>);
WrpRpcMessage::WrpRpcMessage(const WrpRpcMessage&) = default;
WrpRpcMessage::WrpRpcMessage(WrpRpcMessage&&) noexcept = default;
WrpRpcMessage& WrpRpcMessage::operator=(const WrpRpcMessage&) = default;
WrpRpcMessage& WrpRpcMessage::operator=(WrpRpcMessage&&) noexcept = default;
WrpRpcMessage::~WrpRpcMessage() = default;
bool operator==(const WrpRpcMessage&, const WrpRpcMessage&) = default;

std::string_view event_wire_name(WrpEvent e) { return kWireNames[static_cast<std::size_t>(e)]; }
std::string_view event_variant_name(WrpEvent e) { return kVariantNames[static_cast<std::size_t>(e)]; }
const std::array<std::string_view, kWrpEventCount>& event_wire_names() { return kWireNames; }

void WrpRpcMessage::serialize_json(json::Writer& w) const {
  const auto e = static_cast<std::size_t>(event());
  if (w.value_form()) {  // "data" sorts before "event"
    w.raw("{\"data\":");
    codecs()[e].write(w, data_);
    w.raw(",\"event\":");
    w.string(kWireNames[e]);
  } else {
    w.raw("{\"event\":");
    w.string(kWireNames[e]);
    w.raw(",\"data\":");
    codecs()[e].write(w, data_);
  }
  w.raw("}");
}

std::string WrpRpcMessage::to_text() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  serialize_json(w);
  return out;
}

nlohmann::json WrpRpcMessage::to_json_value() const {
  const auto e = static_cast<std::size_t>(event());
  nlohmann::json out = nlohmann::json::object();
  out["event"] = kWireNames[e];
  codecs()[e].value(out["data"], data_);
  return out;
}

std::expected<WrpRpcMessage, json::JsonError> WrpRpcMessage::deserialize_json(std::string_view text,
                                                                              std::optional<std::uint64_t>* req_id) {
  Reader r(text);
  DataContent content;
  std::optional<std::uint64_t> number;
  if (req_id) content.request_number = &number;
  if (!json::read_tagged(r, kMessageEnvelope, content)) {
    if (req_id) *req_id = scan_request_id(text);  // a number in a text that is no message
    return std::unexpected(r.error());
  }
  if (req_id) *req_id = number;
  return WrpRpcMessage(std::move(content.data));
}

std::expected<WrpEvent, json::JsonError> WrpRpcMessage::from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < kWrpEventCount; ++i)
    if (kWireNames[i] == name) return static_cast<WrpEvent>(i);
  std::string text;
  for (std::size_t i = 0; i < kWrpEventCount; ++i) text += (i ? ", `" : "`") + std::string(kWireNames[i]) + "`";
  return std::unexpected(
      json::JsonError{"unknown variant `" + std::string(name) + "`, expected one of " + text, std::nullopt});
}

std::string WrpRpcMessage::debug_text() const {
  std::string out;
  codecs()[static_cast<std::size_t>(event())].debug(out, data_);
  return out;
}

std::string serialize_rpc_reply(const WrpRpcMessage& message, std::optional<std::uint64_t> req_id) {
  if (!req_id) return message.to_text();
  std::string out;
  out.reserve(1024);  // a target list or a directory page without growing in steps
  json::Writer w(out, json::Writer::Form::Value);
  message.serialize_json(w);
  out.pop_back();
  out += ",\"req_id\":";
  w.unsigned_integer(*req_id);
  out.push_back('}');
  return out;
}

}  // namespace wevi_proto
