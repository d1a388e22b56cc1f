// The live metadata: its keys in order, the cursor table, the targets hash (the empty list,
// what enters it and what does not), and against our host the snapshot of the session with
// the clipboard text the host pushed, returned once.
#include "app/commands/session/live_meta.hpp"
#include "app/commands/connect/nic_hash_cache.hpp"
#include "bare_client_fixture.hpp"
#include "proto/event/message.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace wevi_test;

TEST(LiveMetaCursor, ShapeKindsToCss) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {0, "default"},      {1, "pointer"},   {2, "text"},      {3, "crosshair"},   {4, "grab"},
      {5, "grabbing"},     {6, "ew-resize"}, {7, "ns-resize"}, {8, "nwse-resize"}, {9, "nesw-resize"},
      {10, "not-allowed"}, {11, "wait"},     {12, "none"},     {13, "none"},
  };
  for (const auto& [kind, css] : cases) EXPECT_EQ(cmd::cursor_css(kind), css) << int(kind);
}

wevi_proto::ZivaraTargetSummary target(std::string id, std::string status, std::uint32_t w, std::uint32_t h,
                                       std::uint32_t hz, std::string name = "Desk") {
  wevi_proto::ZivaraTargetSummary t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.status = std::move(status);
  t.resolution = {w, h};
  t.refresh_rate = hz;
  return t;
}

TEST(LiveMetaTargetsHash, EmptyListAndWhatEntersTheHash) {
  EXPECT_EQ(cmd::targets_hash({}), 5239054864098085u);
  const std::vector<wevi_proto::ZivaraTargetSummary> base = {target("display-0", "online", 1920, 1080, 60),
                                                             target("vm-2", "stopped", 720, 1280, 30)};
  // FNV-1a over the count, "display-0", "online", 1920, 1080, 60, "vm-2", "stopped", 720,
  // 1280, 30, masked to 53 bits (worked out apart from the code under test).
  EXPECT_EQ(cmd::targets_hash(base), 0x167a8be1e8a320u);
  auto renamed = base;
  renamed[0].name = "Other name";
  renamed[1].android_api = 33;
  EXPECT_EQ(cmd::targets_hash(renamed), cmd::targets_hash(base)) << "names and other fields stay out";
  auto changed = [&](auto edit) {
    auto v = base;
    edit(v);
    return cmd::targets_hash(v);
  };
  EXPECT_NE(changed([](auto& v) { v[1].status = "online"; }), cmd::targets_hash(base));
  EXPECT_NE(changed([](auto& v) { v[0].resolution.width = 1280; }), cmd::targets_hash(base));
  EXPECT_NE(changed([](auto& v) { v[0].resolution.height = 720; }), cmd::targets_hash(base));
  EXPECT_NE(changed([](auto& v) { v[1].refresh_rate = 60; }), cmd::targets_hash(base));
  EXPECT_NE(changed([](auto& v) { std::swap(v[0], v[1]); }), cmd::targets_hash(base)) << "order counts";
  EXPECT_NE(changed([](auto& v) { v.pop_back(); }), cmd::targets_hash(base));
  for (const auto& list : {base, renamed}) EXPECT_LT(cmd::targets_hash(list), std::uint64_t{1} << 53);
}

// The metadata of our client without a transport, whose host's packets and events a test
// hands to it: what the UI is told for each pipeline state and cursor, and a host without
// targets.
class LiveMetaOfABareClient : public BareClientSession {
 protected:
  json meta(std::uint64_t since = 0) {
    return ok("poll_zivara_live_meta", {{"hostId", "bare"}, {"sinceClipboardSeq", since}});
  }
  // The host's pipeline packet: flag bits, quality tier, parity group, three stage times.
  void pipeline(std::uint8_t flags, std::uint8_t tier, std::uint16_t capture, std::uint16_t encode,
                std::uint16_t pacer) {
    local_.client->route_inbound_packet(std::vector<std::uint8_t>{
        0x12, flags, tier, 3, static_cast<std::uint8_t>(capture), static_cast<std::uint8_t>(capture >> 8),
        static_cast<std::uint8_t>(encode), static_cast<std::uint8_t>(encode >> 8), static_cast<std::uint8_t>(pacer),
        static_cast<std::uint8_t>(pacer >> 8), 0, 0});
  }
};

