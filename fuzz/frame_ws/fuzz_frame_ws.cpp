// The frame socket's readers over arbitrary bytes: the upgrade request and
// header lines, the first message with its ticket, and the web view's
// frames, decoded one by one and fed 2,048 bytes at a time to the dispatch.
// Nothing may crash, and the bounds hold: 2,048 pending bytes before the
// ticket, a ticket admits once, client frames of at most 256 KiB (a longer
// 64-bit length reads as a close), pongs of at most 125 payload bytes, a
// full control queue (32 frames) never stops the reader, and what stays
// undecoded is at most one unfinished frame, well below 512 KiB.
//
// Two spellings reach what random bytes cannot:
// - 32 '~' stand for the ticket the store issued, so a first message can
//   be admitted;
// - an input ending in 0xFE 0xFE k (k <= 8) is the input before them and
//   then k * 64 KiB of 0xAB, so frames and buffers can reach their bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "support/fuzz_target.hpp"
#include "zivara/frame_ws/server.hpp"

namespace fuzz_frame_ws {

using namespace wevi_zivara::frame_ws;

namespace {

// The longest client frame header: 2 bytes, a 64-bit length, a mask key.
constexpr std::size_t kMaxFrameHeader = 14;
static_assert(kMaxFrameHeader + kMaxClientFrame < kMaxUndecodedBytes);

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes expanded(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n >= 3 && data[n - 3] == 0xFE && data[n - 2] == 0xFE && data[n - 1] <= 8) {
    Bytes out(data.begin(), data.end() - 3);
    out.resize(out.size() + std::size_t{data[n - 1]} * 65536, 0xAB);
    return out;
  }
  return Bytes(data.begin(), data.end());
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

void first_message(Bytes data) {
  FrameWsTicketStore tickets;
  const auto ticket = tickets.issue("h");
  const std::string placeholder(FrameWsTicketStore::kTicketLength, '~');
  bool has_ticket = false;
  for (auto at = std::search(data.begin(), data.end(), placeholder.begin(), placeholder.end()); at != data.end();
       at = std::search(at, data.end(), placeholder.begin(), placeholder.end())) {
    at = std::copy(ticket.begin(), ticket.end(), at);
    has_ticket = true;
  }
  Bytes buf;
  for (std::size_t at = 0; at < data.size(); at += 1024) {
    buf.insert(buf.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 1024)));
    auto d = decide_first_ws_message(buf, tickets);
    if (d.state == FirstMessage::State::pending) {
      check(buf.size() <= kMaxAuthPending);
      continue;
    }
    if (d.state == FirstMessage::State::admitted) {
      check(has_ticket && d.host_id == "h");
      check(!tickets.consume(ticket));  // one use
    }
    return;
  }
}

std::uint64_t length64(const Bytes& b) {
  std::uint64_t len = 0;
  for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b[i];
  return len;
}

void client_frames(Bytes buf) {
  for (;;) {
    const bool oversized = buf.size() >= 10 && (buf[1] & 0x7F) == 127 && length64(buf) > kMaxClientFrame;
    const std::size_t before = buf.size();
    auto f = try_decode_client_ws_frame(buf);
    if (!f) {
      check(!oversized && buf.size() == before);
      return;
    }
    check(f->payload.size() <= kMaxClientFrame);
    if (oversized) {
      check(f->opcode == 0x8 && f->payload.empty() && buf.empty());
      return;
    }
    check(buf.size() < before);
  }
}

// The controller client and the control queue of a session, recording.
struct Recorder : ClientFrameSink, ControlFrames {
  void input(const wevi_proto::wire::WrpInputPacket&) override {}
  void video_ack(const wevi_proto::wire::VideoFrameAck&) override {}
  ControlPush push(Bytes f) override {
    last_was_close = f == Bytes(kCloseFrame.begin(), kCloseFrame.end());
    if (!last_was_close) check(f.size() >= 2 && f[0] == 0x8A && f[1] <= 125 && f.size() == 2u + f[1]);
    if (queued == kMaxControlFrames) return ControlPush::full;
    ++queued;
    return ControlPush::queued;
  }
  std::size_t queued = 0;
  bool last_was_close = false;
};

void session_frames(const Bytes& data) {
  Recorder r;
  Bytes buf;
  for (std::size_t at = 0; at < data.size(); at += 2048) {
    buf.insert(buf.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 2048)));
    if (!drain_decoded_client_frames(buf, r, r)) {
      // Only a close or an oversized frame ends reading; a full queue
      // drops pongs and reads on.
      check(r.last_was_close);
      return;
    }
    check(buf.size() < kMaxFrameHeader + kMaxClientFrame);
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_frame_ws)(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes = expanded(std::span<const std::uint8_t>(data, size));
  upgrade_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  first_message(bytes);
  client_frames(bytes);
  session_frames(bytes);
  return 0;
}

}  // namespace fuzz_frame_ws
