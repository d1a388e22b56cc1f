// Input sends and stream control on a client without transport: the packets
// and requests it queues, what it remembers, and how it reads the replies a
// test hands back as the host would word them.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <thread>

#include "local_client.hpp"
#include "proto/event/session_events.hpp"

namespace {

using namespace wevi_test::client_media;
using wevi_proto::StreamQualityPreset;
using wevi_proto::WrpRpcMessage;
using wevi_proto::WrpRpcRequest;
using wevi_proto::wire::WrpInputPacket;
namespace ev = wevi_proto::event;
namespace req = wevi_proto::request;

using Answer = std::function<WrpRpcMessage(const WrpRpcRequest&)>;

WrpRpcMessage ok(const WrpRpcRequest&) { return WrpRpcMessage(ev::ActionOk{"done", "detail"}); }

class StreamInputTest : public testing::Test {
 protected:
  // Runs `op` on the local runtime, answering each request it sends.
  template <class T>
  T drive(asio::awaitable<T> op, const Answer& answer = ok) {
    std::optional<T> result;
    asio::co_spawn(
        local_.io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); }, asio::detached);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result && std::chrono::steady_clock::now() < until) {
      local_.io.restart();
      local_.io.poll();
      while (auto item = local_.requests->try_pop()) {
        const auto& text = std::get<cl::OutboundItem::Json>(item->v).text;
        auto r = WrpRpcRequest::deserialize_json(text);
        EXPECT_TRUE(r.has_value()) << text;
        if (!r) continue;
        requests_.push_back(*r);
        local_.client->route_inbound_json(
            wevi_proto::serialize_rpc_reply(answer(*r), wevi_proto::scan_request_id(text)));
      }
      if (!result) std::this_thread::yield();
    }
    EXPECT_TRUE(result.has_value()) << "the operation did not finish";
    return std::move(*result);
  }
  template <class P>
  std::vector<P> sent_requests() const {
    std::vector<P> out;
    for (const auto& r : requests_)
      if (const auto* p = r.get<P>()) out.push_back(*p);
    return out;
  }
  std::vector<WrpInputPacket> sent_inputs() {
    std::vector<WrpInputPacket> out;
    for (const auto& p : local_.sent()) {
      auto d = WrpInputPacket::decode(p);
      EXPECT_TRUE(d.has_value());
      if (d) out.push_back(*d);
    }
    return out;
  }
  cl::WrpZivaraClient& c() { return *local_.client; }

  LocalClient local_;
  std::vector<WrpRpcRequest> requests_;
};

TEST_F(StreamInputTest, InputLeavesInOrderOnThePacketQueue) {
  const std::vector<WrpInputPacket> packets = {
      WrpInputPacket::Pointer{false, 0, 100, 200},
      WrpInputPacket::Wheel{true, 0, -1},
      WrpInputPacket::Gamepad{1, 2, 3, 4, 5, 6, 7},
      WrpInputPacket::Nav{2},
  };
  for (const auto& p : packets) ASSERT_TRUE(c().send_input_now(p));
  ASSERT_TRUE(c().send_multitouch({{0, 5, 10, 20, 300}}, true));
  auto sent = sent_inputs();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(sent[i], packets[i]) << i;
  EXPECT_EQ(sent[4], WrpInputPacket(WrpInputPacket::Multitouch{{{0, 5, 10, 20, 300}}, true}));
  EXPECT_TRUE(c().touch_held.load());
  EXPECT_FALSE(c().pointer_held.load()) << "no button was down";
  ASSERT_TRUE(c().send_input_now(WrpInputPacket::Pointer{false, 1, 5, 5}));
  EXPECT_TRUE(c().pointer_held.load());
}