TEST_F(LiveMetaOfABareClient, AHostWithoutTargetsOverASelfHostedRelay) {
  const json m = meta();
  EXPECT_EQ(m.at("targets_hash"), 5239054864098085u);
  EXPECT_EQ(m.at("transport_kind"), "self_hosted_relay");
  EXPECT_EQ(m.at("addr"), "wss://relay.example/v1/relay/room");
  EXPECT_EQ(m.at("live_rtt_ms"), 41) << "the connect time while nothing was measured";
  local_.client->rtt_ms.store(0);
  EXPECT_EQ(meta().at("live_rtt_ms"), 41) << "the second value when the first is 0";
  local_.client->rtt_ms.store(7);
  EXPECT_EQ(meta().at("live_rtt_ms"), 7);
  EXPECT_EQ(m.at("session_state"), "connected");
  EXPECT_EQ(m.at("cursor_css"), "default");
  EXPECT_EQ(m.at("cursor_visible"), true);
  EXPECT_EQ(m.at("udp_active"), false);
}

TEST_F(LiveMetaOfABareClient, PipelineStatesStageTimesAndCursor) {
  struct Case {
    std::uint8_t flags;
    const char* state;
    bool fec;
  };
  // Bit 0 parity repair, bit 1 link degraded, bit 2 still frames; degraded wins over still.
  const Case cases[] = {{0, "connected", false}, {1, "connected", true}, {4, "still", false},
                        {2, "degraded", false},  {6, "degraded", false}, {7, "degraded", true}};
  for (const Case& c : cases) {
    pipeline(c.flags, 4, 15, 25, 1000);
    const json m = meta();
    EXPECT_EQ(m.at("session_state"), c.state) << int(c.flags);
    EXPECT_EQ(m.at("fec_active"), c.fec) << int(c.flags);
    EXPECT_EQ(m.at("quality_tier"), 4);
    EXPECT_FLOAT_EQ(m.at("capture_ms").get<float>(), 1.5f);
    EXPECT_FLOAT_EQ(m.at("encode_ms").get<float>(), 2.5f);
    EXPECT_FLOAT_EQ(m.at("pacer_ms").get<float>(), 100.0f);
  }
  local_.client->video_loss_events.store(9);
  EXPECT_EQ(meta().at("fec_recovered"), 9);
  // A video acknowledgement's render delay becomes the decode time.
  wevi_proto::wire::VideoFrameAck ack;
  ack.render_delay_ms = 12;
  ASSERT_TRUE(local_.client->send_video_ack(ack));
  EXPECT_FLOAT_EQ(meta().at("decode_ms").get<float>(), 12.0f);
  // Cursor state: shape 12 hidden, then 3 shown.
  local_.client->route_inbound_packet(std::vector<std::uint8_t>{0x08, 12, 0, 10, 0, 20, 0});
  EXPECT_EQ(meta().at("cursor_css"), "none");
  EXPECT_EQ(meta().at("cursor_visible"), false);
  local_.client->route_inbound_packet(std::vector<std::uint8_t>{0x08, 3, 1, 10, 0, 20, 0});
  EXPECT_EQ(meta().at("cursor_css"), "crosshair");
  EXPECT_EQ(meta().at("cursor_visible"), true);
}

TEST_F(LiveMetaOfABareClient, PushedTextOnceAndAnEmptyPushNever) {
  const auto push = [&](std::string text) {
    local_.client->route_inbound_json(
        wevi_proto::serialize_rpc_reply(wevi_proto::WrpRpcMessage(wevi_proto::event::ClipboardData{"", text}), {}));
  };
  push("first");
  const json first = meta(0);
  EXPECT_EQ(first.at("clipboard_text"), "first");
  const std::uint64_t seq = first.at("clipboard_seq");
  EXPECT_TRUE(meta(seq).at("clipboard_text").is_null());
  push("");
  EXPECT_TRUE(meta(seq).at("clipboard_text").is_null()) << "an empty text is never returned";
  push("second");
  const json second = meta(seq);
  EXPECT_EQ(second.at("clipboard_text"), "second");
  EXPECT_GT(second.at("clipboard_seq"), seq);
}

