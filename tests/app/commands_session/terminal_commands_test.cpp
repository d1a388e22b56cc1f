// Terminals of our host through the dispatcher: a real PTY running /bin/sh opened with
// its size clamped, typed into, resized, signalled, polled for its output and its exit
// code, listed, attached again, detached, renamed and closed; the bad inputs with their
// exact texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/commands/session/terminal_commands.hpp"
#include "support/session_fixture.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using namespace wevi_test;

class TerminalCommands : public SessionFixture {
 protected:
  json open_shell(json extra = json::object()) {
    json a{{"hostId", host_id_}, {"targetId", desktop_target()}, {"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}};
    a.update(extra);
    return ok("open_zivara_terminal", a);
  }
  json term_args(int term_num, json extra = json::object()) {
    json a{{"hostId", host_id_}, {"termNum", term_num}};
    a.update(extra);
    return a;
  }
  void type(int term_num, const std::string& line) {
    EXPECT_EQ(ok("write_zivara_terminal", term_args(term_num, {{"text", line}})), json());
  }
  // Polls until the drained text holds `marker` or the exit record came; what was taken.
  struct Polled {
    std::string text;
    std::optional<std::uint64_t> latest_offset;
    json exit_code;
    json exit_reason;
  };
  bool poll_until(int term_num, Polled& p, const std::function<bool(const Polled&)>& done) {
    return wait_until([&] {
      const json v = ok("poll_zivara_terminal_output", term_args(term_num));
      const auto bytes = wevi_zivara::ws::base64_decode(v.at("data_base64").get<std::string>());
      EXPECT_TRUE(bytes);
      if (bytes) p.text.append(bytes->begin(), bytes->end());
      if (!v.at("latest_offset").is_null()) p.latest_offset = v.at("latest_offset").get<std::uint64_t>();
      if (!v.at("exit_reason").is_null()) {
        p.exit_code = v.at("exit_code");
        p.exit_reason = v.at("exit_reason");
      }
      return done(p);
    });
  }
  bool poll_for(int term_num, Polled& p, const std::string& marker) {
    return poll_until(term_num, p, [&](const Polled& x) { return x.text.find(marker) != std::string::npos; });
  }
};

TEST_F(TerminalCommands, OpenWriteResizePollExitAndClose) {
  // 10 columns and 300 rows go out as 20 and 200; without `persistent` the terminal is kept.
  const json opened = open_shell({{"cols", 10}, {"rows", 300}, {"customTitle", "build"}});
  EXPECT_EQ(opened.at("hydrate_mode"), "delta");
  EXPECT_EQ(opened.at("payload_base64"), "");
  const json& summary = opened.at("summary");
  EXPECT_EQ(summary.at("cols"), 20);
  EXPECT_EQ(summary.at("rows"), 200);
  EXPECT_EQ(summary.at("custom_title"), "build");
  EXPECT_EQ(summary.at("shell"), "sh");
  const int term = opened.at("term_num").get<int>();
  const std::string term_id = summary.at("term_id");

  // The shell computes the marker, so the echo of the typed line does not match.
  Polled p;
  type(term, "stty size; echo at_$((6*7))\n");
  ASSERT_TRUE(poll_for(term, p, "at_42")) << p.text;
  EXPECT_NE(p.text.find("200 20"), std::string::npos) << p.text;
  ASSERT_TRUE(p.latest_offset);
  EXPECT_EQ(*p.latest_offset, p.text.size()) << "offsets run from 0 without a gap";

  // Base64 input wins over the text; the resize reaches the PTY.
  ok("resize_zivara_terminal", term_args(term, {{"cols", 132}, {"rows", 5}}));
  const std::string line = "stty size; echo sized_$((2+3))\n";
  ok("write_zivara_terminal",
     term_args(term, {{"dataBase64", wevi_zivara::ws::base64_encode(line)}, {"text", "echo ignored_$((1+1))\n"}}));
  ASSERT_TRUE(poll_for(term, p, "sized_5")) << p.text;
  EXPECT_NE(p.text.find("6 132"), std::string::npos) << "rows clamped up to 6: " << p.text;
  EXPECT_EQ(p.text.find("ignored_2"), std::string::npos) << p.text;

  // ctrl_c interrupts the foreground program; the shell then goes on.
  type(term, "sleep 30\n");
  ASSERT_TRUE(poll_for(term, p, "sleep 30")) << p.text;
  ok("signal_zivara_terminal", term_args(term, {{"signal", " Ctrl_C "}}));
  type(term, "echo back_$((3*3))\n");
  ASSERT_TRUE(poll_for(term, p, "back_9")) << p.text;

  // The terminal is listed while it runs.
  const json listed = ok("list_zivara_terminals", {{"hostId", host_id_}, {"targetId", desktop_target()}});
  ASSERT_TRUE(listed.is_array());
  EXPECT_TRUE(std::ranges::any_of(listed, [&](const json& s) { return s.at("term_id") == term_id; })) << listed;

  // The exit comes with one poll, the next has none.
  type(term, "exit 3\n");
  ASSERT_TRUE(poll_until(term, p, [](const Polled& x) { return !x.exit_reason.is_null(); })) << p.text;
  EXPECT_EQ(p.exit_code, 3);
  EXPECT_TRUE(p.exit_reason.is_string());
  const json after = ok("poll_zivara_terminal_output", term_args(term));
  EXPECT_EQ(after,
            json({{"data_base64", ""}, {"latest_offset", nullptr}, {"exit_code", nullptr}, {"exit_reason", nullptr}}));

  // Closed without `forceKill` (killed): gone from the host's list.
  const json closed =
      ok("close_zivara_terminal", {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}});
  ASSERT_TRUE(closed.is_array());
  EXPECT_FALSE(std::ranges::any_of(closed, [&](const json& s) { return s.at("term_id") == term_id; })) << closed;
}

TEST_F(TerminalCommands, AttachWithAKnownOffsetGetsOnlyWhatFollowed) {
  const json opened = open_shell();
  const int term = opened.at("term_num").get<int>();
  const std::string term_id = opened.at("summary").at("term_id");
  Polled p;
  type(term, "echo first_$((1+1))\n");
  ASSERT_TRUE(poll_for(term, p, "first_2")) << p.text;
  ASSERT_TRUE(p.latest_offset);

  json attach{{"hostId", host_id_}, {"targetId", desktop_target()},   {"termId", term_id}, {"cols", 80},
              {"rows", 24},         {"knownOffset", *p.latest_offset}};
  const json again = ok("attach_zivara_terminal", attach);
  EXPECT_EQ(again.at("summary").at("term_id"), term_id);
  EXPECT_EQ(again.at("hydrate_mode"), "delta");
  const auto caught_up = wevi_zivara::ws::base64_decode(again.at("payload_base64").get<std::string>());
  ASSERT_TRUE(caught_up);
  EXPECT_EQ(std::string(caught_up->begin(), caught_up->end()).find("first_2"), std::string::npos)
      << "nothing before the known offset";

  // Without an offset the host repaints from a snapshot of the screen.
  attach.erase("knownOffset");
  const json snapshot = ok("attach_zivara_terminal", attach);
  EXPECT_EQ(snapshot.at("hydrate_mode"), "vt_snapshot");
  const auto screen = wevi_zivara::ws::base64_decode(snapshot.at("payload_base64").get<std::string>());
  ASSERT_TRUE(screen);
  EXPECT_NE(std::string(screen->begin(), screen->end()).find("first_2"), std::string::npos);

  ok("close_zivara_terminal",
     {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}, {"forceKill", true}});
}

