// The settings and remote windows on the real shell (a private Xvfb): their
// labels, numbers, pages, titles and sizes, reuse, the tracking of remote
// windows in the state, and the web process a remote window's page runs in.
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/shell/render_node.hpp"
#include "app/windows/secondary.hpp"
#include "app/windows/window_fixture.hpp"
#include "proto/url/percent.hpp"
#include "support/webkit_page.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

using wevi_proto::url::ZivaraAppLaunchUri;

ZivaraAppLaunchUri link(std::string text) {
  auto l = ZivaraAppLaunchUri::parse(text);
  EXPECT_TRUE(l) << text;
  return l.value_or(ZivaraAppLaunchUri{});
}

TEST(RemoteWindowTable, LabelsPagesTitlesAndSizes) {
  EXPECT_EQ(win::label_safe("10.0.0.5:9000"), "10-0-0-5-9000");
  EXPECT_EQ(win::label_safe("a_b-c.d~é中x"), "a-b-c-d---x");
  EXPECT_EQ(win::vm_window_label("10.0.0.5:9000", "main_display", 7), "zivara-vm-10-0-0-5-9000-main-display-7");
  EXPECT_EQ(win::vm_window_page("10.0.0.5:9000", "main_display"),
            "index.html?view=vm&hostId=10.0.0.5%3A9000&targetId=main_display");
  EXPECT_EQ(win::vm_window_size(1080, 1920), (std::pair{432, 820}));
  EXPECT_EQ(win::vm_window_size(700, 700), (std::pair{1200, 713}));
  EXPECT_EQ(win::vm_window_size(1280, 720), (std::pair{1200, 713}));

  const auto l = link("weviremote://launch?host=h.1&target=t_2&pkg=com.example.app&orientation=landscape");
  EXPECT_EQ(win::standalone_window_label(l, 3), "zivara-standalone-h-1-t-2-com-example-app-3");
  EXPECT_EQ(win::standalone_window_key(l), "standalone::h.1::t_2::com-example-app");
  EXPECT_EQ(win::standalone_window_size(l), (std::pair{1060, 630}));
  EXPECT_EQ(win::standalone_window_title(l), "com.example.app");
  EXPECT_EQ(win::standalone_window_page(l),
            "index.html?view=standalone&uri=" + wevi_proto::url::percent_encode(l.to_scheme_url()));
  EXPECT_EQ(win::standalone_window_page(l).find(':'), std::string::npos) << "the link is encoded once more";

  auto portrait = l;
  portrait.orientation = "Landscape";
  EXPECT_EQ(win::standalone_window_size(portrait), (std::pair{430, 810}));
  portrait.orientation.reset();
  EXPECT_EQ(win::standalone_window_size(portrait), (std::pair{430, 810}));
  auto titled = l;
  titled.title = "";
  EXPECT_EQ(win::standalone_window_title(titled), "");
}

TEST_F(SecondaryWindows, NumbersRunAcrossAllKindsAndTheSettingsWindowIsReused) {
  const std::uint64_t n = win::NEXT_DESKTOP_WIN_SEQ.load();
  ASSERT_TRUE(win::spawn_settings_window(*handle_, "设置与安全"));
  const std::string settings = "settings-" + std::to_string(n);
  EXPECT_EQ(labels(), std::vector<std::string>{settings});
  EXPECT_EQ(title(settings), "设置与安全");
  EXPECT_EQ(size(settings), (std::pair{840, 620}));

  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "10.0.0.5:9000", "main_display", "VM", 1080, 1920));
  const std::string vm = "zivara-vm-10-0-0-5-9000-main-display-" + std::to_string(n + 1);
  EXPECT_TRUE(app_->has_window(vm));
  EXPECT_EQ(size(vm), (std::pair{432, 820}));

  // Asked again: the same windows, the settings one with its new title.
  ASSERT_TRUE(win::spawn_settings_window(*handle_, "Other"));
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "10.0.0.5:9000", "main_display", "VM again", 100, 100));
  EXPECT_EQ(labels().size(), 2u);
  EXPECT_EQ(title(settings), "Other");
  EXPECT_EQ(title(vm), "VM again");

  // A closed settings window is built anew with the next number.
  ASSERT_TRUE(app_->close(settings));
  ASSERT_TRUE(win::spawn_settings_window(*handle_, "设置与安全"));
  EXPECT_TRUE(app_->has_window("settings-" + std::to_string(n + 2)));
}

TEST_F(SecondaryWindows, AVmRequestForWhatAStandaloneWindowShowsFocusesThatWindow) {
  const std::uint64_t n = win::NEXT_DESKTOP_WIN_SEQ.load();
  const auto l = link("weviremote://launch?host=hostA&target=t1&pkg=com.example.app&title=Game");
  ASSERT_TRUE(win::spawn_standalone_zivara_window(*handle_, l));
  const std::string label = "zivara-standalone-hostA-t1-com-example-app-" + std::to_string(n);
  ASSERT_TRUE(app_->has_window(label));
  EXPECT_EQ(title(label), "Game");
  EXPECT_EQ(size(label), (std::pair{430, 810}));
  // The binding has no host until the window subscribes; once it has one a
  // VM request for the same host and target matches it.
  (void)state_->window_bindings.with([&](auto& m) { m.at(label).host_id = "hostA"; });
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostA", "t1", "Retitled", 1280, 720));
  EXPECT_EQ(labels(), std::vector<std::string>{label});
  EXPECT_EQ(title(label), "Retitled");
  // The same link again: the same window, its title kept.
  ASSERT_TRUE(win::spawn_standalone_zivara_window(*handle_, l));
  EXPECT_EQ(labels(), std::vector<std::string>{label});
  EXPECT_EQ(title(label), "Retitled");
}

