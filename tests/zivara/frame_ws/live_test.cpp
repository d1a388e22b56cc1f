// The whole path on 127.0.0.1: our host over the fake backend streaming
// stills, ffmpeg-made H.264, audio and cursor; our controller client
// connected to it; the frame socket; and a web view stand-in nobody here
// wrote (Node's ws, Python's websockets) passing Host, Origin and ticket.
// Its input and acknowledgements travel back to the backend and the host's
// quality controller, and the socket survives a reconnect of the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frame_fixture.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/client_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using wevi_test::Peer;
using wevi_test::wait_until;
namespace cl = wevi_zivara::client;
namespace srv = wevi_zivara::server;
namespace wire = wevi_proto::wire;
using Bytes = std::vector<std::uint8_t>;

struct WebView {
  const char* name;
  std::vector<std::string> command;  // before URL, ticket, origin, input
  const char* npm_module = nullptr;  // from tests/peers/npm, installed by scripts/install-deps
};

// Node finds the locked npm packages through NODE_PATH.
#define WEVI_NPM_MODULES WEVI_NPM_PEERS_DIR "/node_modules"
const WebView kWebViews[] = {
    {"node_ws", {"env", "NODE_PATH=" WEVI_NPM_MODULES, "node", WEVI_FRAME_WS_TEST_DIR "/web_view_peer.js"}, "ws"},
    {"python_websockets", {"/usr/bin/python3", WEVI_FRAME_WS_TEST_DIR "/web_view_peer.py"}},
};

// Access units of an Annex B stream split at access unit delimiters.
std::vector<Bytes> access_units(const Bytes& s) {
  std::vector<Bytes> units;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    const bool sc4 = s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1;
    if (sc4 && (s[i + 4] & 0x1F) == 9 && i > start) {
      units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(i));
      start = i;
    }
  }
  units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
  return units;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::size_t count_lines(const std::string& log, const std::string& prefix) {
  std::size_t n = 0;
  for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) ++n;
  return n;
}

class FrameWsLive : public wevi_test::client::ClientFixture, public testing::WithParamInterface<WebView> {
 protected:
  void SetUp() override {
    if (const char* m = GetParam().npm_module) {
      ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(WEVI_NPM_MODULES) / m))
          << "run scripts/install-deps (npm ci in tests/peers/npm)";
    }
    ClientFixture::SetUp();
    start();
    ASSERT_NE(frames_.port, 0);
    wevi_test::TempDir dir;
    const auto path = dir.path() / "stream.h264";
    std::vector<std::string> args = wevi_test::ffmpeg_test_pattern(1);
    args.insert(args.end(), {"-c:v", "libx264", "-x264-params", "keyint=30:min-keyint=30:scenecut=0", "-bsf:v",
                             "h264_mp4toannexb,h264_metadata=aud=insert", "-f", "h264", path.string()});
    Peer encode(std::move(args));
    ASSERT_EQ(encode.wait_exit(), 0) << encode.describe();
    std::ifstream in(path, std::ios::binary);
    units_ = access_units(Bytes(std::istreambuf_iterator<char>(in), {}));
    ASSERT_GE(units_.size(), 20u);
  }
  void TearDown() override {
    for (auto& c : clients_) c->disconnect();
    // Sessions end with their sockets (the peers are gone with the test
    // body) and let go of their clients before the runtimes go.
    for (auto& c : clients_) EXPECT_TRUE(wait_until([&] { return c.use_count() <= 2; }));
    clients_.clear();
    (void)frames_.registry->clients.with([](cl::ClientRegistry::Map& m) { m.clear(); });
    ClientFixture::TearDown();
  }

  // A connected client registered for the host and subscribed to H.264.
  std::shared_ptr<cl::WrpZivaraClient> connect_client() {
    auto c = connect(*backend_->pin);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return nullptr;
    auto sub = runtime_.run((*c)->subscribe_stream_with_codecs("display-0", 30, {3}));
    EXPECT_TRUE(sub.has_value()) << sub.error();
    frames_.registry->insert((*c)->identity.host_id, *c);
    clients_.push_back(*c);
    return *c;
  }
  std::unique_ptr<Peer> open_web_view(const std::string& host_id, const Bytes& input) {
    auto argv = GetParam().command;
    argv.push_back("ws://127.0.0.1:" + std::to_string(frames_.port) + "/stream");
    argv.push_back(frames_.tickets->issue(host_id));
    argv.push_back("http://localhost:5173");
    argv.push_back(hex(input));
    auto p = std::make_unique<Peer>(argv);
    EXPECT_TRUE(p->started()) << p->describe();
    return p;
  }
  void push_unit(std::size_t i, std::uint32_t seq) {
    backend_->push_video_unit(srv::HostVideoFrame{320, 240, seq, 0, i % 30 == 0,
                                                  wire::wire_byte(wire::VideoFrameCodec::H264AnnexB),
                                                  std::make_shared<const Bytes>(units_[i])});
  }
  // Pushes unit `i` as `seq` and waits until the web view printed that very
  // unit once more than before. The count is taken before the push: the unit
  // can reach the web view before a descheduled test thread looks again.
  bool push_and_see(const Peer& view, std::size_t i, std::uint32_t seq) {
    const std::string line = "msg h264 " + std::to_string(seq) + " ";
    const auto before = count_lines(view.log(), line);
    push_unit(i, seq);
    return wait_until([&] { return count_lines(view.log(), line) > before; });
  }

  wevi_test::frame_ws::FrameServer frames_;
  std::vector<Bytes> units_;
  std::vector<std::shared_ptr<cl::WrpZivaraClient>> clients_;
};

