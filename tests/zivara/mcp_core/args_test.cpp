// The tools' argument readers, the loopback address rule and the remote path splitter,
// each as a table of inputs and answers, and the host permission check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zivara/mcp_core/args.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;

// Expected error for a refused argument: the code is fixed and both flags are false, so the tables
// below need to hold the message alone.
mc::McpStructuredError invalid(const std::string& message) {
  return mc::McpStructuredError::new_error("INVALID_ARGUMENT", message, false, false);
}

TEST(ArgReaders, RequiredNumbersAndStrings) {
  const json args = json::parse(R"({"n":12,"neg":-3,"big":1.5e300,"u":18446744073709551615,"s":"12","b":true,)"
                                R"("nul":null,"a":[1],"o":{},"blank":" ","empty":""})");
  EXPECT_EQ(mc::required_f64(args, "n"), 12.0);
  EXPECT_EQ(mc::required_f64(args, "neg"), -3.0);
  EXPECT_EQ(mc::required_f64(args, "big"), 1.5e300);
  // 2^64-1 has no exact double, so both sides round to 2^64. Reading the value as signed would
  // give -1 instead.
  EXPECT_EQ(mc::required_f64(args, "u"), 18446744073709551615.0);
  // The string "12" and true are not converted to numbers, and a missing key gets the same message
  // as one of the wrong type.
  for (const char* key : {"s", "b", "nul", "a", "o", "missing"})
    EXPECT_EQ(mc::required_f64(args, key), std::unexpected(invalid(std::string("missing or non-finite numeric "
                                                                               "argument '") +
                                                                   key + "'")))
        << key;
  // JSON text cannot spell infinity, so the value is put in directly to reach the non-finite
  // refusal; 1.5e300 above is large but finite and passes.
  json inf = json::object();
  inf["x"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(mc::required_f64(inf, "x"));
  EXPECT_FALSE(mc::required_f64(json::array({1}), "0")) << "arguments that are not an object have no members";

  // Strings come back untrimmed, and a single space counts as non-empty.
  EXPECT_EQ(mc::required_str(args, "blank"), " ");
  EXPECT_EQ(mc::required_str(args, "s"), "12");
  // The number 12 under "n" is not turned into text; it is refused with the same message as an
  // empty or absent string.
  for (const char* key : {"empty", "n", "nul", "missing"})
    EXPECT_EQ(mc::required_str(args, key),
              std::unexpected(invalid(std::string("missing or empty required string argument '") + key + "'")))
        << key;
}

TEST(ArgReaders, StringLists) {
  struct Case {
    const char* args;
    // Holds either the expected list or just the message, which invalid() wraps at the comparison.
    std::expected<std::vector<std::string>, std::string> want;
  } cases[] = {
      {R"({})", std::vector<std::string>{}},
      {R"({"v":null})", std::vector<std::string>{}},
      {R"({"v":[]})", std::vector<std::string>{}},
      {R"({"v":[" a ","","b"]})", std::vector<std::string>{" a ", "", "b"}},
      {R"({"v":["a",1]})", std::unexpected("all elements of 'v' must be strings")},
      {R"({"v":"a"})", std::unexpected("'v' must be an array of strings")},
      {R"({"v":{"a":"b"}})", std::unexpected("'v' must be an array of strings")},
  };
  for (const auto& c : cases) {
    // An absent key, null and [] all give an empty list, so a caller cannot tell them apart. Items
    // keep their order, spaces and empty strings, and one non-string item refuses the whole list.
    const auto got = mc::parse_optional_string_vec(json::parse(c.args), "v");
    if (c.want)
      EXPECT_EQ(got, *c.want) << c.args;
    else
      EXPECT_EQ(got, std::unexpected(invalid(c.want.error()))) << c.args;
  }
}

// Numbers and booleans become text, 8080 as "8080" and false as "false", while null, arrays and
// objects are refused. Names are trimmed for the map, yet errors quote the key as sent, as in
// env[' K '].
TEST(ArgReaders, EnvironmentMaps) {
  using Map = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* args;
    // The message with a NUL inside needs its length given: 35 characters up to the quote, 3 for
    // the name and 1 for the closing quote make 39. Without it the text would end at the NUL.
    std::expected<Map, std::string> want;
  } cases[] = {
      {R"({})", Map{}},
      {R"({"env":null})", Map{}},
      {R"({"env":{" PATH ":"/bin","PORT":8080,"X":1.5,"F":false}})",
       Map{{"PATH", "/bin"}, {"PORT", "8080"}, {"X", "1.5"}, {"F", "false"}}},
      // Two keys trimming to one name: the later in key order wins.
      {R"({"env":{" A":"first","A ":"second"}})", Map{{"A", "second"}}},
      {R"({"env":{"A=B":"x"}})", std::unexpected("invalid environment variable name 'A=B'")},
      {R"({"env":{"   ":"x"}})", std::unexpected("invalid environment variable name '   '")},
      {R"({"env":{"A\u0000B":"x"}})", std::unexpected(std::string("invalid environment variable name 'A\0B'", 39))},
      // The name is checked before the value.
      {R"({"env":{"=":null}})", std::unexpected("invalid environment variable name '='")},
      {R"({"env":{" K ":null}})", std::unexpected("env[' K '] must be a string")},
      {R"({"env":{"K":[1]}})", std::unexpected("env['K'] must be a string")},
      {R"({"env":{"K":{}}})", std::unexpected("env['K'] must be a string")},
      {R"({"env":["A=1"]})", std::unexpected("'env' must be a JSON object mapping env var names to string values")},
      {R"({"env":"A=1"})", std::unexpected("'env' must be a JSON object mapping env var names to string values")},
  };
  for (const auto& c : cases) {
    // nlohmann sorts object keys by byte, so " A" (0x20 first) is visited before "A " (0x41
    // first); both trim to A and "second" replaces "first".
    const auto got = mc::parse_optional_env_map(json::parse(c.args), "env");
    if (c.want)
      EXPECT_EQ(got, *c.want) << c.args;
    else
      EXPECT_EQ(got, std::unexpected(invalid(c.want.error()))) << c.args;
  }
}

