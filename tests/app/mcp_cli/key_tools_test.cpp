// The keyboard, paste, release and system-action tools against a host of ours in this
// process over the host tests' fake backend, which records every input packet, key-combo
// request and clipboard write: chords the host knows, chords it calls unsupported (then
// HID packets), named actions that never fall back, pastes with their line endings,
// limits and restored clipboard, releases, and locking only where a target can lock. A
// chord cut by a failed send, against a recording link, leaves nothing pressed.
#include <gtest/gtest.h>

#include <set>

#include "cli_fake_hosts.hpp"
#include "support/recording_input_link.hpp"
#include "zivara/mcp_core/keys.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using wevi_proto::ZivaraNodeKind;
using wevi_proto::wire::WrpInputPacket;
using Key = WrpInputPacket::HidKey;

// Starts from the common fake display and opens the permissions the input tools check: MCP
// allowed, GUI input and clipboard sync. Locking is off unless the caller asks for it, so a target
// can lock only where a test says so. Other permissions keep their defaults, which is why the
// server target is still refused "sleep" below.
wevi_proto::ZivaraTargetSummary keyboard_target(std::string id, ZivaraNodeKind kind, bool locks = false) {
  auto t = fake_display(std::move(id));
  t.capabilities.node_kind = kind;
  t.capabilities.transfer.clipboard_sync = true;
  wevi_proto::McpTargetCapabilities mcp;
  mcp.mcp_allowed = true;
  mcp.allow_gui_input = true;
  mcp.supports_system_lock = locks;
  t.capabilities.mcp = mcp;
  return t;
}

// Usage ids from the HID keyboard page. They name a key position rather than a character, so the
// same id is expected for "v" whatever the modifiers are.
constexpr std::uint16_t kV = 0x19, kEscape = 0x29, kA = 0x04;

// Each test gets its own fake host, already connected and in operate mode, so the recorded packets
// and key combos start empty. Those records grow through a test and are not cleared between tool
// calls. Expected lists therefore hold everything sent since the start of the test.
class KeyTools : public FrontFixture {
 protected:
  // The order matters: the bookmark must be saved before wevi_connect can find the host by its id,
  // and the client handle exists only once connected. A failed ASSERT here makes gtest skip the
  // test body.
  void SetUp() override {
    save({fake_.bookmark(*fake_.backend->pin)});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", fake_.id}}).at("host_id"), fake_.id);
    ASSERT_EQ(ok("wevi_set_mode", {{"mode", "operate"}}).at("mode"), "operate");
    client_ = host_->get_connected_client(fake_.id);
    ASSERT_TRUE(client_);
  }
  // The HID key packets the host has applied, once `n` of them have arrived.
  std::vector<Key> keys_after(std::size_t n) {
    // n is a total since the start of the test, not a number of new packets. The list is rebuilt
    // on each poll because inputs() returns the whole record again. At least n packets are awaited
    // and all that have arrived are returned, so comparing the result with an exact list also
    // catches extra packets. On a timeout the test is marked failed but goes on with what arrived.
    std::vector<Key> keys;
    EXPECT_TRUE(eventually([&] {
      keys.clear();
      for (const auto& p : fake_.backend->inputs())
        if (const auto* k = p.get<Key>()) keys.push_back(*k);
      return keys.size() >= n;
    })) << keys.size()
        << " of " << n;
    return keys;
  }
  // This exact answer is what makes a chord go out as HID packets instead. Any other error text,
  // such as "keyboard grabbed" further down, is handed back to the caller as the failure.
  void unsupported_combos() {
    fake_.backend->set_key_combo_answer(std::unexpected(std::string("unsupported key combo")));
  }

  // One target for each node kind the tools treat differently. Calls that give no target_id expect
  // the desktop's behaviour, for example ctrl+v for a paste where "mac" gets meta+v. Only "mac"
  // announces that it can lock.
  FakeHost fake_{{keyboard_target("display-0", ZivaraNodeKind::LinuxDesktop),
                  keyboard_target("mac", ZivaraNodeKind::MacOsDesktop, true),
                  keyboard_target("phone", ZivaraNodeKind::AndroidDevice),
                  keyboard_target("server", ZivaraNodeKind::LinuxServer)}};
  mc::ClientHandle client_;
};