TEST_F(LiveMetaOfABareClient, AnEndedSessionIsTakenOut) {
  local_.client->end_session(false);
  const json args{{"hostId", "bare"}, {"sinceClipboardSeq", 0}};
  EXPECT_EQ(invoke("poll_zivara_live_meta", args).text, "host 'bare' disconnected");
  EXPECT_EQ(invoke("poll_zivara_live_meta", args).text, "host 'bare' is not connected");
}

class LiveMeta : public SessionFixture {
 protected:
  ipc::Answer meta(std::uint64_t since) {
    return invoke("poll_zivara_live_meta", {{"hostId", host_id_}, {"sinceClipboardSeq", since}});
  }
};

TEST_F(LiveMeta, SnapshotOfTheSessionWithItsKeysInOrder) {
  const auto a = meta(7);
  ASSERT_EQ(a.kind, ipc::Answer::Kind::Json) << a.text;
  const char* keys[] = {"cursor_css",    "cursor_visible", "clipboard_seq", "clipboard_text", "live_rtt_ms",
                        "udp_active",    "transport_kind", "addr",          "trust_asked",    "local_nic_hash",
                        "capture_ms",    "encode_ms",      "pacer_ms",      "decode_ms",      "fec_active",
                        "fec_recovered", "quality_tier",   "session_state", "targets_hash",   "session_serial"};
  std::size_t at = 0;
  for (const char* k : keys) {
    const auto found = a.text.find("\"" + std::string(k) + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " after position " << at << " in " << a.text;
    at = found;
  }
  const json m = json::parse(a.text);
  EXPECT_EQ(m.size(), std::size(keys));
  EXPECT_EQ(m.at("clipboard_seq"), 7) << "nothing pushed: the caller's number back";
  EXPECT_TRUE(m.at("clipboard_text").is_null());
  EXPECT_EQ(m.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(m.at("addr"), host_->address());
  EXPECT_EQ(m.at("trust_asked"), client_->identity.trust_asked);
  EXPECT_NE(m.at("local_nic_hash"), 0);
  EXPECT_EQ(m.at("local_nic_hash"), cmd::nic_hash_cache::cached_local_nic_hash()) << "the LAN fingerprint";
  EXPECT_EQ(m.at("targets_hash"), cmd::targets_hash(client_->cached_targets()));
  EXPECT_NE(m.at("targets_hash"), 5239054864098085u) << "our host lists its desktop";
  EXPECT_TRUE(m.at("cursor_css").is_string());
  EXPECT_TRUE(m.at("capture_ms").is_number());
  EXPECT_EQ(m.at("session_serial"), client_->serial) << "the window tells a new session of the host by it";

  EXPECT_EQ(error_of("poll_zivara_live_meta", {{"hostId", "nobody"}, {"sinceClipboardSeq", 0}}),
            "host 'nobody' is not connected");
}

TEST_F(LiveMeta, TextThePushedClipboardCarriesIsReturnedOnce) {
  // The host watches its clipboard while it streams to a controller that asked for it.
  ok("subscribe_zivara_stream", {{"hostId", host_id_}, {"targetId", desktop_target()}, {"maxFps", 10}});
  auto on = client_->set_auto_clipboard(true);
  ASSERT_TRUE(run(std::move(on)));
  const std::string text = "vom Host \u63a8\u9001 \U0001F4CB";
  {
    ScopedEnv display;
    display.set("DISPLAY", screen_->display());
    ASSERT_EQ(run_program({"xclip", "-selection", "clipboard", "-i"}, text).status, 0);
  }
  json pushed;
  ASSERT_TRUE(wait_until([&] {
    pushed = json::parse(meta(0).text);
    return !pushed.at("clipboard_text").is_null();
  })) << pushed.dump();
  EXPECT_EQ(pushed.at("clipboard_text"), text);
  const std::uint64_t seq = pushed.at("clipboard_seq");
  EXPECT_GT(seq, 0u);
  for (const std::uint64_t since : {seq, seq + 100}) {
    const json again = json::parse(meta(since).text);
    EXPECT_TRUE(again.at("clipboard_text").is_null()) << since;
    EXPECT_EQ(again.at("clipboard_seq"), since);
  }
}

}  // namespace
