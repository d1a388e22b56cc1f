// A window's stream of our host: the preset words and codec lists, subscribing (then the
// host's still frame in the polled packet, its pixels the root colour), the lookup texts,
// unsubscribing while another window shows the host, and closing windows with and without
// ending the connection.
#include "bare_client_fixture.hpp"
#include "proto/diag/diag.hpp"
#include "proto/wire/video_packet.hpp"
#include "support/session_fixture.hpp"
#include "zivara/frame_ws/frame_fixture.hpp"

namespace {

using namespace wevi_test;
using wevi_proto::StreamQualityPreset;

TEST(StreamQualityPresetArg, WordsAndHeights) {
  struct Case {
    std::string preset;
    std::optional<std::uint32_t> height;
    StreamQualityPreset want;
    std::optional<std::uint32_t> want_height;
  };
  const Case cases[] = {
      {"original", {}, StreamQualityPreset::Original, {}},
      {"Lossless", {}, StreamQualityPreset::Original, {}},
      {"native", {}, StreamQualityPreset::Original, {}},
      {"ultra", {}, StreamQualityPreset::Ultra, {}},
      {"ultra", 0u, StreamQualityPreset::Ultra, {}},
      {"p4k", {}, StreamQualityPreset::Ultra, 2160u},
      {"p2k", {}, StreamQualityPreset::Ultra, 1440u},
      {"  P1080 ", {}, StreamQualityPreset::Balanced, 1080u},
      {"balanced", {}, StreamQualityPreset::Balanced, 1080u},
      {"smooth", {}, StreamQualityPreset::Smooth, 720u},
      {"p720", 5000u, StreamQualityPreset::Smooth, 4320u},
      {"low", {}, StreamQualityPreset::Smooth, 720u},
      {"ultra_low", {}, StreamQualityPreset::Smooth, 720u},
      {"balanced", 100u, StreamQualityPreset::Balanced, 720u},
      {"ultra", 1600u, StreamQualityPreset::Ultra, 1600u},
      {"FPS", {}, StreamQualityPreset::Auto, {}},
      {"", {}, StreamQualityPreset::Auto, {}},
      {"auto", 900u, StreamQualityPreset::Auto, 900u},
      {"ultralow", {}, StreamQualityPreset::Auto, {}},
  };
  for (const Case& c : cases) {
    const auto got = cmd::parse_stream_quality_preset_arg(c.preset, c.height);
    EXPECT_EQ(got.preset, c.want) << '"' << c.preset << '"';
    EXPECT_EQ(got.max_height_px, c.want_height) << '"' << c.preset << '"';
  }
}

TEST(StreamCodecPreference, HevcFirstThenH264ElseTheHostChooses) {
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(cmd::stream_codec_preference(false, false), V{});
  EXPECT_EQ(cmd::stream_codec_preference(true, false), (V{3, 6, 2, 1}));
  EXPECT_EQ(cmd::stream_codec_preference(false, true), (V{4, 3, 6, 2, 1}));
  EXPECT_EQ(cmd::stream_codec_preference(true, true), (V{4, 3, 6, 2, 1}));
}

// The breadcrumbs the crash guard would keep, while a test listens.
std::mutex breadcrumbs_mutex;
std::vector<std::string> breadcrumbs;
void keep_breadcrumb(std::string_view text) {
  std::lock_guard lock(breadcrumbs_mutex);
  breadcrumbs.emplace_back(text);
}

class StreamOfABareClient : public BareClientSession {
 protected:
  std::vector<wevi_proto::wire::VideoFrameAck> acks() { return local_.acks(); }
};

TEST_F(StreamOfABareClient, AFailedSubscribeLeavesTheWindowBoundAndABreadcrumb) {
  wevi_proto::diag::set_crash_breadcrumb_hook(keep_breadcrumb);
  auto answer = start("subscribe_zivara_stream", {{"hostId", "bare"}, {"targetId", "t"}, {"preferH264", true}},
                      "zivara-vm-bare-t-1");
  const auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_NE(request->find("subscribe_stream"), std::string::npos) << *request;
  local_.client->end_session(false);
  ASSERT_EQ(answer.wait_for(kReadyLimit), std::future_status::ready);
  EXPECT_EQ(answer.get().text, "zivara connection closed while awaiting RPC");
  wevi_proto::diag::set_crash_breadcrumb_hook(nullptr);
  EXPECT_EQ(state_->window_streams.read([](const auto& m) { return m.at("zivara-vm-bare-t-1"); }).value_or(""), "bare");
  std::lock_guard lock(breadcrumbs_mutex);
  EXPECT_EQ(breadcrumbs, std::vector<std::string>{"subscribe_stream(platform=linux, fps=90, h264=true, hevc=false)"});
  breadcrumbs.clear();
}

TEST_F(StreamOfABareClient, VideoAcknowledgementRates) {
  struct Case {
    std::uint32_t rx_kbps;
    std::uint16_t jitter;
    std::uint16_t want_rate;
  };
  // Kilobytes per second: an eighth of the rate, until 524,280 kbit/s no longer fits.
  const Case cases[] = {{800, 3, 100}, {524279, 1, 65534}, {524280, 1, 65535}, {4000000000u, 0, 65535}, {7, 2, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        ok("send_zivara_video_ack",
           {{"hostId", "bare"}, {"ackedSeq", 9}, {"renderDelayMs", 16}, {"rxKbps", c.rx_kbps}, {"jitterMs", c.jitter}}),
        json());
    const auto sent = acks();
    ASSERT_EQ(sent.size(), 1u) << c.rx_kbps;
    EXPECT_EQ(sent[0].rx_rate, c.want_rate) << c.rx_kbps;
    EXPECT_EQ(sent[0].jitter_ms, c.jitter) << c.rx_kbps;
    EXPECT_EQ(sent[0].acked_seq, 9u);
    EXPECT_EQ(sent[0].render_delay_ms, 16);
  }
  // The client's pending flags go with the next acknowledgement.
  local_.client->pending_ack_flags.store(4);
  ok("send_zivara_video_ack",
     {{"hostId", "bare"}, {"ackedSeq", 10}, {"renderDelayMs", 0}, {"rxKbps", 8}, {"jitterMs", 0}});
  const auto flagged = acks();
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].flags, 4);
  EXPECT_EQ(invoke("send_zivara_video_ack",
                   {{"hostId", "bare"}, {"ackedSeq", 1}, {"renderDelayMs", 0}, {"rxKbps", 8}, {"jitterMs", 70000}})
                .kind,
            Answer::Kind::Error)
      << "jitter beyond 16 bits is refused before the body";
}