// Each entry is usage, pressed, modifier byte and a last field that is zero here. The byte is 3,
// ctrl (1) plus shift (2), from the first press on, and stays 3 until V is up. The modifiers are
// then released in reverse order with the byte at 0.
const std::vector<Key> kCtrlShiftV{{224, true, 3, 0}, {225, true, 3, 0},  {kV, true, 3, 0},
                                   {kV, false, 3, 0}, {225, false, 0, 0}, {224, false, 0, 0}};

TEST_F(KeyTools, ChordTheHostKnowsIsOneRequest) {
  fake_.backend->set_key_combo_answer(std::string("sent ctrl+shift+p"));
  // The modifiers come in mixed case, under another name and in another order, yet the host must
  // see one canonical string: "Shift" and "control" with "P" become "ctrl+shift+p". The reply
  // keeps the key as the caller wrote it.
  const json r = ok("wevi_keyboard_key", {{"key", "P"}, {"modifiers", {"Shift", "control"}}});
  EXPECT_EQ(r, (json{{"confirmation", "acked"}, {"detail", "sent ctrl+shift+p"}, {"key", "P"}, {"ok", true}}));
  EXPECT_EQ(fake_.backend->key_combos(), std::vector<std::string>{"ctrl+shift+p"});
  // A chord the host has carried out must not go out as packets too, or the target would receive
  // it twice.
  EXPECT_TRUE(fake_.backend->inputs().empty());
}

TEST_F(KeyTools, UnsupportedChordGoesOutAsHidPackets) {
  unsupported_combos();
  // Here the modifiers are part of the key string, with no separate list. Both forms must lead to
  // the same request to the host.
  const json r = ok("wevi_keyboard_key", {{"key", "ctrl+shift+v"}});
  EXPECT_EQ(r.at("detail"), "hid_fallback:ctrl+shift+v");
  EXPECT_EQ(r.at("confirmation"), "acked") << "the host acknowledges each applied packet";
  EXPECT_EQ(keys_after(6), kCtrlShiftV);
  // The host is asked first even though it refuses, and only once.
  EXPECT_EQ(fake_.backend->key_combos(), std::vector<std::string>{"ctrl+shift+v"});

  // A bare key is two packets; a modifier as the main key carries the byte itself.
  ok("wevi_keyboard_key", {{"key", "escape"}});
  ok("wevi_keyboard_key", {{"key", "left_shift"}, {"modifiers", {"ctrl"}}});
  // The count is cumulative: six packets from the chord above, two for escape and two for
  // left_shift make 10. The comparison then skips the first six.
  const auto keys = keys_after(10);
  // With left_shift as the main key, ctrl appears only in the modifier byte (1). It gets no press
  // or release of its own, unlike the ctrl in the chord above.
  EXPECT_EQ(std::vector<Key>(keys.begin() + 6, keys.end()),
            (std::vector<Key>{{kEscape, true, 0, 0}, {kEscape, false, 0, 0}, {225, true, 1, 0}, {225, false, 1, 0}}));
}

TEST_F(KeyTools, NamedActionsNeverFallBack) {
  unsupported_combos();
  // A named action has no key sequence that could stand in for it, so the host's refusal must
  // reach the caller as an error.
  const json e = error_of("wevi_keyboard_key", {{"key", "lock_screen"}});
  EXPECT_NE(e.at("message").get<std::string>().find("unsupported key combo"), std::string::npos) << e.dump();
  EXPECT_EQ(fake_.backend->key_combos(), std::vector<std::string>{"lock_screen"});
  // Another failure of a chord is the answer too.
  fake_.backend->set_key_combo_answer(std::unexpected(std::string("keyboard grabbed")));
  EXPECT_EQ(error_of("wevi_keyboard_key", {{"key", "ctrl+c"}}).at("code"), "EXECUTION_FAILED");
  // Checked after both failures, so it covers the named action and the chord that failed for
  // another reason.
  EXPECT_TRUE(fake_.backend->inputs().empty());
  // An unknown key name is the caller's mistake and has its own code, distinct from a host that
  // could not carry out a valid chord.
  EXPECT_EQ(error_of("wevi_keyboard_key", {{"key", "ctrl+nosuchkey"}}).at("code"), "INVALID_ARGUMENT");
}

