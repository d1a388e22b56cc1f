#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zivara/rt/coro_support.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/scripted_stream.hpp"
#include "zivara/ws/stream.hpp"

using namespace wevi_zivara::ws;
using wevi_test::run_coro;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as a peer would send it; `len_code` forces a longer length form.
Bytes frame(std::uint8_t b0, const std::string& payload, bool masked = false, int len_code = -1) {
  Bytes out{b0};
  std::uint8_t m = masked ? 0x80 : 0;
  std::uint64_t n = payload.size();
  int code = len_code >= 0 ? len_code : (n <= 125 ? static_cast<int>(n) : n <= 65535 ? 126 : 127);
  out.push_back(static_cast<std::uint8_t>(m | code));
  if (code == 126) {
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (code == 127) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  if (masked) out.insert(out.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

RecvBuffer buffer_of(const Bytes& b) {
  RecvBuffer buf;
  buf.append(b);
  return buf;
}

std::string text_of(const WsFrame& f) { return std::get<WsText>(f).text; }

}  // namespace

TEST(FrameParser, IncompleteInputYieldsNoneAndKeepsTheBuffer) {
  const Bytes cases[] = {
      {},
      {0x81},
      {0x82, 126, 0x01},        // 16-bit length not yet complete
      {0x82, 127, 0, 0, 0, 0},  // 64-bit length not yet complete
      {0x82, 5, 'a', 'b'},      // payload not complete
      {0x82, 0x85, 1, 2, 3},    // masking key not complete
  };
  for (const auto& c : cases) {
    RecvBuffer buf = buffer_of(c);
    WsFragmentState st;
    auto r = try_pop_ws_frame_stateful(buf, st);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(Bytes(buf.data().begin(), buf.data().end()), c);
  }
}

TEST(FrameParser, ErrorTable) {
  struct Case {
    Bytes input;
    const char* message;
    std::size_t left;  // bytes left in the buffer afterwards
  };
  Bytes too_large{0x82, 127, 0, 0, 0, 0, 0x02, 0, 0, 1};  // 32 MiB + 1, no payload yet
  const Case cases[] = {
      {frame(0xC1, "x"), "WebSocket non-zero RSV bits without negotiated extension", 3},
      {frame(0x09, "x"), "invalid fragmented or oversized WebSocket control frame", 3},  // ping, FIN clear
      {{0x89, 126, 0, 1, 'x'}, "invalid fragmented or oversized WebSocket control frame", 5},
      {too_large, "WebSocket frame too large", 10},
      {frame(0x80, "x"), "unexpected continuation frame without initial fragment", 0},
      {frame(0x83, ""), "unsupported WebSocket opcode 0x3", 0},
      {frame(0x8B, ""), "unsupported WebSocket opcode 0xb", 0},
      {frame(0x81, "\xff"), "invalid UTF-8 in WebSocket text frame", 0},
      {frame(0x81, "\xed\xa0\x80"), "invalid UTF-8 in WebSocket text frame", 0},  // surrogate
  };
  for (const auto& c : cases) {
    RecvBuffer buf = buffer_of(c.input);
    WsFragmentState st;
    auto r = try_pop_ws_frame_stateful(buf, st);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, wevi_zivara::rt::IoErrorKind::invalid_data);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(buf.size(), c.left) << c.message;
  }
}

TEST(FrameParser, ExactLimitPassesTheLengthCheck) {
  Bytes header{0x82, 127, 0, 0, 0, 0, 0x02, 0, 0, 0};  // exactly 32 MiB
  RecvBuffer buf = buffer_of(header);
  WsFragmentState st;
  auto r = try_pop_ws_frame_stateful(buf, st);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->has_value());  // waits for the payload
}

