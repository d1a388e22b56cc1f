// Our host under a test Xvfb against our controller on 127.0.0.1: the
// host_fixture program as a child (ready line, sign-in with the printed code,
// connect and disconnect lines, the single-instance lock, SIGINT, the approval
// offered without a credential), and the same hosting code in this process for
// frames, input, the give-back, the kick, the emergency stop, a revoked
// controller's session ending and the local user's approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <sstream>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "app/desktop_capture/capture.hpp"
#include "app/desktop_capture/cursor.hpp"
#include "app/desktop_input/input.hpp"
#include "app/desktop_input/input_fixture.hpp"
#include "proto/event/error_texts.hpp"
#include "support/host_fixture/fixture_host.hpp"
#include "support/host_stage.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/pty/session_manager.hpp"

namespace {

namespace ah = wevi_zivara_app_lib::agent_host;
namespace pf = wevi_zivara_app_lib::desktop_host::platform;
namespace cl = wevi_zivara::client;
using Packet = wevi_proto::wire::WrpInputPacket;
using namespace std::chrono_literals;

// A private display, data directory and home for one test, and pinned hosts of its own.
struct Stage : wevi_test::HostStage {
  Stage() {
    if (x) wevi_test::client::use_temp_pinned_hosts();
  }
};

struct Ready {
  std::uint16_t port = 0;
  std::string host_id, fingerprint, code;
};

std::optional<Ready> parse_ready(const std::string& rest) {
  // "0.0.0.0:<port> host_id=<id> fingerprint=<fp> code=<code>"
  std::istringstream in(rest);
  std::string addr, id, fp, code;
  in >> addr >> id >> fp >> code;
  if (!addr.starts_with("0.0.0.0:") || !id.starts_with("host_id=") || !fp.starts_with("fingerprint=") ||
      !code.starts_with("code="))
    return std::nullopt;
  return Ready{static_cast<std::uint16_t>(std::stoi(addr.substr(8))), id.substr(8), fp.substr(12), code.substr(5)};
}

cl::ConnectArgs signin(std::uint16_t port, std::string code, std::string name = "Test Controller") {
  cl::ConnectArgs a;
  a.address = "127.0.0.1:" + std::to_string(port);
  a.client_name = std::move(name);
  a.client_platform = "linux";
  a.security_pin = std::move(code);
  return a;
}

std::vector<std::string> fixture_command() {
  return {HOST_FIXTURE_PATH, "--port", "0", "--no-lan-discovery", "--no-port-mapping"};
}

// Every prompt the controller shows its user (not the ends of their waits), and the
// notifier taken away at the end.
struct RecordedNotices {
  RecordedNotices() {
    cl::set_auth_pending_notifier(std::make_shared<const cl::AuthPendingNotifier>([this](const auto& n) {
      if (n.ended) return;
      std::lock_guard lock(mutex);
      notices.push_back(n);
    }));
  }
  ~RecordedNotices() { cl::set_auth_pending_notifier(nullptr); }
  std::vector<cl::AuthPendingNotice> all() {
    std::lock_guard lock(mutex);
    return notices;
  }
  std::mutex mutex;
  std::vector<cl::AuthPendingNotice> notices;
};

TEST(HostFixture, SignInConnectLinesLockAndSigint) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  wevi_test::Peer host(fixture_command());
  ASSERT_TRUE(host.started()) << host.describe();
  const auto line = host.wait_line("listening on ");
  ASSERT_TRUE(line) << host.describe();
  const auto ready = parse_ready(*line);
  ASSERT_TRUE(ready) << *line;
  EXPECT_TRUE(wevi_test::host_fixture::is_device_id(ready->host_id)) << ready->host_id;
  EXPECT_EQ(wevi_test::read_file(stage.tmp.path() / "data" / "device-id.txt"), ready->host_id);