TEST_F(KeyTools, PausedInjectionFailsTheFallback) {
  unsupported_combos();
  // The combo request is refused as unsupported first, so the call goes on to the packets, and it
  // is there that this error meets it. The host's wording decides the code: "paused" and "blocked
  // by the desktop" are told apart below.
  fake_.backend->set_input_error(std::string("input injection paused"));
  EXPECT_EQ(error_of("wevi_keyboard_key", {{"key", "a"}}),
            refusal("AGENT_SHIELD_PAUSED", "zivara host paused input injection"));
  fake_.backend->set_input_error(std::string("blocked by the desktop"));
  EXPECT_EQ(error_of("wevi_keyboard_key", {{"key", "a"}}).at("code"), "PERM_ELEVATED_BLOCKED");
}

TEST_F(KeyTools, PasteLineEndingsAndShortcuts) {
  fake_.backend->set_key_combo_answer(std::string("pasted"));
  // Holds all three kinds of line ending: CR LF, a lone CR and a lone LF, seven characters in all.
  const std::string text = "a\r\nb\rc\n";
  struct Case {
    json mode;  // null: none given
    std::string_view sent;
    int chars;
  };
  // A CR LF pair counts as one ending. With "lf" the text shrinks to a, b, c and three LFs, 6
  // characters; with "crlf" it has three pairs, 9 characters. Were CR and LF converted separately,
  // the first ending would double. Leaving the mode out gives the same result as "preserve".
  for (const Case& c : {Case{"lf", "a\nb\nc\n", 6}, Case{"crlf", "a\r\nb\r\nc\r\n", 9}, Case{nullptr, text, 7},
                        Case{"preserve", text, 7}}) {
    json args{{"text", text}, {"sync_delay_ms", 0}};
    // The argument is left out altogether for the null case, since sending a null would test the
    // schema rather than the default.
    if (!c.mode.is_null()) args["line_ending"] = c.mode;
    const json r = ok("wevi_paste_text", args);
    EXPECT_EQ(r, (json{{"chars_pasted", c.chars},
                       {"confirmation", "acked"},
                       {"ok", true},
                       {"pressed_enter", false},
                       {"restored_clipboard", false},
                       {"shortcut", "ctrl_v"},
                       {"sync_delay_ms", 0}}))
        << c.mode;
    EXPECT_EQ(fake_.backend->clipboard_text(), c.sent) << c.mode;
  }
  EXPECT_EQ(ok("wevi_paste_text", {{"text", "x"}, {"target_id", "mac"}}).at("sync_delay_ms"), 80)
      << "the default delay when none is given";
  EXPECT_EQ(
      ok("wevi_paste_text", {{"text", "x"}, {"shortcut", "shift_insert"}, {"press_enter", true}}).at("pressed_enter"),
      true);
  // The whole record in order: four pastes from the loop, the one on "mac" with its own shortcut,
  // then shift+insert followed by a separate enter. Enter must come last, or it would be pressed
  // before the text is there.
  EXPECT_EQ(fake_.backend->key_combos(),
            (std::vector<std::string>{"ctrl+v", "ctrl+v", "ctrl+v", "ctrl+v", "meta+v", "shift+insert", "enter"}));
}

