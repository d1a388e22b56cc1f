// The frame socket's readers over arbitrary bytes: the upgrade request and
// header lines, the first message with its ticket, and the web view's
// frames fed 2,048 bytes at a time to the dispatch. Nothing may crash, and
// the bounds hold: 64 header lines, 2,048 pending bytes before the ticket,
// 32 queued control frames of at most 127 bytes, 512 KiB undecoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zivara/frame_ws/server.hpp"

using namespace wevi_zivara::frame_ws;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void upgrade_lines(std::string_view text) {
  UpgradeRequest req;
  bool first = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (line.size() > 8192) return;  // the line reader refuses it
    if (first) {
      req.take_request_line(line);
      first = false;
      if (target_carries_secret(req.target)) return;
      continue;
    }
    if (!req.take_header_line(line)) break;
    if (req.header_lines > kMaxHeaderLines) return;
  }
  (void)judge_upgrade(req, 8080);
  (void)is_valid_loopback_host_header(req.host, 8080);
  (void)is_trusted_local_origin(req.origin);
}

void first_message(std::span<const std::uint8_t> data) {
  FrameWsTicketStore tickets;
  const auto ticket = tickets.issue("h");
  Bytes buf;
  for (std::size_t at = 0; at < data.size(); at += 1024) {
    buf.insert(buf.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 1024)));
    auto d = decide_first_ws_message(buf, tickets);
    if (d.state == FirstMessage::State::pending) {
      check(buf.size() <= kMaxAuthPending);
      continue;
    }
    if (d.state == FirstMessage::State::admitted) check(d.host_id == "h");
    return;
  }
  (void)ticket;
}

struct Recorder : ClientFrameSink, ControlFrames {
  void input(const wevi_proto::wire::WrpInputPacket&) override { ++inputs; }
  void video_ack(const wevi_proto::wire::VideoFrameAck&) override { ++acks; }
  ControlPush push(Bytes f) override {
    check(f.size() <= 127);
    if (queued >= kMaxControlFrames) return ControlPush::full;
    ++queued;
    return ControlPush::queued;
  }
  std::size_t inputs = 0, acks = 0, queued = 0;
};

void session_frames(std::span<const std::uint8_t> data) {
  Recorder r;
  Bytes buf;
  for (std::size_t at = 0; at < data.size(); at += 2048) {
    buf.insert(buf.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 2048)));
    if (!drain_decoded_client_frames(buf, r, r)) return;
    check(buf.size() <= kMaxUndecodedBytes);
    check(r.queued <= kMaxControlFrames);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  upgrade_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  first_message(bytes);
  session_frames(bytes);
  return 0;
}