TEST(FrameParser, MessagesControlFramesAndMasking) {
  // Masked and unmasked, minimal and non-minimal length forms, close with a
  // status code, ping and pong payloads.
  RecvBuffer buf = buffer_of(cat({frame(0x81, "hi", true), frame(0x82, "hello", false, 126), frame(0x88, "\x03\xe8"),
                                  frame(0x89, "p", true), frame(0x8A, "q")}));
  WsFragmentState st;
  auto next = [&] {
    auto r = try_pop_ws_frame_stateful(buf, st);
    EXPECT_TRUE(r);
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : WsFrame(WsClose{});
  };
  EXPECT_EQ(text_of(next()), "hi");
  EXPECT_EQ(std::get<WsBinary>(next()).data, Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(std::holds_alternative<WsClose>(next()));
  EXPECT_EQ(std::get<WsPing>(next()).data, Bytes{'p'});
  EXPECT_EQ(std::get<WsPong>(next()).data, Bytes{'q'});
  EXPECT_TRUE(buf.empty());
}

TEST(FrameParser, Fragmentation) {
  // "é" split across two fragments: validated as a whole message.
  {
    RecvBuffer buf = buffer_of(cat({frame(0x01, "\xc3"), frame(0x80, "\xa9")}));
    WsFragmentState st;
    auto r = try_pop_ws_frame_stateful(buf, st);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(text_of(**r), "\xc3\xa9");
    EXPECT_FALSE(st.partial);
  }
  // A ping between the fragments comes first; the text on the next call.
  {
    RecvBuffer buf = buffer_of(cat({frame(0x01, "a"), frame(0x89, ""), frame(0x80, "b")}));
    WsFragmentState st;
    auto r1 = try_pop_ws_frame_stateful(buf, st);
    ASSERT_TRUE(r1 && *r1);
    EXPECT_TRUE(std::holds_alternative<WsPing>(**r1));
    auto r2 = try_pop_ws_frame_stateful(buf, st);
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ(text_of(**r2), "ab");
  }
  // A final binary frame while text is gathered is returned at once.
  {
    RecvBuffer buf = buffer_of(cat({frame(0x01, "a"), frame(0x82, "B"), frame(0x80, "c")}));
    WsFragmentState st;
    auto r1 = try_pop_ws_frame_stateful(buf, st);
    ASSERT_TRUE(r1 && *r1);
    EXPECT_EQ(std::get<WsBinary>(**r1).data, Bytes{'B'});
    auto r2 = try_pop_ws_frame_stateful(buf, st);
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ(text_of(**r2), "ac");
  }
  // A second fragmented message while one is in progress.
  {
    RecvBuffer buf = buffer_of(cat({frame(0x01, "a"), frame(0x01, "b")}));
    WsFragmentState st;
    auto r = try_pop_ws_frame_stateful(buf, st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "interleaved non-control fragmented frame");
    ASSERT_TRUE(st.partial);
    EXPECT_EQ(*st.partial, Bytes{'a'});
  }
}

// Views: the payload stays in the receive buffer, unmasked there, and the
// frame leaves the buffer at the next pop; a reassembled message is viewed
// in the state.
TEST(FrameParser, ViewsPointIntoTheBuffer) {
  RecvBuffer buf = buffer_of(cat({frame(0x82, "hello", true), frame(0x89, "p", true), frame(0x01, "a"),
                                  frame(0x80, "bc", true), frame(0x81, "\xc3\xa9")}));
  WsFragmentState st;
  auto in_buffer = [&](std::span<const std::uint8_t> p) {
    const auto d = buf.data();
    return p.data() >= d.data() && p.data() + p.size() <= d.data() + d.size();
  };
  const std::size_t total = buf.size();
  auto b = try_pop_ws_view(buf, st);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->opcode, opcode::binary);
  EXPECT_EQ(Bytes((*b)->payload.begin(), (*b)->payload.end()), Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(in_buffer((*b)->payload));
  EXPECT_EQ(buf.size(), total);  // still there while viewed
  auto p = try_pop_ws_view(buf, st);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(buf.size(), total - 11);  // the first frame has left
  EXPECT_EQ((*p)->opcode, opcode::ping);
  EXPECT_EQ(Bytes((*p)->payload.begin(), (*p)->payload.end()), Bytes{'p'});
  EXPECT_TRUE(in_buffer((*p)->payload));
  auto m = try_pop_ws_view(buf, st);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->opcode, opcode::text);
  EXPECT_EQ(Bytes((*m)->payload.begin(), (*m)->payload.end()), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ((*m)->payload.data(), st.message.data());
  auto t = try_pop_ws_view(buf, st);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(Bytes((*t)->payload.begin(), (*t)->payload.end()), Bytes({0xc3, 0xa9}));
  auto none = try_pop_ws_view(buf, st);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(buf.empty());
  // Refused frames leave the buffer as the owned reader leaves it.
  for (const Bytes& bad : {frame(0x81, "\xff"), frame(0x83, ""), frame(0x80, "x")}) {
    RecvBuffer b2 = buffer_of(bad);
    WsFragmentState s2;
    auto r = try_pop_ws_view(b2, s2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(b2.empty());
  }
  RecvBuffer rsv = buffer_of(frame(0xC1, "x"));
  auto r = try_pop_ws_view(rsv, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(rsv.size(), 3u);
}

// A masked frame arriving in pieces: after each piece the payload bytes that
// have come are plain already, where they lie, and the finished frame reads
// back whole. Cut at every position of short frames (header and key
// included) and in runs of odd sizes for long ones, all three length forms.
TEST(FrameParser, MaskedFrameSplitBetweenReadsIsUnmaskedAsItArrives) {
  struct Case {
    std::size_t len;
    std::size_t header;  // bytes before the payload, key included
  };
  const Case cases[] = {{1, 6}, {5, 6}, {125, 6}, {126, 8}, {1000, 8}, {70000, 14}};
  for (const auto& c : cases) {
    std::string payload(c.len, '\0');
    for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>(i * 29 + 3);
    const Bytes wire = frame(0x82, payload, true);
    ASSERT_EQ(wire.size(), c.header + c.len);
    // Each cut list gives the sizes of the pieces before the last one.
    std::vector<std::vector<std::size_t>> cuts;
    if (wire.size() <= 200) {
      for (std::size_t at = 1; at < wire.size(); ++at) cuts.push_back({at});
    }
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4099}}) {
      if (step >= wire.size() || (step == 1 && wire.size() > 2000)) continue;
      cuts.emplace_back(wire.size() / step - (wire.size() % step ? 0 : 1), step);
    }
    for (const auto& pieces : cuts) {
      RecvBuffer buf;
      WsFragmentState st;
      std::size_t at = 0;
      for (std::size_t piece : pieces) {
        buf.append(std::span(wire).subspan(at, piece));
        at += piece;
        auto r = try_pop_ws_view(buf, st);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_FALSE(*r) << c.len << " at " << at;
        const std::size_t arrived = at > c.header ? at - c.header : 0;
        EXPECT_EQ(st.unmasked, arrived);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(buf.data().data()) + std::min(at, c.header), arrived),
                  payload.substr(0, arrived))
            << c.len << " at " << at;
      }
      buf.append(std::span(wire).subspan(at));
      auto r = try_pop_ws_view(buf, st);
      ASSERT_TRUE(r && *r) << c.len;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>((*r)->payload.data()), (*r)->payload.size()), payload);
      EXPECT_EQ(st.unmasked, 0u);
    }
  }
}