  // A second host on the same data directory is refused by the lock.
  wevi_test::Peer second(fixture_command());
  EXPECT_EQ(second.wait_exit(), 1) << second.describe();
  EXPECT_NE(second.log().find("another instance"), std::string::npos) << second.describe();

  wevi_test::client::ClientRuntime runtime;
  cl::ConnectContext ctx;
  // The name as a controller may give it: the line shows it without the
  // control and direction-override characters.
  auto client =
      runtime.run(cl::connect_with_account(signin(ready->port, ready->code, "Test\u202E Controller\x1b[0m\n"), ctx));
  ASSERT_TRUE(client) << client.error();
  const auto targets = (*client)->cached_targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0].id, "display-0");
  EXPECT_EQ(targets[0].resolution.width, 1920u);
  EXPECT_EQ(targets[0].resolution.height, 1080u);
  EXPECT_TRUE(host.wait_output("controller connected ")) << host.describe();
  EXPECT_TRUE(host.wait_output(" Test Controller[0m\n")) << host.describe();
  EXPECT_EQ(host.log().find("\u202E"), std::string::npos) << host.describe();
  EXPECT_EQ(host.log().find('\x1b'), std::string::npos) << host.describe();
  (*client)->disconnect();
  EXPECT_TRUE(host.wait_output("controller disconnected ")) << host.describe();

  ASSERT_TRUE(host.signal(SIGINT));
  EXPECT_EQ(host.wait_exit(10s), 0) << host.describe();
  EXPECT_NE(host.log().find("stopped"), std::string::npos) << host.describe();
}

// The fixture hosts as the application does: a controller without a credential is
// offered the local user's approval, and the fixture announces the request.
TEST(HostFixture, AControllerWithoutACredentialIsOfferedApproval) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  wevi_test::Peer host(fixture_command());
  const auto line = host.wait_line("listening on ");
  ASSERT_TRUE(line) << host.describe();
  const auto ready = parse_ready(*line);
  ASSERT_TRUE(ready) << *line;
  RecordedNotices notices;
  wevi_test::client::ClientRuntime runtime;
  cl::ConnectArgs args = signin(ready->port, "", "Desk Visitor");
  args.security_pin.reset();
  cl::ConnectContext ctx;
  ctx.attempt_id = "att_fixture";
  auto fut = runtime.start(cl::connect_with_account(args, ctx));
  ASSERT_TRUE(wevi_test::wait_until([&] { return !notices.all().empty(); })) << host.describe();
  const auto notice = notices.all().front();
  EXPECT_TRUE(notice.manual_approval_active);
  EXPECT_TRUE(notice.request_id.starts_with("apr_")) << notice.request_id;
  EXPECT_TRUE(host.wait_output("approval requested " + notice.request_id + " Desk Visitor\n")) << host.describe();
  EXPECT_TRUE(cl::cancel_pending_auth("att_fixture", std::nullopt));
  ASSERT_TRUE(wevi_test::client::ready_within(fut));
  const auto client = fut.get();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), cl::text::kCancelled);
}