// A value that is not a string, or is blank, counts as no mode rather than an error. Text is
// trimmed but case counts: " view " is read and "View" is refused.
TEST(ArgReaders, FallbackModes) {
  using Mode = std::optional<mc::McpControlMode>;
  struct Case {
    const char* args;
    // There are three outcomes: an error, success without a mode, and success with one. Mode{} is
    // the middle one and must not be taken for a failure.
    std::expected<Mode, std::string> want;
  } cases[] = {
      {R"({})", Mode{}},
      {R"({"fallback_mode":5})", Mode{}},
      {R"({"fallback_mode":true})", Mode{}},
      {R"({"fallback_mode":"   "})", Mode{}},
      {R"({"fallback_mode":" view "})", Mode{mc::McpControlMode::View}},
      {R"({"fallback_mode":"background"})", Mode{mc::McpControlMode::Background}},
      {R"({"fallback_mode":" operate "})",
       std::unexpected("fallback_mode must be 'view' or 'background', got 'operate'")},
      {R"({"fallback_mode":"View"})", std::unexpected("fallback_mode must be 'view' or 'background', got 'View'")},
  };
  for (const auto& c : cases) {
    const auto got = mc::parse_optional_fallback_mode(json::parse(c.args));
    // The wanted value is wrapped as a success, so an empty optional is compared as "no mode
    // given".
    if (c.want)
      EXPECT_EQ(got, (std::expected<Mode, mc::McpStructuredError>(*c.want))) << c.args;
    else
      EXPECT_EQ(got, std::unexpected(invalid(c.want.error()))) << c.args;
  }
}