// Fragments and a control frame between them, all masked and arriving three
// bytes at a time: each frame's count starts again at its own first byte.
TEST(FrameParser, MaskedFragmentsArrivingInPiecesReassemble) {
  const Bytes wire =
      cat({frame(0x01, std::string(300, 'a'), true), frame(0x89, "ping", true), frame(0x00, std::string(70, 'b'), true),
           frame(0x80, "\xc3\xa9", true), frame(0x82, std::string(130, 'c'), true)});
  RecvBuffer buf;
  WsFragmentState st;
  std::vector<std::pair<std::uint8_t, std::string>> got;
  for (std::size_t at = 0; at < wire.size(); at += 3) {
    buf.append(std::span(wire).subspan(at, std::min<std::size_t>(3, wire.size() - at)));
    for (;;) {
      auto r = try_pop_ws_view(buf, st);
      ASSERT_TRUE(r) << r.error().message;
      if (!*r) break;
      got.emplace_back((*r)->opcode,
                       std::string(reinterpret_cast<const char*>((*r)->payload.data()), (*r)->payload.size()));
    }
  }
  const std::vector<std::pair<std::uint8_t, std::string>> want{
      {opcode::ping, "ping"},
      {opcode::text, std::string(300, 'a') + std::string(70, 'b') + "\xc3\xa9"},
      {opcode::binary, std::string(130, 'c')}};
  EXPECT_EQ(got, want);
}

