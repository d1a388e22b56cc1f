// The window commands through the dispatcher, as the page calls them: their
// defaults, their answers and the windows they open.
#include "app/windows/window_commands.hpp"
#include "app/desktop_tray/desktop.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/windows/window_fixture.hpp"

namespace {

namespace ipc = wevi_zivara_app_lib::ipc;

// Runs the window commands from end to end: JSON arguments go into the dispatcher, a command opens
// or shows a window, and the answer comes back through a reply. The class adds a tray desktop with
// empty services to the base fixture and registers the commands on the app's dispatcher. Desktop
// and dispatcher get the same state as the handle, so all three work on one set of window
// bindings. call() sends one command in the name of the window "main" and waits for its answer.
class WindowCommands : public SecondaryWindows {
 protected:
  void SetUp() override {
    SecondaryWindows::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so without this check the
    // lines below would go on to use an app that was not created.
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
    desktop_ = std::make_unique<wevi_zivara_app_lib::desktop_tray::Desktop>(
        *app_, wevi_zivara_app_lib::desktop_tray::DesktopServices{});
    desktop_->manage_state(state_);
    app_->dispatcher().manage_state(state_);
    ASSERT_TRUE(win::install_window_commands(app_->dispatcher(), *handle_, *desktop_));
  }
  void TearDown() override {
    // The desktop was built on *app_, so it has to go before the base class releases the app.
    desktop_.reset();
    SecondaryWindows::TearDown();
  }

  // The answer of one invoke, the main loop run until it comes.
  ipc::Answer call(const std::string& command, const std::string& args) {
    std::optional<ipc::Answer> answer;
    ipc::Invoke i;
    i.command = command;
    i.payload = ipc::Payload::from_json(args);
    i.app = app_.get();
    i.window = ipc::CallingWindow{"main"};
    // The reply does not write answer itself but posts the write to the app, so it happens in the
    // loop that spin_until runs.
    i.reply = ipc::Reply([&](ipc::Answer a) { app_->post([&answer, a = std::move(a)] { answer = a; }); });
    EXPECT_TRUE(app_->dispatcher().dispatch(i)) << command;
    EXPECT_TRUE(wevi_test::spin_until([&] { return answer.has_value(); })) << command;
    // If no answer came, the caller gets an error record and fails on its own text check, rather
    // than reading an empty optional.
    return answer.value_or(ipc::Answer::error("no answer"));
  }

  std::unique_ptr<wevi_zivara_app_lib::desktop_tray::Desktop> desktop_;
};

TEST_F(WindowCommands, TheVmWindowWithoutTitleOrSizeIsTitledWithItsTargetAtTheWideSize) {
  const auto a = call("open_vm_zivara_window", R"({"hostId":"hostF","targetId":"display-0"})");
  EXPECT_EQ(a.kind, ipc::Answer::Kind::Json) << a.text;
  EXPECT_EQ(a.text, "null");
  const auto all = labels();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("zivara-vm-hostF-display-0-"));
  EXPECT_EQ(title(all[0]), "display-0");
  EXPECT_EQ(size(all[0]), (std::pair{1200, 713}));
}

TEST_F(WindowCommands, TheSettingsWindowWithoutTitleIsTheSecuritySettings) {
  const auto a = call("open_settings_window", "{}");
  EXPECT_EQ(a.text, "null");
  const auto all = labels();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("settings-"));
  EXPECT_EQ(title(all[0]), "设置与安全");
}

TEST_F(WindowCommands, AStandaloneWindowOpensFromItsLinkRecord) {
  // The record is not the link's query: it names the package package_name, where the link says
  // pkg.
  const auto a = call("open_standalone_zivara_window",
                      R"({"launch":{"host":"hostG","target":"t9","package_name":"com.example.app","orientation":)"
                      R"("landscape","standalone":true,"title":"Play"}})");
  EXPECT_EQ(a.text, "null");
  const auto all = labels();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("zivara-standalone-hostG-t9-com-example-app-"));
  EXPECT_EQ(title(all[0]), "Play");
  EXPECT_EQ(size(all[0]), (std::pair{1060, 630}));
}

TEST_F(WindowCommands, ShowingTheMainWindowBringsItForward) {
  win::ShellMainWindow main(*app_);
  ASSERT_TRUE(main.build(false, std::nullopt));
  // The window must start hidden, or finding it visible at the end would not show that the command
  // did anything.
  ASSERT_EQ(app_->is_visible("main"), false);
  const auto a = call("show_main_app_window", R"({"section":"devices"})");
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(app_->is_visible("main"), true);
}

}  // namespace
