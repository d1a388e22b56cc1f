// The settings and remote windows on the real shell (a private Xvfb): their
// labels, numbers, pages, titles and sizes, reuse, and the tracking of
// remote windows in the state.
#include "app/windows/secondary.hpp"
#include "app/windows/window_fixture.hpp"
#include "proto/url/percent.hpp"
#include "support/webkit_page.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

using wevi_proto::url::ZivaraAppLaunchUri;

// Checks how the settings and remote windows are named, sized, reused and forgotten, first through
// the plain naming functions and then by opening real windows through the fixture's handle. New
// windows take their number from one shared counter, so tests that predict a label read the
// counter before the first spawn. Remote windows are matched through the bindings in the state,
// and two tests edit those bindings directly to set up a match. link() makes the launch record the
// standalone functions take; a link that does not parse fails the test but still yields an empty
// record, so the test runs on.
ZivaraAppLaunchUri link(std::string text) {
  auto l = ZivaraAppLaunchUri::parse(text);
  EXPECT_TRUE(l) << text;
  return l.value_or(ZivaraAppLaunchUri{});
}

TEST(RemoteWindowTable, LabelsPagesTitlesAndSizes) {
  EXPECT_EQ(win::label_safe("10.0.0.5:9000"), "10-0-0-5-9000");
  // One dash stands for one character, not one byte: "~", "é" and "中" together give three dashes,
  // although the last two take several bytes in UTF-8.
  EXPECT_EQ(win::label_safe("a_b-c.d~é中x"), "a-b-c-d---x");
  EXPECT_EQ(win::vm_window_label("10.0.0.5:9000", "main_display", 7), "zivara-vm-10-0-0-5-9000-main-display-7");
  // The page keeps the real ids, percent-encoded, because the window reads them back: ":" becomes
  // %3A and "_" stays, where the label above turned both into dashes.
  EXPECT_EQ(win::vm_window_page("10.0.0.5:9000", "main_display"),
            "index.html?view=vm&hostId=10.0.0.5%3A9000&targetId=main_display");
  EXPECT_EQ(win::vm_window_size(1080, 1920), (std::pair{432, 820}));
  // Only a height greater than the width gives the tall window, so a square 700 by 700 falls on
  // the wide side.
  EXPECT_EQ(win::vm_window_size(700, 700), (std::pair{1200, 713}));
  EXPECT_EQ(win::vm_window_size(1280, 720), (std::pair{1200, 713}));

  const auto l = link("weviremote://launch?host=h.1&target=t_2&pkg=com.example.app&orientation=landscape");
  EXPECT_EQ(win::standalone_window_label(l, 3), "zivara-standalone-h-1-t-2-com-example-app-3");
  // The key has no sequence number, so the same link gives the same key each time. Host and target
  // stay as written here, and only the package goes through the dash rule.
  EXPECT_EQ(win::standalone_window_key(l), "standalone::h.1::t_2::com-example-app");
  EXPECT_EQ(win::standalone_window_size(l), (std::pair{1060, 630}));
  EXPECT_EQ(win::standalone_window_title(l), "com.example.app");
  EXPECT_EQ(win::standalone_window_page(l),
            "index.html?view=standalone&uri=" + wevi_proto::url::percent_encode(l.to_scheme_url()));
  // The link's own "://" would leave a colon in the page address if the link were put in
  // unencoded.
  EXPECT_EQ(win::standalone_window_page(l).find(':'), std::string::npos) << "the link is encoded once more";

  auto portrait = l;
  // The orientation is compared with its case: "Landscape" is not "landscape" and gets the upright
  // size, just as a missing orientation does below.
  portrait.orientation = "Landscape";
  EXPECT_EQ(win::standalone_window_size(portrait), (std::pair{430, 810}));
  portrait.orientation.reset();
  EXPECT_EQ(win::standalone_window_size(portrait), (std::pair{430, 810}));
  auto titled = l;
  // An empty title still counts as given, so the package name does not step in as it did for the
  // link without a title.
  titled.title = "";
  EXPECT_EQ(win::standalone_window_title(titled), "");
}

