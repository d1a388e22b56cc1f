// The adapters against our host (the host fixture as a child process showing a private
// Xvfb with the event-recording test window): pointer, key and wheel input arrive in the
// window, a video acknowledgement is taken, the connected host is listed, an unknown host
// is refused with get_client's text, and a frame socket ticket admits exactly one
// WebSocket on the port it names.
#include <poll.h>
#include <sys/socket.h>

#include "app/state/host_client.hpp"
#include "commands_fixture.hpp"
#include "support/peers.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"
#include "zivara/client/client.hpp"
#include "zivara/frame_ws/frame_fixture.hpp"

namespace {

using namespace wevi_test::app_commands;
using namespace std::chrono_literals;

class LiveCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    screen_ = wevi_test::TestScreen::start();
    ASSERT_TRUE(screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    window_ = wevi_test::X11TestWindow::open(screen_->display());
    ASSERT_TRUE(window_);
    host_.emplace(tmp_.path() / "host", wevi_test::ChildHostOptions{screen_->display()});
    ASSERT_NE(host_->child.start(), 0) << host_->child.describe();
    auto client = host_->connect();
    ASSERT_TRUE(client) << client.error();
    client_ = *client;
    id_ = host_->child.host_id;
    state_->clients->insert(id_, client_);
  }
  // The client goes before the runtime its session runs on, and so does every holder of it:
  // a frame WebSocket's writer lets it go once the session has ended.
  void TearDown() override {
    if (client_) client_->disconnect();
    state_->clients->remove(id_);
    if (client_)
      EXPECT_TRUE(wevi_test::wait_until([&] { return client_.use_count() == 1; })) << "the client is still held";
    client_.reset();
    host_.reset();
  }
  std::uint64_t acks() const {
    const auto a = client_->input_ack();
    return a ? a->received : 0;
  }
  std::optional<wevi_test::SeenEvent> next(int type) {
    return window_->wait_for([type](const wevi_test::SeenEvent& e) { return e.type == type; });
  }

  std::unique_ptr<wevi_test::TestScreen> screen_;
  std::unique_ptr<wevi_test::X11TestWindow> window_;
  std::optional<LiveHost> host_;
  ZivaraAppState::ClientPtr client_;
  std::string id_;
};

TEST_F(LiveCommands, InputReachesTheHostsScreen) {
  EXPECT_EQ(ok("send_zivara_pointer",
               {{"hostId", id_}, {"relative", false}, {"buttons", 0}, {"xOrDx", 32768}, {"yOrDy", 32768}}),
            json());
  const auto moved = window_->wait_for([](const wevi_test::SeenEvent& e) {
    return e.type == MotionNotify && std::abs(e.x - 960) <= 2 && std::abs(e.y - 540) <= 2;
  });
  EXPECT_TRUE(moved) << "the pointer at the centre";
  // Usage 0x04 is the "a" key.
  ok("send_zivara_hid_key", {{"hostId", id_}, {"usbHidUsage", 4}, {"pressed", true}});
  ok("send_zivara_hid_key", {{"hostId", id_}, {"usbHidUsage", 4}, {"pressed", false}, {"modifiers", nullptr}});
  const auto key = next(KeyPress);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keysym, static_cast<KeySym>(XK_a));
  ok("send_zivara_wheel", {{"hostId", id_}, {"lineUnits", true}, {"dx", 0.0}, {"dy", 1.0}});
  const auto wheel = window_->wait_for(
      [](const wevi_test::SeenEvent& e) { return e.type == ButtonPress && (e.button == 4 || e.button == 5); });
  EXPECT_TRUE(wheel) << "one wheel click";
  EXPECT_TRUE(wevi_test::wait_until([&] { return acks() >= 4; })) << "the host answered every input";
  EXPECT_EQ(ok("send_zivara_video_ack",
               {{"hostId", id_}, {"ackedSeq", 7}, {"renderDelayMs", 3}, {"rxKbps", 600000}, {"jitterMs", 1}}),
            json());
}

TEST_F(LiveCommands, HostListAndLookupTexts) {
  const json hosts = ok("list_connected_hosts");
  ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts[0].at("host_id"), id_);
  EXPECT_EQ(hosts[0].at("connected"), true);
  EXPECT_EQ(hosts[0].at("transport_kind"), "direct_p2p");
  EXPECT_EQ(hosts[0].at("host_platform"), "linux");
  EXPECT_FALSE(hosts[0].at("targets").empty());

  const std::vector<std::string> input_commands = {"send_zivara_pointer", "send_zivara_wheel", "send_zivara_hid_key",
                                                   "send_zivara_video_ack"};
  const std::vector<json> args = {{{"relative", true}, {"buttons", 0}, {"xOrDx", 1}, {"yOrDy", 1}},
                                  {{"lineUnits", false}, {"dx", 1.5}, {"dy", 0}},
                                  {{"usbHidUsage", 4}, {"pressed", true}},
                                  {{"ackedSeq", 1}, {"renderDelayMs", 0}, {"rxKbps", 0}, {"jitterMs", 0}}};
  for (std::size_t i = 0; i < input_commands.size(); ++i) {
    json a = args[i];
    a["hostId"] = "nobody";
    EXPECT_EQ(error_of(input_commands[i], a), "host 'nobody' is not connected") << input_commands[i];
  }
  // An argument outside its type never reaches the body.
  EXPECT_EQ(error_of("send_zivara_pointer",
                     {{"hostId", id_}, {"relative", true}, {"buttons", -1}, {"xOrDx", 1}, {"yOrDy", 1}})
                .find("invalid args `buttons`"),
            0u);

  client_->disconnect();
  ASSERT_TRUE(wevi_test::wait_until([&] { return !client_->is_connected(); }));
  EXPECT_EQ(ok("list_connected_hosts"), json::array()) << "an ended session is taken out";
  EXPECT_EQ(error_of("send_zivara_text", {{"hostId", id_}, {"text", "x"}}), "host '" + id_ + "' is not connected");
}

TEST_F(LiveCommands, FrameSocketTicketAdmitsOneWebSocket) {
  const json blank = ok("issue_zivara_frame_ws_ticket", {{"hostId", "   "}});
  const std::uint16_t port = blank.at("port");
  ASSERT_NE(port, 0);
  EXPECT_EQ(blank.at("ticket"), "");
  EXPECT_EQ(ok("get_zivara_frame_ws_port"), port) << "one server";

  const json issued = ok("issue_zivara_frame_ws_ticket", {{"hostId", " " + id_ + " "}});
  EXPECT_EQ(issued.at("port"), port);
  const std::string ticket = issued.at("ticket");
  ASSERT_EQ(ticket.size(), 32u);
  namespace fw = wevi_test::frame_ws;
  {
    fw::RawClient first(port);
    ASSERT_TRUE(first.open_session(port, ticket));
    // Admitted once its session's first binary frame arrives; only then is the ticket surely used.
    EXPECT_EQ(first.read_some_until(1), "\x82") << "admitted";
  }
  fw::RawClient again(port);
  ASSERT_TRUE(again.send(fw::upgrade_request(port)));
  ASSERT_EQ(again.read_some_until(fw::kAccepted.size()), fw::kAccepted);
  ASSERT_TRUE(again.send(fw::client_frame(0x1, fw::auth_text(ticket))));
  EXPECT_EQ(again.read_to_end(), std::string("\x88\x00", 2)) << "a ticket admits once: the close frame";
  EXPECT_TRUE(again.eof());
}

}  // namespace