TEST(ArgReaders, LoopbackBindAddresses) {
  const auto bad = [](const std::string& t) {
    return std::unexpected("invalid bind_ip '" + t + "'; expected loopback IP such as 127.0.0.1 or ::1");
  };
  // For a well-formed address that is not loopback, kept apart from the parse failure above.
  const auto outside = [](const std::string& t) {
    return std::unexpected("non-loopback bind_ip '" + t +
                           "' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)");
  };
  struct Case {
    std::string text;
    // The address rule reports a plain string, not the structured error of the argument readers,
    // so the results are compared directly.
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"", "127.0.0.1"},
      {"  ", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {" LocalHost ", "127.0.0.1"},
      {"[localhost]", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {" 127.9.9.9 ", "127.9.9.9"},
      {"127.255.255.255", "127.255.255.255"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"127.0.0.1:80", bad("127.0.0.1:80")},
      {"[::1", bad("[::1")},
      {"[]", bad("[]")},
      {"example.com", bad("example.com")},
      {"127.1", bad("127.1")},
      {"127.0.0.01", bad("127.0.0.01")},
      {"::1%lo", bad("::1%lo")},
      {std::string("127.0.0.1\0x", 11), bad(std::string("127.0.0.1\0x", 11))},
      {"0.0.0.0", outside("0.0.0.0")},
      {" 10.0.0.1", outside(" 10.0.0.1")},
      {"128.0.0.1", outside("128.0.0.1")},
      {"::", outside("::")},
      {"::ffff:127.0.0.1", outside("::ffff:127.0.0.1")},
      {"[::2]", outside("[::2]")},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::normalize_loopback_bind_ip(c.text), c.want) << c.text;
}

TEST(ArgReaders, RemoteDestinations) {
  using D = mc::SplitDestination;
  // For paths that leave no file name to look for, such as an empty one, a bare slash, "~" or
  // "..".
  const auto bad_path = [](const std::string& p) { return "invalid remote file path '" + p + "'"; };
  const auto drive = [](const std::string& p) { return "zivara file path '" + p + "' names a drive root, not a file"; };
  // For paths that have a directory part but whose last part is blank, "." or "..".
  const auto bad_name = [](const std::string& p) { return "invalid filename in remote path '" + p + "'"; };
  struct Case {
    std::string path;
    std::expected<D, std::string> want;
  } cases[] = {
      {"C:\\Users\\a\\note.txt", D{"C:/Users/a", "note.txt"}},
      {"/etc/hosts", D{"/etc", "hosts"}},
      {"/hosts", D{"/", "hosts"}},
      {"./a.txt", D{std::nullopt, "a.txt"}},
      {"C:/a.txt", D{"C:/", "a.txt"}},
      {"notes.txt", D{std::nullopt, "notes.txt"}},
      {" notes.txt ", D{std::nullopt, "notes.txt"}},
      {"dir/", D{std::nullopt, "dir"}},
      {"logs/app.log", D{"logs", "app.log"}},
      {"/var/tmp/x", D{"/var/tmp", "x"}},
      {"a/ b ", D{"a", "b"}},
      {"", std::unexpected(bad_path(""))},
      {"/", std::unexpected(bad_path("/"))},
      {"\\", std::unexpected(bad_path("\\"))},
      {" . ", std::unexpected(bad_path(" . "))},
      {"~", std::unexpected(bad_path("~"))},
      {"..", std::unexpected(bad_path(".."))},
      {"C:", std::unexpected(drive("C:"))},
      {"d:\\", std::unexpected(drive("d:\\"))},
      {"/etc/..", std::unexpected(bad_name("/etc/.."))},
      {"a/.", std::unexpected(bad_name("a/."))},
      {"a/ ", D{std::nullopt, "a"}},
      {"a/ \t/", std::unexpected(bad_name("a/ \t/"))},
  };
  for (const auto& c : cases) {
    // Backslashes become slashes and the roots "/" and "C:/" keep their slash, while a bare name
    // has no directory at all. In "a/ " trimming leaves "a/" and the slash is dropped, giving the
    // file a; in "a/ \t/" the blanks sit between slashes, so the last part is blank and the name
    // is refused.
    const auto got = mc::split_zivara_dest_dir_and_filename(c.path);
    if (c.want)
      EXPECT_EQ(got, *c.want) << c.path;
    else
      EXPECT_EQ(got, std::unexpected(invalid(c.want.error()))) << c.path;
  }
}

TEST(ScopeCheck, HostPermissions) {
  wevi_proto::ZivaraTargetSummary target;
  const auto denied = [](const std::string& m) {
    return std::unexpected(mc::McpStructuredError::new_error("MCP_SCOPE_DENIED", m, false, false));
  };
  const std::string off = "controlled host has not enabled AI MCP control in Settings & security";
  // No record: MCP control counts as off, whatever the scope.
  for (const char* scope : {"terminal_exec", "gui_input", "anything"})
    EXPECT_EQ(mc::check_target_mcp_scope(target, scope), denied(off)) << scope;
  // The record now exists but mcp_allowed is still unset, so granting terminal_exec alone does not
  // open anything.
  target.capabilities.mcp.emplace();
  target.capabilities.mcp->allow_terminal_exec = true;
  // The general switch is tested before the scope, so the answer is the "not enabled" message even
  // for a scope name it does not know.
  EXPECT_EQ(mc::check_target_mcp_scope(target, "unknown_scope"), denied(off));
  target.capabilities.mcp->mcp_allowed = true;
  EXPECT_TRUE(mc::check_target_mcp_scope(target, "terminal_exec"));
  // A scope name outside the known ones depends on the general switch alone.
  EXPECT_TRUE(mc::check_target_mcp_scope(target, "unknown_scope"));
  // Only terminal_exec was granted, so the other four are refused, each under its own name.
  for (const char* scope : {"file_read", "file_write", "screen_capture", "gui_input"})
    EXPECT_EQ(mc::check_target_mcp_scope(target, scope),
              denied(std::string("controlled host has not granted MCP permission '") + scope + "'"))
        << scope;
  // The assignment chain sets all four remaining permissions at once; the same scopes must then
  // pass.
  target.capabilities.mcp->allow_file_read = target.capabilities.mcp->allow_file_write =
      target.capabilities.mcp->allow_screen_capture = target.capabilities.mcp->allow_gui_input = true;
  for (const char* scope : {"file_read", "file_write", "screen_capture", "gui_input"})
    EXPECT_TRUE(mc::check_target_mcp_scope(target, scope)) << scope;
}

}  // namespace