TEST_F(KeyTools, PasteRefusalsSendNothing) {
  struct Case {
    json args;
    json error;
  };
  // 65536 bytes is exactly 64 KiB, the largest paste accepted. One more character is refused in
  // the table, and the text itself is pasted at the end of the test.
  const std::string at_limit(65536, 'x');
  // The shared start of three messages. The value is quoted back unchanged, which shows that case,
  // surrounding spaces and an empty string are not normalised into a valid choice.
  const std::string line_endings = R"(argument 'line_ending' must be one of "preserve", "lf", "crlf", got )";
  const Case cases[] = {
      {{{"text", "x"}, {"shortcut", "Ctrl_V"}},
       schema_refusal(
           "shortcut",
           R"(argument 'shortcut' must be one of "auto", "ctrl_v", "cmd_v", "shift_insert", "ctrl_shift_v", )"
           R"(got "Ctrl_V")")},
      {{{"text", "x"}, {"line_ending", "CRLF"}}, schema_refusal("line_ending", line_endings + R"("CRLF")")},
      {{{"text", "x"}, {"line_ending", " crlf "}}, schema_refusal("line_ending", line_endings + R"(" crlf ")")},
      {{{"text", "x"}, {"line_ending", ""}}, schema_refusal("line_ending", line_endings + R"("")")},
      {{{"text", "x"}, {"target_id", "mac"}, {"sync_delay_ms", -1}},
       schema_refusal("sync_delay_ms", "argument 'sync_delay_ms' must be at least 0, got -1")},
      {{{"text", "x"}, {"sync_delay_ms", 2001}},
       schema_refusal("sync_delay_ms", "argument 'sync_delay_ms' must be at most 2000, got 2001")},
      {{{"text", at_limit + "y"}},
       refusal("MESSAGE_TOO_LARGE",
               "paste text exceeds 64 KiB clipboard limit; use wevi_fs_write_text for larger payloads")},
      {{{"text", std::string(32769, '\n')}, {"line_ending", "crlf"}, {"sync_delay_ms", 0}},
       refusal("MESSAGE_TOO_LARGE",
               "paste text exceeds 64 KiB clipboard limit; use wevi_fs_write_text for larger payloads")},
      {{{"text", "x"}, {"target_id", "server"}},
       refusal("CAPABILITY_UNSUPPORTED",
               "headless Linux server does not support GUI pointer/keyboard injection; use wevi_term_* or "
               "wevi_exec_command")},
  };
  // The arguments are cut to 80 characters in a failure message because some cases carry 64 KiB of
  // text. The case of 32769 line feeds is within the limit as given but becomes 65538 bytes as CR
  // LF, so the limit has to apply after the conversion.
  for (const Case& c : cases) EXPECT_EQ(error_of("wevi_paste_text", c.args), c.error) << c.args.dump().substr(0, 80);
  // No combo was asked for and the clipboard was not written, so a refused paste leaves the user's
  // clipboard alone.
  EXPECT_TRUE(fake_.backend->key_combos().empty());
  EXPECT_TRUE(fake_.backend->clipboard_text().empty());
  fake_.backend->set_key_combo_answer(std::string("pasted"));
  EXPECT_EQ(ok("wevi_paste_text", {{"text", at_limit}, {"sync_delay_ms", 0}}).at("chars_pasted"), 65536);
}

TEST_F(KeyTools, PasteRestoresTheClipboard) {
  unsupported_combos();
  fake_.backend->set_clipboard_text("before");
  // The clipboard must be read before the text is written and put back only after the shortcut has
  // gone out. Restoring it sooner would paste "before" instead.
  const json r = ok("wevi_paste_text", {{"text", "pasted"}, {"restore_clipboard", true}, {"shortcut", "ctrl_shift_v"}});
  EXPECT_EQ(r.at("restored_clipboard"), true);
  EXPECT_EQ(r.at("shortcut"), "ctrl_shift_v");
  EXPECT_EQ(fake_.backend->clipboard_text(), "before");
  EXPECT_EQ(keys_after(6), kCtrlShiftV) << "the shortcut went out as HID packets";

  // With a clipboard that cannot be read there is nothing to put back. The paste still succeeds,
  // reports false, and leaves its own text there.
  fake_.backend->clipboard_unreadable = true;
  EXPECT_EQ(ok("wevi_paste_text", {{"text", "kept"}, {"restore_clipboard", true}}).at("restored_clipboard"), false);
  EXPECT_EQ(fake_.backend->clipboard_text(), "kept");
}

