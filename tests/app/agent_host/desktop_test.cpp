// The backend's desktop side over a recording desktop (one DRM monitor, uinput
// devices that are memory files, no programs, no display server): targets and
// apps, input bookkeeping and the give-back, key combos, displays, sessions,
// disconnect-all, hosting start and stop, the emergency stop and housekeeping
// driven by a manual clock.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "apk/support/res_builder.hpp"
#include "apk/support/zip_builder.hpp"
#include "app/agent_host/backend.hpp"
#include "proto/cloud_util/digest.hpp"
#include "proto/json/record.hpp"
#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/recording_desktop.hpp"
#include "support/temp_files.hpp"
#include "zivara/discovery/lan_wire.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/server/welcome.hpp"
#include "zivara/trust_stores/security_audit.hpp"

namespace ah = wevi_zivara_app_lib::agent_host;
namespace fs = std::filesystem;
using Packet = wevi_proto::wire::WrpInputPacket;
using namespace std::chrono_literals;

namespace {

struct DesktopHooks : wevi_zivara_app_lib::AgentHostHooks {
  std::atomic<int> refreshes{0};
  void refresh_desktop_tray_and_guard() override { ++refreshes; }
};

struct DesktopLab {
  explicit DesktopLab(bool monitor = true) : rec(monitor) {}
  // The backends use the recording desktop, which must outlive them. A backend whose
  // last share a test dropped during a housekeeping round ends when the round does.
  ~DesktopLab() {
    for (const auto& b : made) EXPECT_TRUE(wevi_test::wait_until([&] { return b.expired(); }, 30s));
  }
  wevi_test::TempDir tmp;
  wevi_test::RecordingDesktop rec;
  wevi_zivara::rt::ManualClock clock;
  std::shared_ptr<DesktopHooks> hooks = std::make_shared<DesktopHooks>();
  std::shared_ptr<ah::LocalAgentHostBackend> make(std::function<void(ah::AgentHostOptions&)> tune = {}) {
    ah::AgentHostOptions o = rec.host_options();
    o.clock = &clock;
    o.env->set("HOME", (tmp.path() / "home").native());
    o.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    if (tune) tune(o);
    auto b = ah::LocalAgentHostBackend::create("host-1", "Desk", "linux", tmp.path() / "data" / "staging", std::nullopt,
                                               std::move(o));
    b->attach_app_hooks(hooks);
    made.push_back(b);
    return b;
  }
  std::vector<std::weak_ptr<ah::LocalAgentHostBackend>> made;
  // Key events (EV_KEY) written to the key device, as (code, value).
  std::vector<std::pair<int, int>> keys() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : rec.keyboard_events())
      if (e.type == EV_KEY) out.emplace_back(e.code, e.value);
    return out;
  }
};

Packet key(std::uint16_t usage, bool pressed) { return Packet::HidKey{usage, pressed, 0, 0}; }

// A minimal package archive: a binary manifest naming `package`, nothing else.
void write_package(const fs::path& path, const std::string& package) {
  using A = wevi_apk_test::AxmlBuilder;
  A manifest;
  manifest.start("manifest", {A::str("package", 0, package)}).start("application", {}).end().end();
  const auto zip = wevi_apk_test::build_zip({{.name = "AndroidManifest.xml", .data = manifest.build()}});
  wevi_test::write_file(path, std::string(zip.begin(), zip.end()));
}

bool tcp_accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace

TEST(Targets, OneTargetPerMonitorWithLiveSwitches) {
  DesktopLab lab;
  auto b = lab.make();
  auto targets = b->list_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].id, "display-0");
  EXPECT_EQ(targets[0].resolution.width, 1920u);
  EXPECT_EQ(targets[0].resolution.height, 1080u);
  EXPECT_EQ(targets[0].status, "stopped");  // paused until hosting starts
  ASSERT_TRUE(targets[0].capabilities.desktop);
  EXPECT_EQ(targets[0].capabilities.desktop->monitor_count, 1);
  ASSERT_TRUE(targets[0].capabilities.terminal);
  EXPECT_TRUE(targets[0].capabilities.terminal->supports_tcp_tunnel);
  EXPECT_EQ(targets[0].capabilities.terminal->tcp_tunnel_scope, "routable");
  ASSERT_TRUE(targets[0].capabilities.mcp);
  // Nothing can capture this desktop: the switch alone does not grant it.
  b->mcp_allow_screen_capture = true;
  b->allow_zivara_terminal = false;
  targets = b->list_targets();
  EXPECT_FALSE(targets[0].capabilities.terminal);
  EXPECT_FALSE(targets[0].capabilities.mcp->allow_screen_capture);
  EXPECT_NE(targets[0].capabilities.mcp->missing_permissions_hint.value_or("").find("screen capture inactive"),
            std::string::npos);
}

TEST(Targets, NoMonitorAndNoCaptureGivesTheLimitedTarget) {
  DesktopLab lab(/*monitor=*/false);
  auto b = lab.make();
  const auto targets = b->list_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].id, "display-0");
  EXPECT_EQ(targets[0].name, "Desk · Display 1");
  EXPECT_EQ(targets[0].resolution.width, 0u);
  EXPECT_EQ(targets[0].refresh_rate, 0u);
  EXPECT_TRUE(targets[0].capabilities.media.codecs.empty());
  EXPECT_FALSE(targets[0].capabilities.input.hid_keyboard);
  // Input has nowhere to go: refused, not counted.
  b->shield_paused = false;
  EXPECT_EQ(b->dispatch_input("display-0", key(4, true)).error(), ah::kNoInputDisplay);
  EXPECT_EQ(b->status_view().input_events_received, 0u);
  EXPECT_EQ(b->list_display_modes("display-0").error(), "找不到指定的被控显示器");
  EXPECT_EQ(b->inspect_ui_tree("display-0", false, 10, 2).error(),
            "CAPABILITY_UNSUPPORTED: no active desktop monitor available");
}

TEST(Targets, TargetIdsAndAppBookkeeping) {
  DesktopLab lab;
  auto b = lab.make();
  EXPECT_EQ(b->start_target("display-0").error(), ah::kShieldPaused);
  EXPECT_TRUE(b->stop_target("primary"));  // no pause check
  b->shield_paused = false;
  struct Case {
    const char* id;
    bool ok;
  };
  for (const Case c : {Case{"primary", true},
                       {"display-", true},
                       {"display-7", true},
                       {"Display-0", false},
                       {"", false},
                       {"android-1", false}}) {
    const auto r = b->start_target(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(r.error(), std::string("unknown desktop display ") + c.id);
    }
  }
  EXPECT_EQ(b->clone_target("display-0", std::nullopt).error(), "physical_device_clone_unsupported");
  auto apps = *b->list_apps("display-0");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].label, "Agent Home");
  EXPECT_EQ(apps[1].package_name, "com.android.settings");
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(b->launch_app("display-0", "pkg." + std::to_string(i), false, {}));
  EXPECT_EQ(*b->launch_app("display-0", "not.listed", false, {}), "agent queued launch for not.listed");
  const auto launched = b->status_view().launched_packages;
  ASSERT_EQ(launched.size(), ah::kMaxPackageHistory);
  EXPECT_EQ(launched.back(), "not.listed");
  EXPECT_EQ(launched.front(), "pkg.7");
  // Not a package: the inspection's text, nothing recorded.
  wevi_test::write_file(lab.tmp.path() / "junk.apk", "not a zip");
  const auto bad = b->install_staged_package("display-0", lab.tmp.path() / "junk.apk", true);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_TRUE(b->installed_packages().empty());
  EXPECT_EQ(b->list_apps("display-0")->size(), 2u);
}