class StreamCommands : public SessionFixture {
 protected:
  json subscribe_args(json extra = json::object()) {
    json a{{"hostId", host_id_}, {"targetId", desktop_target()}};
    a.update(extra);
    return a;
  }
  // The newest still frame the host sent after subscribing, by deadline.
  std::vector<std::uint8_t> next_frame(std::uint32_t last_seq = 0) {
    std::vector<std::uint8_t> packet;
    EXPECT_TRUE(wait_until([&] {
      packet = bytes_of("poll_zivara_frame", {{"hostId", host_id_}, {"lastSeq", last_seq}});
      return !packet.empty();
    })) << "a frame within the limit";
    return packet;
  }
  static std::uint32_t word(const std::vector<std::uint8_t>& p, std::size_t i) {
    return p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (std::uint32_t{p[i + 3]} << 24);
  }
  // A still-frame packet: width, height and sequence (little-endian words), then RGBA rows.
  static bool is_still_frame(const std::vector<std::uint8_t>& p) {
    return p.size() > 12 && word(p, 0) * word(p, 4) > 0 && p.size() == 12 + std::size_t{word(p, 0)} * word(p, 4) * 4;
  }
  // How many of its pixels are not the root colour.
  static std::size_t off_colour_pixels(const std::vector<std::uint8_t>& p) {
    std::size_t other = 0;
    for (std::size_t i = 12; i + 3 < p.size(); i += 4)
      other += p[i] != kRootColour.r || p[i + 1] != kRootColour.g || p[i + 2] != kRootColour.b;
    return other;
  }
};