// The hosting code in this process over its own platform objects on the test display.
struct InProcessHost {
  explicit InProcessHost(Stage& stage, std::function<void(ah::AgentHostOptions&)> tune = {}) {
    env = pf::HostEnv::from_process();
    env.set("DISPLAY", stage.x->display());
    env.set("HOME", (stage.tmp.path() / "home").string());
    desktop = std::make_unique<pf::LinuxDesktop>(env);
    capture = std::make_unique<pf::ScreenCapture>(*desktop);
    input = std::make_unique<pf::LinuxInput>(*desktop, std::make_unique<wevi_test::NoUinput>(), &wheel);
    cursor = std::make_unique<pf::CursorTracker>(env, capture->cursor_in_video);
    wevi_test::host_fixture::FixtureOptions o;
    o.lan_discovery = false;
    o.port_mapping = false;
    o.backend.env = env;
    o.backend.desktop = desktop.get();
    o.backend.capture = capture.get();
    o.backend.input = input.get();
    o.backend.cursor = cursor.get();
    if (tune) tune(o.backend);
    auto h = wevi_test::host_fixture::start_fixture_host(std::move(o));
    if (!h) {
      ADD_FAILURE() << h.error();
      return;
    }
    host = std::move(*h);
    code = host.backend->status_view().dynamic_token.value_or("");
  }
  ~InProcessHost() {
    if (host.backend) host.backend->emergency_stop("test over");
    // The listener and sessions let go of the backend once they see the stop.
    EXPECT_TRUE(wevi_test::wait_until([&] { return !host.backend || host.backend.use_count() == 1; }));
    host.backend.reset();
  }
  // With `ask_trust` the hello asks the host to trust this controller.
  cl::ClientResult connect(bool ask_trust = false) {
    cl::ConnectContext ctx;
    cl::ConnectArgs args = signin(host.port, code);
    args.trust_this_device = ask_trust;
    return runtime.run(cl::connect_with_account(std::move(args), ctx));
  }

  pf::HostEnv env;
  pf::WheelAccumulator wheel;
  std::unique_ptr<pf::LinuxDesktop> desktop;
  std::unique_ptr<pf::ScreenCapture> capture;
  std::unique_ptr<pf::LinuxInput> input;
  std::unique_ptr<pf::CursorTracker> cursor;
  wevi_test::client::ClientRuntime runtime;
  wevi_test::host_fixture::FixtureHost host;
  std::string code;
};

TEST(InProcessHost, APatternOnTheScreenIsTheFirstStillFrame) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  auto painter = wevi_test::X11Client::open(stage.x->display());
  ASSERT_TRUE(painter);
  // Four coloured quarters of a 64x64 square at (100, 200).
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      auto* p = &rgba[(y * 64 + x) * 4];
      p[0] = x < 32 ? 250 : 10;
      p[1] = y < 32 ? 240 : 20;
      p[2] = (x < 32) == (y < 32) ? 30 : 200;
      p[3] = 255;
    }
  painter->put_rgba(100, 200, 64, 64, rgba);
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  auto client = h.connect();
  ASSERT_TRUE(client) << client.error();
  auto sub = h.runtime.run((*client)->subscribe_stream_with_codecs("display-0", 30, {1}));
  ASSERT_TRUE(sub) << sub.error();
  std::optional<cl::DecodedZivaraFrame> frame;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (frame = (*client)->frame_store->latest()).has_value(); }, 60s));
  ASSERT_EQ(frame->width, 1920u);
  ASSERT_EQ(frame->height, 1080u);
  for (int y = 0; y < 64; y += 7)
    for (int x = 0; x < 64; x += 5) {
      const auto* want = &rgba[(y * 64 + x) * 4];
      const auto* got = &(*frame->rgba)[((200 + y) * 1920 + 100 + x) * 4];
      ASSERT_EQ(std::vector(got, got + 3), std::vector(want, want + 3)) << x << "," << y;
    }
  // The status view lists the session while it runs.
  const auto v = h.host.backend->status_view();
  ASSERT_EQ(v.active_controllers.size(), 1u);
  EXPECT_EQ(v.active_controllers[0].client_name, "Test Controller");
  // The last disconnect stops the capture.
  (*client)->disconnect();
  EXPECT_TRUE(wevi_test::wait_until([&] { return !h.capture->active(); }));
  EXPECT_FALSE(h.host.backend->capture_target());
}

// A picture of w x h pixels that differ from their neighbours, so that no part is one colour.
std::vector<std::uint8_t> pattern(unsigned w, unsigned h, unsigned salt) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      auto* p = &rgba[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 3 + salt);
      p[1] = static_cast<std::uint8_t>(y * 5 + salt * 7);
      p[2] = static_cast<std::uint8_t>((x ^ y) + salt * 13);
      p[3] = 255;
    }
  return rgba;
}

