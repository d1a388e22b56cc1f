// The backend over a temporary data directory: real vault, audit log, sealed
// PIN and channel bindings, with a manual clock for the 300 s, 15 s and 30 s rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "app/agent_host/backend.hpp"
#include "app/desktop_host/desktop.hpp"
#include "proto/json/record.hpp"
#include "support/temp_files.hpp"
#include "support/trace_recorder.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/e2ee/channel_binding.hpp"
#include "zivara/server/guard.hpp"
#include "zivara/server/welcome.hpp"
#include "zivara/vault/os.hpp"

namespace ah = wevi_zivara_app_lib::agent_host;
namespace fs = std::filesystem;
using wevi_test::read_file;
using wevi_test::write_file;
using namespace std::chrono_literals;

namespace {

// Stands in for the app shell and records what the backend asks of it. refreshes is atomic because
// the expiry task raises it while the test polls it; events is read by the test after the calls
// that fill it.
struct CountingHooks : wevi_zivara_app_lib::AgentHostHooks {
  std::atomic<int> refreshes{0};
  std::vector<std::string> events;
  void refresh_desktop_tray_and_guard() override { ++refreshes; }
  void emit_ui_event(std::string_view e, const std::string&) override { events.emplace_back(e); }
};

// Holds what a backend needs to run in a temporary directory. The options carry plain pointers to
// clock and desktop, so the Lab must outlive its backends; declaring lab before b gives that
// order. Calling make() again on the same Lab acts as a restart over the same data directory.
struct Lab {
  wevi_test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  wevi_zivara::rt::ManualClock clock;
  wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop desktop{ah::HostEnv{}};
  // The env starts empty and gets only HOME, so settings of the account that runs the tests do not
  // reach the backend. Tests change the returned options before passing them to make().
  ah::AgentHostOptions options() {
    ah::AgentHostOptions o;
    o.clock = &clock;
    o.env = ah::HostEnv{};
    o.env->set("HOME", (tmp.path() / "home").native());
    o.desktop = &desktop;
    o.pty_host = wevi_zivara::pty::PtyHost{};
    return o;
  }
  std::shared_ptr<ah::LocalAgentHostBackend> make(ah::AgentHostOptions o) {
    // The host id is the same for all Labs. State kept per host id in the process, such as the PIN
    // guard, is therefore shared between tests and has to be put back.
    return ah::LocalAgentHostBackend::create("host-1", "Desk", "linux", data / "staging", std::nullopt, std::move(o));
  }
  std::shared_ptr<ah::LocalAgentHostBackend> make() { return make(options()); }
  fs::path settings() const { return data / "host_security.json"; }
};

// Returns the shown code without its dash: "ABCD-EFGH" becomes "ABCDEFGH". It dereferences the
// token, so dynamic codes must be switched on.
std::string current_code(ah::LocalAgentHostBackend& b) {
  auto code = *b.status_view().dynamic_token;
  return code.substr(0, 4) + code.substr(5);
}

}  // namespace

TEST(Construction, FreshBackendHasDefaultsAndWritesNothing) {
  Lab lab;
  auto b = lab.make();
  EXPECT_EQ(b->state_dir(), lab.data);
  // Checked right after construction: only the folders are made. Other tests take the existence of
  // this file as proof that a call has written it.
  EXPECT_FALSE(fs::exists(lab.settings()));
  const auto v = b->status_view();
  EXPECT_TRUE(v.shield_paused);
  EXPECT_FALSE(v.listening);
  EXPECT_TRUE(v.manual_approval_enabled) << "the approval switch, on by default";
  EXPECT_EQ(v.wrp_port, 0);
  EXPECT_TRUE(v.requires_pin);
  ASSERT_TRUE(v.dynamic_token);
  // Four characters, the dash and four more make 9.
  EXPECT_EQ(v.dynamic_token->size(), 9u);
  EXPECT_EQ((*v.dynamic_token)[4], '-');
  EXPECT_EQ(v.host_name, "Desk");
  EXPECT_EQ(b->current_filesystem_scope(), "user_home");
  // The mask drops the special bits, and the comparison is for equality, so any right for group or
  // others fails as well as a missing one for the owner.
  EXPECT_EQ((fs::status(lab.data / "staging").permissions() & fs::perms::all), fs::perms::owner_all);
}

// Mode 0777 on staging must stop uploads without stopping the rest of the host: the backend still
// starts and still allows file_read.
TEST(Construction, AStagingFolderOthersCanWriteKeepsUploadsOut) {
  Lab lab;
  fs::create_directories(lab.data / "staging");
  // The parent is set to owner-only, so staging is the only folder that can cause the refusal.
  fs::permissions(lab.data, fs::perms::owner_all);
  fs::permissions(lab.data / "staging", fs::perms::all);
  auto b = lab.make();
  // A paused host refuses with another text, so hosting has to be on for the folder's own message
  // to appear.
  b->shield_paused = false;
  const auto refused = b->check_mcp_permission(false, "file_write");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("refusing data directory folder " + (lab.data / "staging").string()))
      << refused.error();
  EXPECT_TRUE(b->check_mcp_permission(false, "file_read"));
  // Mended: the next start takes it.
  fs::permissions(lab.data / "staging", fs::perms::owner_all);
  auto mended = lab.make();
  mended->shield_paused = false;
  EXPECT_TRUE(mended->check_mcp_permission(false, "file_write"));
}