TEST(Targets, InstallingAPackageTwiceAddsOneApp) {
  DesktopLab lab;
  auto b = lab.make();
  b->shield_paused = false;
  const fs::path apk = fs::path(WEVI_APK_FIXTURES) / "runner.apk";
  for (int i = 0; i < 2; ++i) {
    const auto r = b->install_staged_package("display-0", apk, i == 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->package_name, "org.example.runner");
    EXPECT_EQ(r->detail, "staged for PackageInstaller.Session: " + apk.string());
  }
  EXPECT_TRUE(fs::exists(apk));  // neither moved nor deleted
  const auto apps = *b->list_apps("display-0");
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[2].label, "Runner");
  EXPECT_EQ(apps[2].version_name, "1.0");
  EXPECT_EQ(b->installed_packages(), (std::vector<std::string>{"org.example.runner", "org.example.runner"}));
  EXPECT_EQ(b->status_view().launched_packages, std::vector<std::string>{"org.example.runner"});
}

TEST(Targets, PackageListsKeepTheNewestAndAppsStopAt256) {
  DesktopLab lab;
  auto b = lab.make();
  b->shield_paused = false;
  auto name = [](int i) { return "org.example.p" + std::to_string(i); };
  constexpr int kInstalls = 300;
  for (int i = 0; i < kInstalls; ++i) {
    const fs::path apk = lab.tmp.path() / ("p" + std::to_string(i) + ".apk");
    write_package(apk, name(i));
    const auto r = b->install_staged_package("display-0", apk, /*launch=*/i % 2 == 0);
    ASSERT_TRUE(r) << r.error();
  }
  // The newest 64 installed and launched names, oldest first.
  const auto installed = b->installed_packages();
  ASSERT_EQ(installed.size(), ah::kMaxPackageHistory);
  EXPECT_EQ(installed.front(), name(kInstalls - 64));
  EXPECT_EQ(installed.back(), name(kInstalls - 1));
  const auto launched = b->status_view().launched_packages;
  ASSERT_EQ(launched.size(), ah::kMaxPackageHistory);
  EXPECT_EQ(launched.front(), name(kInstalls - 128));
  EXPECT_EQ(launched.back(), name(kInstalls - 2));
  // The two first entries and the first 254 packages; later ones are installed but not listed.
  const auto apps = *b->list_apps("display-0");
  ASSERT_EQ(apps.size(), ah::kMaxApps);
  EXPECT_EQ(apps[0].package_name, "com.wevi.agent.home");
  EXPECT_EQ(apps[2].package_name, name(0));
  EXPECT_EQ(apps.back().package_name, name(253));
}

TEST(Input, HeldKeysAreBookedAndGivenBack) {
  DesktopLab lab;
  auto b = lab.make();
  EXPECT_EQ(b->dispatch_input("display-0", key(4, true)).error(), ah::kShieldPaused);
  b->shield_paused = false;
  ASSERT_TRUE(b->dispatch_input("primary", key(4, true)));     // a
  ASSERT_TRUE(b->dispatch_input("display-9", key(5, true)));   // b, unknown id: the first monitor
  ASSERT_TRUE(b->dispatch_input("display-0", key(57, true)));  // Caps Lock: injected, not booked
  ASSERT_TRUE(b->dispatch_input("display-0", key(6, false)));  // released, never held: nothing
  EXPECT_EQ(b->held_input_count(), 2u);
  EXPECT_EQ(b->status_view().input_events_received, 4u);
  const auto pressed = lab.keys();
  EXPECT_NE(std::find(pressed.begin(), pressed.end(), std::pair{KEY_A, 1}), pressed.end());
  EXPECT_NE(std::find(pressed.begin(), pressed.end(), std::pair{KEY_CAPSLOCK, 1}), pressed.end());
  lab.rec.forget();
  // The release-all packet lets go of both keys and counts as one event.
  ASSERT_TRUE(b->dispatch_input("display-0", Packet::ReleaseAll{}));
  EXPECT_EQ(b->held_input_count(), 0u);
  EXPECT_EQ(b->status_view().input_events_received, 5u);
  const auto released = lab.keys();
  EXPECT_NE(std::find(released.begin(), released.end(), std::pair{KEY_A, 0}), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), std::pair{KEY_B, 0}), released.end());
}