std::uint64_t video_bytes(cl::WrpZivaraClient& c) {
  return c.rx_arrival_stats.read([](const auto& s) { return s.total_bytes; }).value_or(0);
}

// A small change of the screen reaches the controller as a small packet, and the picture the
// controller then holds is the screen exactly (every pixel, as XGetImage reads it).
TEST(InProcessHost, ASmallChangeArrivesSmallAndThePictureIsTheScreen) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  auto painter = wevi_test::X11Client::open(stage.x->display());
  ASSERT_TRUE(painter);
  painter->put_rgba(500, 400, 120, 90, pattern(120, 90, 1));
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  auto client = h.connect();
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(h.runtime.run((*client)->subscribe_stream_with_codecs("display-0", 30, {})));
  const std::size_t whole = std::size_t{1920} * 1080 * 4;
  auto holds_screen = [&](std::uint32_t after_seq) {
    const auto screen = painter->get_rgba(0, 0, 1920, 1080);
    return wevi_test::wait_until(
        [&] {
          const auto f = (*client)->frame_store->latest();
          return f && f->seq != after_seq && f->width == 1920 && f->height == 1080 && f->rgba && *f->rgba == screen;
        },
        60s);
  };
  ASSERT_TRUE(holds_screen(0)) << "the first picture is not the screen";
  const struct {
    const char* name;
    int x, y;
    unsigned w, h;
  } changes[] = {
      {"inside", 700, 500, 64, 48},
      {"at the top left corner", 0, 0, 40, 30},
      {"at the bottom right corner", 1920 - 50, 1080 - 20, 50, 20},
      {"one pixel", 1000, 1000, 1, 1},
  };
  unsigned salt = 2;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const auto seq = (*client)->frame_store->latest()->seq;
    const auto before = video_bytes(**client);
    painter->put_rgba(c.x, c.y, c.w, c.h, pattern(c.w, c.h, salt++));
    ASSERT_TRUE(holds_screen(seq)) << "the picture after the change is not the screen";
    // The changed pixels and their packet's head, not the whole picture again.
    EXPECT_LT(video_bytes(**client) - before, std::size_t{c.w} * c.h * 4 + 4096) << "of a whole picture's " << whole;
  }
  // Two changes far apart in one picture.
  const auto seq = (*client)->frame_store->latest()->seq;
  const auto before = video_bytes(**client);
  ::XGrabServer(painter->get());
  painter->put_rgba(100, 900, 30, 30, pattern(30, 30, 40));
  painter->put_rgba(1800, 100, 30, 30, pattern(30, 30, 41));
  ::XUngrabServer(painter->get());
  ::XSync(painter->get(), False);
  ASSERT_TRUE(holds_screen(seq));
  EXPECT_LT(video_bytes(**client) - before, std::size_t{2} * 30 * 30 * 4 + 4096);
  (*client)->disconnect();
}

// A square of one colour on the screen, and whether a controller's newest picture shows it.
struct ColourSquare {
  static constexpr int kX = 300, kY = 300, kSide = 200;
  wevi_test::X11Client& painter;
  void paint(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> rgba(kSide * kSide * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = r;
      rgba[i + 1] = g;
      rgba[i + 2] = b;
      rgba[i + 3] = 255;
    }
    painter.put_rgba(kX, kY, kSide, kSide, rgba);
  }
  static bool shown(cl::WrpZivaraClient& client, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const auto frame = client.frame_store->latest();
    if (!frame || frame->width != 1920 || !frame->rgba) return false;
    const auto* p = &(*frame->rgba)[((kY + kSide / 2) * 1920 + kX + kSide / 2) * 4];
    return p[0] == r && p[1] == g && p[2] == b;
  }
};