// The shell waits on a FIFO the test opens only after the detach, so the line it then
// prints is produced while this session is detached.
TEST_F(TerminalCommands, DetachStopsTheOutputAndTheTerminalRunsOn) {
  const json opened = open_shell();
  const int term = opened.at("term_num").get<int>();
  const std::string term_id = opened.at("summary").at("term_id");
  EXPECT_EQ(opened.at("summary").at("attached_viewers"), 1);
  const auto gate = tmp_.path() / "gate";
  const auto done = tmp_.path() / "done";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Polled p;
  type(term, "read v < " + gate.string() + "; echo late_$((5*5))_$v; : > " + done.string() + "\n");
  ASSERT_TRUE(poll_for(term, p, "read v")) << p.text;
  ASSERT_TRUE(p.latest_offset);

  const json detached =
      ok("detach_zivara_terminal", {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}});
  ASSERT_TRUE(detached.is_array()) << detached;
  const auto it = std::ranges::find_if(detached, [&](const json& s) { return s.at("term_id") == term_id; });
  ASSERT_NE(it, detached.end()) << "the terminal still runs: " << detached;
  EXPECT_EQ(it->at("attached_viewers"), 0) << *it;

  // The shell goes on once the gate opens (a writer can open it only while the shell reads it).
  int fd = -1;
  ASSERT_TRUE(wait_until([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(done); })) << "the shell did not go on";

  // Attached again from where this session stopped: the line made while detached comes
  // with the attach, and never came under the old terminal number.
  const json again = ok("attach_zivara_terminal", {{"hostId", host_id_},
                                                   {"targetId", desktop_target()},
                                                   {"termId", term_id},
                                                   {"cols", 80},
                                                   {"rows", 24},
                                                   {"knownOffset", *p.latest_offset}});
  EXPECT_EQ(again.at("hydrate_mode"), "delta");
  const auto caught_up = wevi_zivara::ws::base64_decode(again.at("payload_base64").get<std::string>());
  ASSERT_TRUE(caught_up);
  // The shell's line may still be on its way from the terminal to the host's buffer when the
  // attach answers: then it follows under the new number, right after what the attach brought.
  Polled resumed;
  resumed.text.assign(caught_up->begin(), caught_up->end());
  EXPECT_TRUE(poll_for(again.at("term_num").get<int>(), resumed, "late_25_go")) << resumed.text;
  Polled old;
  poll_until(term, old, [](const Polled&) { return true; });
  EXPECT_EQ(old.text.find("late_25"), std::string::npos) << old.text;

  // Detaching from a terminal this session does not show, or one that does not exist, still lists them.
  for (const char* id : {"no-such-terminal", term_id.c_str()}) {
    const json again_list =
        ok("detach_zivara_terminal", {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", id}});
    EXPECT_TRUE(std::ranges::any_of(again_list, [&](const json& s) { return s.at("term_id") == term_id; }))
        << again_list;
  }
  ok("close_zivara_terminal",
     {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}, {"forceKill", true}});
}