TEST(Input, KeyCombosReleaseOrGoToThePlatform) {
  DesktopLab lab;
  auto b = lab.make();
  EXPECT_EQ(b->send_key_combo("display-0", "ctrl+c").error(), ah::kShieldPaused);
  b->shield_paused = false;
  ASSERT_TRUE(b->dispatch_input("display-0", key(4, true)));
  EXPECT_EQ(*b->send_key_combo("display-0", "  RELEASE_ALL  "), "released all modifiers");
  EXPECT_EQ(b->held_input_count(), 0u);
  lab.rec.forget();
  // With a hyphen it is a chord for the platform, which presses and lets go through uinput.
  (void)b->send_key_combo("display-0", "ctrl-a");
  EXPECT_FALSE(lab.keys().empty());
}

TEST(Slots, PausedAndUnsupportedAnswers) {
  DesktopLab lab;
  auto b = lab.make();
  EXPECT_FALSE(b->latest_frame_seq("display-0"));
  EXPECT_FALSE(b->latest_rgba_frame("display-0"));
  EXPECT_FALSE(b->latest_cursor_shape("display-0"));
  EXPECT_FALSE(b->system_telemetry("display-0"));
  EXPECT_EQ(b->inspect_ui_tree("display-0", false, 1, 1).error(), "AGENT_SHIELD_PAUSED: remote hosting is paused");
  EXPECT_EQ(b->create_virtual_display(1, 1, 1, false, {}).error(), ah::kShieldPaused);
  EXPECT_EQ(b->get_clipboard("display-0").error(), ah::kShieldPaused);
  b->shield_paused = false;
  // No capture on this desktop: nothing to show, and no capture target booked.
  EXPECT_FALSE(b->latest_frame_seq("display-0"));
  EXPECT_FALSE(b->latest_rgba_frame("display-0"));
  EXPECT_FALSE(b->capture_target());
  EXPECT_EQ(b->inspect_ui_tree("display-0", false, 1, 1).error(),
            "CAPABILITY_UNSUPPORTED: semantic UI tree is not exposed on this desktop environment");
  // Nothing could be dimmed: said so, and the switch stays off.
  EXPECT_EQ(b->set_blackout_keepawake("display-0", true).error(), ah::kBlackoutUnavailable);
  EXPECT_FALSE(b->privacy_blackout);
  EXPECT_TRUE(b->set_blackout_keepawake("display-0", false));
  const auto t = b->system_telemetry("display-0");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->screen_locked);
}

TEST(Slots, StreamTuningClampsAndCursorSwitch) {
  DesktopLab lab;
  auto b = lab.make();
  struct Case {
    std::uint32_t fps, stored, pace;
  };
  for (const Case c : {Case{0, 12, 12}, {13, 13, 13}, {200, 144, 120}, {130, 130, 120}}) {
    b->set_h264_fps("display-0", c.fps);
    EXPECT_EQ(b->target_fps, c.stored) << c.fps;
    EXPECT_EQ(lab.rec.capture().target_fps, c.pace) << c.fps;
  }
  b->set_cursor_capture("display-0", true);
  EXPECT_TRUE(lab.rec.capture().cursor_in_video);
  b->set_h264_max_height("display-0", 720);
  EXPECT_EQ(lab.rec.capture().max_height, 720u);
  // No encoder here: a new subscriber finds no unit.
  EXPECT_FALSE(b->latest_video_frame("display-0", 0));
  EXPECT_FALSE(b->has_native_h264_ring("display-0"));
}