// The last controller leaving stops the capture, whose next run numbers its frames from 1
// again: the next controller must see the screen as it is then, not the picture the host
// held from the first run (which it would until the new count passed the old one).
TEST(InProcessHost, TheNextControllerSeesTheScreenAfterTheLastOneLeft) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  auto painter = wevi_test::X11Client::open(stage.x->display());
  ASSERT_TRUE(painter);
  ColourSquare square{*painter};
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  {
    auto first = h.connect();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(h.runtime.run((*first)->subscribe_stream_with_codecs("display-0", 30, {1})));
    // Enough changes watched that the first run's count is well ahead of a fresh one.
    for (std::uint8_t i = 1; i <= 24; ++i) {
      square.paint(10 * i, 255 - 10 * i, 40);
      ASSERT_TRUE(wevi_test::wait_until([&] { return ColourSquare::shown(**first, 10 * i, 255 - 10 * i, 40); }, 60s))
          << "change " << int(i);
    }
    (*first)->disconnect();
    ASSERT_TRUE(wevi_test::wait_until([&] { return h.host.backend->status_view().active_controllers.empty(); }));
    ASSERT_TRUE(wevi_test::wait_until([&] { return !h.capture->active(); }));
  }
  square.paint(250, 250, 0);
  auto next = h.connect();
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(h.runtime.run((*next)->subscribe_stream_with_codecs("display-0", 30, {1})));
  EXPECT_TRUE(wevi_test::wait_until([&] { return ColourSquare::shown(**next, 250, 250, 0); }, 60s))
      << "the next controller was shown the picture of the first run";
  // And it follows the screen from there.
  square.paint(0, 120, 250);
  EXPECT_TRUE(wevi_test::wait_until([&] { return ColourSquare::shown(**next, 0, 120, 250); }, 60s));
  (*next)->disconnect();
}

TEST(InProcessHost, InputArrivesAndTheLastDisconnectLetsGo) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  auto window = wevi_test::X11TestWindow::open(stage.x->display());
  ASSERT_TRUE(window);
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  auto client = h.connect();
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->send_input_now(Packet::Pointer{false, 0, 32768, 32768}));
  EXPECT_TRUE(window->wait_for([](const wevi_test::SeenEvent& e) { return e.type == MotionNotify && e.x == 960; }));
  ASSERT_TRUE((*client)->send_input_now(Packet::Pointer{false, 1, 32768, 32768}));  // left button down
  ASSERT_TRUE((*client)->send_input_now(Packet::HidKey{4, true, 0, 0}));            // 'a' down
  EXPECT_TRUE(window->wait_for([](const wevi_test::SeenEvent& e) { return e.type == KeyPress && e.keysym == 'a'; }));
  EXPECT_TRUE(wevi_test::wait_until([&] { return h.host.backend->held_input_count() == 1; }));
  EXPECT_FALSE(window->client().keys_down().empty());
  EXPECT_NE(window->client().pointer_buttons(), 0u);
  (*client)->disconnect();
  EXPECT_TRUE(wevi_test::wait_until(
      [&] { return window->client().keys_down().empty() && window->client().pointer_buttons() == 0; }));
  EXPECT_EQ(h.host.backend->held_input_count(), 0u);
}

