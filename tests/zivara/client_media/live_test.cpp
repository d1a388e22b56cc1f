// The live media path between our host over the fake backend and our
// controller client: stills of every link class into the frame store,
// ffmpeg-made H.264 and HEVC through a decoder loop, input to the backend's
// dispatch, and the stream state replayed onto a second session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "annex_b_units.hpp"
#include "decoder_loop.hpp"
#include "live_fixture.hpp"
#include "support/netns.hpp"
#include "support/ns_loop.hpp"
#include "support/temp_files.hpp"
#include "zivara/server/listener.hpp"

namespace {

using namespace wevi_test::client_media;
using testing::_;
namespace netns = wevi_test::netns;
namespace srv = wevi_zivara::server;
namespace wire = wevi_proto::wire;
using wire::WrpInputPacket;

// ---- stills

// How the host sends stills to a peer of this class.
enum class StillForm { raw, zlib, rgb565 };

struct LinkClass {
  const char* name;
  const char* host_ip;    // the host listens here
  const char* client_ip;  // and the controller connects from here; none: 127.0.0.1 in this namespace
  StillForm form;
};

const LinkClass kLinkClasses[] = {
    {"loopback", "127.0.0.1", nullptr, StillForm::raw},
    {"lan", "10.77.0.1", "10.77.0.2", StillForm::zlib},
    {"wan", "203.0.113.1", "203.0.113.2", StillForm::rgb565},
};

constexpr std::uint32_t kStillW = 256, kStillH = 128;
constexpr std::uint32_t kNoiseRows = 16;

// One channel of 8 bits that RGB565 holds exactly (its top bits repeated below).
std::uint8_t exact5(unsigned v5) { return static_cast<std::uint8_t>(v5 << 3 | v5 >> 2); }
std::uint8_t exact6(unsigned v6) { return static_cast<std::uint8_t>(v6 << 2 | v6 >> 4); }

// An opaque picture every still form carries exactly: flat panes under a
// band of noise (which no compressor can shrink below 2 bytes a pixel).
Bytes still_picture(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes px(std::size_t{kStillW} * kStillH * 4);
  for (std::uint32_t y = 0; y < kStillH; ++y)
    for (std::uint32_t x = 0; x < kStillW; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * kStillW + x) * 4];
      const bool noise = y < kNoiseRows;
      p[0] = exact5(noise ? rng() & 31 : x < kStillW / 2 ? 3 : 28);
      p[1] = exact6(noise ? rng() & 63 : y < kStillH / 2 ? 10 : 50);
      p[2] = exact5(noise ? rng() & 31 : 17);
      p[3] = 255;
    }
  return px;
}

// `px` with row `y` of the flat part painted over.
Bytes with_row_changed(Bytes px, std::uint32_t y, unsigned r5) {
  for (std::uint32_t x = 0; x < kStillW; ++x) px[(std::size_t{y} * kStillW + x) * 4] = exact5(r5);
  return px;
}

// The received byte count of `dev` in the namespace `loop` runs in.
std::uint64_t rx_bytes(netns::NsLoop& loop, const std::string& dev) {
  return loop.call([&]() -> std::uint64_t {
    const auto received = netns::rx_bytes_here(dev);
    if (!received) ADD_FAILURE() << "no device " << dev;
    return received.value_or(0);
  });
}

// Where the two ends sit: both on 127.0.0.1 here, or the host in namespace
// a and the controller in b of a pair, with the class's addresses.
class StillSite {
 public:
  explicit StillSite(const LinkClass& link) : link_(link) {
    if (!link.client_ip) return;
    pair_.emplace();
    if (!pair_->ok) return;
    const std::string ip(link.host_ip), peer(link.client_ip);
    if (ip != "10.77.0.1" && !(pair_->a.ip("addr add " + ip + "/24 dev " + pair_->veth_a) &&
                               pair_->b.ip("addr add " + peer + "/24 dev " + pair_->veth_b)))
      return;
    loop_.emplace(pair_->b.name());
  }
  bool ok() const { return !link_.client_ip || (loop_ && loop_->ok()); }
  // Starts our host's listener (in namespace a when there is one).
  std::expected<std::uint16_t, std::string> listen(srv::HostBackendHandle backend,
                                                   wevi_zivara::rt::WatchReceiver<bool> stop) {
    auto start = [&] {
      srv::ListenerOptions opts;
      opts.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};  // no router to ask
      return srv::spawn_wrp_host_server(std::string(link_.host_ip) + ":0", std::move(backend), std::move(stop), opts);
    };
    if (!pair_) return start();
    return netns::in_netns(pair_->a.name(), [&] { return std::optional(start()); })
        .value_or(std::unexpected(std::string("namespace a could not be entered")));
  }
  // Runs a client coroutine where the controller sits.
  template <class T>
  T run(wevi_test::client::ClientRuntime& root, asio::awaitable<T> a) {
    if (!loop_) return root.run(std::move(a));
    return loop_->run(std::move(a));
  }
  // Bytes the controller's end received so far; none on the loopback.
  std::optional<std::uint64_t> received() {
    if (!loop_) return std::nullopt;
    return rx_bytes(*loop_, pair_->veth_b);
  }

 private:
  const LinkClass& link_;
  std::optional<netns::Pair> pair_;
  std::optional<netns::NsLoop> loop_;  // after the pair: it goes first
};