TEST(VideoUnits, SelectionRule) {
  auto unit = [](std::uint32_t seq, bool key) {
    ah::QueuedH264Unit u;
    u.seq = seq;
    u.keyframe = key;
    return u;
  };
  const std::deque<ah::QueuedH264Unit> q{unit(10, true), unit(11, false), unit(12, false)};
  auto c = ah::select_video_unit(q, std::nullopt, 0);
  ASSERT_TRUE(c.unit);
  EXPECT_EQ(c.unit->seq, 10u);
  EXPECT_TRUE(c.stale_keyframe);
  c = ah::select_video_unit(q, std::nullopt, 10);
  ASSERT_TRUE(c.unit);
  EXPECT_EQ(c.unit->seq, 11u);
  EXPECT_FALSE(ah::select_video_unit({unit(11, false), unit(12, false)}, std::nullopt, 10).unit);
  c = ah::select_video_unit({}, std::nullopt, 0);
  EXPECT_FALSE(c.unit);
  EXPECT_TRUE(c.want_keyframe);
  c = ah::select_video_unit({}, unit(4, true), 0);
  ASSERT_TRUE(c.unit);
  EXPECT_EQ(c.unit->seq, 4u);
  EXPECT_FALSE(c.stale_keyframe);
  // A newer key frame moves a caller forward.
  c = ah::select_video_unit({unit(10, true), unit(11, false), unit(12, true), unit(13, false)}, std::nullopt, 10);
  EXPECT_EQ(c.unit->seq, 12u);
}

TEST(Sessions, BookActivityAndLastDisconnect) {
  DesktopLab lab;
  auto b = lab.make();
  b->shield_paused = false;
  b->on_controller_connected("s1", "  ", "android", "10.0.0.2", false);
  b->on_controller_connected("s1", " Phone ", "android", "10.0.0.2", true);  // replaces the first record
  b->on_controller_connected("s2", "Laptop", "linux", "cloud-relay", true);
  auto book = b->status_view().active_controllers;
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0].client_name, "Phone");
  EXPECT_TRUE(book[0].is_relay);
  EXPECT_EQ(book[0].last_activity_kind, "stream_view");
  // Same activity within 5 s refreshes at most once; a new kind at once.
  const int before = lab.hooks->refreshes;
  b->on_controller_activity("s1", "stream_view", std::nullopt);
  b->on_controller_activity("s1", "stream_view", std::nullopt);
  EXPECT_EQ(lab.hooks->refreshes, before);
  b->on_controller_activity("s1", "file_browse", " /tmp ");
  EXPECT_EQ(lab.hooks->refreshes, before + 1);
  lab.clock.advance(5s);
  b->on_controller_activity("s1", "file_browse", "/tmp");
  EXPECT_EQ(lab.hooks->refreshes, before + 2);
  EXPECT_EQ(b->status_view().active_controllers[0].last_activity_detail, "/tmp");

  ASSERT_TRUE(b->dispatch_input("display-0", key(4, true)));
  b->set_cursor_capture("display-0", true);
  b->on_controller_disconnected("nobody");
  b->on_controller_disconnected("s1");
  EXPECT_EQ(b->held_input_count(), 1u);  // s2 remains
  b->on_controller_disconnected("s2");
  EXPECT_EQ(b->held_input_count(), 0u);
  EXPECT_FALSE(lab.rec.capture().cursor_in_video);
  const auto k = lab.keys();
  EXPECT_NE(std::find(k.begin(), k.end(), std::pair{KEY_A, 0}), k.end());
  EXPECT_TRUE(b->status_view().active_controllers.empty());
}

