// The command and terminal tools against our host as a child process (its PTYs and its
// command runner), through the engine's JSON-RPC front over the command line's MCP host:
// exit codes, output, input, environment and time-outs of commands; the life of a
// terminal from open to close; a session the agent did not open; and a mebibyte of
// output mixing escape sequences and multi-byte characters read incrementally, whose
// joined reads are the stripped stream.
#include <gtest/gtest.h>

#include "cli_fake_hosts.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/mixed_terminal_output.hpp"
#include "zivara/pty/filters.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;
using wevi_test::ChildHost;
using wevi_test::kFixturePin;

class TerminalsOnOurHost : public FrontFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(child_.start(), 0) << child_.describe();
    save({child_.bookmark()});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", child_.host_id}, {"mode", "background"}}).at("mode"), "background");
  }
  // A shell without a prompt, so that nothing but what a test asks for is printed.
  std::string open_quiet_shell(json extra = json::object()) {
    json args{{"shell", "/bin/sh"}, {"persistent", false}, {"env", {{"PS1", ""}}}};
    args.update(extra);
    const json opened = ok("wevi_term_open", args);
    return opened.at("session").at("term_id").get<std::string>();
  }
  // Incremental reads joined until `marker` is among them (or 30 s passed).
  std::string read_until(const std::string& term_id, const std::string& marker, mc::McpAdapterEngine* other = nullptr) {
    std::string joined;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (joined.find(marker) == std::string::npos && std::chrono::steady_clock::now() < limit) {
      const json args{{"term_id", term_id}, {"wait_ms", 50}};
      const json r = other ? call_on(*other, "wevi_term_read", args) : ok("wevi_term_read", args);
      joined += r.at("text").get<std::string>();
    }
    return joined;
  }
  json call_on(mc::McpAdapterEngine& engine, const std::string& name, json arguments) {
    const json message{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    auto r = runtime_.run(engine.handle_raw_jsonrpc_bytes(message.dump()));
    EXPECT_TRUE(r && *r);
    const json result = r && *r ? (**r).at("result") : json();
    EXPECT_EQ(result.at("isError"), false) << result.dump();
    return result.at("structuredContent");
  }
  static json bad(const std::string& message) { return refusal("INVALID_ARGUMENT", message); }

  wevi_test::TempDir root_;
  ChildHost child_{root_.path(), HOST_FIXTURE_PATH};
};