TEST_F(SecondaryWindows, WithAnEmptyHostAStandaloneRequestMatchesOnlyByKey) {
  auto l = link("weviremote://launch?host=hostB&target=t1&pkg=com.example.app");
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "", "t1", "VM", 1280, 720));
  (void)state_->window_bindings.with([&](auto& m) {
    for (auto& [label, b] : m) b.host_id = "";
  });
  l.host = "";
  ASSERT_TRUE(win::spawn_standalone_zivara_window(*handle_, l));
  EXPECT_EQ(labels().size(), 2u);
}

TEST_F(SecondaryWindows, WithoutStateRemoteWindowsAreRefused) {
  win::AppHandle bare(*app_, runtime_.executor());
  const auto vm = win::spawn_vm_zivara_window(bare, "h", "t", "VM", 1, 1);
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error(), "application state not initialized");
  const auto standalone =
      win::spawn_standalone_zivara_window(bare, link("weviremote://launch?host=h&target=t&pkg=a.b"));
  ASSERT_FALSE(standalone);
  EXPECT_EQ(standalone.error(), "application state not initialized");
  EXPECT_FALSE(win::untrack_zivara_vm_window(bare, "zivara-vm-h-t-1"));
}

TEST_F(SecondaryWindows, UntrackingTellsWhichHostTheWindowShowedAndWhetherAnotherStillShowsIt) {
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostC", "t1", "one", 1280, 720));
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostC", "t2", "two", 1280, 720));
  const auto all = labels();
  ASSERT_EQ(all.size(), 2u);
  state_->record_window_stream(all[0], "hostC");
  state_->record_window_stream(all[1], "hostC");

  const auto first = win::untrack_zivara_vm_window(*handle_, all[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host_id, "hostC");
  EXPECT_TRUE(first->other_window_viewing);
  const auto second = win::untrack_zivara_vm_window(*handle_, all[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->target_id, "t2");
  EXPECT_FALSE(second->other_window_viewing);
  // Nothing left to tell about either.
  EXPECT_FALSE(win::untrack_zivara_vm_window(*handle_, all[0]));
}

TEST_F(SecondaryWindows, ClosingAHostsWindowsLeavesOtherHostsAlone) {
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostD", "t1", "d", 1280, 720));
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostE", "t1", "e", 1280, 720));
  win::close_zivara_windows_for_host(*handle_, "hostD");
  ASSERT_TRUE(wevi_test::spin_until([&] { return labels().size() == 1; }));
  EXPECT_TRUE(labels()[0].starts_with("zivara-vm-hostE-"));
  const auto bindings = state_->window_bindings.read([](const auto& m) { return m.size(); });
  EXPECT_EQ(bindings.value_or(0), 1u);
}

}  // namespace

namespace {

TEST_F(SecondaryWindows, AFallbackProfileFolderIsMadePrivate) {
  win::ShellMainWindow main(*app_);
  const auto folder = dir_.path() / "profiles" / "webview2-elevated-fallback";
  ASSERT_TRUE(main.build(false, folder));
  EXPECT_TRUE(app_->has_window("main"));
  EXPECT_EQ(app_->is_visible("main"), false);
  const auto perms = std::filesystem::status(folder).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

}  // namespace

namespace {

// The web processes of this program running now (WebKit starts them as its children).
std::set<int> web_processes() {
  std::set<int> out;
  const std::string parent = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    std::string ppid;
    rest >> state >> ppid;
    if (line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces") && state != 'Z' && ppid == parent)
      out.insert(std::stoi(line.substr(0, open)));
  }
  return out;
}

// The web processes running now that `before` did not hold (one of an earlier test may end meanwhile).
std::set<int> started_since(const std::set<int>& before) {
  std::set<int> out;
  for (int pid : web_processes())
    if (!before.contains(pid)) out.insert(pid);
  return out;
}

class RemoteWindowProcess : public SecondaryWindows {
 protected:
  void SetUp() override {
    SecondaryWindows::SetUp();
    // The calling window of a command, as the dispatcher tells it to the command's body.
    ASSERT_TRUE(app_->dispatcher().set_body("set_native_pointer_lock", wevi_zivara_app_lib::ipc::SyncBody([](auto& c) {
                                              return wevi_zivara_app_lib::ipc::Answer::json("\"" + c.window.label +
                                                                                            "\"");
                                            })));
  }

  WebKitWebView* view(const std::string& label) {
    sh::Window* w = app_->impl().find(label);
    return w ? w->view : nullptr;
  }
  // Waits until the window's page has loaded.
  bool loaded(const std::string& label) {
    return wevi_test::spin_until([&] {
      WebKitWebView* v = view(label);
      return v && webkit_web_view_get_uri(v) && !webkit_web_view_is_loading(v);
    });
  }
  // The window's page as its script sees it: the address's query and the heading it renders.
  std::string page(const std::string& label) {
    return wevi_test::js(view(label), R"JS(
      for (const end = Date.now() + 20000; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
        const h = document.querySelector("h1");
        if (h && h.textContent) return location.search + " " + h.textContent;
      }
      return location.search + " (no heading)";)JS")
        .value;
  }
  // The label the program sees on a command the window's page sends.
  std::string caller(const std::string& label) {
    return wevi_test::js(view(label), "return await __WEVI__.invoke('set_native_pointer_lock', {locked: false});")
        .value;
  }
  // Counts the ends of the window's web process from now on.
  void count_process_ends(const std::string& label) {
    g_signal_connect(view(label), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer ended) {
                       ++*static_cast<int*>(ended);
                     }),
                     &process_ends_);
  }
  int process_ends_ = 0;  // outlives the windows, which go with the shell in TearDown

  // Opens the VM window of host "hostP" and target "t1"; its label.
  std::string open_remote() {
    const std::uint64_t n = win::NEXT_DESKTOP_WIN_SEQ.load();
    EXPECT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostP", "t1", "Remote P", 1280, 720));
    return "zivara-vm-hostP-t1-" + std::to_string(n);
  }
};

TEST_F(RemoteWindowProcess, ARemoteWindowsPageRunsInTheMainWindowsProcessAndKeepsItsPageTitleAndCalls) {
  win::ShellMainWindow main(*app_);
  ASSERT_TRUE(main.build(true, std::nullopt));
  ASSERT_TRUE(loaded("main"));
  count_process_ends("main");
  const std::set<int> before = web_processes();
  ASSERT_FALSE(before.empty()) << "the main window's page runs in a web process of this program";

  const std::string remote = open_remote();
  count_process_ends(remote);
  ASSERT_TRUE(loaded(remote));
  EXPECT_EQ(started_since(before), std::set<int>{}) << "no web process was started for the remote window";
  const std::string shown = page(remote);
  EXPECT_TRUE(shown == R"("?view=vm&hostId=hostP&targetId=t1 Remote screen")" ||
              shown == R"("?view=vm&hostId=hostP&targetId=t1 远程画面")")
      << shown;
  EXPECT_EQ(title(remote), "Remote P");
  EXPECT_EQ(size(remote), (std::pair{1200, 713}));
  EXPECT_EQ(app_->is_visible(remote), true);
  // Its own record, its own calls, its own settings: the main window's stay as they were.
  const auto binding = state_->window_bindings.read([&](const auto& m) { return m.at(remote); });
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->key, "vm::hostP::t1");
  EXPECT_EQ(binding->host_id, "hostP");
  EXPECT_FALSE(binding->opening);
  EXPECT_EQ(caller(remote), "\"" + remote + "\"");
  EXPECT_EQ(caller("main"), "\"main\"");
  // Settings of its own: without a GPU it paints without compositing.
  WebKitSettings* settings = webkit_web_view_get_settings(view(remote));
  EXPECT_NE(settings, webkit_web_view_get_settings(view("main")));
  if (!sh::has_gpu_render_node())
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(webkit_web_view_get_context(view(remote)), webkit_web_view_get_context(view("main")));

  // Closed, it takes nothing of the main window's with it.
  win::safely_close_webview_window(*app_, remote);
  ASSERT_TRUE(wevi_test::spin_until([&] { return !app_->has_window(remote); }));
  EXPECT_EQ(caller("main"), "\"main\"");
  EXPECT_EQ(started_since(before), std::set<int>{});
  EXPECT_EQ(process_ends_, 0) << "the shared web process ran throughout";
}

TEST_F(RemoteWindowProcess, WithoutAMainWindowInTheSameStorageARemoteWindowHasAProcessOfItsOwn) {
  struct Case {
    const char* name;
    bool main_window;  // then in a fallback storage
  };
  for (const Case& c : {Case{"no main window", false}, Case{"main window in a fallback storage", true}}) {
    SCOPED_TRACE(c.name);
    if (c.main_window) {
      win::ShellMainWindow main(*app_);
      ASSERT_TRUE(main.build(false, dir_.path() / "profiles" / "fallback"));
      ASSERT_TRUE(loaded("main"));
    }
    const std::set<int> before = web_processes();
    const std::string remote = open_remote();
    ASSERT_TRUE(loaded(remote));
    EXPECT_EQ(started_since(before).size(), 1u);
    EXPECT_EQ(caller(remote), "\"" + remote + "\"");
    if (c.main_window) EXPECT_NE(webkit_web_view_get_context(view(remote)), webkit_web_view_get_context(view("main")));
    for (const std::string& label : labels()) ASSERT_TRUE(app_->close(label));
  }
}

}  // namespace