class LiveStillTest : public LiveMediaTest, public testing::WithParamInterface<LinkClass> {};

TEST_P(LiveStillTest, StillsDecodePixelExactIntoTheStore) {
  const LinkClass& link = GetParam();
  if (link.client_ip) WEVI_REQUIRE_NETNS();
  StillSite site(link);
  ASSERT_TRUE(site.ok());
  auto [stop_tx, stop_rx] = wevi_zivara::rt::make_watch<bool>(false);
  stop_.emplace(std::move(stop_tx));
  auto port = site.listen(backend_, stop_rx);
  ASSERT_TRUE(port.has_value()) << port.error();
  auto a = args(*backend_->pin);
  a.address = std::string(link.host_ip) + ":" + std::to_string(*port);
  auto client = keep(site.run(runtime_, cl::connect_with_account(a, context())));
  ASSERT_TRUE(client);
  ASSERT_TRUE(site.run(runtime_, client->subscribe_stream_with_codecs("display-0", 30, {})).has_value());
  auto& store = *client->frame_store;

  // A picture, then two with one row of the flat part changed each time.
  const Bytes first = still_picture(7);
  const std::vector<Bytes> pictures = {first, with_row_changed(first, 90, 1), with_row_changed(first, 100, 30)};
  std::vector<std::uint64_t> link_bytes;
  for (std::uint32_t i = 0; i < pictures.size(); ++i) {
    const auto before = site.received();
    const std::uint32_t seq = 10 + i;
    backend_->set_frame(kStillW, kStillH, pictures[i], seq, static_cast<std::uint16_t>(0x0100 + i));
    ASSERT_TRUE(eventually([&] {
      auto f = store.latest();
      return f && f->seq == seq;
    })) << "picture "
        << i;
    const auto f = *store.latest();
    EXPECT_EQ(f.width, kStillW);
    EXPECT_EQ(f.height, kStillH);
    EXPECT_EQ(f.frame_extra, 0x0100 + i);
    EXPECT_TRUE(*f.rgba == pictures[i]) << "picture " << i << " is not pixel-exact";
    if (before) link_bytes.push_back(*site.received() - *before);
  }
  // Only RGB565 stills leave a reference for deltas behind.
  const auto reference = client->rgb565_reference.read([](const auto& r) { return r; }).value_or(std::nullopt);
  EXPECT_EQ(reference.has_value(), link.form == StillForm::rgb565);
  const std::uint64_t raw_size = std::uint64_t{kStillW} * kStillH * 4;
  if (link.form == StillForm::zlib) {
    ASSERT_EQ(link_bytes.size(), 3u);
    EXPECT_LT(link_bytes[0] * 4, raw_size) << "the first picture crossed the link compressed";
  }
  if (link.form == StillForm::rgb565) {
    ASSERT_EQ(link_bytes.size(), 3u);
    EXPECT_GE(link_bytes[0], std::uint64_t{kStillW} * kNoiseRows * 2) << "the first picture is a whole one";
    for (std::size_t i = 1; i < 3; ++i)
      EXPECT_LT(link_bytes[i] * 4, link_bytes[0]) << "picture " << i << " came as a delta of the one before";
  }
  EXPECT_TRUE(client->is_connected());
  client.reset();
  release_clients();  // while the controller's namespace loop is still there
}