// Each rename answers the host's list; the next `list_zivara_terminals` shows the same name.
TEST_F(TerminalCommands, RenameTrimsCutsAndClearsTheName) {
  const json opened = open_shell({{"customTitle", "first"}});
  const std::string term_id = opened.at("summary").at("term_id");
  std::string sixty_four_e;
  for (int i = 0; i < 64; ++i) sixty_four_e += "é";
  struct Case {
    json title;  // null: the key is left out
    json shown;  // null: no custom name
  };
  const Case cases[] = {
      {"  build box  ", "build box"},
      {"   ", nullptr},
      {sixty_four_e + "éé", sixty_four_e},
      {"构建", "构建"},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    json args{{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}};
    if (!c.title.is_null()) args["customTitle"] = c.title;
    for (const json& list : {ok("rename_zivara_terminal", args),
                             ok("list_zivara_terminals", {{"hostId", host_id_}, {"targetId", desktop_target()}})}) {
      const auto it = std::ranges::find_if(list, [&](const json& s) { return s.at("term_id") == term_id; });
      ASSERT_NE(it, list.end()) << list;
      EXPECT_EQ(it->value("custom_title", json()), c.shown) << "renamed to " << c.title;
    }
  }
  EXPECT_EQ(
      error_of(
          "rename_zivara_terminal",
          {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", "no-such-terminal"}, {"customTitle", "x"}}),
      "terminal_rename_failed: terminal session 'no-such-terminal' not found");
  ok("close_zivara_terminal",
     {{"hostId", host_id_}, {"targetId", desktop_target()}, {"termId", term_id}, {"forceKill", true}});
}

TEST_F(TerminalCommands, BadInputTexts) {
  const json opened = open_shell();
  const int term = opened.at("term_num").get<int>();
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  const Case cases[] = {
      {"write_zivara_terminal", term_args(term, {{"dataBase64", "a*b"}}), "invalid base64 terminal input"},
      {"signal_zivara_terminal", term_args(term, {{"signal", " Winch "}}), "unsupported terminal signal 'winch'"},
      {"signal_zivara_terminal", term_args(term, {{"signal", ""}}), "unsupported terminal signal ''"},
      {"open_zivara_terminal",
       {{"hostId", "nope"}, {"targetId", desktop_target()}, {"cols", 80}, {"rows", 24}},
       "host 'nope' is not connected"},
      {"attach_zivara_terminal",
       {{"hostId", "nope"}, {"targetId", "t"}, {"termId", "x"}, {"cols", 80}, {"rows", 24}},
       "host 'nope' is not connected"},
      {"close_zivara_terminal",
       {{"hostId", "nope"}, {"targetId", "t"}, {"termId", "x"}},
       "host 'nope' is not connected"},
      {"list_zivara_terminals",
       {{"hostId", " " + host_id_}, {"targetId", "t"}},
       "host ' " + host_id_ + "' is not connected"},
      {"poll_zivara_terminal_output", {{"hostId", "nope"}, {"termNum", term}}, "host 'nope' is not connected"},
      {"detach_zivara_terminal",
       {{"hostId", "nope"}, {"targetId", "t"}, {"termId", "x"}},
       "host 'nope' is not connected"},
      {"rename_zivara_terminal",
       {{"hostId", "nope"}, {"targetId", "t"}, {"termId", "x"}, {"customTitle", "y"}},
       "host 'nope' is not connected"},
      {"check_zivara_terminal_environment", {{"hostId", "nope"}, {"targetId", "t"}}, "host 'nope' is not connected"},
      {"verify_zivara_terminal_access",
       {{"hostId", "nope"}, {"targetId", "t"}, {"credential", "1234"}},
       "host 'nope' is not connected"},
      {"open_zivara_local_terminal_co_view",
       {{"hostId", "nope"}, {"targetId", "t"}, {"termId", "x"}},
       "host 'nope' is not connected"},
      {"rename_zivara_terminal",
       {{"hostId", host_id_}, {"targetId", "t"}, {"customTitle", "y"}},
       "invalid args `termId` for command `rename_zivara_terminal`: command rename_zivara_terminal missing required "
       "key termId"},
      {"open_zivara_terminal",
       {{"hostId", host_id_}, {"targetId", desktop_target()}, {"cols", 70000}, {"rows", 24}},
       "invalid args `cols` for command `open_zivara_terminal`: invalid value: integer `70000`, expected u16"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.text) << c.command << " " << c.args;
  // A terminal number nobody attached polls empty.
  EXPECT_EQ(ok("poll_zivara_terminal_output", term_args(999)).at("latest_offset"), nullptr);
}

}  // namespace
