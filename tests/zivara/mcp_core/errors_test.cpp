// Classification of lower layers' error texts and the rendering of tool results.
#include <gtest/gtest.h>

#include "zivara/mcp_core/errors.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;

struct ClassifyCase {
  std::string text;
  // The flag handed in by the caller, in contrast to want_dirty, which is the flag expected in the
  // result.
  bool dirty;
  std::string code;
  bool retryable;
  bool want_dirty;
};

// In these rows retryable is true just for SESSION_LOST. A dirty input stays dirty for
// SESSION_LOST and EXECUTION_FAILED and is cleared for the other codes, which describe a refusal.
TEST(StructuredErrors, BackendTextsAreClassifiedInRuleOrder) {
  // A leading code wins over phrases later in the text: the file_not_found row also contains
  // "broken pipe" and is not a lost session. Some phrases have to stand alone or be followed by a
  // colon, so "unauthorized" and "Unauthorized: no token" match but "unauthorized access here"
  // does not. Likewise "zivara connection closed by peer" is no match, while the longer text
  // matches through "connection reset by peer". Letter case does not matter for the codes.
  const std::vector<ClassifyCase> cases = {
      {"auth_failed: wrong pin", true, "AUTH_FAILED", false, false},
      {"AUTH_HOST_KEY_MISMATCH: pinned key differs", true, "HOST_IDENTITY_MISMATCH", false, false},
      {"  file_not_found: /x broken pipe ", true, "FILE_NOT_FOUND", false, false},
      {"SESSION_LIMIT: maximum 8 concurrent remote host sessions reached", false, "SESSION_LIMIT", false, false},
      {"SESSION_TERMINAL_LIMIT reached", false, "SESSION_TERMINAL_LIMIT", false, false},
      {"mode_view_only: not allowed", true, "MODE_VIEW_ONLY", false, false},
      {"perm_screen-denied", true, "PERM_SCREEN", false, false},
      {"PLATFORM_UNSUPPORTED_X9 yes", true, "PLATFORM_UNSUPPORTED_X9", false, false},
      {"Unsupported request kind", true, "INVALID_ARGUMENT", false, false},
      {"host said: unsupported action", true, "INVALID_ARGUMENT", false, false},
      {"unsupported", true, "EXECUTION_FAILED", false, true},
      {"invalid_pin_or_token: 安全码或连接密码错误", true, "AUTH_FAILED", false, false},
      {"pin_or_token_required: 请输入安全码", true, "CREDENTIAL_REQUIRED", false, false},
      {"AUTH_REQUIRED: security PIN needed", false, "CREDENTIAL_REQUIRED", false, false},
      {"unauthorized", true, "CREDENTIAL_REQUIRED", false, false},
      {"Unauthorized: no token", true, "CREDENTIAL_REQUIRED", false, false},
      {"unauthorized access here", true, "EXECUTION_FAILED", false, true},
      {"Unauthorized or invalid security PIN given", true, "CREDENTIAL_REQUIRED", false, false},
      {"被控端未设置安全码或连接密码", false, "CREDENTIAL_REQUIRED", false, false},
      {"  Zivara Connection Closed \n", true, "SESSION_LOST", true, true},
      {"zivara connection closed by peer", false, "EXECUTION_FAILED", false, false},
      {"zivara connection closed: connection reset by peer", false, "SESSION_LOST", true, false},
      {"Disconnected", false, "SESSION_LOST", true, false},
      {"WebSocket closed (1006)", true, "SESSION_LOST", true, true},
      {"write failed: Broken pipe", true, "SESSION_LOST", true, true},
      {"something else", true, "EXECUTION_FAILED", false, true},
      {" \t ", false, "EXECUTION_FAILED", false, false},
  };
  for (const auto& k : cases) {
    const auto e = mc::McpStructuredError::from_backend_err(k.text, k.dirty);
    EXPECT_EQ(e.code, k.code) << k.text;
    EXPECT_EQ(e.retryable, k.retryable) << k.text;
    EXPECT_EQ(e.dirty, k.want_dirty) << k.text;
    EXPECT_FALSE(e.details.has_value());
  }
  // The message is the trimmed text, its code letters as given.
  EXPECT_EQ(mc::McpStructuredError::from_backend_err("  auth_failed: x  ", false).message, "auth_failed: x");
  // Blank text still yields an error with a code; its message is empty.
  EXPECT_EQ(mc::McpStructuredError::from_backend_err(" \t ", false).message, "");
}