TEST_F(StreamInputTest, AfterTheSessionEndedOnlyTheQueueOnlySendsGoOn) {
  c().end_session(false);
  auto touch = c().send_multitouch({{0, 1, 1, 1, 1}}, false);
  ASSERT_FALSE(touch);
  EXPECT_EQ(touch.error(), "zivara peer disconnected");
  EXPECT_TRUE(c().touch_held.load()) << "the flag follows the request";
  (void)local_.sent();
  EXPECT_TRUE(c().send_hid_key_with_locks(4, true, 0, 0));
  EXPECT_EQ(sent_inputs().size(), 1u);
  local_.packets.reset();  // the writer is gone
  auto key = c().send_hid_key_with_locks(4, false, 0, 0);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "zivara connection closed");
  EXPECT_EQ(c().send_text_commit("x").error(), "zivara connection closed");
}

TEST_F(StreamInputTest, ModifierHeldFollowsPressesAndMasks) {
  struct Case {
    std::uint16_t usage;
    bool pressed;
    std::uint8_t modifiers;
    bool held;
  };
  const Case cases[] = {
      {4, false, 0, false},    // releasing A alone
      {4, true, 0, false},     // pressing A alone
      {225, false, 0, false},  // releasing Shift
      {225, true, 0, true},    // pressing Shift
      {4, false, 0x02, true},  // releasing A with the Shift bit
      {231, true, 0, true},    // right GUI
      {232, true, 0, false},   // past the modifiers
  };
  for (const auto& k : cases) {
    c().modifiers_held.store(false);
    ASSERT_TRUE(c().send_hid_key_with_locks(k.usage, k.pressed, k.modifiers, 0));
    EXPECT_EQ(c().modifiers_held.load(), k.held) << k.usage << " " << k.pressed;
  }
  (void)local_.sent();
  ASSERT_TRUE(c().send_hid_key_with_locks(57, true, 0, 0x01));
  auto sent = sent_inputs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], WrpInputPacket(WrpInputPacket::HidKey{57, true, 0, 1}));
}

TEST_F(StreamInputTest, ReleaseSendsExactlyTheHeldSetsOnce) {
  c().touch_held.store(true);
  c().release_held_inputs_now();
  auto only_touch = sent_inputs();
  ASSERT_EQ(only_touch.size(), 1u);
  const auto* m = only_touch[0].get<WrpInputPacket::Multitouch>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->normalized);
  ASSERT_EQ(m->slots.size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(m->slots[i], (wevi_proto::wire::TouchSlotCommand{i, -1, 0, 0, 0}));
  c().release_held_inputs_now();
  EXPECT_TRUE(local_.sent().empty());

  ASSERT_TRUE(c().send_input_now(WrpInputPacket::Pointer{false, 1, 0, 0}));
  ASSERT_TRUE(c().send_hid_key_with_locks(224, true, 0x01, 0));
  (void)local_.sent();
  c().release_held_inputs_now();
  auto all = sent_inputs();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0], WrpInputPacket(WrpInputPacket::Pointer{true, 0, 0, 0}));
  for (std::uint16_t k = 0; k < 8; ++k)
    EXPECT_EQ(all[1 + k], WrpInputPacket(WrpInputPacket::HidKey{static_cast<std::uint16_t>(224 + k), false, 0, 0}));
}