TEST_F(TerminalsOnOurHost, CommandsExitCodesOutputAndTimeouts) {
  struct Case {
    json args;
    json exit_code;
    std::string out, err;
    bool timed_out = false;
  };
  const std::vector<Case> cases = {
      {{{"command", "sh"}, {"args", {"-c", "printf out; printf err >&2; exit 3"}}, {"shell", "direct"}},
       3,
       "out",
       "err"},
      {{{"command", "  echo login shell  "}}, 0, "login shell\n", ""},
      {{{"command", "cat"}, {"shell", "direct"}, {"stdin", "fed\n"}, {"stdin_script", "not this"}}, 0, "fed\n", ""},
      {{{"command", "cat"}, {"shell", "direct"}, {"stdin", ""}, {"stdin_script", "not this either"}}, 0, "", ""},
      {{{"command", "sh"}, {"shell", "direct"}, {"stdin_script", "echo from a script"}}, 0, "from a script\n", ""},
      {{{"command", "sh"},
        {"args", {"-c", "echo $WEVI_T; pwd"}},
        {"shell", "direct"},
        {"env", {{"WEVI_T", "v1"}}},
        {"cwd", "/tmp"}},
       0,
       "v1\n/tmp\n",
       ""},
      {{{"command", "sleep"}, {"args", {"20"}}, {"shell", "direct"}, {"timeout_ms", 300}}, nullptr, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto started = std::chrono::steady_clock::now();
    const json r = ok("wevi_exec_command", c.args);
    if (!c.timed_out) {
      EXPECT_EQ(r.at("exit_code"), c.exit_code);
    }
    EXPECT_EQ(r.at("stdout"), c.out);
    EXPECT_EQ(r.at("stderr"), c.err);
    EXPECT_EQ(r.at("timed_out"), c.timed_out);
    EXPECT_EQ(r.at("truncated"), false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    const json& t = r.at("timing_ms");
    EXPECT_EQ(t.size(), 5u) << t.dump();
    EXPECT_EQ(t.at("inject"), r.at("duration_ms"));
    EXPECT_EQ(t.at("settle"), 0);
    EXPECT_GE(t.at("total").get<std::uint64_t>(), t.at("ipc").get<std::uint64_t>());
  }
  // Output past the limit is cut.
  const json cut = ok(
      "wevi_exec_command",
      {{"command", "sh"}, {"args", {"-c", "yes | head -c 100000"}}, {"shell", "direct"}, {"max_output_bytes", 1024}});
  EXPECT_EQ(cut.at("truncated"), true);
  const auto kept = cut.at("stdout").get<std::string>().size();
  EXPECT_GE(kept, 1024u);
  EXPECT_LT(kept, 100000u);

  EXPECT_EQ(error_of("wevi_exec_command", {{"command", "   "}, {"shell", "direct"}}),
            bad("command must be a non-empty string"));
  const std::vector<std::pair<json, json>> out_of_schema = {
      {{{"command", 5}}, schema_refusal("command", "argument 'command' must be a string, not an integer")},
      {{{"shell", "direct"}}, schema_refusal("command", "missing required argument 'command'")},
      {{{"command", "cat"}, {"stdin", 5}},
       schema_refusal("stdin", "argument 'stdin' must be a string, not an integer")},
      {{{"command", "true"}, {"max_output_bytes", 10}},
       schema_refusal("max_output_bytes", "argument 'max_output_bytes' must be at least 1024, got 10")},
  };
  for (const auto& [args, error] : out_of_schema) EXPECT_EQ(error_of("wevi_exec_command", args), error) << args.dump();
}

TEST_F(TerminalsOnOurHost, ViewModeListsButRunsNothing) {
  ASSERT_EQ(ok("wevi_set_mode", {{"mode", "view"}}).at("mode"), "view");
  const json refused = error_of("wevi_exec_command", {{"command", "true"}});
  EXPECT_EQ(refused.at("code"), "MODE_VIEW_ONLY");
  EXPECT_EQ(error_of("wevi_term_open", json::object()).at("code"), "MODE_VIEW_ONLY");
  EXPECT_EQ(ok("wevi_term_list", json::object()).at("sessions"), json::array());
  // With a lease for this one call the command runs.
  EXPECT_EQ(
      ok("wevi_exec_command", {{"command", "true"}, {"shell", "direct"}, {"lease_mode", "background"}}).at("exit_code"),
      0);
}

TEST_F(TerminalsOnOurHost, ATerminalFromOpenToClose) {
  // Sizes and a title out of the schema are refused before anything opens.
  const std::vector<std::pair<json, json>> out_of_schema = {
      {{{"cols", 5}}, schema_refusal("cols", "argument 'cols' must be at least 20, got 5")},
      {{{"rows", 500}}, schema_refusal("rows", "argument 'rows' must be at most 200, got 500")},
      {{{"title", 5}}, schema_refusal("title", "argument 'title' must be a string, not an integer")},
  };
  for (const auto& [args, error] : out_of_schema) EXPECT_EQ(error_of("wevi_term_open", args), error) << args.dump();
  EXPECT_EQ(ok("wevi_term_list", json::object()).at("sessions"), json::array());
  // The extreme sizes; "title" before "custom_title".
  const json opened = ok("wevi_term_open", {{"shell", "/bin/sh"},
                                            {"persistent", false},
                                            {"env", {{"PS1", ""}}},
                                            {"cols", 20},
                                            {"rows", 200},
                                            {"title", "mine"},
                                            {"custom_title", "not used"}});
  const json& session = opened.at("session");
  EXPECT_EQ(session.at("cols"), 20);
  EXPECT_EQ(session.at("rows"), 200);
  EXPECT_EQ(session.value("custom_title", json()), "mine") << session.dump();
  EXPECT_TRUE(opened.at("hydrate_mode").is_string());
  const std::string id = session.at("term_id");
  const json listed = ok("wevi_term_list", json::object()).at("sessions");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("term_id"), id);

  // A write that waits sees what the command printed; one that does not wait sees nothing.
  const json quick = ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"ONE\n"}});
  EXPECT_EQ(quick.at("observed_change"), false);
  EXPECT_EQ(quick.at("observed_output"), "");
  EXPECT_EQ(quick.at("confirmation"), "delivered");
  EXPECT_EQ(quick.at("bytes_written"), 13);
  EXPECT_EQ(quick.at("timing_ms").at("settle"), 0);
  std::string seen = read_until(id, "@@ONE\n");
  EXPECT_NE(seen.find("@@ONE\n"), std::string::npos) << seen;
  EXPECT_EQ(ok("wevi_term_read", {{"term_id", id}, {"wait_ms", 200}}).at("text"), "") << "nothing new";

  const json waited = ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"TWO\n"}, {"wait_ms", 700}});
  EXPECT_EQ(waited.at("timing_ms").at("settle"), 700);
  std::string two = waited.at("observed_output");
  if (two.find("@@TWO\n") == std::string::npos) two += read_until(id, "@@TWO\n");
  EXPECT_NE(two.find("@@TWO\n"), std::string::npos) << two;
  seen += two;

  // The whole ring again, without moving the cursor; the screen; a string "true" is refused.
  const json full = ok("wevi_term_read", {{"term_id", id}, {"incremental", false}, {"wait_ms", 0}});
  EXPECT_EQ(full.at("mode"), "full_ring");
  EXPECT_EQ(full.at("text"), seen);
  const json screen = ok("wevi_term_read", {{"term_id", id}, {"screen_snapshot", true}, {"scrollback_lines", 0}});
  EXPECT_EQ(screen.at("mode"), "vt_snapshot");
  EXPECT_NE(screen.at("text").get<std::string>().find("@@TWO"), std::string::npos) << screen.dump();
  EXPECT_EQ(error_of("wevi_term_read", {{"term_id", id}, {"screen_snapshot", "true"}}),
            schema_refusal("screen_snapshot", "argument 'screen_snapshot' must be a boolean, not a string"));
  const json not_snapshot = ok("wevi_term_read", {{"term_id", id}, {"screen_snapshot", false}, {"wait_ms", 0}});
  EXPECT_EQ(not_snapshot.at("mode"), "incremental");
  EXPECT_EQ(not_snapshot.at("text"), "");

  // Resizing: refusals, then the shell sees the new size.
  EXPECT_EQ(error_of("wevi_term_resize", {{"term_id", id}, {"cols", 80.5}, {"rows", 24}}),
            schema_refusal("cols", "argument 'cols' must be an integer, not a number with a fraction"));
  EXPECT_EQ(error_of("wevi_term_resize", {{"term_id", id}, {"cols", 80}, {"rows", -1}}),
            schema_refusal("rows", "argument 'rows' must be at least 6, got -1"));
  EXPECT_EQ(error_of("wevi_term_resize", {{"term_id", id}, {"cols", 401}, {"rows", 24}}),
            schema_refusal("cols", "argument 'cols' must be at most 400, got 401"));
  EXPECT_EQ(error_of("wevi_term_resize", {{"term_id", id}, {"cols", 80}}),
            schema_refusal("rows", "missing required argument 'rows'"));
  const json resized = ok("wevi_term_resize", {{"term_id", id}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(resized, (json{{"cols", 100}, {"ok", true}, {"rows", 30}, {"term_id", id}}));
  ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"$(stty size)\n"}});
  const std::string size = read_until(id, "@@30 100\n");
  EXPECT_NE(size.find("@@30 100\n"), std::string::npos) << size;

  // An interrupt ends the foreground command at once; an unknown name is refused.
  // Once the shell runs the line (before, it would read the line after the interrupt).
  ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"SLEEPING; sleep 60; echo \"@@\"SLEPT\n"}});
  ASSERT_NE(read_until(id, "@@SLEEPING\n").find("@@SLEEPING\n"), std::string::npos);
  EXPECT_EQ(ok("wevi_term_signal", {{"term_id", id}, {"signal", "sigint"}}),
            (json{{"ok", true}, {"signal", "sigint"}, {"term_id", id}}));
  ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"AWAKE\n"}});
  const std::string awake = read_until(id, "@@AWAKE\n");
  EXPECT_NE(awake.find("@@AWAKE\n"), std::string::npos) << awake;
  for (const char* name : {"SIGBOGUS", "SIGINT"}) {
    EXPECT_EQ(error_of("wevi_term_signal", {{"term_id", id}, {"signal", name}}),
              schema_refusal("signal", R"(argument 'signal' must be one of "sigint", "sigterm", "sigkill", "sigtstp", )"
                                       R"("sighup", "eof", got ")" +
                                           std::string(name) + "\""));
  }

  // End of input ends the shell: its exit is reported once.
  ok("wevi_term_signal", {{"term_id", id}, {"signal", "eof"}});
  json exited = nullptr;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (exited.is_null() && std::chrono::steady_clock::now() < limit)
    exited = ok("wevi_term_read", {{"term_id", id}}).at("exited");
  ASSERT_TRUE(exited.is_object()) << "no exit reported";
  EXPECT_EQ(exited.at("exit_code"), 0) << exited.dump();
  EXPECT_TRUE(exited.at("reason").is_string());
  EXPECT_EQ(ok("wevi_term_read", {{"term_id", id}}).at("exited"), nullptr) << "reported once";

  const json closed = ok("wevi_term_close", {{"term_id", id}});
  EXPECT_EQ(closed.at("closed_term_id"), id);
  for (const auto& s : closed.at("remaining_sessions")) EXPECT_NE(s.at("term_id"), id);
  // The record went with it: a later write attaches again, and the host knows no such session.
  const json gone = error_of("wevi_term_write", {{"term_id", id}, {"input", "x"}});
  EXPECT_NE(gone.at("message").get<std::string>().find("not found"), std::string::npos) << gone.dump();
  EXPECT_EQ(gone.at("dirty"), false);
}