TEST_F(StreamCommands, SubscribedWindowPollsTheRootColour) {
  const std::string label = "zivara-vm-a-1";
  EXPECT_EQ(ok("subscribe_zivara_stream", subscribe_args({{"maxFps", 10}}), label), json());
  EXPECT_TRUE(client_->is_stream_subscribed());
  const auto sub = client_->stream_subscription.read([](const auto& s) { return s; }).value_or(std::nullopt);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->max_fps, 10u);
  EXPECT_TRUE(sub->codecs.empty()) << "without wishes the host chooses";

  const auto packet = next_frame();
  ASSERT_TRUE(is_still_frame(packet)) << packet.size() << " bytes";
  const std::uint32_t seq = word(packet, 8);
  EXPECT_EQ(off_colour_pixels(packet), 0u) << "every pixel the root colour";
  // The same frame is not handed out again to a caller that has it; any other number gets it.
  const auto again = bytes_of("poll_zivara_frame", {{"hostId", host_id_}, {"lastSeq", seq}});
  EXPECT_TRUE(again.empty() || word(again, 8) != seq);
  // (a number far from any the host reaches meanwhile)
  EXPECT_FALSE(bytes_of("poll_zivara_frame", {{"hostId", host_id_}, {"lastSeq", seq + 1'000'000}}).empty());
  EXPECT_TRUE(bytes_of("poll_zivara_frame", {{"hostId", "nobody"}, {"lastSeq", 0}}).empty());
  EXPECT_EQ(state_->window_streams.read([&](const auto& m) { return m.at(label); }).value_or(""), host_id_);
}

TEST_F(StreamCommands, FrameSocketTicketAdmitsOneWebSocketThatCarriesTheFrames) {
  ok("subscribe_zivara_stream", subscribe_args({{"maxFps", 10}}));
  const json issued = ok("issue_zivara_frame_ws_ticket", {{"hostId", host_id_}});
  const std::uint16_t port = issued.at("port");
  const std::string ticket = issued.at("ticket");
  ASSERT_NE(port, 0);
  ASSERT_EQ(ticket.size(), 32u);
  EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(ok("issue_zivara_frame_ws_ticket", {{"hostId", "  "}}), (json{{"port", port}, {"ticket", ""}}));
  namespace fw = wevi_test::frame_ws;
  fw::RawClient first(port);
  ASSERT_TRUE(first.open_session(port, ticket));
  std::optional<fw::Bytes> frame;
  const auto until = std::chrono::steady_clock::now() + kAnswerLimit;
  while (!frame && std::chrono::steady_clock::now() < until) {
    auto m = first.read_message();
    if (!m) break;
    if (is_still_frame(*m)) frame = std::move(m);
  }
  ASSERT_TRUE(frame) << "a still frame on the socket";
  EXPECT_EQ(off_colour_pixels(*frame), 0u);

  fw::RawClient second(port);
  ASSERT_TRUE(second.send(fw::upgrade_request(port)));
  ASSERT_EQ(second.read_some_until(fw::kAccepted.size()), fw::kAccepted);
  ASSERT_TRUE(second.send(fw::client_frame(0x1, fw::auth_text(ticket))));
  EXPECT_EQ(second.read_to_end(), std::string("\x88\x00", 2)) << "the ticket was used: a close frame";
}

TEST_F(StreamCommands, CodecWishesReachTheClient) {
  ok("subscribe_zivara_stream", subscribe_args({{"preferH264", true}, {"preferHevc", true}}));
  const auto sub = client_->stream_subscription.read([](const auto& s) { return s; }).value_or(std::nullopt);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->max_fps, 90u) << "the default rate";
  EXPECT_EQ(sub->codecs, (std::vector<std::uint8_t>{4, 3, 6, 2, 1}));
}

TEST_F(StreamCommands, LookupTexts) {
  const std::string target = desktop_target();
  const std::vector<std::pair<std::string, json>> calls = {
      {"subscribe_zivara_stream", {{"targetId", target}}},
      {"set_zivara_stream_quality", {{"targetId", target}, {"preset", "p1080"}}},
      {"set_zivara_cursor_capture", {{"targetId", target}, {"captureCursor", true}}},
      {"request_zivara_keyframe", json::object()},
  };
  for (const std::string& id : {std::string("nobody"), " " + host_id_, host_id_ + " "})
    for (auto [name, args] : calls) {
      args["hostId"] = id;
      EXPECT_EQ(error_of(name, args), "host '" + id + "' is not connected") << name;
    }
  EXPECT_FALSE(client_->is_stream_subscribed());
  EXPECT_TRUE(state_->window_streams.read([](const auto& m) { return m.empty(); }).value_or(false))
      << "a refused subscribe binds no window";

  client_->disconnect();
  ASSERT_TRUE(wait_until([&] { return !client_->is_connected(); }));
  EXPECT_EQ(
      error_of("set_zivara_cursor_capture", {{"hostId", host_id_}, {"targetId", target}, {"captureCursor", true}}),
      "host '" + host_id_ + "' disconnected");
  EXPECT_EQ(
      error_of("set_zivara_cursor_capture", {{"hostId", host_id_}, {"targetId", target}, {"captureCursor", true}}),
      "host '" + host_id_ + "' is not connected")
      << "the first lookup took the ended session out";
}