TEST_F(KeyTools, TypingCommitsText) {
  const json r = ok("wevi_keyboard_type", {{"text", "héllo ✓"}});
  // Characters are counted, not bytes: the text is 7 characters but 10 bytes in UTF-8, as é takes
  // two and ✓ three.
  EXPECT_EQ(r.at("chars_typed"), 7);
  EXPECT_EQ(r.at("method"), "unicode");
  EXPECT_EQ(r.at("confirmation"), "acked");
  ASSERT_TRUE(eventually([&] { return !fake_.backend->inputs().empty(); }));
  EXPECT_EQ(fake_.backend->inputs().at(0), WrpInputPacket(WrpInputPacket::TextCommit{"héllo ✓"}));

  // As with the paste options, the method must match exactly. An empty string is refused and does
  // not mean the default.
  for (const char* method : {" Unicode ", ""}) {
    EXPECT_EQ(error_of("wevi_keyboard_type", {{"text", "x"}, {"method", method}}),
              schema_refusal("method", R"(argument 'method' must be one of "unicode", "clipboard_ctrl_v", )"
                                       R"("clipboard_shift_insert", "clipboard_ctrl_shift_v", got ")" +
                                           std::string(method) + "\""));
  }
  EXPECT_EQ(error_of("wevi_keyboard_type", {{"text", std::string(16385, 'x')}}),
            refusal("MESSAGE_TOO_LARGE", "text input exceeds 16 KiB cap"));
  // 16384 is the last length accepted, one below the refused text above.
  EXPECT_EQ(ok("wevi_keyboard_type", {{"text", std::string(16384, 'x')}}).at("chars_typed"), 16384);

  fake_.backend->set_key_combo_answer(std::string("pasted"));
  // The clipboard methods share the paste path, so the reply also names the shortcut and the text
  // ends up on the clipboard.
  const json pasted = ok("wevi_keyboard_type", {{"text", "ab"}, {"method", "clipboard_shift_insert"}});
  EXPECT_EQ(pasted.at("method"), "clipboard_shift_insert");
  EXPECT_EQ(pasted.at("shortcut"), "shift_insert");
  EXPECT_EQ(pasted.at("chars_typed"), 2);
  EXPECT_EQ(fake_.backend->clipboard_text(), "ab");
}

TEST_F(KeyTools, ReleaseLiftsWhatIsHeld) {
  // These presses go straight through the client and not through a tool, so the release has to
  // know what the client itself has sent.
  ASSERT_TRUE(client_->send_input_now(Key{kA, true, 0, 0}));
  ASSERT_TRUE(client_->send_input_now(Key{224, true, 1, 0}));
  EXPECT_EQ(ok("wevi_release_inputs", json::object()), (json{{"host_id", fake_.id}, {"ok", true}, {"released", true}}));
  // Replays the packets in order to find what is still held. Releasing a key that was never
  // pressed changes nothing here, so extra releases do no harm.
  std::set<std::uint16_t> down;
  for (const Key& k : keys_after(2 + 8 + 1))
    if (k.pressed)
      down.insert(k.usage);
    else
      down.erase(k.usage);
  // The set is dereferenced only when the check fails, as gtest evaluates the message only then,
  // and the set is then not empty.
  EXPECT_TRUE(down.empty()) << *down.begin();
  EXPECT_EQ(error_of("wevi_release_inputs", {{"target_id", "server"}}),
            refusal("CAPABILITY_UNSUPPORTED", "headless server has no GUI input device to release"));
}