TEST_F(TerminalsOnOurHost, InputLimitAndASessionTheAgentDidNotOpen) {
  const std::string id = open_quiet_shell();
  // 16 KiB of input pass, one byte more does not (a multi-byte character counts whole).
  const std::string line = "# " + std::string(16384 - 4, 'x') + "\n";
  ASSERT_EQ(line.size(), 16383u);
  EXPECT_EQ(ok("wevi_term_write", {{"term_id", id}, {"input", line + "\n"}}).at("bytes_written"), 16384);
  EXPECT_EQ(error_of("wevi_term_write", {{"term_id", id}, {"input", std::string(16383, 'y') + "\xc3\xa9"}}),
            refusal("MESSAGE_TOO_LARGE", "terminal input exceeds 16 KiB cap"));
  ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"MINE\n"}});
  EXPECT_NE(read_until(id, "@@MINE\n").find("@@MINE\n"), std::string::npos);

  // Another engine attaches once on its first read; the host's picture of the screen
  // comes first, then what is printed afterwards.
  const auto other = mc::McpAdapterEngine::create(host_);
  call_on(*other, "wevi_set_mode", {{"mode", "background"}});
  std::string first = read_until(id, "@@MINE", other.get());
  for (int i = 0; i < 3; ++i)
    first += call_on(*other, "wevi_term_read", {{"term_id", id}, {"wait_ms", 0}}).at("text").get<std::string>();
  std::size_t pictures = 0;
  for (auto at = first.find("@@MINE"); at != std::string::npos; at = first.find("@@MINE", at + 1)) ++pictures;
  EXPECT_EQ(pictures, 1u) << "attached once, so the host's picture came once: " << first;
  call_on(*other, "wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"THEIRS\n"}});
  EXPECT_NE(read_until(id, "@@THEIRS\n", other.get()).find("@@THEIRS\n"), std::string::npos);
  EXPECT_NE(read_until(id, "@@THEIRS\n").find("@@THEIRS\n"), std::string::npos) << "and this engine sees it too";
  // Unbinding the host forgets its terminals.
  EXPECT_TRUE(other->has_active_bound_session(child_.host_id));
  other->unmark_host_bound(child_.host_id);
  EXPECT_FALSE(other->has_active_bound_session(child_.host_id));
  // So does the reset: with nothing new printed, only a new attach brings the screen.
  engine_->reset_all_sessions();
  EXPECT_NE(read_until(id, "@@THEIRS").find("@@THEIRS"), std::string::npos) << "attached again";
}