INSTANTIATE_TEST_SUITE_P(Links, LiveStillTest, testing::ValuesIn(kLinkClasses),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- encoded video

class LiveEncodedTest : public LiveMediaTest, public testing::WithParamInterface<EncodedCodec> {
 protected:
  void SetUp() override {
    LiveMediaTest::SetUp();
    start();
  }
};

TEST_P(LiveEncodedTest, DecoderLoopOutputDecodesAfterDroppedUnitsAndStrippedParameterSets) {
  const EncodedCodec& codec = GetParam();
  wevi_test::TempDir dir;
  const auto units = encode_test_pattern(codec, 3, dir.path() / "source.bin");
  ASSERT_GE(units.size(), 90u);
  auto client = connect_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(subscribe(*client, {static_cast<std::uint8_t>(codec.hevc ? 4 : 3)}));
  auto& store = *client->frame_store;
  const auto received = dir.path() / (std::string("received.") + codec.name);
  DecoderLoop decoder(*client, received);

  const auto wire_codec = codec.hevc ? wire::VideoFrameCodec::HevcAnnexB : wire::VideoFrameCodec::H264AnnexB;
  constexpr std::uint32_t kFirstDropped = 40, kLastDropped = 42;
  std::uint32_t next_key = 0;  // the first key frame after the drop
  for (std::uint32_t seq = 1; seq <= units.size(); ++seq) {
    const auto& unit = units[seq - 1];
    if (seq >= kFirstDropped && seq <= kLastDropped) continue;  // the host never had them
    if (seq > kLastDropped && unit.has_params && !next_key) next_key = seq;
    const int asked_before = backend_->keyframe_requests.load();
    const auto bytes = seq == 1 || !unit.has_params ? unit.bytes : without_params(unit.bytes, codec.hevc);
    // One unit at a time: the fake backend's ring hands out only its newest.
    backend_->push_video_unit(srv::HostVideoFrame{320, 240, seq, 0, unit.has_params, wire::wire_byte(wire_codec),
                                                  std::make_shared<const Bytes>(bytes)});
    ASSERT_TRUE(eventually([&] { return store.latest_seq() == seq; })) << "unit " << seq;
    // Handed on before the next comes (a later key frame would prune it),
    // except behind the gap, where the decoder waits for the next key frame.
    const bool behind_gap = seq > kLastDropped && (!next_key || seq < next_key);
    if (!behind_gap) {
      ASSERT_TRUE(eventually([&] { return decoder.last() == seq; })) << "unit " << seq;
    }
    if (seq == kLastDropped + 1) {
      // The decoder waits behind the gap and has the host asked for a key frame.
      ASSERT_TRUE(eventually([&] { return decoder.key_requests() > 0; }));
      EXPECT_TRUE(eventually([&] { return backend_->keyframe_requests.load() > asked_before; }))
          << "the backend never saw the request";
      EXPECT_EQ(decoder.last(), kFirstDropped - 1);
    }
  }
  ASSERT_GT(next_key, kLastDropped + 1);
  ASSERT_TRUE(eventually([&] { return decoder.last() == units.size(); }));
  decoder.stop();

  const auto handed = decoder.handed();
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 1; s < kFirstDropped; ++s) expected.push_back(s);
  for (std::uint32_t s = next_key; s <= units.size(); ++s) expected.push_back(s);
  EXPECT_EQ(handed, expected) << "after the gap the stream starts again at the next key frame";
  EXPECT_EQ(ffmpeg_decode_problems(received), "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, LiveEncodedTest, testing::ValuesIn(kEncodedCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- input

class LiveInputTest : public LiveMediaTest {
 protected:
  void SetUp() override {
    LiveMediaTest::SetUp();
    backend_->set_targets({wevi_test::client::target("display-0")});
    start();
    // With our host's fast path: input may take UDP except behind what the
    // session still carries (tests/zivara/client_udp shows which path each
    // send takes).
    client_ = keep(connect(*backend_->pin));
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->udp_fast);
    ASSERT_TRUE(eventually([&] { return client_->udp_fast_active.load(); })) << "the fast path never came up";
  }
  void TearDown() override {
    client_.reset();
    LiveMediaTest::TearDown();
  }
  // The packets the backend got once it has `n` (or the test failed).
  std::vector<WrpInputPacket> inputs_when(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return backend_->inputs().size() >= n; }))
        << "the backend has " << backend_->inputs().size() << " of " << n;
    return backend_->inputs();
  }
  std::shared_ptr<cl::WrpZivaraClient> client_;
};