TEST(Sessions, ControllerTextsAreCleanedInTheBookAndTheAudit) {
  DesktopLab lab;
  auto b = lab.make();
  const std::string long_name(70, 'x');
  std::string long_wide;
  for (int i = 0; i < 70; ++i) long_wide += "\u00e9";
  struct Case {
    std::string name, platform, peer;
    std::string want_name, want_platform, want_peer;
  };
  const std::vector<Case> cases{
      {"Evil\u202Etxt.exe", "android", "10.0.0.2", "Eviltxt.exe", "android", "10.0.0.2"},
      {"\tPhone\x1b[2J\r\n", "linux\n", "10.0.0.3\u200F", "Phone[2J", "linux", "10.0.0.3"},
      {"A\u2066B\u2069C\u061C\x7f\u0085", "ios\u202A", "\u200Ecloud-relay", "ABC", "ios", "cloud-relay"},
      {"\x07\x1b \u202E", "", "", "Wevi Controller", "", ""},
      {long_name, long_name, long_name, long_name.substr(0, 64), long_name.substr(0, 64), long_name.substr(0, 64)},
      {long_wide, "mac", "::1", long_wide.substr(0, 128), "mac", "::1"},  // 64 characters, two bytes each
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string sid = "s" + std::to_string(i);
    b->on_controller_connected(sid, c.name, c.platform, c.peer, false);
    const auto book = b->status_view().active_controllers;
    ASSERT_EQ(book.size(), i + 1);
    EXPECT_EQ(book.back().client_name, c.want_name) << i;
    EXPECT_EQ(book.back().client_platform, c.want_platform) << i;
    EXPECT_EQ(book.back().peer_addr, c.want_peer) << i;
    std::optional<std::string> detail;
    for (const auto& r : wevi_zivara::e2ee::read_recent_security_audit_records(lab.tmp.path() / "data", 500))
      if (r.event == "session_connected" && r.session_id == sid) detail = r.detail;
    ASSERT_TRUE(detail) << i;
    EXPECT_EQ(*detail,
              "client=" + c.want_name + " platform=" + c.want_platform + " peer=" + c.want_peer + " relay=false")
        << i;
  }
}

TEST(Sessions, DisconnectAllKicksAndKeepsListening) {
  DesktopLab lab;
  auto b = lab.make();
  const std::uint16_t port = b->start_lan_listener(0);
  ASSERT_NE(port, 0);
  b->on_controller_connected("s1", "Phone", "android", "10.0.0.2", false);
  const auto epoch = b->session_kick_epoch();
  b->disconnect_active_controllers("local user ended it");
  EXPECT_EQ(b->session_kick_epoch(), epoch + 1);
  EXPECT_EQ(b->session_kick_message().reason_code, "kicked_by_host_user");
  EXPECT_EQ(b->session_kick_message().message, "被控端用户已主动断开本次远程连接");
  const auto v = b->status_view();
  EXPECT_TRUE(v.active_controllers.empty());
  EXPECT_EQ(v.emergency_revoked_count, 1u);
  EXPECT_EQ(v.last_disconnect_reason, "local user ended it");
  EXPECT_TRUE(v.listening);
  EXPECT_TRUE(tcp_accepts(port));
  b->emergency_stop("test over");
}

struct SignOutHooks : wevi_zivara_app_lib::AgentHostHooks {
  explicit SignOutHooks(bool ok) : ok(ok) {}
  bool force_sign_out(std::string_view reason) override {
    reasons.emplace_back(reason);
    return ok;
  }
  void emit_ui_event(std::string_view event, const std::string& payload) override {
    events.emplace_back(std::string(event) + " " + payload);
  }
  bool ok;
  std::vector<std::string> reasons, events;
};

