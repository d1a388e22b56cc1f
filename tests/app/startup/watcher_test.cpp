// One pass of the watcher at a time, on the real shell (a private Xvfb) and a
// state in a temporary data directory, with recording account bodies; and
// with the program's own bodies: the cloud's sign-out, and our host (the host
// fixture as a child) kicking a session of this state's registry.
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/desktop_tray/desktop.hpp"
#include "app/startup/handoff/handoff.hpp"
#include "app/startup/watcher.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/webkit_page.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::context {
// Declared by hand, not through a header, so the name, namespace and parameters must match the
// definition linked in. A mismatch shows up only at link time.
const AssetTable& embedded_assets();
}  // namespace wevi_zivara_app_lib::context

namespace {

namespace su = wevi_zivara_app_lib::startup;
namespace sh = wevi_zivara_app_lib::shell;
namespace win = wevi_zivara_app_lib::windows;

// Starts the display once for the whole test run. A failed start is only remembered here, and each
// test's SetUp turns it into a failure with a message.
class WatcherDisplay : public testing::Environment {
 public:
  void SetUp() override { ready_ = display_.start().has_value(); }
  bool ready() const { return ready_; }

 private:
  wevi_test::WebKitDisplay display_;
  bool ready_ = false;
};
// Googletest owns the environment and deletes it, so this pointer is only for asking ready() and
// must not be freed here.
WatcherDisplay* watcher_display = static_cast<WatcherDisplay*>(testing::AddGlobalTestEnvironment(new WatcherDisplay));

// Holds a watcher whose passes the tests run by hand, so they can say exactly which pass did what.
// By default the account bodies only record that they were called; a test that wants the real ones
// replaces watcher_.
class WatcherPass : public testing::Test {
 protected:
  // Each ASSERT returns early and leaves the later pointers null. Googletest then skips the test
  // body but still calls TearDown, where resetting a null pointer does nothing.
  void SetUp() override {
    ASSERT_TRUE(watcher_display->ready()) << "no Xvfb or GTK";
    sh::ShellOptions options;
    options.assets = &wevi_zivara_app_lib::context::embedded_assets();
    options.runtime = runtime_.executor();
    auto app = sh::App::create(std::move(options));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    handle_ = std::make_unique<win::AppHandle>(*app_, runtime_.executor());
    wevi_zivara_app_lib::desktop_tray::DesktopServices services;
    // A request for the main window is only counted. The callback passed in is dropped, so nothing
    // that waits for it will run.
    services.create_main_window = [this](const std::filesystem::path&, std::function<void()>) { ++main_builds_; };
    desktop_ = std::make_unique<wevi_zivara_app_lib::desktop_tray::Desktop>(*app_, std::move(services));
    su::WatcherOps ops;
    ops.evict_kicked_zivara_hosts = [this](auto&, auto&) { ++evictions_; };
    ops.sync_account_from_cloud_handle = [](auto&) { return std::optional<std::string>(); };
    ops.force_sign_out_state = [this](auto&, std::string_view reason) { sign_outs_.emplace_back(reason); };
    // Membership in packages_ stands in for a look at the disk, so the /p/ paths need not exist.
    ops.package_file = [this](const std::string& p) { return packages_.contains(p); };
    watcher_ = std::make_unique<su::Watcher>(*handle_, *desktop_, std::move(ops));
  }
  // Takes things down in the reverse order of SetUp: the watcher was given the handle and the
  // desktop, and both of those were given the app.
  void TearDown() override {
    watcher_.reset();
    desktop_.reset();
    handle_.reset();
    app_.reset();
  }
  // Kept out of SetUp so that a test can also run passes with no state. The handle and the desktop
  // must get the same state object, whose data directory is dir_.
  void manage() {
    state_ = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(dir_.path(), false);
    handle_->manage_state(state_);
    desktop_->manage_state(state_);
  }