TEST_F(LiveInputTest, EverySendReachesTheBackendInOrder) {
  using wevi_proto::wire::TouchSlotCommand;
  const std::vector<TouchSlotCommand> contacts = {{0, 1, 100, 200, 3}, {1, 2, 300, 400, 4}};
  struct Send {
    std::function<std::expected<void, std::string>(cl::WrpZivaraClient&)> call;
    WrpInputPacket arrives;
  };
  const std::vector<Send> sends = {
      {[](auto& c) { return c.send_input_now(WrpInputPacket::Pointer{false, 1, 321, 123}); },
       WrpInputPacket::Pointer{false, 1, 321, 123}},
      {[](auto& c) { return c.send_input_now(WrpInputPacket::Wheel{true, 0, -3}); },
       WrpInputPacket::Wheel{true, 0, -3}},
      {[](auto& c) { return c.send_hid_key_with_locks(4, true, 0x02, 0x01); },
       WrpInputPacket::HidKey{4, true, 0x02, 0x01}},
      {[](auto& c) { return c.send_text_commit("grüße 你好"); }, WrpInputPacket::TextCommit{"grüße 你好"}},
      {[](auto& c) { return c.send_hid_key_with_locks(4, false, 0, 0x01); }, WrpInputPacket::HidKey{4, false, 0, 0x01}},
      {[](auto& c) { return c.send_nav_action(2); }, WrpInputPacket::Nav{2}},
      {[&](auto& c) { return c.send_multitouch(contacts, true); }, WrpInputPacket::Multitouch{contacts, true}},
      {[](auto& c) { return c.send_input_now(WrpInputPacket::Gamepad{1, 2, 3, 4, 5, 6, 7}); },
       WrpInputPacket::Gamepad{1, 2, 3, 4, 5, 6, 7}},
  };
  std::vector<WrpInputPacket> expected;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    ASSERT_TRUE(sends[i].call(*client_).has_value());
    expected.push_back(sends[i].arrives);
    // What took UDP ahead of the first key has no order with it: the key
    // goes once it has arrived. From the key on, all goes in order.
    if (i == 1) {
      ASSERT_EQ(inputs_when(2), expected);
    }
  }
  EXPECT_EQ(inputs_when(expected.size()), expected);
  // Each was acknowledged as applied.
  EXPECT_TRUE(eventually([&] {
    auto a = client_->input_ack();
    return a && a->seq == expected.size();
  }));
}

TEST_F(LiveInputTest, ReleaseSendsExactlyTheHeldSetsOnce) {
  ASSERT_TRUE(client_->send_input_now(WrpInputPacket::Pointer{false, 1, 10, 10}).has_value());
  ASSERT_TRUE(client_->send_hid_key_with_locks(225, true, 0x02, 0).has_value());  // left shift down
  ASSERT_TRUE(client_->send_multitouch({{0, 1, 5, 5, 1}}, true).has_value());
  const std::size_t held = inputs_when(3).size();
  // Two at once (a human pause and the session's own release racing).
  std::thread other([&] { client_->release_held_inputs_now(); });
  client_->release_held_inputs_now();
  other.join();
  client_->release_held_inputs_now();                    // nothing is held any more
  ASSERT_TRUE(client_->send_nav_action(8).has_value());  // marks the end

  // Each held set once; raced, the sets may interleave, but the key-ups of
  // the modifiers keep their order.
  std::vector<WrpInputPacket> expected = {WrpInputPacket::Pointer{true, 0, 0, 0}};
  std::vector<WrpInputPacket> key_ups;
  for (std::uint16_t usage = 224; usage <= 231; ++usage) key_ups.push_back(WrpInputPacket::HidKey{usage, false, 0, 0});
  expected.insert(expected.end(), key_ups.begin(), key_ups.end());
  std::vector<wevi_proto::wire::TouchSlotCommand> lifted;
  for (std::uint32_t slot = 0; slot < 10; ++slot) lifted.push_back({slot, -1, 0, 0, 0});
  expected.push_back(WrpInputPacket::Multitouch{lifted, true});
  const WrpInputPacket marker = WrpInputPacket::Nav{8};
  auto got = inputs_when(held + expected.size() + 1);
  ASSERT_EQ(got.size(), held + expected.size() + 1);
  EXPECT_EQ(got.back(), marker) << "nothing more came after the last release";
  const std::vector<WrpInputPacket> released(got.begin() + static_cast<std::ptrdiff_t>(held), got.end() - 1);
  EXPECT_TRUE(std::is_permutation(released.begin(), released.end(), expected.begin(), expected.end()));
  std::vector<WrpInputPacket> keys_seen;
  std::ranges::copy_if(released, std::back_inserter(keys_seen),
                       [](const WrpInputPacket& p) { return p.get<WrpInputPacket::HidKey>() != nullptr; });
  EXPECT_EQ(keys_seen, key_ups);
}