// A view read from the stream stays as it was while the reader does other
// work (here: writing it out), until the next read; that read takes the
// next frame from the bytes already there without reading, and the viewed
// frame has left the buffer. Once drained, the growth for a large frame is
// given back, so no earlier view may be kept.
TEST(FrameReader, ViewLastsUntilTheNextRead) {
  run_coro([]() -> asio::awaitable<void> {
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 1);
    const Bytes a = frame(0x82, big, true), b = frame(0x82, "bee", true), c = frame(0x81, "sea", true);
    auto str = [](const Bytes& x, std::size_t from, std::size_t n = std::string::npos) {
      return std::string(reinterpret_cast<const char*>(x.data()), x.size()).substr(from, n);
    };
    std::shared_ptr<wevi_test::ScriptedStream> in_raw, out_raw;
    WsStream in = wevi_test::scripted(in_raw), out = wevi_test::scripted(out_raw);
    in_raw->chunks = {str(a, 0, 100), str(a, 100, 150000), str(a, 150100) + str(b, 0) + str(c, 0, 3), str(c, 3)};
    RecvBuffer buf;
    WsFragmentState st;
    auto va = co_await read_ws_view(in, buf, st);
    CO_ASSERT(va && *va);
    const auto view = (**va).payload;
    EXPECT_EQ(in_raw->chunks.size(), 1u);
    CO_ASSERT(co_await write_ws_frame(out, opcode::binary, view, false));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), big);
    EXPECT_EQ(out_raw->written().substr(10), big);
    EXPECT_EQ(buf.size(), a.size() + b.size() + 3);
    auto vb = co_await read_ws_view(in, buf, st);
    CO_ASSERT(vb && *vb);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((**vb).payload.data()), (**vb).payload.size()), "bee");
    EXPECT_EQ(in_raw->chunks.size(), 1u);  // no read for it
    EXPECT_EQ(buf.size(), b.size() + 3);   // the big frame has left
    auto vc = co_await read_ws_view(in, buf, st);
    CO_ASSERT(vc && *vc);
    EXPECT_EQ((**vc).opcode, opcode::text);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((**vc).payload.data()), (**vc).payload.size()), "sea");
    EXPECT_GT(buf.capacity(), RecvBuffer::kShrinkAbove);
    auto end = co_await read_ws_view(in, buf, st);
    CO_ASSERT(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.capacity(), RecvBuffer::kShrinkTo);
  });
}

// The caller's payload is masked in place and sent in one write with its
// header; our parser reads the original back.
TEST(FrameWriter, MaskingInPlace) {
  run_coro([]() -> asio::awaitable<void> {
    for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{70000}}) {
      std::shared_ptr<wevi_test::ScriptedStream> raw;
      WsStream s = wevi_test::scripted(raw);
      Bytes original(len);
      for (std::size_t i = 0; i < len; ++i) original[i] = static_cast<std::uint8_t>(i * 13 + 1);
      Bytes payload = original;
      auto r = co_await write_ws_frame_masking(s, opcode::binary, payload);
      CO_ASSERT(r);
      EXPECT_EQ(raw->writes.size(), 1u) << len;
      EXPECT_EQ(raw->wakes, 1);
      const std::string all = raw->written();
      CO_ASSERT(all.size() >= 2);
      EXPECT_NE(static_cast<std::uint8_t>(all[1]) & 0x80, 0);
      // What went out behind the header is the caller's buffer, now masked.
      EXPECT_EQ(all.substr(all.size() - len), std::string(payload.begin(), payload.end())) << len;
      RecvBuffer buf;
      buf.append(std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
      WsFragmentState st;
      auto back = try_pop_ws_frame_stateful(buf, st);
      CO_ASSERT(back && *back);
      EXPECT_EQ(std::get<WsBinary>(**back).data, original);
    }
  });
}