TEST_F(SecondaryWindows, NumbersRunAcrossAllKindsAndTheSettingsWindowIsReused) {
  // The counter belongs to the process, and other tests may have moved it on, so the expected
  // labels are built from its present value.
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
  // Host and target match the open window, so this call only retitles it.
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "10.0.0.5:9000", "main_display", "VM again", 100, 100));
  EXPECT_EQ(labels().size(), 2u);
  EXPECT_EQ(title(settings), "Other");
  EXPECT_EQ(title(vm), "VM again");

  // A closed settings window is built anew with the next number.
  ASSERT_TRUE(app_->close(settings));
  ASSERT_TRUE(win::spawn_settings_window(*handle_, "设置与安全"));
  // The first settings window took n and the VM window n + 1. The two repeated requests took no
  // number, so this window gets n + 2.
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
  // Still one label, the standalone one: the VM request found the window through host and target
  // in its binding, whatever kind of window it is.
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
    // With the host blank in the bindings and in the link, and t1 the target on both sides, host
    // and target now agree completely.
    for (auto& [label, b] : m) b.host_id = "";
  });
  l.host = "";
  ASSERT_TRUE(win::spawn_standalone_zivara_window(*handle_, l));
  // Two empty hosts must not count as the same host. If they did, the request would reuse the VM
  // window and one label would remain.
  EXPECT_EQ(labels().size(), 2u);
}

TEST_F(SecondaryWindows, WithoutStateRemoteWindowsAreRefused) {
  // This handle has the same app and executor as the fixture's, but manage_state was not called on
  // it.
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
  // The checks below need all[1] to be the t2 window. Order of creation and alphabetical order
  // both put it second.
  const auto all = labels();
  ASSERT_EQ(all.size(), 2u);
  // Untracking reports the host recorded for the window, so both windows are first given a stream
  // from hostC.
  state_->record_window_stream(all[0], "hostC");
  state_->record_window_stream(all[1], "hostC");

  const auto first = win::untrack_zivara_vm_window(*handle_, all[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host_id, "hostC");
  EXPECT_TRUE(first->other_window_viewing);
  const auto second = win::untrack_zivara_vm_window(*handle_, all[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->target_id, "t2");
  // The first window's binding is already gone, so no other window counts as showing hostC any
  // more.
  EXPECT_FALSE(second->other_window_viewing);
  // Nothing left to tell about either.
  EXPECT_FALSE(win::untrack_zivara_vm_window(*handle_, all[0]));
}

TEST_F(SecondaryWindows, ClosingAHostsWindowsLeavesOtherHostsAlone) {
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostD", "t1", "d", 1280, 720));
  ASSERT_TRUE(win::spawn_vm_zivara_window(*handle_, "hostE", "t1", "e", 1280, 720));
  win::close_zivara_windows_for_host(*handle_, "hostD");
  // The window need not be gone when the call returns, so the list is polled until only one label
  // is left.
  ASSERT_TRUE(wevi_test::spin_until([&] { return labels().size() == 1; }));
  EXPECT_TRUE(labels()[0].starts_with("zivara-vm-hostE-"));
  // A read that fails counts as zero bindings and so fails the check, instead of passing
  // unnoticed.
  const auto bindings = state_->window_bindings.read([](const auto& m) { return m.size(); });
  EXPECT_EQ(bindings.value_or(0), 1u);
}

}  // namespace

namespace {

TEST_F(SecondaryWindows, AFallbackProfileFolderIsMadePrivate) {
  win::ShellMainWindow main(*app_);
  // The folder lies two levels below the temporary directory, and the test creates neither level
  // itself; build has to do it.
  const auto folder = dir_.path() / "profiles" / "webview2-elevated-fallback";
  ASSERT_TRUE(main.build(false, folder));
  EXPECT_TRUE(app_->has_window("main"));
  EXPECT_EQ(app_->is_visible("main"), false);
  // The mask drops the set-id and sticky bits. What remains must be exactly read, write and search
  // for the owner, 0700, with nothing for group or others.
  const auto perms = std::filesystem::status(folder).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

}  // namespace