TEST(Construction, StatusViewHasTheFortyFiveKeysInOrder) {
  Lab lab;
  auto b = lab.make();
  auto v = b->status_view();
  // These fields differ between runs or machines: the code and its end, the identity key and the
  // desktop grants. Fixed values let the whole text be compared, which also pins the order of the
  // keys and the absence of blanks.
  v.dynamic_token = "ABCD-EFGH";
  v.dynamic_token_expires_at_ms = 7;
  v.host_identity_pubkey_hex = "k";
  v.screen_capture_granted = v.input_control_granted = false;
  EXPECT_EQ(wevi_zivara_app_lib::to_json_text(v),
            R"({"supported":true,"host_id":"host-1","host_name":"Desk","listening":false,"shield_paused":true,)"
            R"("wrp_port":0,"hosting_remembered":false,"remember_hosting_state":true,"launch_at_login":false,)"
            R"("close_to_tray":true,"silent_autostart":true,"active_controllers":[],"requires_pin":true,)"
            R"("has_static_pin":false,"has_custom_password":false,"dynamic_token_enabled":true,)"
            R"("dynamic_token":"ABCD-EFGH","dynamic_token_expires_at_ms":7,"manual_approval_enabled":true,)"
            R"("require_verify_for_same_account":false,"self_hosted_security_enforced":false,)"
            R"("pending_approval":null,"restricted_settings_likely":false,"harmony_os_compat":false,)"
            R"("harmony_os_version":null,"screen_capture_granted":false,"input_control_granted":false,)"
            R"("bound_account_user_id":null,"blackout_enabled":false,"emergency_revoked_count":0,)"
            R"("last_disconnect_reason":null,"input_events_received":0,"launched_packages":[],)"
            R"("allow_zivara_terminal":true,"mcp_allowed":false,"mcp_allow_terminal_exec":true,)"
            R"("mcp_allow_file_read":true,"mcp_allow_file_write":false,"mcp_allow_screen_capture":false,)"
            R"("mcp_allow_gui_input":false,"active_pty_sessions":0,"host_identity_pubkey_hex":"k",)"
            R"("trusted_controller_count":0,"pin_locks":[],"tray_available":false})");
}