// Presses sent as plain input packets (as the MCP engine sends them) count as
// held too: a release lifts the button, the modifier, the other key and the
// contact, once.
TEST_F(StreamInputTest, PressesSentAsInputPacketsAreReleased) {
  ASSERT_TRUE(c().send_input_now(WrpInputPacket::Pointer{false, 1, 10, 10}));
  ASSERT_TRUE(c().send_input_now(WrpInputPacket::HidKey{225, true, 0, 0}));
  ASSERT_TRUE(c().send_input_now(WrpInputPacket::HidKey{4, true, 0x02, 0}));
  ASSERT_TRUE(c().send_input_now(WrpInputPacket::Multitouch{{{0, 3, 100, 200, 500}}, true}));
  EXPECT_TRUE(c().modifiers_held.load());
  EXPECT_TRUE(c().touch_held.load());
  (void)local_.sent();
  c().release_held_inputs_now();
  auto sent = sent_inputs();
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_EQ(sent[0], WrpInputPacket(WrpInputPacket::Pointer{true, 0, 0, 0}));
  for (std::uint16_t k = 0; k < 8; ++k)
    EXPECT_EQ(sent[1 + k], WrpInputPacket(WrpInputPacket::HidKey{static_cast<std::uint16_t>(224 + k), false, 0, 0}));
  EXPECT_EQ(sent[9], WrpInputPacket(WrpInputPacket::HidKey{4, false, 0, 0}));
  const auto* lifted = sent[10].get<WrpInputPacket::Multitouch>();
  ASSERT_NE(lifted, nullptr);
  EXPECT_EQ(lifted->slots.size(), 10u);
  c().release_held_inputs_now();
  EXPECT_TRUE(local_.sent().empty()) << "nothing is held any more";

  // A contact lifted by its own packet is not held.
  c().touch_held.store(false);
  ASSERT_TRUE(c().send_input_now(WrpInputPacket::Multitouch{{{0, -1, 0, 0, 0}}, true}));
  EXPECT_FALSE(c().touch_held.load());
}

TEST_F(StreamInputTest, LongTextLeavesWholeInPiecesCutOnCharacters) {
  // 70,000 bytes: runs of two-, three- and four-byte characters and ASCII.
  std::string text;
  const char* chars[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  for (int i = 0; text.size() < 70'000; ++i) text += chars[(i / 7) % 4];
  text.resize(70'000);
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(text.back()) >= 0xC0)
    text.pop_back();
  ASSERT_TRUE(c().send_text_commit(text));
  std::string joined;
  auto sent = sent_inputs();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& p : sent) {
    const auto* t = p.get<WrpInputPacket::TextCommit>();
    ASSERT_NE(t, nullptr);
    EXPECT_LE(t->text.size(), wevi_proto::wire::kMaxTextCommitBytes);
    EXPECT_NE(static_cast<unsigned char>(t->text[0]) & 0xC0, 0x80) << "a piece starts on a character";
    joined += t->text;
  }
  EXPECT_EQ(joined, text);
  ASSERT_TRUE(c().send_text_commit(""));
  EXPECT_TRUE(local_.sent().empty());
}

TEST_F(StreamInputTest, KeyFrameRequestAndViewAcksHaveTheirBytes) {
  ASSERT_TRUE(c().request_keyframe_with_flags(2));
  auto sent = local_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x11, 0, 0, 0, 0, 0x03, 0, 0}));

  wevi_proto::wire::VideoFrameAck ack;
  ack.acked_seq = 9;
  ack.render_delay_ms = 7000;
  ASSERT_TRUE(c().send_video_ack(ack));
  EXPECT_EQ(c().client_stage_tenths_ms.load(), 65535);
  EXPECT_TRUE(c().ui_acks->load());
  auto acks = local_.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].acked_seq, 9u);

  c().end_session(false);
  EXPECT_EQ(c().request_keyframe_with_flags(0).error(), "zivara peer disconnected");
  EXPECT_EQ(c().send_video_ack(ack).error(), "zivara peer disconnected");
}

TEST_F(StreamInputTest, SubscribeSetsTheStoreModeAndRemembersTheRequest) {
  auto& store = *c().frame_store;
  store.store(cl::DecodedZivaraFrame{std::make_shared<const Bytes>(Bytes(4, 1)), 1, 1, 3, 0});
  ASSERT_TRUE(drive(c().subscribe_stream_with_codecs("t1", 0, {1, 2})));
  EXPECT_TRUE(store.latest().has_value());
  EXPECT_FALSE(store.has_h264_frames());
  ASSERT_TRUE(drive(c().subscribe_stream_with_codecs("t1", 30, {4})));
  EXPECT_FALSE(store.latest().has_value());
  EXPECT_TRUE(store.has_h264_frames());
  auto subs = sent_requests<req::SubscribeStream>();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].max_fps, 1u) << "0 asks for 1";
  EXPECT_EQ(subs[1].accepted_codecs, std::vector{wevi_proto::wire::VideoFrameCodec::HevcAnnexB});
  EXPECT_TRUE(c().is_stream_subscribed());
  ASSERT_TRUE(drive(c().unsubscribe_stream()));
  EXPECT_FALSE(c().is_stream_subscribed());
  EXPECT_EQ(sent_requests<req::UnsubscribeStream>().size(), 1u);
}