TEST_F(KeyTools, SystemActionsByNodeKind) {
  fake_.backend->set_key_combo_answer(std::string("shown"));
  EXPECT_EQ(ok("wevi_system_act", {{"action", "home"}}),
            (json{{"action", "home"}, {"host_id", fake_.id}, {"ok", true}}));
  unsupported_combos();
  EXPECT_EQ(error_of("wevi_system_act", {{"action", "sleep"}}).at("message"), "key_combo_failed: unsupported key combo")
      << "the host's failure, named actions never falling back";
  ok("wevi_system_act", {{"action", "back"}});
  // "back" on the desktop is the escape key. Unlike "sleep" it may fall back, so after the
  // unsupported combo it arrives as a press and a release.
  EXPECT_EQ(keys_after(2), (std::vector<Key>{{kEscape, true, 0, 0}, {kEscape, false, 0, 0}}));
  ok("wevi_system_act", {{"action", "recents"}, {"target_id", "phone"}});
  // On the phone "recents" is a navigation packet and not a key combo, which is why it is missing
  // from the list of combos below.
  EXPECT_TRUE(eventually([&] {
    const auto in = fake_.backend->inputs();
    return std::any_of(in.begin(), in.end(), [](const WrpInputPacket& p) {
      const auto* n = p.get<WrpInputPacket::Nav>();
      return n && n->action == 3;
    });
  }));
  EXPECT_EQ(fake_.backend->key_combos(), (std::vector<std::string>{"show_desktop", "sleep", "escape"}));
  for (const char* action : {"reboot", " HOME "}) {
    EXPECT_EQ(error_of("wevi_system_act", {{"action", action}}),
              schema_refusal("action", R"(argument 'action' must be one of "home", "back", "recents", "lock_screen", )"
                                       R"("ctrl_alt_del", "sleep", "hibernate", got ")" +
                                           std::string(action) + "\""));
  }
  EXPECT_EQ(fake_.backend->key_combos().size(), 3u) << "nothing sent for a refused action";
  EXPECT_EQ(error_of("wevi_system_act", {{"action", "home"}, {"target_id", "server"}}),
            refusal("CAPABILITY_UNSUPPORTED", "headless server supports only 'sleep' and 'hibernate' system actions"));
  EXPECT_EQ(error_of("wevi_system_act", {{"action", "sleep"}, {"target_id", "server"}}).at("code"), "MCP_SCOPE_DENIED")
      << "a server needs the terminal scope";
}

// Locking is asked of a host only when its target says it can lock; one that says it
// cannot is refused before anything is sent, as it would answer without locking.
TEST_F(KeyTools, LockOnlyWhereTheTargetCanLock) {
  // The host would answer with success, so the refusals below can only come from the check of the
  // target's capability.
  fake_.backend->set_key_combo_answer(std::string("locked"));
  for (const char* target : {"display-0", "phone"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(
        error_of("wevi_system_act", {{"action", "lock_screen"}, {"target_id", target}}),
        refusal("CAPABILITY_UNSUPPORTED", "target does not support locking the system (supports_system_lock=false)"));
  }
  EXPECT_TRUE(fake_.backend->key_combos().empty());
  EXPECT_EQ(ok("wevi_system_act", {{"action", "lock_screen"}, {"target_id", "mac"}}),
            (json{{"action", "lock_screen"}, {"host_id", fake_.id}, {"ok", true}}));
  // The other actions do not depend on it.
  ok("wevi_system_act", {{"action", "ctrl_alt_del"}});
  EXPECT_EQ(fake_.backend->key_combos(), (std::vector<std::string>{"lock_screen", "ctrl_alt_del"}));
}

// A chord whose k-th send fails, the sends after it working again: every key it
// pressed is released afterwards.
TEST(KeyChordPackets, AFailedSendLeavesNothingDown) {
  // No modifier, two of them, and all eight bits of the byte.
  for (const std::uint8_t mods : {std::uint8_t{0}, std::uint8_t{0x03}, std::uint8_t{0xFF}}) {
    // A chord sends a press and a release for each modifier and for the key. With all eight
    // modifiers that is 18 packets, so 0 to 17 puts the failure at each of them in turn.
    for (int fail_at = 0; fail_at < 18; ++fail_at) {
      wevi_test::RecordingInputLink link(fail_at);
      const auto r = mc::send_hid_chord_via(link, mods, kV);
      const std::set<std::uint16_t> down = link.keys_down();
      const int n = static_cast<int>(link.sent.size());
      EXPECT_TRUE(down.empty()) << int(mods) << " failing at " << fail_at;
      // A shorter chord may end before the failure is due: with no modifier it takes two packets,
      // so from fail_at 2 on it must succeed. Whenever the failure was reached, the result must be
      // an error even though the keys were released.
      EXPECT_EQ(r.has_value(), fail_at >= n) << int(mods) << " failing at " << fail_at;
    }
  }
}

}  // namespace