// Runs a program to its end with `input` on standard input; its output, or none on failure.
std::optional<std::string> run_tool(std::vector<std::string> argv, const std::string& input = "") {
  wevi_test::TempDir dir;
  const auto in = dir.path() / "in";
  wevi_test::write_file(in, input);
  std::vector<std::string> sh{"/bin/sh", "-c", "\"$0\" \"$@\" < '" + in.string() + "'"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  wevi_test::Peer p(sh);
  const auto code = p.wait_exit(30s);
  if (!code || *code != 0) return std::nullopt;
  return p.log();
}

TEST(InProcessHost, ClipboardBothWaysAndFilesInTheHome) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  // The clipboard programs get generous limits on a busy machine.
  h.desktop->clipboard_times = {5s, 5s, 5s, 5s};
  auto client = h.connect();
  ASSERT_TRUE(client) << client.error();
  using wevi_proto::WrpRpcRequest;
  auto set = h.runtime.run(
      (*client)->call_rpc(WrpRpcRequest(wevi_proto::request::SetClipboard{"display-0", "从主控来 1"}), 30));
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(wevi_test::wait_until([&] {
    return run_tool({"xclip", "-o", "-selection", "clipboard"}) == std::optional<std::string>("从主控来 1");
  }));
  // Set locally (xclip stays as the owner in the background), read by the controller.
  wevi_test::Peer owner({"/bin/sh", "-c", "printf 'local text 2' | xclip -i -selection clipboard -loops 5"});
  std::string seen;
  EXPECT_TRUE(wevi_test::wait_until([&] {
    auto got = h.runtime.run((*client)->call_rpc(WrpRpcRequest(wevi_proto::request::GetClipboard{"display-0"}), 30));
    if (got)
      if (const auto* c = got->get<wevi_proto::event::ClipboardData>()) seen = c->text;
    return seen == "local text 2";
  })) << seen;

  wevi_test::write_file(stage.tmp.path() / "home" / "notes.txt", "hello");
  wevi_proto::request::ListFiles list;
  list.target_id = "display-0";
  list.path = "/";
  auto listed = h.runtime.run((*client)->call_rpc(WrpRpcRequest(list), 30));
  ASSERT_TRUE(listed) << listed.error();
  const auto* files = listed->get<wevi_proto::event::FilesList>();
  ASSERT_NE(files, nullptr) << listed->to_text();
  bool found = false;
  for (const auto& e : files->entries) found = found || (e.name == "notes.txt" && e.size_bytes == 5);
  EXPECT_TRUE(found) << listed->to_text();
}

TEST(InProcessHost, KickAndEmergencyStop) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  auto client = h.connect();
  ASSERT_TRUE(client) << client.error();
  h.host.backend->disconnect_active_controllers("owner said so");
  EXPECT_TRUE(wevi_test::wait_until([&] { return !(*client)->is_connected(); }));
  EXPECT_EQ((*client)->kicked_by_host_reason().value_or(""), "kicked_by_host_user: 被控端用户已主动断开本次远程连接");
  // Still listening: the same code signs in again.
  auto again = h.connect();
  ASSERT_TRUE(again) << again.error();
  auto* pty = h.host.backend->pty_manager();
  ASSERT_NE(pty, nullptr);
  // A terminal of this host (the session server does not open them yet).
  wevi_zivara::pty::OpenTerminalFields fields;
  fields.cols = 80;
  fields.rows = 24;
  fields.shell = "/bin/sh";
  fields.persistent = false;
  auto opened = pty->open_terminal("conn-1", 1, fields, std::make_shared<wevi_zivara::pty::PtyEventQueue>());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(pty->active_count(), 1u);
  h.host.backend->emergency_stop("stop all");
  EXPECT_TRUE(wevi_test::wait_until([&] { return !(*again)->is_connected(); }));
  EXPECT_EQ(pty->active_count(), 0u);
  const auto v = h.host.backend->status_view();
  EXPECT_TRUE(v.shield_paused);
  EXPECT_EQ(v.last_disconnect_reason, "stop all");
  EXPECT_EQ(v.emergency_revoked_count, 2u);
  // Paused, and the listener stops with it (its accept loop ends on the stop
  // signal): once it is gone a new controller finds nothing on the port.
  auto tcp_refused = [&] {
    asio::io_context io;
    asio::ip::tcp::socket raw(io);
    asio::error_code ec;
    raw.connect({asio::ip::make_address("127.0.0.1"), h.host.port}, ec);
    return ec == asio::error::connection_refused;
  };
  ASSERT_TRUE(wevi_test::wait_until(tcp_refused));
  auto refused = h.connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to connect to 127.0.0.1:" + std::to_string(h.host.port) + ": Connection refused");
}