TEST_P(FrameWsLive, WebViewGetsTheLiveSessionAndDrivesTheHost) {
  std::vector<std::uint8_t> rgba(64 * 32 * 4, 0x5A);
  backend_->set_frame(64, 32, rgba, 1);
  auto client = connect_client();
  ASSERT_TRUE(client);
  const wire::WrpInputPacket pointer = wire::WrpInputPacket::Pointer{false, 1, 321, 123};
  auto view = open_web_view(client->identity.host_id, pointer.encode());
  ASSERT_TRUE(view->wait_output("msg still ")) << view->describe();

  backend_->set_cursor({5, 6, 3, true});
  ASSERT_TRUE(view->wait_output("msg cursor 3 7")) << view->describe();
  // The backend hands out whole audio packets: 0x13, the sequence at byte 8,
  // the payload length at byte 14, then the payload.
  Bytes audio(16 + 24, 0x33);
  audio[0] = 0x13;
  audio[8] = 7;
  audio[9] = audio[10] = audio[11] = 0;
  audio[14] = 24;
  audio[15] = 0;
  backend_->push_audio(srv::HostAudioFrame{7, std::make_shared<const Bytes>(audio)});
  ASSERT_TRUE(view->wait_output("msg audio 7 ")) << view->describe();

  // From now on the host has no still to send (a short framebuffer is no
  // picture), so the key-frame ask below brings no still in between.
  backend_->set_frame(64, 32, Bytes(64 * 32 * 4 - 1), 2);
  const int key_requests_before = backend_->keyframe_requests.load();
  // One unit at a time: the fake backend's ring hands out only its newest.
  // Sequences above the still's: the host sends only newer pictures.
  for (std::size_t i = 0; i < 20; ++i)
    ASSERT_TRUE(push_and_see(*view, i, static_cast<std::uint32_t>(i + 10))) << "unit " << i << ": " << view->describe();
  // The web view's pointer packet reached the backend, its key-frame ask
  // the host's quality controller.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& in : backend_->inputs())
      if (in == pointer) return true;
    return false;
  })) << view->describe();
  EXPECT_TRUE(wait_until([&] { return backend_->keyframe_requests.load() > key_requests_before; }));
  EXPECT_EQ(count_lines(view->log(), "closed"), 0u) << view->describe();
}

TEST_P(FrameWsLive, SocketStaysOpenAcrossAReconnectOfTheController) {
  auto first = connect_client();
  ASSERT_TRUE(first);
  const std::string host_id = first->identity.host_id;
  auto view = open_web_view(host_id, wire::WrpInputPacket(wire::WrpInputPacket::Pointer{false, 0, 1, 1}).encode());
  for (std::size_t i = 0; i < 5; ++i)
    ASSERT_TRUE(push_and_see(*view, i, static_cast<std::uint32_t>(i + 1))) << "unit " << i << ": " << view->describe();
  first->disconnect();
  const int key_requests_before = backend_->keyframe_requests.load();
  auto second = connect_client();
  ASSERT_TRUE(second);
  ASSERT_NE(second.get(), first.get());
  // The new client's session starts from a key frame: the session's
  // bootstrap request (and the new subscription) reach the host.
  EXPECT_TRUE(wait_until([&] { return backend_->keyframe_requests.load() > key_requests_before; }));
  // The new session's sequences start again at 1, below the last one sent:
  // the socket restarts its own with the client.
  ASSERT_EQ(count_lines(view->log(), "msg h264 1 "), 1u) << view->describe();
  ASSERT_TRUE(push_and_see(*view, 0, 1)) << view->describe();
  EXPECT_EQ(count_lines(view->log(), "closed"), 0u) << view->describe();
}

INSTANTIATE_TEST_SUITE_P(WebViews, FrameWsLive, testing::ValuesIn(kWebViews),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