TEST_F(StreamInputTest, QualityHeightIsClampedAndOriginalFallsBackOnce) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::optional<std::uint32_t> sent;
  };
  const Case cases[] = {{480, 720}, {4320, 2160}, {0, std::nullopt}, {1080, 1080}, {std::nullopt, std::nullopt}};
  for (const auto& k : cases) {
    requests_.clear();
    ASSERT_TRUE(drive(c().set_stream_quality_ex("t", StreamQualityPreset::Balanced, 0, k.given, std::nullopt, {})));
    auto q = sent_requests<req::SetStreamQuality>();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].max_height_px, k.sent);
    EXPECT_FALSE(q[0].max_fps.has_value()) << "0 fps is none";
    EXPECT_EQ(c().stream_quality.with([](auto& s) { return s->max_height_px; }).value(), k.sent);
  }

  requests_.clear();
  auto refuse_original = [](const WrpRpcRequest& r) {
    const auto* q = r.get<req::SetStreamQuality>();
    if (q && q->preset == StreamQualityPreset::Original)
      return WrpRpcMessage(ev::Error{"invalid_rpc", "unknown variant `original`"});
    return WrpRpcMessage(ev::ActionOk{"set_stream_quality", ""});
  };
  ASSERT_TRUE(drive(c().set_stream_quality_ex("t", StreamQualityPreset::Original, 60, {}, {}, true), refuse_original));
  auto q = sent_requests<req::SetStreamQuality>();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].preset, StreamQualityPreset::Ultra);
  EXPECT_EQ(q[1].max_height_px, 2160u);
  EXPECT_EQ(q[1].bitrate_kbps, 45000u);
  EXPECT_EQ(q[1].max_fps, 60u);
  EXPECT_EQ(c().stream_quality.with([](auto& s) { return s->preset; }).value(), StreamQualityPreset::Ultra);

  requests_.clear();
  auto other_error = [](const WrpRpcRequest&) { return WrpRpcMessage(ev::Error{"busy", "try later"}); };
  auto r = drive(c().set_stream_quality_ex("t", StreamQualityPreset::Original, {}, {}, {}, {}), other_error);
  EXPECT_FALSE(r);
  EXPECT_EQ(sent_requests<req::SetStreamQuality>().size(), 1u);

  auto wrong = [](const WrpRpcRequest&) { return WrpRpcMessage(ev::ClipboardData{"t", "x"}); };
  auto w = drive(c().set_stream_quality_ex("t", {}, {}, {}, {}, {}), wrong);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("unexpected SetStreamQuality reply: ")) << w.error();
}

TEST_F(StreamInputTest, SettingsAreKeptWhateverTheReply) {
  auto refuse = [](const WrpRpcRequest&) { return WrpRpcMessage(ev::Error{"denied", "no"}); };
  EXPECT_FALSE(drive(c().set_cursor_capture("t9", true), refuse));
  EXPECT_EQ(c().cursor_capture.with([](auto& v) { return v->target_id; }).value(), "t9");
  EXPECT_FALSE(drive(c().set_auto_clipboard(true), refuse));
  EXPECT_TRUE(c().auto_clipboard.load());
  EXPECT_TRUE(drive(c().set_auto_clipboard(false)));
  EXPECT_FALSE(c().auto_clipboard.load());
  EXPECT_EQ(sent_requests<req::SetAutoClipboard>().size(), 2u);
  auto combo = drive(c().send_key_combo("t9", "ctrl+c"));
  ASSERT_TRUE(combo);
  EXPECT_EQ(*combo, "detail");
}

