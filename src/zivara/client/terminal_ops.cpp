// Terminal requests (open, attach, list, rename, detach, close, environment,
// access, co-view, one-shot commands) and the terminal byte streams: input,
// resize, signals, flow acknowledgements and the drain of buffered output.
//
// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include <algorithm>

#include "proto/wire/bytes.hpp"
#include "proto/wire/term_packet.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/op_reply.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::client {
namespace {

namespace ev = wevi_proto::event;
namespace req = wevi_proto::request;
using wevi_proto::WrpEvent;
using wevi_proto::WrpRpcMessage;
using wevi_proto::WrpRpcRequest;

constexpr std::uint64_t kAttachSecs = 15;
constexpr std::uint64_t kListSecs = 10;
constexpr std::uint64_t kAccessSecs = 12;
constexpr std::size_t kInputPiece = 32768;
constexpr std::uint32_t kDrainWindow = 262144;
constexpr std::string_view kDisconnected = "disconnected";

const CallKinds kAttached{{WrpEvent::TerminalAttached}, {}};
const CallKinds kSnapshot{{WrpEvent::TerminalsSnapshot}, {}};

using wevi_proto::wire::append_le;

}  // namespace

std::uint64_t exec_reply_wait_secs(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return 38;
  return std::clamp<std::uint64_t>(*timeout_ms / 1000, 2, 302) + 8;
}

namespace {

// An attach-like reply: the summary upserted into the cache by the reader
// before the call completes, the catch-up bytes decoded.
std::expected<ZivaraTerminalAttachment, std::string> attachment(const std::expected<WrpRpcMessage, std::string>& reply,
                                                                std::string_view prefix) {
  auto a = accepted_reply<ev::TerminalAttached>(reply, prefix);
  if (!a) return std::unexpected(std::move(a.error()));
  const auto& t = **a;
  auto bytes = ws::base64_decode(t.payload_base64);
  return ZivaraTerminalAttachment{t.summary, t.hydrate_mode, t.term_num,
                                  bytes ? std::move(*bytes) : std::vector<std::uint8_t>{}};
}

}  // namespace

// The reader applies every terminal reply to the host mirror (upsert for
// an attachment, replace for a snapshot) before it completes the call, so
// the cache is current when these return.
WrpZivaraClient::Op<ZivaraTerminalAttachment> WrpZivaraClient::open_terminal(
    std::string target_id, std::optional<std::string> custom_title, std::optional<std::string> shell,
    std::optional<std::string> cwd, std::uint16_t cols, std::uint16_t rows, bool persistent, bool mcp_origin) {
  req::OpenTerminal r{std::move(target_id),
                      std::move(custom_title),
                      std::move(shell),
                      cols,
                      rows,
                      std::move(cwd),
                      {},
                      persistent,
                      mcp_origin};
  auto call = call_rpc(WrpRpcRequest(std::move(r)), kAttachSecs, kAttached);
  auto reply = co_await std::move(call);
  co_return attachment(reply, "unexpected open_terminal reply: ");
}

WrpZivaraClient::Op<ZivaraTerminalAttachment> WrpZivaraClient::attach_terminal(
    std::string target_id, std::string term_id, std::uint16_t cols, std::uint16_t rows,
    std::optional<std::uint64_t> known_offset) {
  req::AttachTerminal r{std::move(target_id), std::move(term_id), cols, rows, known_offset};
  auto call = call_rpc(WrpRpcRequest(std::move(r)), kAttachSecs, kAttached);
  auto reply = co_await std::move(call);
  co_return attachment(reply, "unexpected attach_terminal reply: ");
}

WrpZivaraClient::Op<WrpZivaraClient::Terminals> WrpZivaraClient::list_terminals(std::string target_id) {
  auto call = call_rpc(WrpRpcRequest(req::ListTerminals{std::move(target_id)}), kListSecs, kSnapshot);
  auto reply = co_await std::move(call);
  auto s = accepted_reply<ev::TerminalsSnapshot>(reply, "unexpected list_terminals reply: ");
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return (*s)->sessions;
}

WrpZivaraClient::Op<WrpZivaraClient::Terminals> WrpZivaraClient::close_terminal(std::string target_id,
                                                                                std::string term_id, bool force_kill) {
  auto call = call_rpc(WrpRpcRequest(req::CloseTerminal{std::move(target_id), std::move(term_id), force_kill}),
                       kListSecs, kSnapshot);
  auto reply = co_await std::move(call);
  auto s = accepted_reply<ev::TerminalsSnapshot>(reply, "unexpected close_terminal reply: ");
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return (*s)->sessions;
}