TEST_F(StreamCommands, QualityAndCursorCaptureAreKeptForResubscription) {
  const std::string target = desktop_target();
  EXPECT_EQ(
      ok("set_zivara_stream_quality",
         {{"hostId", host_id_}, {"targetId", target}, {"preset", " P1080 "}, {"maxFps", 30}, {"bitrateKbps", 8000}}),
      json());
  const auto q = client_->stream_quality.read([](const auto& s) { return s; }).value_or(std::nullopt);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->preset, StreamQualityPreset::Balanced);
  EXPECT_EQ(q->max_height_px, 1080u);
  EXPECT_EQ(q->max_fps, 30u);
  EXPECT_EQ(q->bitrate_kbps, 8000u);
  EXPECT_EQ(q->dynamic_fps, std::nullopt);

  EXPECT_EQ(ok("set_zivara_stream_quality",
               {{"hostId", host_id_}, {"targetId", target}, {"preset", "p720"}, {"maxHeightPx", 5000}}),
            json());
  const auto q2 = client_->stream_quality.read([](const auto& s) { return s; }).value_or(std::nullopt);
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->preset, StreamQualityPreset::Smooth);
  EXPECT_EQ(q2->max_height_px, 2160u) << "4320 from the word's bound, then the client's own";

  // An unknown word is no error: the host chooses.
  EXPECT_EQ(ok("set_zivara_stream_quality", {{"hostId", host_id_}, {"targetId", target}, {"preset", "FPS"}}), json());
  const auto q3 = client_->stream_quality.read([](const auto& s) { return s; }).value_or(std::nullopt);
  ASSERT_TRUE(q3);
  EXPECT_EQ(q3->preset, StreamQualityPreset::Auto);
  EXPECT_EQ(q3->max_height_px, std::nullopt);

  EXPECT_EQ(ok("set_zivara_cursor_capture", {{"hostId", host_id_}, {"targetId", target}, {"captureCursor", true}}),
            json());
  const auto cap = client_->cursor_capture.read([](const auto& s) { return s; }).value_or(std::nullopt);
  ASSERT_TRUE(cap);
  EXPECT_TRUE(cap->capture);
  EXPECT_EQ(cap->target_id, target);
  EXPECT_EQ(ok("request_zivara_keyframe", {{"hostId", host_id_}}), json());
}

TEST_F(StreamCommands, UnsubscribeKeepsTheStreamWhileAnotherWindowShowsTheHost) {
  const std::string first = "zivara-vm-first-1", second = "zivara-vm-second-2";
  for (const std::string& label : {first, second}) {
    windows_->open(label);
    (void)state_->window_bindings.with([&](auto& m) { m[label] = {label, "", desktop_target(), false}; });
    ok("subscribe_zivara_stream", subscribe_args(), label);
  }
  EXPECT_EQ(ok("unsubscribe_zivara_stream", {{"hostId", host_id_}}, first), json());
  EXPECT_TRUE(client_->is_stream_subscribed()) << "the second window still shows the host";
  EXPECT_FALSE(state_->window_streams.read([&](const auto& m) { return m.contains(first); }).value_or(true));
  EXPECT_TRUE(state_->window_streams.read([&](const auto& m) { return m.contains(second); }).value_or(false));

  // The main window bound to the host but hidden does not keep the stream (the first
  // window is gone meanwhile).
  windows_->close_window(first);
  windows_->open("main", false);
  ok("subscribe_zivara_stream", subscribe_args(), "main");
  EXPECT_EQ(ok("unsubscribe_zivara_stream", {{"hostId", host_id_}}, second), json());
  EXPECT_FALSE(client_->is_stream_subscribed());
  // An unknown host is no failure.
  EXPECT_EQ(ok("unsubscribe_zivara_stream", {{"hostId", "nobody"}}, second), json());
}

TEST_F(StreamCommands, CloseWithoutDisconnectOnlyForgetsAndClosesTheWindow) {
  const std::string label = "zivara-vm-one-1";
  windows_->open(label);
  (void)state_->window_bindings.with([&](auto& m) { m[label] = {label, host_id_, desktop_target(), false}; });
  ok("subscribe_zivara_stream", subscribe_args(), label);
  EXPECT_EQ(ok("close_current_zivara_window", {{"disconnectHost", false}}, label), json());
  EXPECT_EQ(windows_->closed(), std::vector<std::string>{label});
  EXPECT_TRUE(client_->is_connected());
  EXPECT_TRUE(events_.all().empty());
  EXPECT_FALSE(state_->window_bindings.read([&](const auto& m) { return m.contains(label); }).value_or(true));
}