TEST_F(StreamInputTest, ReleaseAllModifiersLiftsEverythingHereAndOnTheHost) {
  ASSERT_TRUE(c().send_hid_key_with_locks(225, true, 0, 0));
  (void)local_.sent();
  auto refuse = [](const WrpRpcRequest&) { return WrpRpcMessage(ev::Error{"x", "y"}); };
  drive(
      [&]() -> asio::awaitable<bool> {
        co_await c().release_all_modifiers("t2");
        co_return true;
      }(),
      refuse);
  auto sent = sent_inputs();
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent.back(), WrpInputPacket(WrpInputPacket::ReleaseAll{}));
  auto combos = sent_requests<req::SendKeyCombo>();
  ASSERT_EQ(combos.size(), 1u);
  EXPECT_EQ(combos[0].combo, "release_all_modifiers");

  c().end_session(false);
  drive([&]() -> asio::awaitable<bool> {
    co_await c().release_all_modifiers("t2");
    co_return true;
  }());
  EXPECT_TRUE(local_.sent().empty());
}

TEST_F(StreamInputTest, PipelineSnapshotReadsTheHostPacket) {
  const Bytes p{0x12, 0x02, 7, 8, 15, 0, 25, 0, 0xE8, 0x03, 0x00, 0x01};
  c().route_inbound_packet(p);
  c().client_stage_tenths_ms.store(42);
  c().video_loss_events.store(3);
  auto s = c().pipeline_snapshot();
  EXPECT_FLOAT_EQ(s.host_stage_ms[0], 1.5f);
  EXPECT_FLOAT_EQ(s.host_stage_ms[1], 2.5f);
  EXPECT_FLOAT_EQ(s.host_stage_ms[2], 100.0f);
  EXPECT_FLOAT_EQ(s.client_stage_ms, 4.2f);
  EXPECT_EQ(s.host_word, 256);
  EXPECT_EQ(s.host_bytes, (std::array<std::uint8_t, 2>{7, 8}));
  EXPECT_EQ(s.host_flags, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(s.video_loss_events, 3u);
}

TEST_F(StreamInputTest, CloneReplaysTheStreamStateOfTheOldSession) {
  LocalClient old;
  old.client->auto_clipboard.store(true);
  old.client->ui_acks->store(true);
  (void)old.client->stream_subscription.with([](auto& s) { s = cl::StreamSubscription{"t5", 24, {3}}; });
  (void)old.client->stream_quality.with(
      [](auto& s) { s = cl::StreamQuality{"t5", 24, 1080, 8000, StreamQualityPreset::Smooth, false}; });
  (void)old.client->cursor_capture.with([](auto& s) { s = cl::CursorCapture{"t5", true}; });
  drive([&]() -> asio::awaitable<bool> {
    co_await c().clone_stream_state_from(old.client);
    co_return true;
  }());
  ASSERT_EQ(requests_.size(), 4u);
  EXPECT_EQ(requests_[0], WrpRpcRequest(req::SetAutoClipboard{true}));
  EXPECT_EQ(requests_[1],
            WrpRpcRequest(req::SubscribeStream{"t5", 24, {wevi_proto::wire::VideoFrameCodec::H264AnnexB}, true}));
  EXPECT_EQ(requests_[2],
            WrpRpcRequest(req::SetStreamQuality{"t5", StreamQualityPreset::Smooth, 24, 1080, 8000, false}));
  EXPECT_EQ(requests_[3], WrpRpcRequest(req::SetCursorCapture{"t5", true}));
  EXPECT_TRUE(c().ui_acks->load());
  EXPECT_TRUE(c().is_stream_subscribed());
  // No picture yet: one key-frame request went out.
  EXPECT_EQ(local_.sent(), (std::vector<Bytes>{{0x11, 0, 0, 0, 0, 0x01, 0, 0}}));
}

}  // namespace