TEST_F(LiveInputTest, SeventyThousandBytesOfTextArriveWhole) {
  // Three-byte characters with an ASCII byte between, so that a cut at
  // 65,535 bytes would land inside a character.
  std::string text;
  while (text.size() < 70'000) text += (text.size() % 7 == 0) ? "a" : "字";
  ASSERT_TRUE(client_->send_text_commit(text).has_value());
  const auto got = inputs_when(2);
  std::string joined;
  for (const auto& p : got) {
    const auto* t = p.get<WrpInputPacket::TextCommit>();
    ASSERT_NE(t, nullptr);
    EXPECT_LE(t->text.size(), 65'535u);
    EXPECT_NE(static_cast<std::uint8_t>(t->text.front()) & 0xC0, 0x80) << "a piece starts inside a character";
    joined += t->text;
  }
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(joined == text) << "the text arrived as " << joined.size() << " of " << text.size() << " bytes";
}

// ---- a replacement session

class LiveCloneTest : public LiveMediaTest {
 protected:
  void SetUp() override {
    LiveMediaTest::SetUp();
    start();
  }
};

TEST_F(LiveCloneTest, SecondSessionReplaysTheStreamStateAndGetsThePicture) {
  auto first = connect_client();
  ASSERT_TRUE(first);
  ASSERT_TRUE(subscribe(*first));
  ASSERT_TRUE(run(first->set_stream_quality_ex("display-0", wevi_proto::StreamQualityPreset::Balanced, 17, std::nullopt,
                                               std::nullopt, std::nullopt))
                  .has_value());
  ASSERT_TRUE(run(first->set_cursor_capture("display-0", true)).has_value());
  ASSERT_TRUE(run(first->set_auto_clipboard(true)).has_value());
  // The first session goes; what the host does from now on is the second's.
  std::atomic<bool> gone{false};
  EXPECT_CALL(*backend_, on_controller_disconnected(_)).WillOnce([&](auto) { gone = true; });
  first->disconnect();
  ASSERT_TRUE(eventually([&] { return gone.load(); }));
  testing::Mock::VerifyAndClearExpectations(backend_.get());

  std::atomic<int> captures{0}, quality{0};
  EXPECT_CALL(*backend_, set_cursor_capture("display-0", true)).WillOnce([&](auto, auto) { ++captures; });
  EXPECT_CALL(*backend_, set_h264_fps(_, _)).Times(testing::AnyNumber());
  EXPECT_CALL(*backend_, set_h264_fps("display-0", 17)).Times(testing::AtLeast(1)).WillRepeatedly([&](auto, auto) {
    ++quality;
  });
  backend_->set_frame(16, 8, Bytes(16 * 8 * 4, 0x42), 5);
  auto second = connect_client();
  ASSERT_TRUE(second);
  run([&]() -> asio::awaitable<bool> {
    co_await second->clone_stream_state_from(first);
    co_return true;
  }());

  EXPECT_TRUE(second->is_stream_subscribed());
  EXPECT_TRUE(eventually([&] {
    auto f = second->frame_store->latest();
    return f && f->seq == 5 && f->rgba->at(0) == 0x42;
  })) << "the first picture arrived";
  EXPECT_EQ(captures.load(), 1);
  EXPECT_GE(quality.load(), 1) << "the quality setting reached the host";
  EXPECT_TRUE(second->auto_clipboard.load());
  backend_->set_clipboard_text("copied on the host");
  EXPECT_TRUE(eventually([&] {
    auto p = second->pushed_clipboard();
    return p && p->second == "copied on the host";
  })) << "the host watches its clipboard for the second session";
}

}  // namespace