TEST(Construction, StatusViewListsPinLocksWithTheirEnd) {
  Lab lab;
  auto b = lab.make();
  // The guard is looked up by host id, so this is the same one the backend reads, and failures
  // recorded here appear in its status view.
  auto guard = wevi_zivara::server::AuthBruteForceGuard::for_host_id("host-1");
  guard->set_clock(lab.clock);
  // Five failures from one address are enough for a lock of 60 s on that source, not on the whole
  // host.
  for (int i = 0; i < 5; ++i) guard->record_pin_failure(asio::ip::make_address("192.168.7.20"), std::nullopt);
  // The view is taken first and the guard put back straight after it, before the first ASSERT. A
  // failing test then leaves neither the lock nor the manual clock behind for tests that use the
  // same host id.
  const auto v = b->status_view();
  guard->reset_all();
  guard->set_clock(wevi_zivara::rt::system_clock());
  ASSERT_EQ(v.pin_locks.size(), 1u);
  EXPECT_EQ(v.pin_locks[0].source, "192.168.7.20");
  EXPECT_FALSE(v.pin_locks[0].host_wide);
  EXPECT_EQ(v.pin_locks[0].failures, 5u);
  // The manual clock has not moved since the failures, so the end is exactly 60,000 ms from its
  // present value.
  EXPECT_EQ(v.pin_locks[0].locked_until_ms, lab.clock.unix_millis() + 60'000);
  EXPECT_TRUE(b->status_view().pin_locks.empty());
}

TEST(Settings, RoundTripsWithTheSealedPin) {
  Lab lab;
  {
    // This backend is gone before the second one is made, so what the second knows can only come
    // from the file. The blanks around the PIN are dropped before it is stored.
    auto b = lab.make();
    b->set_security_pin("  Pin-1234  ");
    b->set_host_name("My Desk", true);
    b->mcp_allowed = true;
    // mcp_allowed is a plain field, and setting it writes nothing, so the change needs this
    // explicit call.
    b->persist_security_settings();
  }
  const auto text = *read_file(lab.settings());
  EXPECT_EQ(text.find("Pin-1234"), std::string::npos);
  EXPECT_NE(text.find("\"security_pin\": \"enc:v1:"), std::string::npos);
  EXPECT_NE(text.find("\"custom_device_name\": \"My Desk\""), std::string::npos);
  auto b = lab.make();
  EXPECT_TRUE(b->verify_pin("Pin-1234"));
  // The static PIN is compared with its case, while the rotating access code also accepts small
  // letters.
  EXPECT_FALSE(b->verify_pin("pin-1234"));
  EXPECT_TRUE(b->mcp_allowed);
  EXPECT_EQ(b->current_host_name(), "My Desk");
}

// A PIN stored as plain text still works and is replaced by its sealed form during construction,
// without any other call. The unknown scope and the extra key next to it must not cause the file
// to be rejected.
TEST(Settings, PlainPinIsSealedAtConstruction) {
  Lab lab;
  fs::create_directories(lab.data);
  write_file(lab.settings(), R"({"security_pin":"4455","filesystem_scope":"odd","extra":1})");
  auto b = lab.make();
  EXPECT_TRUE(b->verify_pin(" 4455 "));
  const auto text = *read_file(lab.settings());
  EXPECT_NE(text.find("enc:v1:"), std::string::npos);
  EXPECT_EQ(text.find("4455"), std::string::npos);
}

// One bad field discards the whole file, not just that field: the first text has a valid name and
// mcp_allowed true, and neither may survive. A repeated key is treated like broken JSON.
TEST(Settings, AWrongTypeGivesAllDefaults) {
  for (const char* text : {R"({"dynamic_token_enabled":"x","custom_device_name":"N","mcp_allowed":true})",
                           R"({"mcp_allowed":true,"mcp_allowed":true})", "not json"}) {
    Lab lab;
    fs::create_directories(lab.data);
    write_file(lab.settings(), text);
    auto b = lab.make();
    EXPECT_FALSE(b->mcp_allowed) << text;
    EXPECT_EQ(b->current_host_name(), "Desk") << text;
  }
  // An empty object is different from a broken file: it is read successfully and equals the
  // defaults.
  const auto empty = ah::read_persisted_settings("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ah::PersistedHostSecuritySettings{});
}

TEST(Settings, AWriterKilledMidPersistLeavesAWholeFile) {
  Lab lab;
  auto b = lab.make();
  // Gives the first round a complete file to read and compare with.
  b->persist_security_settings();
  for (int round = 0; round < 5; ++round) {
    const std::string before = *read_file(lab.settings());
    const pid_t child = ::fork();
    if (child == 0) {
      // The child loops until it is killed, so it never returns into the test framework it
      // inherited from the parent.
      for (;;) {
        // Flipping the flag makes consecutive writes differ. At least one of any two is unlike the
        // earlier content, which is how the parent notices that the child is writing.
        b->mcp_allowed = !b->mcp_allowed;
        b->persist_security_settings();
      }
    }
    // Kill it once it is rewriting the file, at whatever point it has reached.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A file that cannot be read counts as unchanged and is tried again. The deadline ends the
    // wait if the child never writes.
    while (read_file(lab.settings()).value_or(before) == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by now, so the file is final. Old or new content are both fine as
    // long as it parses, which a half-written file would not.
    EXPECT_TRUE(ah::read_persisted_settings(*read_file(lab.settings())));
  }
}

TEST(Settings, AnUnsealablePinSkipsTheWriteWithAWarning) {
  auto& trace = wevi_test::TraceRecorder::get();
  Lab lab;
  auto b = lab.make();
  // Writes a good file while the vault key still works, so there is content that the failed write
  // could damage.
  b->persist_security_settings();
  const std::string before = *read_file(lab.settings());
  // A damaged vault key: sealing fails and the key file is left alone.
  write_file(lab.data / ".host_pin_master.key", std::string(31, 'x'));
  (void)trace.take();
  const std::string pin = "Unsealable-8812";
  // Setting the PIN also persists the settings. Sealing fails here, and the write is given up
  // instead of storing the PIN in plain text or losing the old file.
  b->set_security_pin(pin);
  EXPECT_EQ(*read_file(lab.settings()), before);
  const auto lines = trace.take();
  // The loop does not stop at the warning, because the remaining lines must also be searched for
  // the PIN.
  bool warned = false;
  for (const auto& line : lines) {
    warned = warned || line.find("failed to seal security_pin; host_security.json left unchanged") != std::string::npos;
    EXPECT_EQ(line.find(pin), std::string::npos) << line;
  }
  EXPECT_TRUE(warned) << lines.size() << " lines";
  EXPECT_TRUE(b->verify_pin(pin));  // in force for this run, only not stored
}

// The code rotates after 300 s, and the old one stays valid for 15 s more. With the rotation at
// 300.000 s, the old code still passes at 315.000 s and fails at 315.001 s.
TEST(Token, AcceptsTypedFormsAndRotatesWithGrace) {
  Lab lab;
  auto b = lab.make();
  const std::string code = current_code(*b);
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  for (const std::string& typed : {code, lower, code.substr(0, 4) + " " + code.substr(4),
                                   code.substr(0, 4) + "-" + code.substr(4), "  " + code + "  "})
    EXPECT_TRUE(b->verify_pin_or_token(typed)) << typed;
  // Too short, blank, and dashes only. The last two have nothing left once blanks and dashes are
  // taken out, and that must not count as a match.
  for (const std::string& typed : {code.substr(1), std::string("   "), std::string("----")})
    EXPECT_FALSE(b->verify_pin_or_token(typed)) << typed;
  lab.clock.advance(300s);
  // The clock alone does not rotate the code; a call that refreshes it does. The 15 s begin here,
  // so without this call the times below would mean something else.
  EXPECT_FALSE(b->verify_pin_or_token("nothing"));  // this refresh rotates the code
  EXPECT_NE(current_code(*b), code);
  lab.clock.advance(15s);
  EXPECT_TRUE(b->verify_pin_or_token(code));
  lab.clock.advance(1ms);
  EXPECT_FALSE(b->verify_pin_or_token(code));
  const std::string shown = current_code(*b);
  // No static PIN was set, so switching the codes off leaves nothing to ask for, and requires_pin
  // becomes false.
  b->dynamic_token_enabled = false;
  EXPECT_FALSE(b->verify_pin_or_token(shown));
  EXPECT_FALSE(b->requires_pin());
}

// What a connect keeps with a saved device: never something shaped like an access code.
TEST(Token, TheAccessCodesFormIsKnownInEachTypedForm) {
  Lab lab;
  auto b = lab.make();
  const std::string code = current_code(*b);
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  for (const std::string& typed : {code, lower, code.substr(0, 4) + "-" + code.substr(4), " " + code + " "})
    EXPECT_TRUE(ah::looks_like_dynamic_token(typed)) << typed;
  // Security PINs: other lengths, or symbols no code has (0, 1, I, O, punctuation).
  for (const char* typed : {"482913", "Strong-PIN-9", "ABCD-EFG", "ABCD-EFGHJ", "ABCD-EFG1", "ABCD-EFGO", "ABCD_EFGH"})
    EXPECT_FALSE(ah::looks_like_dynamic_token(typed)) << typed;
}

// Unlike the timed rotation, this one leaves no grace: the old code fails at once. Reconnect
// tickets go with it through the raised epoch.
TEST(Token, RotateNowDropsTheOldCodeAndTickets) {
  Lab lab;
  auto b = lab.make();
  const std::string code = current_code(*b);
  // The epoch belongs to the process and other tests raise it too, so it is compared with its
  // earlier value and not with a fixed number.
  const auto epoch = wevi_zivara::server::host_reconnect_epoch();
  b->rotate_dynamic_token_now();
  EXPECT_FALSE(b->verify_pin_or_token(code));
  EXPECT_GT(wevi_zivara::server::host_reconnect_epoch(), epoch);
  // A fresh backend writes no settings file, so its existence shows that the rotation persisted.
  EXPECT_TRUE(fs::exists(lab.settings()));
}

// A binding ties a secret to one transcript, so the secret itself is not sent. The access code and
// the static PIN are both accepted in this form.
TEST(Token, ChannelBindingsOverRandomTranscripts) {
  Lab lab;
  auto b = lab.make();
  b->set_security_pin("Strong-PIN-9");
  std::array<std::uint8_t, 32> tr{};
  ASSERT_TRUE(wevi_zivara::vault::fill_random(tr));
  const std::string code = current_code(*b);
  EXPECT_TRUE(b->verify_pin_channel_bound(tr, wevi_zivara::e2ee::compute_pin_channel_binding(tr, code)));
  EXPECT_TRUE(b->verify_pin_channel_bound(tr, wevi_zivara::e2ee::compute_pin_channel_binding(tr, "Strong-PIN-9")));
  std::array<std::uint8_t, 32> other = tr;
  // One flipped bit gives another transcript. The PIN is right, but a binding made for a different
  // session must not be accepted in this one.
  other[0] ^= 1;
  EXPECT_FALSE(b->verify_pin_channel_bound(tr, wevi_zivara::e2ee::compute_pin_channel_binding(other, "Strong-PIN-9")));
  EXPECT_FALSE(b->verify_pin_channel_bound(tr, "   "));
}

// Two clocks are at work. The 30 s lifetime of a request follows the manual clock, while the
// expiry task runs after a real delay, cut to 50 ms here.
TEST(Approvals, QueueAnswersAndExpires) {
  Lab lab;
  auto o = lab.options();
  o.approval_expiry_delay = 50ms;
  auto b = lab.make(o);
  auto hooks = std::make_shared<CountingHooks>();
  EXPECT_FALSE(b->allows_manual_approval());
  EXPECT_FALSE(b->enqueue_manual_approval("c", "n", "p", "1.2.3.4", false));  // paused
  b->attach_app_hooks(hooks);
  b->shield_paused = false;
  EXPECT_TRUE(b->allows_manual_approval());
  std::vector<std::string> ids;
  // Six requests fill the queue. The step of 1 ms after each gives them different ages, and the
  // oldest is the one shown.
  for (int i = 0; i < 6; ++i) {
    // The first asks to be trusted: its prompt offers that, with the rights enrolment gives.
    auto t = b->enqueue_manual_approval("c", i == 0 ? "  \u202eevil\x01 " : "", "linux", "Self-Hosted-relay", i == 0);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->request_id.starts_with("apr_"));
    // The prefix apr_ has 4 characters and the rest 16.
    EXPECT_EQ(t->request_id.size(), 20u);
    ids.push_back(t->request_id);
    lab.clock.advance(1ms);
  }
  EXPECT_FALSE(b->enqueue_manual_approval("c", "seventh", "linux", "x", false));  // a flood evicts nobody
  auto view = b->current_pending_approval_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->request_id, ids[0]);
  // The name comes from the other side and is shown in a prompt. Blanks, the control character and
  // the mark that reverses text direction are removed, so it cannot distort what the user reads.
  EXPECT_EQ(view->client_name, "evil");
  EXPECT_TRUE(view->is_self_hosted);
  EXPECT_TRUE(view->trust_asked);
  EXPECT_EQ(view->trust_scopes,
            (std::vector<std::string>{"desktop_view", "desktop_control", "terminal_exec", "file_transfer"}));
  using Answer = wevi_zivara::server::ApprovalAnswer;
  EXPECT_TRUE(b->resolve_manual_approval(ids[1], Answer::AllowOnce));
  // An answer uses the request up; the same id cannot be allowed twice.
  EXPECT_FALSE(b->resolve_manual_approval(ids[1], Answer::AllowOnce));
  // The third request was made at 2 ms and the clock now stands at 30,006 ms, so it is 30,004 ms
  // old and past its lifetime.
  lab.clock.advance(30s);
  EXPECT_FALSE(b->resolve_manual_approval(ids[2], Answer::AllowOnce));  // expired moments ago
  // One event for each of the six accepted requests. The paused attempt and the seventh request
  // raised none.
  EXPECT_EQ(hooks->events.size(), 6u);
  // The expiry task runs by itself and refreshes the tray.
  const int before = hooks->refreshes;
  // There is room again because the earlier requests have expired or been answered.
  ASSERT_TRUE(b->enqueue_manual_approval("c", "late", "linux", "x", false));
  lab.clock.advance(31s);
  // The deadline uses real time because the expiry task does. The manual clock stands still while
  // the test waits.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (hooks->refreshes < before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(hooks->refreshes, before + 2);
  EXPECT_FALSE(b->current_pending_approval_view());
}

// The local user is asked only while hosting runs and the approval switch is
// on, with or without a shell to show the prompt; the view shows the switch.
TEST(Approvals, OfferedOnlyWhileHostingRunsWithTheSwitchOn) {
  for (const bool shell : {false, true})
    for (const bool stored_switch : {false, true}) {
      Lab lab;
      auto b = lab.make();
      if (shell) b->attach_app_hooks(std::make_shared<wevi_zivara_app_lib::AgentHostHooks>());
      b->manual_approval_enabled = stored_switch;
      const std::string label =
          std::string("shell=") + (shell ? "yes" : "no") + " switch=" + (stored_switch ? "on" : "off");
      EXPECT_FALSE(b->allows_manual_approval()) << label;
      // The view reports the stored switch, not whether requests are possible right now. It
      // therefore stays on while the host is paused, when allows_manual_approval is false.
      EXPECT_EQ(b->status_view().manual_approval_enabled, stored_switch) << label;
      b->shield_paused = false;
      EXPECT_EQ(b->allows_manual_approval(), stored_switch) << label;
      EXPECT_EQ(b->status_view().manual_approval_enabled, stored_switch) << label;
      auto t = b->enqueue_manual_approval("c", "Laptop", "linux", "127.0.0.1 [E2EE #ABCDEF]", false);
      EXPECT_EQ(t.has_value(), stored_switch) << label;
      if (t) EXPECT_TRUE(t->request_id.starts_with("apr_")) << label;
      EXPECT_EQ(b->current_pending_approval_view().has_value(), stored_switch) << label;
      // Pausing again must close the way even though it was open a moment ago, so the answer
      // cannot be one remembered from before.
      b->shield_paused = true;
      EXPECT_FALSE(b->allows_manual_approval()) << label;
      EXPECT_FALSE(b->enqueue_manual_approval("c", "Laptop", "linux", "127.0.0.1", false)) << label;
    }
}

// The limit is exclusive: at 29,999 ms the answer still counts, at 30,000 ms it does not. The view
// and the answer must agree, or the user would see a prompt that no longer works.
TEST(Approvals, AnAnswerCountsUntilThirtySeconds) {
  // The default delay is 100 ms longer than the lifetime, so a request has already expired when
  // its task looks at it.
  EXPECT_EQ(ah::AgentHostOptions{}.approval_expiry_delay, 30'100ms);  // the expiry task runs after the lifetime
  struct Case {
    std::chrono::milliseconds after;
    bool answered;
  };
  for (const Case c : {Case{0ms, true}, {29'999ms, true}, {30'000ms, false}, {30'100ms, false}}) {
    Lab lab;
    auto b = lab.make();
    b->attach_app_hooks(std::make_shared<CountingHooks>());
    b->shield_paused = false;
    auto t = b->enqueue_manual_approval("c", "Phone", "android", "10.0.0.2", false);
    ASSERT_TRUE(t);
    lab.clock.advance(c.after);
    EXPECT_EQ(b->current_pending_approval_view().has_value(), c.answered) << c.after.count();
    EXPECT_EQ(b->resolve_manual_approval(t->request_id, wevi_zivara::server::ApprovalAnswer::AllowOnce), c.answered)
        << c.after.count();
  }
}

// Leases are checked against the authority key the cloud client holds.
TEST(Gates, TheCloudAuthorityKeyIsTheOneTheCloudClientHolds) {
  Lab lab;
  auto b = lab.make();
  const std::string key(64, 'c');
  // The key is set after the backend was built, so the backend has to ask the cloud client at the
  // call; a copy taken at construction would be out of date.
  wevi_zivara::cloud::set_trusted_cloud_authority_pubkey(key);
  EXPECT_EQ(b->trusted_cloud_authority_pubkey(), key);
}

// Walks one backend through its gates in order: account, pause, MCP switch, enrolled controllers.
// Later steps depend on the state set by earlier ones, so they cannot be reordered freely.
TEST(Gates, TrustScopesAndMcp) {
  Lab lab;
  auto b = lab.make();
  b->set_bound_user_id("user-7");
  EXPECT_FALSE(b->requires_verification_for("user-7", false, false));
  // A blank user id does not match the bound account and has to verify like a stranger.
  EXPECT_TRUE(b->requires_verification_for("  ", false, false));
  EXPECT_TRUE(b->requires_verification_for("user-8", false, false));
  // Ids that begin with "private:" need verification even when they equal the bound one, as the
  // same id passed in both places shows.
  b->set_bound_user_id("private:abc");
  EXPECT_TRUE(b->requires_verification_for("private:abc", false, false));
  EXPECT_TRUE(b->check_controller_scope(std::nullopt, "terminal_exec").error().starts_with("TERMINAL_DISABLED: "));
  EXPECT_EQ(b->check_mcp_permission(false, "file_read").error(),
            "AGENT_SHIELD_PAUSED: remote hosting is currently paused on the controlled host");
  // The result is the refusal, not the permission: a value means the connection is not allowed,
  // and it carries the message.
  ASSERT_TRUE(b->check_connection_allowed());
  b->shield_paused = false;
  EXPECT_TRUE(b->check_controller_scope(std::nullopt, "terminal_exec"));
  // The scope names are checked only for MCP callers. With false as the first argument, even an
  // unknown scope passes once hosting runs.
  EXPECT_TRUE(b->check_mcp_permission(false, "anything"));
  EXPECT_EQ(b->check_mcp_permission(true, "file_read").error(),
            "MCP_SCOPE_DENIED: AI MCP control is disabled in Settings & security on the controlled host");
  b->mcp_allowed = true;
  // These are the defaults of the single MCP switches: terminal and file reading are on, the rest
  // off. An unknown scope is refused, in contrast to the call without MCP above.
  const std::pair<std::string, bool> mcp[] = {{"terminal", true},    {"terminal_exec", true},   {"file_read", true},
                                              {"file_write", false}, {"screen_capture", false}, {"gui_input", false},
                                              {"other", false}};
  for (const auto& [scope, ok] : mcp) EXPECT_EQ(b->check_mcp_permission(true, scope).has_value(), ok) << scope;

  auto key = wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  ASSERT_TRUE(key);
  const std::string pub = key->public_key_hex();
  auto entry = b->enroll_trusted_controller("ctl", pub, "Phone", "Android");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(b->verify_trusted_controller(pub));
  EXPECT_TRUE(b->check_controller_scope(pub, "file_transfer"));
  // Enrolling grants a fixed set of scopes, and mcp is not among them, although mcp_allowed is on
  // for this host.
  EXPECT_TRUE(b->check_controller_scope(pub, "mcp").error().starts_with("SCOPE_DENIED: "));
  const auto epoch = wevi_zivara::server::host_reconnect_epoch();
  // Clearing returns how many were removed and raises the epoch, which ends reconnect tickets. A
  // second call removes none and must leave the epoch alone, so that tickets are not dropped for
  // nothing.
  EXPECT_EQ(b->clear_trusted_controllers(), 1u);
  EXPECT_GT(wevi_zivara::server::host_reconnect_epoch(), epoch);
  const auto after = wevi_zivara::server::host_reconnect_epoch();
  EXPECT_EQ(b->clear_trusted_controllers(), 0u);
  EXPECT_EQ(wevi_zivara::server::host_reconnect_epoch(), after);
  // With this switch on, a device cannot become trusted, as trust would be a way around the
  // verification it demands.
  b->require_verify_for_same_account = true;
  EXPECT_FALSE(b->enroll_trusted_controller("ctl", pub, "Phone", "Android"));
  EXPECT_TRUE(b->requires_verification_for("private:abc", false, false));
  const auto audit = *read_file(lab.data / "security_audit.jsonl");
  EXPECT_NE(audit.find("trusted_controller_enrolled"), std::string::npos);
  EXPECT_NE(audit.find("trusted_controllers_cleared"), std::string::npos);
}

TEST(Gates, ControllerScopes) {
  Lab lab;
  auto b = lab.make();
  auto key = wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  auto stranger = wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  ASSERT_TRUE(key && stranger);
  const std::string pub = key->public_key_hex();
  ASSERT_TRUE(b->enroll_trusted_controller("ctl", pub, "Phone", "Android"));
  // The refusal texts are compared whole, so a change of wording in the backend has to be made
  // here too.
  const std::string terminal_off = "TERMINAL_DISABLED: 被控端已关闭远程终端访问权限";
  // The refused scope is put into the text just as it was asked for, including an empty one, which
  // shows as [].
  auto denied = [](std::string_view scope) {
    return "SCOPE_DENIED: 当前主控设备未获授 [" + std::string(scope) + "] 能力范围，请在被控端安全中心重新授权";
  };
  // TerminalOff means that hosting runs with the terminal switch off, as opposed to Paused, where
  // the switch is on but the host is not serving.
  enum class Host { Paused, Hosting, TerminalOff };
  struct Case {
    Host host;
    std::optional<std::string> key;
    std::string scope;
    std::optional<std::string> refusal;  // none: allowed
  };
  const std::vector<Case> cases{
      // Paused: only the terminal is refused.
      {Host::Paused, pub, "terminal_exec", terminal_off},
      {Host::Paused, pub, "file_transfer", std::nullopt},
      {Host::Paused, std::nullopt, "terminal_exec", terminal_off},
      // An enrolled key keeps to its granted scopes, spelled exactly.
      {Host::Hosting, pub, "desktop_view", std::nullopt},
      {Host::Hosting, pub, "desktop_control", std::nullopt},
      {Host::Hosting, pub, "terminal_exec", std::nullopt},
      {Host::Hosting, pub, "file_transfer", std::nullopt},
      {Host::Hosting, pub, "mcp", denied("mcp")},
      {Host::Hosting, pub, "File_Transfer", denied("File_Transfer")},
      {Host::Hosting, pub, "*", denied("*")},
      {Host::Hosting, pub, "", denied("")},
      // Sessions without a trusted key were verified otherwise: no scope list applies.
      {Host::Hosting, std::nullopt, "mcp", std::nullopt},
      {Host::Hosting, stranger->public_key_hex(), "mcp", std::nullopt},
      // The terminal switch wins over any grant.
      {Host::TerminalOff, pub, "terminal_exec", terminal_off},
      {Host::TerminalOff, pub, "desktop_control", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both switches are set anew for each case, so the cases do not depend on their order in the
    // table.
    b->shield_paused = c.host == Host::Paused;
    b->allow_zivara_terminal = c.host != Host::TerminalOff;
    const auto r = b->check_controller_scope(c.key, c.scope);
    const std::string label = c.scope + (c.key ? " with a key" : " without a key");
    if (c.refusal) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), *c.refusal) << label;
    } else {
      EXPECT_TRUE(r) << label << ": " << r.error();
    }
  }
  // Revoked: the key no longer narrows anything (the session server refuses it before).
  EXPECT_TRUE(b->revoke_trusted_controller(pub));
  // Sets hosting again so that this check does not rely on which case was last in the table.
  b->shield_paused = false;
  EXPECT_TRUE(b->check_controller_scope(pub, "mcp"));
}

// Every text this backend gives to others while PINs and codes are set,
// tried, sealed and changed: the diagnostic log, the audit log and the error
// texts. None holds a PIN, an access code or a channel binding.
TEST(Secrets, NoPinCodeOrBindingLeavesTheBackend) {
  auto& trace = wevi_test::TraceRecorder::get();
  (void)trace.take();
  Lab lab;
  std::vector<std::string> secrets;
  std::vector<std::string> errors;
  // Keeps the code with and without its dash, since a log could hold either form. It has to run
  // while a code is current, which is why it is called again after the rotation.
  auto code_forms = [&](ah::LocalAgentHostBackend& b) {
    const std::string shown = *b.status_view().dynamic_token;
    secrets.push_back(shown);
    secrets.push_back(shown.substr(0, 4) + shown.substr(5));
  };
  {
    auto b = lab.make();
    b->attach_app_hooks(std::make_shared<CountingHooks>());
    b->shield_paused = false;
    // The two differ only in the last digit, so the wrong one fails on its content and not on its
    // length.
    const std::string pin = "Sekret-PIN-7391", wrong = "Sekret-PIN-7390";
    secrets.insert(secrets.end(), {pin, wrong});
    b->set_security_pin(pin);  // sealed and written
    code_forms(*b);
    std::string near = current_code(*b);
    // Replaces the last character by A, or by B if it was A already, so the guess is sure to
    // differ from the real code by one character.
    near.back() = near.back() == 'A' ? 'B' : 'A';
    secrets.push_back(near);
    // Failed and good verifies of every kind.
    EXPECT_FALSE(b->verify_pin(wrong));
    EXPECT_FALSE(b->verify_pin_or_token(near));
    EXPECT_FALSE(b->verify_terminal_lock_credential("display-0", wrong, false));
    EXPECT_TRUE(b->verify_pin(pin));
    std::array<std::uint8_t, 32> tr{};
    ASSERT_TRUE(wevi_zivara::vault::fill_random(tr));
    const std::string bad_binding = wevi_zivara::e2ee::compute_pin_channel_binding(tr, wrong);
    const std::string good_binding = wevi_zivara::e2ee::compute_pin_channel_binding(tr, pin);
    secrets.insert(secrets.end(), {bad_binding, good_binding});
    EXPECT_FALSE(b->verify_pin_channel_bound(tr, bad_binding));
    EXPECT_TRUE(b->verify_pin_channel_bound(tr, good_binding));
    // Settings changes, each persisted with the sealed PIN.
    b->set_security_options(false, true, true);
    b->set_security_options(true, std::nullopt, false);
    b->set_host_name("Desk 2", true);
    b->rotate_dynamic_token_now();
    code_forms(*b);
    b->persist_security_settings();
    // The blanks are trimmed before storing, so the secret to search for is the PIN with -2 and
    // without them.
    b->set_security_pin("  " + pin + "-2  ");
    secrets.push_back(pin + "-2");
    // Refusals the backend gives while these are set.
    errors.push_back(b->check_mcp_permission(true, "file_write").error());
    // The errors are collected while the PIN and the code are set, as only then could a text quote
    // them.
    errors.push_back(b->sign_out_host_account("android").error());
    b->shield_paused = true;
    errors.push_back(b->check_mcp_permission(false, "file_write").error());
    errors.push_back(b->check_connection_allowed()->message);
  }
  // A stored PIN that no longer opens: warned about and dropped.
  auto text = *read_file(lab.settings());
  // The marker has 7 characters, so offset 10 is the fourth character of the sealed data behind
  // it. It becomes 1 if it was 0 and 0 otherwise, so it changes in any case.
  const auto at = text.find("enc:v1:");
  ASSERT_NE(at, std::string::npos);
  // A hex digit of the nonce changed (its value, not only its case).
  text[at + 10] = text[at + 10] == '0' ? '1' : '0';
  write_file(lab.settings(), text);
  // Built only after the first backend is gone and the file is altered. The PIN can no longer be
  // opened, so the host starts without one instead of failing.
  auto reopened = lab.make();
  EXPECT_FALSE(reopened->has_static_pin());

  const auto lines = trace.take();
  EXPECT_FALSE(lines.empty());  // at least the warning about the stored PIN
  const auto audit = read_file(lab.data / "security_audit.jsonl").value_or("");
  // Shows that the audit log was really written; otherwise the searches below would succeed on an
  // empty text.
  EXPECT_NE(audit.find("security_pin_updated"), std::string::npos);
  for (const std::string& secret : secrets) {
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    EXPECT_EQ(audit.find(secret), std::string::npos) << secret << " in the audit log";
    for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << secret << " in " << e;
    // The settings file is searched too: the PIN may be there only in sealed form.
    EXPECT_EQ(read_file(lab.settings())->find(secret), std::string::npos) << secret << " in the settings file";
  }
}

// The agent's records with secrets hide them in their debug forms (which
// error texts and the diagnostic log may quote) and still show the rest.
TEST(DebugForms, AgentRecordsHideTheirSecrets) {
  using wevi_proto::json::debug_text;
  struct Case {
    // The field's name must appear and its value must not, so a form that simply left the field
    // out would fail as well. The shown text proves that the other fields are still printed.
    std::string record, secret_field, secret, shown;
    std::string form;
  };
  ah::PersistedHostSecuritySettings settings;
  // The search uses the part behind the enc:v1: marker, so a form that kept only the marker would
  // pass, but one that shows the sealed data would not.
  settings.security_pin = "enc:v1:SECRET-security_pin-7731";
  settings.custom_device_name = "Shown-Name-1";
  wevi_zivara_app_lib::AgentHostStatusView view;
  view.dynamic_token = "SECR-ET77";
  view.host_name = "Shown-Name-2";
  const Case cases[] = {
      {"PersistedHostSecuritySettings", "security_pin", "SECRET-security_pin-7731", "Shown-Name-1",
       debug_text(settings)},
      {"AgentHostStatusView", "dynamic_token", "SECR-ET77", "Shown-Name-2", debug_text(view)},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.form.find(c.record), std::string::npos) << c.form;
    EXPECT_NE(c.form.find(c.secret_field), std::string::npos) << c.record << " does not name the field: " << c.form;
    EXPECT_EQ(c.form.find(c.secret), std::string::npos) << c.record << "." << c.secret_field << " shows: " << c.form;
    EXPECT_NE(c.form.find(c.shown), std::string::npos) << c.record << ": " << c.form;
  }
}

TEST(Files, PausedHostTouchesNothing) {
  Lab lab;
  auto b = lab.make();
  EXPECT_EQ(b->list_zivara_files("t", "/").error(), "agent_shield_paused");
  // "/etc" is a path the delete guards would refuse with their own text. Getting the pause error
  // instead shows that the pause is checked first.
  EXPECT_EQ(b->delete_zivara_file("t", "/etc").error(), "agent_shield_paused");
  EXPECT_EQ(b->staging_dir(), lab.data / "staging");
}

TEST(Permissions, MessagesForMissingGrants) {
  // The result is the message to show, so no value means that nothing is missing.
  EXPECT_FALSE(ah::validate_host_permissions("linux", true, true));
  EXPECT_EQ(
      *ah::validate_host_permissions("linux", true, false),
      "开启本机被控前请先完成授权：键鼠控制权限（执行 sudo usermod -aG input $USER 重新登录授权 /dev/uinput，或安装 "
      "libxtst6 / ydotool）");
  // With both grants missing, the message names them in one sentence, joined by the Chinese list
  // comma. The single Linux case above names just one and adds how to obtain it.
  EXPECT_EQ(*ah::validate_host_permissions("macos", false, false),
            "开启本机被控前请先完成授权：屏幕录制权限、辅助功能控键");
}
