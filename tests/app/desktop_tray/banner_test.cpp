// The host-guard banner on a 3840x2112 Xvfb at GDK_SCALE=2 while our controller is
// connected to the real host backend: where it sits and how big it is, as the X
// server reports it (xdotool), its collapse, and its hiding when the controller goes.
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "app/hosting/hosting.hpp"
#include "desktop_fixture.hpp"
#include "support/run_program.hpp"
#include "zivara/client/connect.hpp"

namespace desktop_test {
namespace {

constexpr const char* kPin = "482913";
constexpr std::string_view kBanner = "host-guard-banner";

constexpr const char* kEnglishTitle = "Wevi Zivara · Remote security notice";
constexpr const char* kChineseTitle = "Wevi 远程安全提示";

// The X window named `title` exactly.
std::string x_window_named(const std::string& title) {
  const auto found = wevi_test::run_program({"xdotool", "search", "--name", "^" + title + "$"}, "");
  return found.out.substr(0, found.out.find('\n'));
}

// "Position: x,y" and "Geometry: wxh" of the banner's X window, as "x,y wxh".
std::string x_geometry() {
  const auto found =
      wevi_test::run_program({"xdotool", "search", "--name", std::string("^") + kEnglishTitle + "$"}, "");
  const std::string id = found.out.substr(0, found.out.find('\n'));
  if (id.empty()) return "no window";
  const auto run = wevi_test::run_program({"xdotool", "getwindowgeometry", id}, "");
  auto field = [&](const std::string& name) {
    const auto at = run.out.find(name);
    if (at == std::string::npos) return std::string("?");
    const auto start = at + name.size();
    return run.out.substr(start, run.out.find_first_of(" \n", start) - start);
  };
  return field("Position: ") + " " + field("Geometry: ");
}

class BannerTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    wevi_test::write_file(data_dir() / "host_security.json", std::string(R"({"security_pin":")") + kPin + "\"}");
    speak("en-US");
    auto& state = manage_state();
    auto started = wevi_zivara_app_lib::commands::resume_agent_hosting_inner(state);
    ASSERT_TRUE(started) << started.error();
    port_ = state.agent_host->wrp_port;
  }
  void TearDown() override {
    for (auto& c : clients_) c->disconnect();
    DesktopTest::TearDown();
  }
  // The windows' language as the settings store it.
  void speak(const std::string& language) {
    wevi_test::write_file(data_dir() / "ui_preferences.json", R"({"language":")" + language + "\"}");
  }
  // Our controller, connected with the PIN.
  std::shared_ptr<wevi_zivara::client::WrpZivaraClient> connect() {
    wevi_zivara::client::ConnectArgs args;
    args.address = "127.0.0.1:" + std::to_string(port_);
    args.client_name = "Banner test";
    args.client_platform = "linux";
    args.security_pin = kPin;
    auto done = std::make_shared<std::promise<wevi_zivara::client::ClientResult>>();
    auto result = done->get_future();
    asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [args = std::move(args), done]() mutable -> asio::awaitable<void> {
          done->set_value(co_await wevi_zivara::client::connect_with_account(std::move(args), {}));
        },
        asio::detached);
    // The main loop keeps running: the host's refreshes come to it meanwhile.
    spin_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    if (result.wait_for(0s) != std::future_status::ready) return nullptr;
    auto client = result.get();
    EXPECT_TRUE(client) << client.error();
    if (!client) return nullptr;
    clients_.push_back(*client);
    return *client;
  }
  // The banner shown at `logical` as GTK has it, then as the X server reports it in
  // physical pixels.
  bool banner_at(sh::Rect logical, const std::string& geometry) {
    const bool shown =
        spin_until([&] { return app_->is_visible(kBanner) == true && app_->outer_rect(kBanner) == logical; }, 15s);
    return shown && spin_until([&] { return x_geometry() == geometry; }, 15s);
  }

  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<wevi_zivara::client::WrpZivaraClient>> clients_;
};

TEST_F(BannerTest, ShowsAtTheTopRightWhileAControllerIsConnected) {
  ASSERT_FALSE(app_->has_window(kBanner));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(banner_at({1428, 8, 476, 58}, "2856,16 952x116")) << x_geometry();
  const auto monitors = app_->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].scale, 2);

  // Collapsed: 172 x 36 logical, the right edge where it was.
  dt::set_guard_window_collapsed(*desktop_, true);
  EXPECT_TRUE(banner_at({1732, 8, 172, 36}, "3464,16 344x72")) << x_geometry();

  // The controller leaves: hidden, not closed, and expanded when it shows again.
  client->disconnect();
  EXPECT_TRUE(spin_until([&] { return app_->is_visible(kBanner) == false; }, 15s));
  EXPECT_TRUE(app_->has_window(kBanner));
  auto again = connect();
  ASSERT_TRUE(again);
  EXPECT_TRUE(banner_at({1428, 8, 476, 58}, "2856,16 952x116")) << x_geometry();
}

// The banner's title is in the windows' language, also after the language changed.
TEST_F(BannerTest, TheTitleFollowsTheWindowsLanguage) {
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(banner_at({1428, 8, 476, 58}, "2856,16 952x116")) << x_geometry();
  EXPECT_EQ(x_window_named(kChineseTitle), "");
  client->disconnect();
  ASSERT_TRUE(spin_until([&] { return app_->is_visible(kBanner) == false; }, 15s));
  speak("zh-CN");
  auto again = connect();
  ASSERT_TRUE(again);
  EXPECT_TRUE(
      spin_until([&] { return app_->is_visible(kBanner) == true && !x_window_named(kChineseTitle).empty(); }, 15s));
  EXPECT_EQ(x_window_named(kEnglishTitle), "");
}

TEST_F(BannerTest, ABannerMadeAfterTheControllerLeftIsHiddenAtOnce) {
  // A step asks for the banner although nothing is hosted any more (its snapshot
  // was taken before the last controller left): the new window is hidden.
  dt::run_guard_banner_step(*desktop_, 1, false);
  ASSERT_TRUE(spin_until([&] { return app_->has_window(kBanner); }, 15s));
  EXPECT_EQ(app_->is_visible(kBanner), false);
}

}  // namespace
}  // namespace desktop_test