TEST(StructuredErrors, JsonFormOmitsAbsentDetails) {
  const auto e = mc::McpStructuredError::new_error("BUSY", "busy", true, false);
  // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared
  // whole. The last two arguments of new_error are retryable, then dirty; being two bools, they
  // are easily swapped.
  EXPECT_EQ(e.to_json().dump(), R"({"code":"BUSY","dirty":false,"message":"busy","retryable":true})");
  const auto d = mc::McpStructuredError::new_error("X", "m", false, true)
                     .with_details(json{{"a", 1}})
                     .with_details(json{{"b", 2}});
  // A second with_details replaces the first and does not merge with it: a is gone and b remains.
  EXPECT_EQ(d.to_json().dump(), R"({"code":"X","details":{"b":2},"dirty":true,"message":"m","retryable":false})");
}

TEST(StructuredErrors, FailureResultCopiesSuggestionAndTokenToTheTop) {
  const auto e = mc::McpStructuredError::new_error("UNKNOWN_TOOL", "unknown tool 'wevi_ls'", false, false)
                     .with_details(json{{"did_you_mean", "wevi_fs_list"}, {"snapshot_token", "snap_1_abc"}, {"n", 3}});
  const json r = e.to_mcp_tool_result();
  // The three keys are isError, structuredContent and content.
  EXPECT_EQ(r.size(), 3u);
  EXPECT_TRUE(r["isError"].get<bool>());
  const json& p = r["structuredContent"];
  EXPECT_EQ(p["did_you_mean"], "wevi_fs_list");
  EXPECT_EQ(p["snapshot_token"], "snap_1_abc");
  // Just the suggestion and the token are lifted to the top; other details such as n stay under
  // error.
  EXPECT_FALSE(p.contains("n"));
  // The value is copied, not moved, so it can be read in both places.
  EXPECT_EQ(p["error"]["details"]["did_you_mean"], "wevi_fs_list");
  EXPECT_FALSE(p["ok"].get<bool>());
  ASSERT_EQ(r["content"].size(), 1u);
  EXPECT_EQ(r["content"][0]["type"], "text");
  // The text block repeats the structured content as indented JSON, for readers that look at the
  // text alone.
  EXPECT_EQ(r["content"][0]["text"], p.dump(2));
  // Details that are not an object stay inside the error only.
  const json s = mc::McpStructuredError::new_error("X", "m", false, false)
                     .with_details(json::array({"did_you_mean"}))
                     .to_mcp_tool_result();
  // The two keys are ok and error. The array holds the string did_you_mean, but as an element and
  // not a key, so nothing is lifted.
  EXPECT_EQ(s["structuredContent"].size(), 2u);
}

TEST(StructuredErrors, SuccessResultsByKindOfValue) {
  const json image{{"mime_type", "image/png"}, {"image_base64", "iVBORw0K"}, {"width", 2}};
  const json r = mc::wrap_ok_tool_result(image);
  EXPECT_FALSE(r["isError"].get<bool>());
  // The image data goes into a block of its own and is taken out of both the text and the
  // structured content, so it is sent once.
  ASSERT_EQ(r["content"].size(), 2u);
  EXPECT_EQ(r["content"][1], (json{{"type", "image"}, {"data", "iVBORw0K"}, {"mimeType", "image/png"}}));
  EXPECT_EQ(r["structuredContent"], (json{{"mime_type", "image/png"}, {"width", 2}}));
  EXPECT_EQ(r["content"][0]["text"], "{\n  \"mime_type\": \"image/png\",\n  \"width\": 2\n}");

  struct Case {
    json value;
    bool structured;
  };
  // The first two rows look like images but are not treated as such: the data has to be a string,
  // and the mime type is compared with case. They keep image_base64 in the text and the structured
  // content.
  const std::vector<Case> text_only = {
      {json{{"mime_type", "image/png"}, {"image_base64", 7}}, true},
      {json{{"mime_type", "image/PNG"}, {"image_base64", "x"}}, true},
      {json{{"ok", true}, {"empty", json::object()}, {"list", json::array()}}, true},
      {json("plain text"), false},
      {json::array({1, 2}), false},
  };
  for (const auto& k : text_only) {
    const json t = mc::wrap_ok_tool_result(k.value);
    ASSERT_EQ(t["content"].size(), 1u) << k.value;
    // A plain string is dumped as JSON too, so its text includes the quotation marks.
    EXPECT_EQ(t["content"][0]["text"], k.value.dump(2));
    // The MCP result schema allows only an object as structured content.
    EXPECT_EQ(t.contains("structuredContent"), k.structured) << k.value;
    if (k.structured) {
      EXPECT_EQ(t["structuredContent"], k.value);
    }
  }
  // Empty containers stay on one line even in indented output.
  EXPECT_EQ(mc::wrap_ok_tool_result(json{{"empty", json::object()}, {"list", json::array()}})["content"][0]["text"],
            "{\n  \"empty\": {},\n  \"list\": []\n}");
}

}  // namespace
