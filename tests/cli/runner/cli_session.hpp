#pragma once
// The command line as a user runs it: `wevi-remote zivara ...` on a data directory of
// its own that bookmarks our host (a child process) with its PIN; optionally the
// endpoint fixture on the same directory as the graphical application's gateway, or a
// scripted gateway whose replies a test chooses.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/state/cli_state.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/mcp_port.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_test {

class CliSession {
 public:
  explicit CliSession(wevi_test::ChildHostOptions options = {})
      : host_(root_.path(), HOST_FIXTURE_PATH, std::move(options)), data_(root_.path() / "cli-data") {
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root_.path() / "cli-home");
    env_.set("HOME", (root_.path() / "cli-home").string());
    env_.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    no_gateway();
  }
  // Starts the host and bookmarks it (plus `extra` bookmarks); false on failure.
  bool start_host(std::vector<wevi_zivara::vault::SavedHostBookmark> extra = {}) {
    if (host_.start() == 0) return false;
    extra.insert(extra.begin(), host_.bookmark());
    wevi_zivara::vault::save_saved_host_bookmarks(data_, extra);
    return true;
  }
  // A port where nothing answers: the command line works in process.
  void no_gateway() {
    gateway_.reset();
    write_mcp_port(data_);
  }
  // The endpoint fixture on the command line's data directory; false when it never got ready.
  bool start_endpoint() {
    gateway_ = std::make_unique<Peer>(std::vector<std::string>{MCP_ENDPOINT_FIXTURE_PATH});
    return gateway_->wait_line("listening on 127.0.0.1:").has_value();
  }
  // A gateway answering the tool calls with these results in order, the last one again
  // when they run out. The calls at the `unanswered` positions (counted from 0) get no
  // answer at all: the gateway holds their connections open.
  bool start_scripted(const nlohmann::json& result) { return start_scripted_sequence({result}); }
  bool start_scripted_sequence(const std::vector<nlohmann::json>& results,
                               const std::vector<std::size_t>& unanswered = {}) {
    const auto plan = root_.path() / "plan.json";
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& result : results)
      answers.push_back({{"status", 200},
                         {"headers", {{"Content-Type", "application/json"}}},
                         {"body", nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump()}});
    for (const auto at : unanswered) answers.at(at)["hang"] = true;
    write_file(plan, nlohmann::json{{"health", 200}, {"answers", answers}}.dump());
    gateway_ = std::make_unique<Peer>(std::vector<std::string>{"python3", SCRIPTED_GATEWAY_PATH, plan.string(),
                                                               (root_.path() / "posts.log").string()});
    const auto line = gateway_->wait_line("listening on 127.0.0.1:");
    if (!line) return false;
    write_mcp_port(data_, static_cast<std::uint16_t>(std::stoi(*line)));
    return true;
  }
  // The tool calls the scripted gateway received, as JSON-RPC requests.
  std::vector<nlohmann::json> posted() const {
    std::vector<nlohmann::json> out;
    const auto text = read_file(root_.path() / "posts.log").value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      out.push_back(
          nlohmann::json::parse(nlohmann::json::parse(text.substr(at, end - at)).at("body").get<std::string>()));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  ProgramRun run(std::vector<std::string> words, std::string_view input = "") const {
    words.insert(words.begin(), {WEVI_REMOTE_PATH, "zivara"});
    return run_program(std::move(words), input);
  }
  // The same inside a test namespace (under "ip netns exec").
  ProgramRun run_in(const std::string& netns, std::vector<std::string> words) const {
    words.insert(words.begin(), {"ip", "netns", "exec", netns, WEVI_REMOTE_PATH, "zivara"});
    return run_program(std::move(words), "");
  }
  // The command as a child whose output a test can wait for.
  std::unique_ptr<Peer> start(std::vector<std::string> words) const {
    words.insert(words.begin(), {WEVI_REMOTE_PATH, "zivara"});
    return std::make_unique<Peer>(std::move(words));
  }

  wevi_cli::state::CliState state() const { return wevi_cli::state::CliState::load(data_); }

  ChildHost& host() { return host_; }
  const std::filesystem::path& data_dir() const { return data_; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempDir root_;
  ScopedEnv env_;
  ChildHost host_;
  std::filesystem::path data_;
  std::unique_ptr<Peer> gateway_;
};

// Our host bookmarked and made the default by a connect; the parameter says whether the
// endpoint fixture serves as the graphical application's gateway (else the command line
// works in process).
class ConnectedCli : public testing::TestWithParam<bool> {
 protected:
  explicit ConnectedCli(ChildHostOptions options = {}) : cli_(std::move(options)) {}
  void SetUp() override {
    ASSERT_TRUE(cli_.start_host()) << cli_.host().describe();
    if (GetParam()) {
      ASSERT_TRUE(cli_.start_endpoint());
    }
    ASSERT_EQ(cli_.run({"connect", cli_.host().host_id}).status, 0);
  }
  CliSession cli_;
};

// The names of the two ways a ConnectedCli suite runs.
inline std::string gateway_or_in_process(const testing::TestParamInfo<bool>& info) {
  return info.param ? "Gateway" : "InProcess";
}

// A tool result carrying this structured content.
inline nlohmann::json reply(nlohmann::json content) { return {{"structuredContent", std::move(content)}}; }

// The tool calls a scripted gateway received: {"name", "arguments"} each.
inline std::vector<nlohmann::json> tool_calls(const CliSession& cli) {
  std::vector<nlohmann::json> out;
  for (const auto& post : cli.posted()) out.push_back(post.at("params"));
  return out;
}

// One command against a scripted gateway that gives `result` to every call, and what
// the run must end with.
struct ScriptedCase {
  std::vector<std::string> words;
  nlohmann::json result;
  int status;
  std::string out, err;
};

inline void expect_scripted_cases(std::span<const ScriptedCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words) + " " + c.result.dump());
    CliSession cli;
    ASSERT_TRUE(cli.start_scripted(c.result));
    const auto r = cli.run(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace wevi_test