  // Members are destroyed from last to first, so the state goes before the runtime, and the
  // temporary directory goes last.
  wevi_test::TempDir dir_;
  wevi_zivara::rt::Runtime runtime_{1};
  std::unique_ptr<sh::App> app_;
  std::unique_ptr<win::AppHandle> handle_;
  std::unique_ptr<wevi_zivara_app_lib::desktop_tray::Desktop> desktop_;
  std::unique_ptr<su::Watcher> watcher_;
  std::shared_ptr<wevi_zivara_app_lib::ZivaraAppState> state_;
  std::set<std::string> packages_ = {"/p/one.apk", "/p/two.apk"};
  int evictions_ = 0, main_builds_ = 0;
  std::vector<std::string> sign_outs_;
};

TEST_F(WatcherPass, WithoutStateAPassOnlyCounts) {
  // The file lies where manage() would put the data directory, but no state names that directory,
  // so it must survive both passes.
  wevi_test::write_file(dir_.path() / "wake.signal", "wake");
  watcher_->run_pass();
  watcher_->run_pass();
  EXPECT_EQ(watcher_->tick(), 2u);
  EXPECT_EQ(evictions_, 0);
  EXPECT_EQ(main_builds_, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "wake.signal"));
}

TEST_F(WatcherPass, TheCloudsSignOutIsTakenOnEveryFourthPassOnly) {
  manage();
  wevi_zivara::cloud::MeshCells cells;
  *cells.account_revoked = true;
  auto [stop, stop_rx] = wevi_zivara::rt::make_watch(false);
  auto [again, again_rx] = wevi_zivara::rt::make_watch<std::uint64_t>(0);
  (void)state_->cloud_mesh.with([&](auto& slot) { slot.emplace(cells, std::move(stop), std::move(again)); });
  // Passes 1 to 3 leave the raised flag alone and pass 4 acts on it. Evictions happen on every
  // pass, hence 4 of them at the end.
  for (int i = 0; i < 3; ++i) watcher_->run_pass();
  EXPECT_TRUE(sign_outs_.empty());
  watcher_->run_pass();
  EXPECT_EQ(sign_outs_, std::vector<std::string>{"cloud_zivara_signout"});
  EXPECT_EQ(evictions_, 4);
}

TEST_F(WatcherPass, TheProgramsPassTakesTheProfileThenSignsOutAfterTheCloud) {
  manage();
  // The new watcher counts its passes from zero, so the single pass below is its first and the
  // loop of three ends on its fourth.
  watcher_ = std::make_unique<su::Watcher>(*handle_, *desktop_, su::WatcherOps::process());
  wevi_zivara_app_lib::AccountSessionView account;
  account.signed_in = true;
  account.display_name = "Old";
  (void)state_->account.with([&](auto& a) { a = account; });
  wevi_zivara::cloud::MeshCells cells;
  // The spaces around the name are deliberate: the account must end up with "New", trimmed.
  cells.store_profile({" New ", ""});
  auto [stop, stop_rx] = wevi_zivara::rt::make_watch(false);
  auto [again, again_rx] = wevi_zivara::rt::make_watch<std::uint64_t>(0);
  (void)state_->cloud_mesh.with([&](auto& slot) { slot.emplace(cells, std::move(stop), std::move(again)); });

  watcher_->run_pass();
  EXPECT_EQ(state_->account.read([](const auto& a) { return a.display_name; }).value(), "New");
  EXPECT_NE(wevi_test::read_file(dir_.path() / "account.json").value_or("").find("New"), std::string::npos);
  // Both files are created so that their absence after the sign-out proves they were deleted.
  wevi_test::write_file(dir_.path() / "cloud_session.json", "{}");
  wevi_test::write_file(dir_.path() / "mesh_peers_cache.json", "[]");
  *cells.account_revoked = true;
  // Passes 2, 3 and 4. The flag was raised through cells after the slot had been filled from it,
  // so this relies on both sharing one flag through the pointer.
  for (int i = 0; i < 3; ++i) watcher_->run_pass();
  EXPECT_FALSE(state_->account.read([](const auto& a) { return a.signed_in; }).value()) << "signed out locally";
  // The sender was moved into the slot, which is empty by now, but the receiver kept here still
  // shows the last value sent.
  EXPECT_TRUE(stop_rx.borrow()) << "the mesh agent told to stop";
  EXPECT_FALSE(state_->cloud_mesh.with([](const auto& slot) { return slot.has_value(); }).value());
  const auto host = state_->agent_host->status_view();
  EXPECT_EQ(host.last_disconnect_reason, "cloud_zivara_signout");
  EXPECT_TRUE(host.shield_paused);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cloud_session.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "mesh_peers_cache.json"));
  // A missing file is read as an empty object and a missing key defaults to true, so either one
  // fails the check. Only a stored false passes.
  const auto stored =
      nlohmann::json::parse(wevi_test::read_file(dir_.path() / "account.json").value_or("{}"), nullptr, false);
  EXPECT_EQ(stored.value("signed_in", true), false) << stored.dump();
}