TEST(Sessions, SignOutGoesThroughTheApplication) {
  DesktopLab lab;
  auto b = lab.make();
  auto refusing = std::make_shared<SignOutHooks>(false);
  b->attach_app_hooks(refusing);
  EXPECT_EQ(b->sign_out_host_account("android").error(), "host state unavailable");
  EXPECT_EQ(refusing->reasons, std::vector<std::string>{"signed_out_by_mobile"});
  EXPECT_TRUE(refusing->events.empty());
  auto signing_out = std::make_shared<SignOutHooks>(true);
  b->attach_app_hooks(signing_out);
  // The event names the phone's platform as the host saw it, lower-cased.
  EXPECT_TRUE(b->sign_out_host_account(" Android "));
  EXPECT_TRUE(b->sign_out_host_account("iOS"));
  EXPECT_EQ(signing_out->reasons, (std::vector<std::string>{"signed_out_by_mobile", "signed_out_by_mobile"}));
  EXPECT_EQ(signing_out->events, (std::vector<std::string>{R"(account-remotely-signed-out {"by":"android"})",
                                                           R"(account-remotely-signed-out {"by":"ios"})"}));
  // A computer never signs another device out.
  for (const auto* platform : {"linux", "Windows", ""})
    EXPECT_EQ(b->sign_out_host_account(platform).error(), "仅手机端可远程退出其他设备账号，电脑端不可退出任何账号");
  EXPECT_EQ(signing_out->events.size(), 2u);
  b->attach_app_hooks(nullptr);
  EXPECT_EQ(b->sign_out_host_account("ios").error(), "host app handle unavailable");
}

TEST(Hosting, StartReusesTheWindowAndStopsAndEmergencyStop) {
  DesktopLab lab;
  auto b = lab.make();
  // Hold a port so that the first try moves on to the next one.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0});
  const std::uint16_t held = holder.local_endpoint().port();
  if (held > 65530) GTEST_SKIP() << "ephemeral port at the top of the range";
  const std::uint16_t port = b->start_lan_listener(held);
  ASSERT_NE(port, 0);
  EXPECT_NE(port, held);
  EXPECT_FALSE(b->shield_paused);
  // Already listening within the window (the asked port to three above it):
  // the same port, nothing restarted.
  EXPECT_EQ(b->start_lan_listener(held), port);
  EXPECT_EQ(b->start_lan_listener(port), port);
  EXPECT_EQ(b->start_lan_listener(port - 3), port);
  // Four below is outside: the server is started again on one of the ports asked for (or any).
  const std::uint16_t moved = b->start_lan_listener(port - 4);
  ASSERT_NE(moved, 0);
  EXPECT_NE(moved, port);
  EXPECT_TRUE(wevi_test::wait_until([&] { return !tcp_accepts(port); }));
  EXPECT_TRUE(tcp_accepts(moved));
  b->stop_lan_listener();
  EXPECT_EQ(b->wrp_port, 0);
  EXPECT_FALSE(b->shield_paused);
  EXPECT_TRUE(wevi_test::wait_until([&] { return !tcp_accepts(moved); }));
  const std::uint16_t again = b->start_lan_listener(0);
  ASSERT_NE(again, 0);

  auto* pty = b->pty_manager();
  ASSERT_NE(pty, nullptr);
  b->on_controller_connected("s1", "Phone", "android", "10.0.0.2", false);
  ASSERT_TRUE(b->dispatch_input("display-0", key(4, true)));
  b->emergency_stop("stop everything");
  const auto v = b->status_view();
  EXPECT_TRUE(v.shield_paused);
  EXPECT_FALSE(v.listening);
  EXPECT_TRUE(v.active_controllers.empty());
  EXPECT_EQ(v.last_disconnect_reason, "stop everything");
  EXPECT_EQ(v.emergency_revoked_count, 1u);
  EXPECT_EQ(v.active_pty_sessions, 0u);
  EXPECT_EQ(b->held_input_count(), 0u);
  ASSERT_TRUE(b->check_connection_allowed());
  EXPECT_EQ(b->check_connection_allowed()->code, "agent_shield_paused");
  EXPECT_TRUE(wevi_test::wait_until([&] { return !tcp_accepts(again); }));
}

// One probe from a socket connected to the responder's port: the beacon, a
// refusal (nothing listens there: the port-unreachable answer), or neither
// within half a second.
struct ProbeAnswer {
  std::optional<wevi_proto::LanDiscoveryBeacon> beacon;
  bool refused = false;
};