TEST_F(StreamCommands, CloseOfTheLastWindowDisconnectsTheHostAndClosesItsWindows) {
  const std::string calling = "zivara-vm-calling-1", other = "zivara-standalone-other-2";
  windows_->open(calling);
  (void)state_->window_bindings.with([&](auto& m) { m[calling] = {calling, host_id_, desktop_target(), false}; });
  ok("subscribe_zivara_stream", subscribe_args(), calling);
  // Another window of the host that no longer exists does not count as showing it.
  (void)state_->window_bindings.with([&](auto& m) { m[other] = {other, host_id_, desktop_target(), false}; });

  EXPECT_EQ(ok("close_current_zivara_window", json::object(), calling), json());
  EXPECT_FALSE(client_->is_connected());
  EXPECT_FALSE(state_->clients->find(host_id_).value_or(nullptr));
  EXPECT_EQ(windows_->closed(), std::vector<std::string>{calling});
  const auto events = events_.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "zivara-host-manually-disconnected");
  EXPECT_EQ(events[0].second, (json{{"host_id", host_id_}}));
  EXPECT_TRUE(wait_until([&] { return host_->disconnected_lines() == 1; })) << host_->describe();
}

TEST_F(StreamCommands, CloseKeepsTheConnectionWhileAnotherWindowShowsTheHost) {
  const std::string calling = "zivara-vm-calling-1", other = "zivara-vm-other-2";
  for (const std::string& label : {calling, other}) {
    windows_->open(label);
    (void)state_->window_bindings.with([&](auto& m) { m[label] = {label, host_id_, desktop_target(), false}; });
  }
  EXPECT_EQ(ok("close_current_zivara_window", json::object(), calling), json());
  EXPECT_TRUE(client_->is_connected());
  EXPECT_EQ(windows_->closed(), std::vector<std::string>{calling});
  EXPECT_TRUE(events_.all().empty());

  // From the other window, the last one: the host goes, whatever the given id's blanks say.
  EXPECT_EQ(ok("close_current_zivara_window", {{"hostId", "  "}}, other), json());
  EXPECT_FALSE(client_->is_connected());
  ASSERT_EQ(events_.all().size(), 1u);
}

TEST_F(StreamCommands, CloseKeepsASessionWithALivePortForwardButStopsItsStream) {
  const auto forward = client_->open_local_port_forward_with_origin(desktop_target(), "127.0.0.1", 9, 0, "127.0.0.1",
                                                                    std::nullopt, std::nullopt, false);
  ASSERT_TRUE(forward) << forward.error();
  const std::string label = "zivara-vm-kept-1";
  windows_->open(label);
  (void)state_->window_bindings.with([&](auto& m) { m[label] = {label, host_id_, desktop_target(), false}; });
  ok("subscribe_zivara_stream", subscribe_args(), label);
  ASSERT_TRUE(client_->is_stream_subscribed());
  EXPECT_EQ(ok("close_current_zivara_window", json::object(), label), json());
  EXPECT_TRUE(client_->is_connected());
  EXPECT_FALSE(client_->is_stream_subscribed());
  EXPECT_TRUE(state_->clients->find(host_id_).value_or(nullptr));
  EXPECT_EQ(windows_->closed(), std::vector<std::string>{label});
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(StreamCommands, CloseFromTheMainWindowNeverClosesIt) {
  windows_->open("main");
  ok("subscribe_zivara_stream", subscribe_args(), "main");
  EXPECT_EQ(ok("close_current_zivara_window", {{"hostId", host_id_}}, "main"), json());
  EXPECT_FALSE(client_->is_connected());
  EXPECT_TRUE(windows_->closed().empty());
  EXPECT_TRUE(windows_->is_open("main"));
  // A host that is not registered is still announced as disconnected.
  EXPECT_EQ(ok("close_current_zivara_window", {{"hostId", "gone-host"}}, "host-guard-banner"), json());
  const auto events = events_.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, (json{{"host_id", "gone-host"}}));
  EXPECT_TRUE(windows_->closed().empty());
}

}  // namespace