TEST(FrameParser, FragmentedMessageOverTheLimitIsRefusedAndDiscarded) {
  WsFragmentState st;
  st.opcode = opcode::binary;
  st.partial = Bytes(kMaxWsPayload, 0);
  RecvBuffer buf = buffer_of(frame(0x80, "x"));
  auto r = try_pop_ws_frame_stateful(buf, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fragmented WebSocket frame too large");
  EXPECT_FALSE(st.partial);
  EXPECT_TRUE(buf.empty());
  // Exactly at the limit completes.
  st.partial = Bytes(kMaxWsPayload - 1, 0);
  buf = buffer_of(frame(0x80, "x"));
  auto ok = try_pop_ws_frame_stateful(buf, st);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(std::get<WsBinary>(**ok).data.size(), kMaxWsPayload);
}

// A lowered limit counts a message over all its fragments, also when every fragment is in
// the buffer at once, and refuses the fragment that passes it on its header alone.
TEST(FrameParser, MessageLimitCountsEveryFragment) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    std::size_t pieces;
    std::size_t total;
    const char* error;  // none: the message is taken whole
  };
  const Case cases[] = {
      {1, kLimit, nullptr},
      {1, kLimit + 1, "WebSocket frame too large"},
      {2, kLimit, nullptr},
      {2, kLimit + 1, "fragmented WebSocket frame too large"},
      {5, kLimit + 1, "fragmented WebSocket frame too large"},
      {100, kLimit, nullptr},
      {100, kLimit + 1, "fragmented WebSocket frame too large"},
      {1000, kLimit, nullptr},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.pieces) + " x " + std::to_string(c.total);
    Bytes wire;
    for (std::size_t i = 0; i < c.pieces; ++i) {
      const std::size_t size = c.total / c.pieces + (i < c.total % c.pieces ? 1 : 0);
      const std::uint8_t fin = i + 1 == c.pieces ? 0x80 : 0;
      const auto f = frame(static_cast<std::uint8_t>(fin | (i == 0 ? opcode::binary : opcode::continuation)),
                           std::string(size, 'x'), true);
      wire.insert(wire.end(), f.begin(), f.end());
    }
    RecvBuffer buf = buffer_of(wire);
    WsFragmentState st;
    st.message_limit = kLimit;
    auto r = try_pop_ws_frame_stateful(buf, st);
    if (!c.error) {
      ASSERT_TRUE(r && *r) << what;
      EXPECT_EQ(std::get<WsBinary>(**r).data, Bytes(c.total, 'x')) << what;
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message, c.error) << what;
      EXPECT_FALSE(st.partial) << what;
    }
  }
  // A fragment whose header alone passes the limit is refused before its payload comes.
  WsFragmentState st;
  st.message_limit = kLimit;
  RecvBuffer buf = buffer_of(cat({frame(0x02, std::string(600, 'x')), Bytes{0x80, 126, 0x01, 0x91}}));  // 401 more
  auto r = try_pop_ws_frame_stateful(buf, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fragmented WebSocket frame too large");
}

TEST(FrameParser, ManySmallFramesInOneBufferAndCapacityGivenBack) {
  Bytes big;
  for (int i = 0; i < 100000; ++i) {
    auto f = frame(0x82, std::string(8, static_cast<char>(i)));
    big.insert(big.end(), f.begin(), f.end());
  }
  RecvBuffer buf = buffer_of(big);
  WsFragmentState st;
  int count = 0;
  for (;;) {
    auto r = try_pop_ws_frame_stateful(buf, st);
    ASSERT_TRUE(r);
    if (!*r) break;
    EXPECT_EQ(std::get<WsBinary>(**r).data[0], static_cast<std::uint8_t>(count));
    ++count;
  }
  EXPECT_EQ(count, 100000);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.capacity(), RecvBuffer::kShrinkTo);  // grew to ~1 MiB, given back
}

TEST(FrameParser, LargeMessageDrainedLeaves64KiB) {
  RecvBuffer buf = buffer_of(frame(0x82, std::string(10 << 20, 'z')));
  WsFragmentState st;
  auto r = try_pop_ws_frame_stateful(buf, st);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(buf.capacity(), 65536u);
}