WrpZivaraClient::Op<WrpZivaraClient::Terminals> WrpZivaraClient::rename_terminal(
    std::string target_id, std::string term_id, std::optional<std::string> custom_title) {
  auto call =
      call_rpc(WrpRpcRequest(req::RenameTerminal{std::move(target_id), std::move(term_id), std::move(custom_title)}),
               kListSecs, kSnapshot);
  auto reply = co_await std::move(call);
  auto s = accepted_reply<ev::TerminalsSnapshot>(reply, "unexpected rename_terminal reply: ");
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return (*s)->sessions;
}

WrpZivaraClient::Op<WrpZivaraClient::Terminals> WrpZivaraClient::detach_terminal(std::string target_id,
                                                                                 std::string term_id) {
  auto call = call_rpc(WrpRpcRequest(req::DetachTerminal{std::move(target_id), std::move(term_id)}), kListSecs,
                       CallKinds{{WrpEvent::TerminalsSnapshot, WrpEvent::ActionOk}, {}});
  auto reply = co_await std::move(call);
  if (reply && reply->get<ev::ActionOk>()) co_return cached_terminals();
  auto s = accepted_reply<ev::TerminalsSnapshot>(reply, "unexpected detach_terminal reply: ");
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return (*s)->sessions;
}

WrpZivaraClient::Op<ev::TerminalEnvironment> WrpZivaraClient::check_terminal_environment(std::string target_id) {
  auto call = call_rpc(WrpRpcRequest(req::CheckTerminalEnvironment{std::move(target_id)}), kListSecs,
                       CallKinds{{WrpEvent::TerminalEnvironment}, {}});
  auto reply = co_await std::move(call);
  auto e = accepted_reply<ev::TerminalEnvironment>(reply, "unexpected check_terminal_environment reply: ");
  if (!e) co_return std::unexpected(std::move(e.error()));
  co_return **e;
}

WrpZivaraClient::Op<ev::TerminalAccessResult> WrpZivaraClient::verify_terminal_access(std::string target_id,
                                                                                      std::string credential,
                                                                                      bool unlock_desktop) {
  auto call =
      call_rpc(WrpRpcRequest(req::VerifyTerminalAccess{std::move(target_id), std::move(credential), unlock_desktop}),
               kAccessSecs, CallKinds{{WrpEvent::TerminalAccessResult}, {}});
  auto reply = co_await std::move(call);
  auto e = accepted_reply<ev::TerminalAccessResult>(reply, "unexpected verify_terminal_access reply: ");
  if (!e) co_return std::unexpected(std::move(e.error()));
  co_return **e;
}

WrpZivaraClient::Op<void> WrpZivaraClient::open_local_terminal_co_view(std::string target_id, std::string term_id) {
  auto call = call_rpc(WrpRpcRequest(req::OpenLocalTerminalCoView{std::move(target_id), std::move(term_id)}),
                       kAccessSecs, CallKinds{{WrpEvent::ActionOk}, {}});
  auto reply = co_await std::move(call);
  auto e = accepted_reply<ev::ActionOk>(reply, "unexpected open_local_terminal_co_view reply: ");
  if (!e) co_return std::unexpected(std::move(e.error()));
  co_return std::expected<void, std::string>{};
}

WrpZivaraClient::Op<ZivaraExecResult> WrpZivaraClient::exec_command_ext(
    std::string target_id, std::string command, std::vector<std::string> args, std::optional<std::string> stdin_text,
    std::optional<std::string> shell, std::optional<std::string> cwd, std::map<std::string, std::string> env,
    std::optional<std::uint64_t> timeout_ms, std::optional<std::uint32_t> max_output_bytes, bool mcp_origin) {
  req::ExecCommand r{vault::random_uuid_hex(),
                     std::move(target_id),
                     std::move(command),
                     std::move(args),
                     std::move(stdin_text),
                     std::move(shell),
                     std::move(cwd),
                     std::move(env),
                     timeout_ms,
                     max_output_bytes,
                     mcp_origin};
  auto call = call_rpc(WrpRpcRequest(std::move(r)), exec_reply_wait_secs(timeout_ms),
                       CallKinds{{WrpEvent::ExecCommandResult}, {}});
  auto reply = co_await std::move(call);
  auto e = accepted_reply<ev::ExecCommandResult>(reply, "unexpected exec_command reply: ");
  if (!e) co_return std::unexpected(std::move(e.error()));
  const auto& x = **e;
  co_return ZivaraExecResult{x.exit_code, x.stdout_text, x.stderr_text, x.timed_out, x.truncated, x.duration_ms};
}

