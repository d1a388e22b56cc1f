// The stdio line protocol's parts in this process: bounded line reading, the pre-checks,
// the error lines, and the launcher's credential (its descriptor, the variable, the PIN
// given out once).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/mcp/fd_credential.hpp"
#include "app/mcp/stdio_protocol.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace {

namespace am = wevi_zivara_app_lib::mcp;
using nlohmann::json;

// The lines a reader gives for `input`, each with its completeness.
std::vector<std::pair<std::string, bool>> read_lines(const std::string& input) {
  wevi_test::TempDir dir;
  wevi_test::write_file(dir.path() / "in", input);
  const int fd = ::open(dir.file("in").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  am::StdioLineReader reader(fd);
  std::vector<std::pair<std::string, bool>> lines;
  while (auto line = reader.next()) lines.emplace_back(std::move(line->bytes), line->complete);
  ::close(fd);
  return lines;
}

TEST(StdioLineReader, BoundsAndSkipsOverLongLines) {
  const std::string exact(am::kStdioMessageLimit, 'a');
  const std::string over(am::kStdioMessageLimit + 1, 'b');
  const std::string huge(2 * 1024 * 1024, 'c');
  using Lines = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(read_lines("one\ntwo"), (Lines{{"one\n", true}, {"two", true}}));
  EXPECT_EQ(read_lines(""), Lines{});
  EXPECT_EQ(read_lines(exact + "\nnext\n"), (Lines{{exact + "\n", true}, {"next\n", true}}));
  // 524,289 bytes and its line feed still fit in one read: complete, and too large later.
  EXPECT_EQ(read_lines(over + "\nnext\n"), (Lines{{over + "\n", true}, {"next\n", true}}));
  EXPECT_EQ(read_lines(over), (Lines{{over, false}})) << "no line feed before the end";
  const auto lines = read_lines(huge + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first.size(), am::kStdioLineReadLimit) << "the rest is skipped, not kept";
  EXPECT_FALSE(lines[0].second);
  EXPECT_EQ(lines[1], (std::pair<std::string, bool>{"next\n", true}));
}

std::string nested(std::size_t depth, std::string inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(StdioPrechecks, SizeAndNesting) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {nested(32), false},
      {nested(33), true},
      {R"({"a":)" + nested(31) + "}", false},
      {R"({"a":)" + nested(32) + "}", true},
      {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", false},
      {R"(["\\")" + nested(33) + "]", true},
      {"]]]]]]" + nested(32), false},
      {"\"" + nested(40), false},
      {std::string(33, '{'), true},
  };
  for (const auto& [text, deep] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wevi_zivara::mcp_core::check_json_depth(text), deep);
    EXPECT_EQ(am::precheck_stdio_message(text, true),
              deep ? std::optional<std::string_view>(am::kStdioTooDeepText) : std::nullopt);
  }
  EXPECT_EQ(am::precheck_stdio_message(std::string(am::kStdioMessageLimit, ' '), true), std::nullopt);
  EXPECT_EQ(am::precheck_stdio_message(std::string(am::kStdioMessageLimit + 1, ' '), true), am::kStdioTooLargeText);
  EXPECT_EQ(am::precheck_stdio_message("{}", false), am::kStdioTooLargeText);
}

TEST(StdioLines, ErrorLinesInTheirExactForm) {
  EXPECT_EQ(am::stdio_rejection_line(am::kStdioTooLargeText),
            R"({"error":{"code":-32600,"message":"MESSAGE_TOO_LARGE: exceeds 512 KiB"},"id":null,"jsonrpc":"2.0"})");
  const auto refused = wevi_zivara::mcp_core::McpStructuredError::new_error(
      "AUTH_FAILED", "GUI MCP gateway rejected bearer token or request headers", false, false);
  EXPECT_EQ(
      am::stdio_error_line(7, refused),
      R"({"error":{"code":-32000,"data":{"code":"AUTH_FAILED","dirty":false,"message":"GUI MCP gateway rejected bearer token or request headers","retryable":false},"message":"AUTH_FAILED: GUI MCP gateway rejected bearer token or request headers"},"id":7,"jsonrpc":"2.0"})");
  const auto engine =
      wevi_zivara::mcp_core::McpStructuredError::new_error("BUSY", "x", true, false).with_details(json{{"n", 1}});
  EXPECT_EQ(json::parse(am::stdio_engine_error_line("a-1", engine)),
            json::parse(R"({"error":{"code":-32600,"data":{"code":"BUSY","details":{"n":1},"dirty":false,
              "message":"x","retryable":true},"message":"BUSY: x"},"id":"a-1","jsonrpc":"2.0"})"));
}

TEST(FdCredential, ParsesOnlyObjectsWithTwoStrings) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(am::parse_fd_credential(R"({"host_id":" h1 ","pin":"\t123456 ","x":1})"), (Found{{"h1", "123456"}}));
  EXPECT_EQ(am::parse_fd_credential(R"({"host_id":"h1"})"), Found{});
  EXPECT_EQ(am::parse_fd_credential(R"({"host_id":"h1","pin":123456})"), Found{});
  EXPECT_EQ(am::parse_fd_credential(R"(["h1","123456"])"), Found{});
  EXPECT_EQ(am::parse_fd_credential(R"({"host_id":"h1","pin":"1)"), Found{});
}

// A pipe holding `bytes`; the read end is returned, the write end closed.
int pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(FdCredential, IntakeStoresTheTrimmedPinOnceAndClosesTheDescriptor) {
  wevi_test::ScopedEnv env;
  const int fd = pipe_with(R"({"host_id":"  wc-host-1 ","pin":" 739251  "})");
  env.set(am::kMcpCredFdVariable, " " + std::to_string(fd) + " ");
  am::take_fd_credential_from_env();
  EXPECT_EQ(::getenv(am::kMcpCredFdVariable), nullptr);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
  EXPECT_EQ(am::take_ephemeral_fd_pin(" wc-host-1 "), std::nullopt) << "exactly the trimmed id";
  EXPECT_EQ(am::take_ephemeral_fd_pin("wc-host-1"), "739251");
  EXPECT_EQ(am::take_ephemeral_fd_pin("wc-host-1"), std::nullopt) << "given out once";
}

TEST(FdCredential, NothingStoredForUnusableCredentials) {
  const std::string long_object = R"({"host_id":"wc-host-2","pin":"1","pad":")" + std::string(4100, 'x') + "\"}";
  struct Case {
    std::string name;
    std::function<std::string()> value;  // the variable's value; may open a descriptor
  };
  int opened = -1;
  const std::vector<Case> cases = {
      {"standard error", [] { return std::string("2"); }},
      {"not a number", [] { return std::string("three"); }},
      {"no pin", [&] { return std::to_string(opened = pipe_with(R"({"host_id":"wc-host-2"})")); }},
      {"longer than 4096 bytes", [&] { return std::to_string(opened = pipe_with(long_object)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wevi_test::ScopedEnv env;
    opened = -1;
    env.set(am::kMcpCredFdVariable, c.value());
    am::take_fd_credential_from_env();
    EXPECT_EQ(::getenv(am::kMcpCredFdVariable), nullptr);
    if (opened >= 0) {
      EXPECT_EQ(::fcntl(opened, F_GETFD), -1);
    }
    EXPECT_EQ(am::take_ephemeral_fd_pin("wc-host-2"), std::nullopt);
  }
  EXPECT_NE(::fcntl(2, F_GETFD), -1) << "standard error stays open";
}

}  // namespace