// The program's sweep on a real session: our controller, connected to our host
// and held in the state's registry, stays while connected; once the host's user
// ends it, the next pass lets it go and brings the main window up.
TEST_F(WatcherPass, TheProgramsPassLetsAHostThatKickedGoAndShowsTheMainWindow) {
  manage();
  watcher_ = std::make_unique<su::Watcher>(*handle_, *desktop_, su::WatcherOps::process());
  // The host gets its own subdirectory, so its files don't mix with those of the state under test.
  wevi_test::ChildHost host(dir_.path() / "host", HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  namespace cl = wevi_zivara::client;
  cl::ConnectArgs args;
  args.address = host.address();
  args.client_name = "Watcher Test";
  args.client_platform = "linux";
  args.security_pin = wevi_test::kFixturePin;
  // The connection runs on the runtime's executor while this thread waits on the future. Checking
  // wait_for before get() makes a stuck connection fail the test, not hang it.
  auto connect = asio::co_spawn(asio::make_strand(runtime_.executor()),
                                cl::connect_with_account(std::move(args), cl::ConnectContext{}), asio::use_future);
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  auto client = connect.get();
  ASSERT_TRUE(client) << client.error();
  const auto registered = [&] {
    return state_->clients->clients.with([](const auto& m) { return m.size(); }).value_or(0);
  };
  (void)state_->clients->clients.with([&](auto& m) { m[host.host_id] = *client; });

  watcher_->run_pass();
  EXPECT_EQ(registered(), 1u) << "a connected session stays";
  EXPECT_EQ(main_builds_, 0);
  ASSERT_TRUE(host.kick()) << host.describe();
  // The kick reaches the client asynchronously. Without this wait the next pass could run before
  // the client knows, and would keep the session.
  ASSERT_TRUE(wevi_test::wait_until([&] { return (*client)->was_kicked(); })) << host.describe();
  watcher_->run_pass();
  EXPECT_EQ(registered(), 0u);
  // Only the account bodies were replaced in this test. The desktop still has the counting window
  // builder from SetUp.
  EXPECT_EQ(main_builds_, 1) << "the main window is brought up on its device list";
}

TEST_F(WatcherPass, AHandOffRoutesTheLinkAndThePackagesAndAsksForTheMainWindow) {
  manage();
  const auto link = wevi_proto::url::ZivaraAppLaunchUri::parse(
      "weviremote://launch?host=h1&target=t1&pkg=com.example.app&standalone=0");
  ASSERT_TRUE(link);
  (void)state_->pending_package_paths.with([](auto& list) { list.push_back("/p/earlier.apk"); });
  // "/p/gone.apk" is not in packages_ and is dropped. The others follow the path already pending
  // in the order handed over, two before one, not sorted.
  su::write_second_instance_handoff(dir_.path(), su::WakeArgs{link, {"/p/two.apk", "/p/gone.apk", "/p/one.apk"}});
  watcher_->run_pass();
  EXPECT_EQ(state_->pending_launch.with([](auto& slot) { return slot; }).value(), link);
  EXPECT_EQ(state_->pending_package_paths.with([](auto& list) { return list; }).value(),
            (std::vector<std::string>{"/p/earlier.apk", "/p/two.apk", "/p/one.apk"}));
  EXPECT_EQ(main_builds_, 1);
  // The hand-off file is used up by the pass, which keeps a later pass from routing it again.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "wake_args.json"));
  // The next pass finds nothing to do.
  watcher_->run_pass();
  EXPECT_EQ(main_builds_, 1);
}

}  // namespace
