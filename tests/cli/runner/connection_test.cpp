// devices, connect, disconnect and mode through the real executable against our host,
// with and without the graphical application's gateway, and against replies no tool of
// ours gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli_session.hpp"

namespace {

using nlohmann::json;
using wevi_test::CliSession;

std::string row(std::string_view marker, std::string_view id, std::string_view name, std::string_view platform,
                std::string_view state, std::string_view mode) {
  // Padded by characters, as a terminal shows them.
  auto pad = [](std::string_view s, std::size_t w) {
    std::string out(s);
    const auto chars =
        static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    if (chars < w) out.append(w - chars, ' ');
    return out;
  };
  return std::string(marker) + pad(id, 27) + " " + pad(name, 22) + " " + pad(platform, 10) + " " + pad(state, 11) +
         " " + pad(mode, 10) + "\n";
}

// The titles line up with the marker and the id together.
const std::string kHeader = row("H", "OST_ID", "NAME", "PLATFORM", "STATE", "MODE");

TEST(CliConnection, DevicesTableMarksTheDefaultHostAndNeutralisesControlCharacters) {
  CliSession cli;
  const std::string long_id = "wcremote-0123456789ab-with-a-long-tail";
  ASSERT_TRUE(cli.start_host({{long_id, "Esc\x1b[31mname", "127.0.0.1:9", std::nullopt, std::nullopt}}))
      << cli.host().describe();
  const auto empty_state = cli.run({"devices"});
  ASSERT_EQ(empty_state.status, 0) << empty_state.err;
  ASSERT_TRUE(empty_state.out.starts_with("HOST_ID")) << empty_state.out;

  auto state = cli.state();
  state.set_default_host(cli.data_dir(), long_id);
  const auto r = cli.run({"devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json listed = json::parse(cli.run({"devices", "--json"}).out);
  const auto& devices = listed.at("devices");
  ASSERT_EQ(devices.size(), 2u) << listed.dump();
  // Rows in the tool's order, built from its members.
  std::string expected = kHeader;
  for (const auto& d : devices) {
    const auto id = d.at("host_id").get<std::string>();
    const bool connected = d.value("connected", false);
    const bool online = d.value("online", connected);
    std::string name = d.value("host_name", id);
    if (id == long_id) name = "Esc\xEF\xBF\xBD[31mname";
    expected += row(id == long_id ? "*" : " ", id, name, d.value("platform", "-"),
                    connected ? "connected"
                    : online  ? "online"
                              : "saved",
                    d.value("mode", "view"));
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(CliConnection, NoDevicesPrintsTheHint) {
  CliSession cli;
  const auto r = cli.run({"devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No known devices found (sign in or pair a host in Wevi Zivara).\n");
}

// Connect stores the id the host reports, also when the user typed its address.
TEST(CliConnection, ConnectByIdOrAddressStoresTheReportedId) {
  CliSession cli;
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  const auto id = cli.host().host_id;
  for (const auto& target : {id, cli.host().address()}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(wevi_cli::state::cli_state_path(cli.data_dir()));
    const auto r = cli.run({"connect", target});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Connected to ")) << r.out;
    EXPECT_NE(r.out.find(" (" + id + ") [transport="), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("ms, mode=view]\n")) << r.out;
    EXPECT_EQ(cli.state().default_host_id, id);
  }
  const auto j = cli.run({"connect", id, "--mode", "background", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(json::parse(j.out).at("host_id"), id);
  EXPECT_EQ(json::parse(j.out).at("mode"), "background");
}

// The lines of the host's security audit that record an enrolment.
std::vector<std::string> enrolments(const wevi_test::ChildHost& host) {
  std::vector<std::string> lines;
  std::istringstream in(wevi_test::read_file(host.data_dir() / "security_audit.jsonl").value_or(""));
  for (std::string line; std::getline(in, line);)
    if (line.find("\"trusted_controller_enrolled\"") != std::string::npos) lines.push_back(line);
  return lines;
}

// A host known by nothing but its address: the connect says that it waits for the
// host's person; once let in, the host is found again by its id in later runs, by the
// default host and by --host, with the key it presented pinned. A plain connect asks for
// no trust: even the host's "Allow and trust" enrols nothing, and the next run is asked
// about again.
TEST(CliConnection, HostReachedByAddressIsFoundAgainByItsId) {
  CliSession cli;
  ASSERT_NE(cli.host().start(), 0) << cli.host().describe();
  const auto id = cli.host().host_id;
  const auto connecting = cli.start({"connect", cli.host().address()});
  ASSERT_TRUE(cli.host().peer().wait_output("approval requested ")) << cli.host().describe();
  EXPECT_EQ(cli.host().peer().log().find("(asks to be trusted)"), std::string::npos) << "nothing was asked";
  ASSERT_TRUE(cli.host().allow_and_trust()) << cli.host().describe();
  ASSERT_EQ(connecting->wait_exit(), 0) << connecting->describe();
  // Said when the host's request arrived, before the answer; the host gives 30 s.
  EXPECT_TRUE(connecting->log().starts_with("Waiting for the host to approve this connection (up to 30 s)…\n"))
      << connecting->log();
  EXPECT_EQ(cli.state().default_host_id, id);
  EXPECT_TRUE(enrolments(cli.host()).empty());

  std::size_t asked = 1;
  for (const auto& host : std::vector<std::vector<std::string>>{{}, {"--host", id}}) {
    std::vector<std::string> words{"exec"};
    words.insert(words.end(), host.begin(), host.end());
    words.insert(words.end(), {"--", "printf", "reached"});
    SCOPED_TRACE(host.empty() ? "default host" : "--host");
    const auto run = cli.start(words);
    // Not trusted: each new run is asked about again.
    ASSERT_TRUE(wevi_test::wait_until([&] { return cli.host().count_lines("approval requested ") > asked; }))
        << cli.host().describe();
    ++asked;
    ASSERT_TRUE(cli.host().answer_approval(true)) << cli.host().describe();
    EXPECT_EQ(run->wait_exit(), 0) << run->describe();
    EXPECT_TRUE(run->log().ends_with("reached")) << run->describe();
  }
  EXPECT_TRUE(enrolments(cli.host()).empty());
  const auto saved = wevi_zivara::vault::load_saved_host_bookmarks(cli.data_dir());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].host_id, id);
  EXPECT_EQ(saved[0].addr, cli.host().address());
  EXPECT_EQ(saved[0].host_identity_pubkey_hex, cli.host().key_hex);
  EXPECT_FALSE(saved[0].security_pin);
}

// The host's person says no: the command line says so in English, with what to do next,
// and keeps the host's code beside it.
TEST(CliConnection, ARefusedApprovalIsSaidInEnglishWithWhatToDoNext) {
  CliSession cli;
  ASSERT_NE(cli.host().start(), 0) << cli.host().describe();
  const auto connecting = cli.start({"connect", cli.host().address()});
  ASSERT_TRUE(cli.host().peer().wait_output("approval requested ")) << cli.host().describe();
  ASSERT_TRUE(cli.host().answer_approval(false)) << cli.host().describe();
  ASSERT_EQ(connecting->wait_exit(), 1) << connecting->describe();
  const std::string log = connecting->log();
  EXPECT_NE(log.find("manual_rejected: The person at the device declined, or did not answer in time. Ask them and "
                     "connect again.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\xE8\xA2\xAB\xE6\x8E\xA7"), std::string::npos) << "no Chinese host text: " << log;  // 被控
  EXPECT_FALSE(cli.state().default_host_id);
}

// `connect --trust` asks the host to trust this device, and its prompt says so. A one-time
// Allow enrols nothing and the next connect is asked about again; "Allow and trust" enrols
// it with the rights the prompt named, and from then on it is let in without asking.
TEST(CliConnection, TrustIsAskedWithTrustAndGrantedOnlyByTheHostsPerson) {
  CliSession cli;
  ASSERT_NE(cli.host().start(), 0) << cli.host().describe();
  auto connect_answered = [&](bool trust) {
    const std::size_t before = cli.host().count_lines("approval requested ");
    const auto run = cli.start({"connect", "--trust", cli.host().address()});
    EXPECT_TRUE(wevi_test::wait_until([&] { return cli.host().count_lines("approval requested ") > before; }))
        << cli.host().describe();
    EXPECT_TRUE(trust ? cli.host().allow_and_trust() : cli.host().answer_approval(true)) << cli.host().describe();
    EXPECT_EQ(run->wait_exit(), 0) << run->describe();
  };
  connect_answered(false);
  EXPECT_NE(cli.host().peer().log().find(" (asks to be trusted)\n"), std::string::npos) << cli.host().describe();
  EXPECT_TRUE(enrolments(cli.host()).empty()) << "allowed once";

  connect_answered(true);
  EXPECT_EQ(cli.host().count_lines("approval requested "), 2u) << "asked again after the one-time Allow";
  const auto enrolled = enrolments(cli.host());
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_NE(enrolled[0].find("scopes=desktop_view,desktop_control,terminal_exec,file_transfer"), std::string::npos)
      << enrolled[0];

  const auto r = cli.run({"exec", "--", "printf", "trusted"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "trusted");
  EXPECT_EQ(cli.host().count_lines("approval requested "), 2u) << "trusted: nobody asked";
}

TEST(CliConnection, ConnectFailureIsTheToolErrorLineOrItsJson) {
  CliSession cli;
  const auto r = cli.run({"connect", "nowhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error [CREDENTIAL_REQUIRED]: ")) << r.err;
  const auto j = cli.run({"connect", "nowhere", "--json"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(json::parse(j.out).at("error").at("code"), "CREDENTIAL_REQUIRED") << j.out;
  EXPECT_FALSE(cli.state().default_host_id);
}

// The PIN wait retries until its deadline (at least 5 s) and reports the first error.
TEST(CliConnection, PinWaitEndsAtItsDeadlineOrOnCtrlC) {
  CliSession cli;
  const auto began = std::chrono::steady_clock::now();
  const auto r = cli.run({"connect", "nowhere", "--wait-pin", "--ttl", "1s"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Waiting for human PIN authorization in Wevi Zivara GUI for 'nowhere' (")) << r.err;
  EXPECT_NE(r.err.find("\nerror [CREDENTIAL_REQUIRED]: "), std::string::npos) << r.err;

  const auto waiting = cli.start({"connect", "nowhere", "--wait-pin"});
  ASSERT_TRUE(waiting->wait_output("Waiting for human PIN")) << waiting->describe();
  ASSERT_EQ(::kill(waiting->pid(), SIGINT), 0);
  EXPECT_EQ(waiting->wait_exit(), 130) << waiting->describe();
}

// In proxy mode the session outlives the command: disconnect ends it and forgets the default.
TEST(CliConnection, DisconnectClearsTheDefaultHostThroughTheGateway) {
  CliSession cli;
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  ASSERT_TRUE(cli.start_endpoint());
  const auto id = cli.host().host_id;
  ASSERT_EQ(cli.run({"connect", id}).status, 0);
  ASSERT_EQ(cli.state().default_host_id, id);
  const auto devices = cli.run({"devices"});
  EXPECT_NE(devices.out.find("*" + id), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find(" connected "), std::string::npos) << devices.out;
  const auto mode = cli.run({"mode", "background", "--ttl", "60s"});
  ASSERT_EQ(mode.status, 0) << mode.err;
  EXPECT_TRUE(mode.out.starts_with("Host " + id + " mode=background lease_remaining_ms=Some(")) << mode.out;
  const auto r = cli.run({"disconnect"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnected " + id + "\n");
  EXPECT_FALSE(cli.state().default_host_id);
  EXPECT_TRUE(wevi_test::wait_until([&] { return cli.host().disconnected_lines() == 1; })) << cli.host().describe();
}

// Without a gateway, mode connects the in-process engine to the default host first.
TEST(CliConnection, ModeConnectsInProcessFirst) {
  CliSession cli;
  ASSERT_TRUE(cli.start_host()) << cli.host().describe();
  auto state = cli.state();
  state.set_default_host(cli.data_dir(), cli.host().host_id);
  const auto r = cli.run({"mode", "operate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Host " + cli.host().host_id + " mode=operate lease_remaining_ms=None\n");
  EXPECT_EQ(cli.host().connected_names().size(), 1u) << cli.host().describe();
}

// Replies our tools never give, each read as the command line's rules say.
TEST(CliConnection, UnusualRepliesFromAGateway) {
  const wevi_test::ScriptedCase cases[] = {
      {{"disconnect", "h"},
       {{"isError", "true"}, {"structuredContent", {{"host_id", "h"}}}},
       0,
       "Disconnected h\n",
       ""},
      {{"disconnect", "h"}, {{"isError", true}}, 1, "", "error [EXECUTION_FAILED]: MCP tool execution failed\n"},
      {{"disconnect"},
       {{"isError", true}, {"structuredContent", {{"error", {{"code", 7}}}}}},
       1,
       "",
       "error [EXECUTION_FAILED]: MCP tool execution failed\n"},
      {{"disconnect", "--json"}, json::object(), 0, "null\n", ""},
      {{"devices"},
       {{"structuredContent", {{"devices", {1, "x", nullptr}}}}},
       0,
       kHeader + row(" ", "-", "-", "-", "saved", "view") + row(" ", "-", "-", "-", "saved", "view") +
           row(" ", "-", "-", "-", "saved", "view"),
       ""},
      {{"devices"},
       {{"structuredContent", {{"devices", {{{"host_id", "a"}, {"connected", true}}}}}}},
       0,
       kHeader + row(" ", "a", "a", "-", "connected", "view"),
       ""},
      {{"connect", "h"},
       {{"structuredContent", {{"host_id", "h"}, {"host_name", "N\x07"}, {"rtt_ms", 12.5}, {"transport_kind", "lan"}}}},
       0,
       "Connected to N\xEF\xBF\xBD (h) [transport=\"lan\", rtt=0ms, mode=view]\n",
       ""},
      {{"connect", "h"},
       {{"structuredContent", {{"host_id", "h"}, {"rtt_ms", -1}}}},
       0,
       "Connected to  (h) [transport=, rtt=0ms, mode=view]\n",
       ""},
      {{"connect", "h"},
       {{"structuredContent", {{"host_id", "h"}, {"rtt_ms", 42}, {"mode", "operate"}}}},
       0,
       "Connected to  (h) [transport=, rtt=42ms, mode=operate]\n",
       ""},
  };
  wevi_test::expect_scripted_cases(cases);
}

// The request a command sends: a blank --host falls back to the default host as stored.
TEST(CliConnection, HostResolutionInTheRequests) {
  CliSession cli;
  ASSERT_TRUE(cli.start_scripted({{"structuredContent", json::object()}}));
  ASSERT_EQ(cli.run({"disconnect", "--host", " \t"}).status, 0);
  auto state = cli.state();
  state.default_host_id = " spaced ";
  ASSERT_TRUE(state.save(cli.data_dir()));
  ASSERT_EQ(cli.run({"disconnect", "--host", "  "}).status, 0);
  ASSERT_EQ(cli.run({"disconnect", "--host", " typed "}).status, 0);
  ASSERT_EQ(cli.run({"mode", "view", "--ttl", "2s", "--fallback", "background"}).status, 0);
  const auto posts = cli.posted();
  ASSERT_EQ(posts.size(), 4u);
  auto args = [&](std::size_t n) { return posts[n].at("params").at("arguments"); };
  EXPECT_EQ(args(0), json::object());
  EXPECT_EQ(args(1), (json{{"host_id", " spaced "}}));
  EXPECT_EQ(args(2), (json{{"host_id", "typed"}}));
  // Proxy mode: no in-process connect before the mode change.
  EXPECT_EQ(posts[3].at("params").at("name"), "wevi_set_mode");
  EXPECT_EQ(args(3),
            (json{{"host_id", " spaced "}, {"mode", "view"}, {"ttl_ms", 2000}, {"fallback_mode", "background"}}));
}

}  // namespace