ProbeAnswer probe_responder(std::uint16_t udp_port) {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  s.connect({asio::ip::address_v4::loopback(), udp_port});
  s.non_blocking(true);
  const std::string request = "WEVI_ZIVARA_DISCOVER_V1";
  ProbeAnswer answer;
  asio::error_code ec;
  s.send(asio::buffer(request), 0, ec);
  std::array<char, 2048> buf{};
  for (int i = 0; i < 50; ++i) {
    const auto n = s.receive(asio::buffer(buf), 0, ec);
    if (!ec) {
      answer.beacon =
          wevi_zivara::discovery::parse_beacon(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
      if (answer.beacon) return answer;
    } else if (ec == asio::error::connection_refused) {
      answer.refused = true;
      return answer;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return answer;
}

TEST(Hosting, ResponderAnswersAProbeWithTheBeaconUntilStopped) {
  DesktopLab lab;
  // A free UDP port for the responder, answering on loopback only: one from below the
  // ephemeral range, which no other socket takes between now and the responder's bind (nor
  // while it is stopped, when a probe must be refused).
  const std::uint16_t udp_port = wevi_test::free_port();
  ASSERT_NE(udp_port, 0);
  auto b = lab.make([&](ah::AgentHostOptions& o) {
    o.lan_discovery = true;
    o.discovery_port = udp_port;
    o.discovery_broadcast = asio::ip::address_v4::loopback().to_uint();
  });
  b->set_bound_user_id("user-42");
  std::optional<wevi_proto::LanDiscoveryBeacon> beacon;
  auto answers = [&] { return (beacon = probe_responder(udp_port).beacon).has_value(); };
  auto silent = [&] { return probe_responder(udp_port).refused; };

  const std::uint16_t port = b->start_lan_listener(0);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(wevi_test::wait_until(answers, 30s));
  EXPECT_EQ(beacon->wrp_port, port);
  EXPECT_EQ(beacon->host_id, "host-1");
  EXPECT_TRUE(beacon->requires_pin);
  EXPECT_EQ(beacon->account_id_hint, wevi_proto::cloud::account_hint_for_user("user-42"));
  EXPECT_EQ(beacon->target_count, 1u);
  // Stopping the listener stops the responder; starting again brings one back.
  b->stop_lan_listener();
  EXPECT_TRUE(wevi_test::wait_until(silent, 30s));
  const std::uint16_t again = b->start_lan_listener(0);
  ASSERT_NE(again, 0);
  ASSERT_TRUE(wevi_test::wait_until(answers, 30s));
  EXPECT_EQ(beacon->wrp_port, again);
  b->emergency_stop("test over");
  EXPECT_TRUE(wevi_test::wait_until(silent, 30s));
}

TEST(Housekeeping, IdleInputIsReleasedByTheClock) {
  DesktopLab lab;
  auto b = lab.make([](ah::AgentHostOptions& o) { o.housekeeping_period = 20ms; });
  ASSERT_NE(b->start_lan_listener(0), 0);  // starts the housekeeping
  ASSERT_TRUE(b->dispatch_input("display-0", key(4, true)));
  // Two rounds finished after the clock moved: the second one began after it.
  auto two_more_rounds = [&] {
    const std::uint64_t seen = b->housekeeping_rounds();
    return wevi_test::wait_until([&] { return b->housekeeping_rounds() >= seen + 2; }, 30s);
  };
  lab.clock.advance(15s);  // not more than 15 s yet
  ASSERT_TRUE(two_more_rounds());
  EXPECT_EQ(b->held_input_count(), 1u);
  lab.clock.advance(1ms);
  EXPECT_TRUE(wevi_test::wait_until([&] { return b->held_input_count() == 0; }, 30s));
  b->emergency_stop("test over");
}