// Taking a controller's trust back ends its live session, which is told as a kick tells
// it; a revoke that names nobody ends nothing. Let in again afterwards, its new session
// lasts until the whole trusted list is cleared.
TEST(InProcessHost, RevokingATrustedControllerEndsItsSessions) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  auto client = h.connect(true);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->identity.trusted_device_enrolled);
  const auto trusted = h.host.backend->list_trusted_controllers();
  ASSERT_EQ(trusted.size(), 1u);

  EXPECT_FALSE(h.host.backend->revoke_trusted_controller("nobody-of-ours"));
  // The pass that answers a request looks for revocations first: answered, it stays.
  auto answered = [&](const std::shared_ptr<cl::WrpZivaraClient>& c) {
    return h.runtime.run(c->get_system_telemetry("display-0")).has_value() && c->is_connected();
  };
  EXPECT_TRUE(answered(*client));
  EXPECT_TRUE(h.host.backend->revoke_trusted_controller(trusted[0].controller_id));
  EXPECT_TRUE(wevi_test::wait_until([&] { return !(*client)->is_connected(); }));
  EXPECT_EQ((*client)->kicked_by_host_reason().value_or(""), "kicked_by_host_user: 被控端用户已主动断开本次远程连接");

  auto again = h.connect(true);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->identity.trusted_device_enrolled);
  EXPECT_TRUE(answered(*again)) << "the earlier revoke does not end a session let in after it";
  EXPECT_EQ(h.host.backend->clear_trusted_controllers(), 1u);
  EXPECT_TRUE(wevi_test::wait_until([&] { return !(*again)->is_connected(); }));
  EXPECT_EQ((*again)->kicked_by_host_reason().value_or(""), "kicked_by_host_user: 被控端用户已主动断开本次远程连接");
}

// A controller that offers no credential asks the person at this computer; the host
// clock is the test's, so the 30 s bound is crossed without waiting for it.
TEST(InProcessHost, AControllerWithoutACredentialWaitsForTheLocalAnswer) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  wevi_zivara::rt::ManualClock clock;
  InProcessHost h(stage, [&](ah::AgentHostOptions& o) { o.clock = &clock; });
  ASSERT_TRUE(h.host.backend);
  auto& b = *h.host.backend;
  RecordedNotices notices;
  namespace evt = wevi_proto::event;
  struct Case {
    std::string name;
    std::chrono::seconds answered_after;
    wevi_zivara::server::ApprovalAnswer answer;
    std::optional<std::string> refusal;  // none: admitted
  };
  using Answer = wevi_zivara::server::ApprovalAnswer;
  // The controller asks to be trusted; allowing and trusting it enrols it, so that comes last.
  const std::vector<Case> cases = {
      {"rejected", 0s, Answer::Deny,
       evt::handshake_error_text("manual_rejected", "被控端已拒绝或超时未确认本次远控申请")},
      {"answered after 31 s", 31s, Answer::AllowOnce,
       evt::handshake_error_text("manual_rejected", "被控端超时未确认本次远控申请")},
      {"allowed and trusted after 29 s", 29s, Answer::AllowAndTrust, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = notices.all().size();
    cl::ConnectArgs args = signin(h.host.port, "", "Desk Visitor");
    args.security_pin.reset();
    args.trust_this_device = true;
    auto fut = h.runtime.start(cl::connect_with_account(args, cl::ConnectContext{}));
    // The request as the tray and the host-guard window show it.
    std::optional<wevi_zivara_app_lib::PendingControlApprovalView> view;
    ASSERT_TRUE(wevi_test::wait_until([&] { return (view = b.current_pending_approval_view()).has_value(); }));
    EXPECT_TRUE(view->request_id.starts_with("apr_")) << view->request_id;
    EXPECT_EQ(view->request_id.size(), 20u);
    EXPECT_EQ(view->client_name, "Desk Visitor");
    EXPECT_EQ(view->peer_addr.rfind("127.0.0.1 [E2EE #", 0), 0u) << view->peer_addr;
    EXPECT_TRUE(view->trust_asked);
    // The controller is told that the host's user is being asked, under the same request.
    ASSERT_TRUE(wevi_test::wait_until([&] { return notices.all().size() == seen + 1; }));
    const auto notice = notices.all().back();
    EXPECT_TRUE(notice.manual_approval_active);
    EXPECT_TRUE(notice.credential_accepted);
    EXPECT_EQ(notice.request_id, view->request_id);
    EXPECT_EQ(notice.timeout_secs, 30);
    EXPECT_EQ(notice.host_id, h.host.host_id);

    clock.advance(c.answered_after);
    if (c.answered_after > 30s) {
      // The host has given up on its own by now; a late answer finds nothing.
      ASSERT_TRUE(wevi_test::client::ready_within(fut));
      EXPECT_FALSE(b.resolve_manual_approval(view->request_id, c.answer));
    } else {
      EXPECT_TRUE(b.resolve_manual_approval(view->request_id, c.answer));
    }
    ASSERT_TRUE(wevi_test::client::ready_within(fut));
    auto client = fut.get();
    EXPECT_FALSE(b.current_pending_approval_view());
    if (c.refusal) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), *c.refusal);
      EXPECT_TRUE(b.status_view().active_controllers.empty());
      continue;
    }
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE((*client)->is_connected());
    ASSERT_TRUE(wevi_test::wait_until([&] { return b.status_view().active_controllers.size() == 1; }));
    EXPECT_EQ(b.status_view().active_controllers[0].client_name, "Desk Visitor");
    (*client)->disconnect();
    ASSERT_TRUE(wevi_test::wait_until([&] { return b.status_view().active_controllers.empty(); }));
    // Allowed and trusted: the same controller is let in again without asking.
    auto again = h.runtime.run(cl::connect_with_account(args, cl::ConnectContext{}));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(notices.all().size(), seen + 1);
    (*again)->disconnect();
  }
}