TEST(FrameHeader, LengthFormsTable) {
  struct Case {
    std::uint64_t len;
    std::size_t header;
    std::uint8_t code;
  };
  const Case cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (const auto& c : cases) {
    auto h = encode_ws_header(opcode::binary, c.len, nullptr);
    EXPECT_EQ(h.size, c.header) << c.len;
    EXPECT_EQ(h.bytes[0], 0x82);
    EXPECT_EQ(h.bytes[1], c.code);
    std::uint32_t key = 0x01020304;
    auto hm = encode_ws_header(opcode::binary, c.len, &key);
    EXPECT_EQ(hm.size, c.header + 4);
    EXPECT_EQ(hm.bytes[1], 0x80 | c.code);
  }
}

TEST(FrameWriter, OneWriteOrTwoAndAFlush) {
  run_coro([]() -> asio::awaitable<void> {
    struct Case {
      std::size_t len;
      bool mask;
      std::size_t writes;
    };
    // Masked payloads go through the stream's 256 KiB scratch: 300,000
    // bytes leave as the header with 262,144 bytes, then the rest.
    const Case cases[] = {{5, false, 1},     {262144, false, 1}, {300000, false, 2},
                          {262144, true, 1}, {300000, true, 2},  {0, true, 1}};
    for (const auto& c : cases) {
      std::shared_ptr<wevi_test::ScriptedStream> raw;
      WsStream s = wevi_test::scripted(raw);
      Bytes payload(c.len);
      for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      auto r = co_await write_ws_frame(s, opcode::binary, payload, c.mask);
      CO_ASSERT(r);
      EXPECT_EQ(raw->writes.size(), c.writes) << c.len;
      EXPECT_EQ(raw->wakes, 1);  // one flush
      // Our own parser reads back what was written.
      std::string all = raw->written();
      RecvBuffer buf;
      buf.append(std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
      WsFragmentState st;
      auto back = try_pop_ws_frame_stateful(buf, st);
      CO_ASSERT(back && *back);
      EXPECT_EQ(std::get<WsBinary>(**back).data, payload);
      EXPECT_EQ((static_cast<std::uint8_t>(all[1]) & 0x80) != 0, c.mask);
      if (c.mask && c.len > 16) {
        // On the wire the payload differs from the input (unless the key is 0).
        std::uint32_t key;
        std::memcpy(&key, all.data() + 10, 4);
        if (key != 0) {
          EXPECT_NE(0, std::memcmp(all.data() + 14, payload.data(), 16));
        }
      }
    }
  });
}

TEST(FrameWriter, StreamErrorPassesThrough) {
  run_coro([]() -> asio::awaitable<void> {
    std::shared_ptr<wevi_test::ScriptedStream> raw;
    WsStream s = wevi_test::scripted(raw);
    raw->fail_write_at = 1;  // the payload write of a large unmasked frame
    Bytes payload(300000, 1);
    auto r = co_await write_ws_frame(s, opcode::binary, payload, false);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message, "injected write failure");
    EXPECT_EQ(raw->wakes, 0);
  });
}

// What the host's and the controller's writers append reads back whole, in
// every length form; masked frames carry the mask bit and a key of their own.
TEST(FrameAppend, AppendedFramesReadBackInEveryLengthForm) {
  for (const bool mask : {false, true}) {
    for (const std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
      SCOPED_TRACE(testing::Message() << "mask " << mask << ", " << n << " bytes");
      Bytes payload(n);
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
      Bytes out{0xee};  // appended after what is already there
      ASSERT_TRUE(append_ws_frame(out, opcode::binary, payload, mask));
      EXPECT_EQ(out[0], 0xee);
      EXPECT_EQ((out[2] & 0x80) != 0, mask);
      RecvBuffer buf = buffer_of(Bytes(out.begin() + 1, out.end()));
      WsFragmentState st;
      auto r = try_pop_ws_frame_stateful(buf, st);
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(std::get<WsBinary>(**r).data, payload);
      EXPECT_EQ(buf.size(), 0u);
    }
  }
  Bytes a, b;
  const Bytes one{1, 2, 3, 4};
  ASSERT_TRUE(append_ws_frame(a, opcode::binary, one, true));
  ASSERT_TRUE(append_ws_frame(b, opcode::binary, one, true));
  EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 6), Bytes(b.begin() + 2, b.begin() + 6)) << "each frame its own key";
}