TEST_F(TerminalsOnOurHost, ALaterSessionOfTheHostAttachesAgain) {
  const std::string id = ok("wevi_term_open", {{"shell", "/bin/sh"}}).at("session").at("term_id");
  ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"BEFORE\n"}});
  ASSERT_NE(read_until(id, "@@BEFORE").find("@@BEFORE"), std::string::npos);
  const auto first = host_->get_connected_client(child_.host_id);
  ASSERT_TRUE(first);
  first->disconnect();
  ASSERT_TRUE(eventually([&] { return !first->is_connected(); }));
  // The call dials the host again; the persistent session is still there, under a new
  // number in the new session.
  ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"AFTER\n"}});
  EXPECT_NE(host_->get_connected_client(child_.host_id), first);
  EXPECT_NE(read_until(id, "@@AFTER").find("@@AFTER"), std::string::npos) << "the input reached the session";
  ok("wevi_term_close", {{"term_id", id}});
}

// The default terminal runs in the host's multiplexer, whose repaints designate the
// character set (ESC ( B) before what they draw and redraw every empty row of the screen:
// what an agent reads holds nothing of either (no capital B is typed or printed here).
TEST_F(TerminalsOnOurHost, AMultiplexedShellReadsAsPlainLines) {
  const std::string id = ok("wevi_term_open", {{"shell", "/bin/sh"}}).at("session").at("term_id");
  const json first = ok("wevi_term_read", {{"term_id", id}, {"wait_ms", 300}});
  EXPECT_EQ(first.at("mode"), "incremental") << "the mode of a read that names none";
  std::string seen = first.at("text");
  const json wrote =
      ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"ONE; echo \"@@\"TWO\n"}, {"wait_ms", 300}});
  const std::string observed = wrote.at("observed_output");
  seen += observed;
  if (observed.find("@@TWO\n") == std::string::npos) seen += read_until(id, "@@TWO\n");
  ASSERT_NE(seen.find("@@TWO\n"), std::string::npos) << seen;
  const json full = ok("wevi_term_read", {{"term_id", id}, {"incremental", false}, {"wait_ms", 0}});
  for (const std::string& text : {seen, observed, full.at("text").get<std::string>()}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(text.find('B'), std::string::npos) << "the final byte of a character set designation";
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << "a run of empty rows";
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  ok("wevi_term_close", {{"term_id", id}});
}

TEST_F(TerminalsOnOurHost, AMebibyteOfMixedOutputReadIncrementally) {
  const std::string data = wevi_test::mixed_terminal_output(1u << 20);
  wevi_test::write_file(child_.home() / "mixed.txt", data);
  const std::string id = open_quiet_shell({{"cols", 200}});
  ok("wevi_term_write", {{"term_id", id}, {"input", "echo \"@@\"BEGIN; cat ~/mixed.txt; echo \"@@\"END\n"}});
  const std::string joined = read_until(id, "@@END\n");
  const std::size_t begin = joined.find("@@BEGIN\n");
  const std::size_t end = joined.find("@@END\n");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos) << "the end did not arrive";
  const std::string between = joined.substr(begin + 8, end - begin - 8);
  const std::string expected = wevi_zivara::pty::strip_ansi_for_incremental(data);
  EXPECT_EQ(between.size(), expected.size());
  EXPECT_TRUE(between == expected) << "the joined reads differ from the stripped stream";
}

}  // namespace