TEST(InProcessHost, TheBackendSignalsTheFramesOfItsCapture) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  InProcessHost h(stage);
  ASSERT_TRUE(h.host.backend);
  auto& b = *h.host.backend;
  // Sessions wait on this signal for a due frame instead of polling for it.
  ASSERT_EQ(b.frame_notify(), &h.capture->frame_signal());
  const auto before = b.frame_notify()->version();
  EXPECT_TRUE(wevi_test::wait_until([&] { return b.latest_frame_seq("display-0").has_value(); }, 60s));
  EXPECT_GT(b.frame_notify()->version(), before) << "the first frame was signalled";
}

TEST(InProcessHost, CaptureIdleForSixSecondsIsStoppedByTheClock) {
  Stage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  wevi_zivara::rt::ManualClock clock;
  InProcessHost h(stage, [&](ah::AgentHostOptions& o) {
    o.clock = &clock;
    o.housekeeping_period = 20ms;
  });
  ASSERT_TRUE(h.host.backend);
  auto& b = *h.host.backend;
  // A frame request starts the capture on the first monitor.
  EXPECT_TRUE(wevi_test::wait_until([&] { return b.latest_frame_seq("display-0").has_value(); }, 60s));
  EXPECT_EQ(b.capture_target(), "display-0");
  auto two_more_rounds = [&] {
    const std::uint64_t seen = b.housekeeping_rounds();
    return wevi_test::wait_until([&] { return b.housekeeping_rounds() >= seen + 2; }, 30s);
  };
  clock.advance(6s);  // not more than 6 s yet
  ASSERT_TRUE(two_more_rounds());
  EXPECT_EQ(b.capture_target(), "display-0");
  clock.advance(1ms);
  EXPECT_TRUE(wevi_test::wait_until([&] { return !b.capture_target(); }, 30s));
  EXPECT_EQ(h.capture->latest_frame_seq(), 0u);
}

}  // namespace