WrpZivaraClient::Op<ZivaraExecResult> WrpZivaraClient::exec_command(std::string target_id, std::string command,
                                                                    std::optional<std::string> shell,
                                                                    std::optional<std::string> cwd,
                                                                    std::optional<std::uint64_t> timeout_ms) {
  auto op = exec_command_ext(std::move(target_id), std::move(command), {}, std::nullopt, std::move(shell),
                             std::move(cwd), {}, timeout_ms, std::nullopt, false);
  co_return co_await std::move(op);
}

// ---- terminal byte streams

std::expected<void, std::string> WrpZivaraClient::send_terminal_input(std::uint16_t term_num,
                                                                      std::span<const std::uint8_t> data) {
  if (!connected_->load()) return std::unexpected(std::string(kDisconnected));
  for (std::size_t at = 0; at < data.size(); at += kInputPiece) {
    const auto piece = data.subspan(at, std::min(kInputPiece, data.size() - at));
    if (!queue_packet(wevi_proto::wire::encode_term_data(term_num, 0, piece)))
      return std::unexpected(std::string(kDisconnected));
  }
  return {};
}

std::expected<void, std::string> WrpZivaraClient::send_terminal_resize(std::uint16_t term_num, std::uint16_t cols,
                                                                       std::uint16_t rows, std::uint16_t pixel_width,
                                                                       std::uint16_t pixel_height) {
  if (!connected_->load()) return std::unexpected(std::string(kDisconnected));
  std::vector<std::uint8_t> p{0x21};
  for (std::uint16_t v : {term_num, cols, rows, pixel_width, pixel_height}) append_le<std::uint16_t>(p, v);
  if (!queue_packet(std::move(p))) return std::unexpected(std::string(kDisconnected));
  return {};
}

std::expected<void, std::string> WrpZivaraClient::send_terminal_signal(std::uint16_t term_num,
                                                                       wevi_proto::wire::TermSignalCode code) {
  if (!connected_->load()) return std::unexpected(std::string(kDisconnected));
  std::vector<std::uint8_t> p{0x23};
  append_le<std::uint16_t>(p, term_num);
  p.push_back(static_cast<std::uint8_t>(code));
  if (!queue_packet(std::move(p))) return std::unexpected(std::string(kDisconnected));
  return {};
}

std::expected<void, std::string> WrpZivaraClient::send_terminal_ack(std::uint16_t term_num, std::uint64_t offset,
                                                                    std::uint32_t window) {
  if (!connected_->load()) return std::unexpected(std::string(kDisconnected));
  std::vector<std::uint8_t> p{0x22};
  append_le<std::uint16_t>(p, term_num);
  append_le<std::uint64_t>(p, offset);
  append_le<std::uint32_t>(p, window);
  if (!queue_packet(std::move(p))) return std::unexpected(std::string(kDisconnected));
  return {};
}

TerminalOutputDrain WrpZivaraClient::drain_terminal_output(std::uint16_t term_num) {
  TerminalOutputDrain out;
  std::expected<std::deque<TerminalOutputStore::Chunk>, std::string> chunks;
  if (terminal_chunks_waiting_.load(std::memory_order_acquire) != 0) {
    chunks = terminal_output.with([&](TerminalOutputStore& s) {
      auto taken = s.take(term_num);
      terminal_chunks_waiting_.store(s.chunks(), std::memory_order_release);
      return taken;
    });
  }
  if (chunks && !chunks->empty()) {
    // One buffer of the whole size, each byte copied once.
    std::size_t total = 0;
    for (const auto& c : *chunks) total += c.bytes.size();
    out.data.reserve(total);
    rt::advise_huge_pages(out.data.data(), total);
    for (const auto& c : *chunks) out.data.insert(out.data.end(), c.bytes.begin(), c.bytes.end());
    const auto& last = chunks->back();
    const std::uint64_t len = last.bytes.size();
    out.acked_offset = last.offset > UINT64_MAX - len ? UINT64_MAX : last.offset + len;
    // Acknowledged after the store's lock is released; a failure is dropped.
    (void)send_terminal_ack(term_num, *out.acked_offset, kDrainWindow);
  }
  if (terminal_exits_waiting_.load(std::memory_order_acquire) == 0) return out;
  (void)mirror_.with([&](wevi_proto::event::HostMirror& m) {
    if (auto it = m.exits.find(term_num); it != m.exits.end()) {
      out.exit = TerminalExitReport{it->second.exit_code, std::move(it->second.reason)};
      m.exits.erase(it);
    }
    terminal_exits_waiting_.store(m.exits.size(), std::memory_order_release);
  });
  return out;
}

}  // namespace wevi_zivara::client
