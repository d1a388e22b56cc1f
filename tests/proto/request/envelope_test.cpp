// The request envelope: method table, both writers, the reader on both key
// orders, the array form, the request-number pre-scan and the counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "proto/request/request.hpp"

namespace wevi_proto {
namespace {

std::string outcome(std::string_view text) {
  auto r = WrpRpcRequest::deserialize_json(text);
  return r ? "ok " + r->to_text() : r.error().to_string();
}

std::string message_of(std::string_view text) {
  auto r = WrpRpcRequest::deserialize_json(text);
  return r ? "ok " + r->to_text() : r.error().message;
}

TEST(WrpMethodTable, FiftyMethodsInOrder) {
  const auto& names = method_wire_names();
  EXPECT_EQ(names.front(), "hello");
  EXPECT_EQ(names[1], "submit_auth");
  EXPECT_EQ(names[48], "close_loopback_tunnel");
  EXPECT_EQ(names.back(), "open_tcp_tunnel");
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), kWrpMethodCount);
  EXPECT_EQ(method_info(WrpMethod::OpenLocalTerminalCoView).variant, "OpenLocalTerminalCoView");
  const auto units =
      std::count_if(names.begin(), names.end(), [](auto n) { return method_info(*find_method(n)).unit; });
  EXPECT_EQ(units, 3);
  EXPECT_TRUE(method_info(WrpMethod::SignOutHostAccount).unit);
  EXPECT_FALSE(find_method("List_targets"));
  EXPECT_FALSE(find_method("list_targets "));
}

TEST(WrpRequestReader, UnitMethods) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"method":"list_targets"})", R"(ok {"method":"list_targets"})"},
      {R"({"method":"list_targets","params":null})", R"(ok {"method":"list_targets"})"},
      {R"({"params":null,"method":"unsubscribe_stream"})", R"(ok {"method":"unsubscribe_stream"})"},
      {R"(["sign_out_host_account",null])", R"(ok {"method":"sign_out_host_account"})"},
      {R"({"method":"list_targets","params":{}})",
       "invalid type: map, expected unit variant WrpRpcRequest::ListTargets at line 1 column 36"},
      {R"({"method":"list_targets","params":false})",
       "invalid type: boolean `false`, expected unit variant WrpRpcRequest::ListTargets at line 1 column 39"},
      {R"(["list_targets",{}])",
       "invalid type: map, expected unit variant WrpRpcRequest::ListTargets at line 1 column 18"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;
}

// Each params text is read with "method" first and with "params" first: the
// result and the fault text are the same; only the position may differ.
TEST(WrpRequestReader, BothKeyOrdersGiveTheSameOutcome) {
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string_view want;
  };
  const Case cases[] = {
      {"stop_target", R"({"target_id":"display-0"})",
       R"(ok {"method":"stop_target","params":{"target_id":"display-0"}})"},
      {"start_target", R"({"target_id":""})", R"(ok {"method":"start_target","params":{"target_id":""}})"},
      {"get_system_telemetry", R"({"z":[1,{"a":null}],"target_id":"t","y":"s"})",
       R"(ok {"method":"get_system_telemetry","params":{"target_id":"t"}})"},
      {"upload_package_chunk", R"({"data_base64":"QUI=","offset":3,"upload_id":"u1"})",
       R"(ok {"method":"upload_package_chunk","params":{"upload_id":"u1","offset":3,"data_base64":"QUI="}})"},
      {"upload_package_chunk", R"({"upload_id":"u1"})", "missing field `offset`"},
      {"upload_package_chunk", R"({"data_base64":"","offset":-1,"upload_id":"u"})",
       "invalid value: integer `-1`, expected u64"},
      {"upload_package_chunk", R"({"offset":1.0,"upload_id":"u"})", "invalid type: floating point `1.0`, expected u64"},
      {"stop_target", R"({})", "missing field `target_id`"},
      {"stop_target", R"({"target_id":null})", "invalid type: null, expected a string"},
      {"stop_target", R"({"target_id":5})", "invalid type: integer `5`, expected a string"},
      {"stop_target", R"({"target_id":"a","target_id":"a"})", "duplicate field `target_id`"},
      {"stop_target", R"([])", "invalid type: sequence, expected struct variant WrpRpcRequest::StopTarget"},
      {"stop_target", R"(["a"])", "invalid type: sequence, expected struct variant WrpRpcRequest::StopTarget"},
      {"stop_target", R"(null)", "invalid type: null, expected struct variant WrpRpcRequest::StopTarget"},
      {"start_target", R"("x")", "invalid type: string \"x\", expected struct variant WrpRpcRequest::StartTarget"},
      {"get_system_telemetry", R"(1.5)",
       "invalid type: floating point `1.5`, expected struct variant WrpRpcRequest::GetSystemTelemetry"},
      {"unsubscribe_stream", R"([])", "invalid type: sequence, expected unit variant WrpRpcRequest::UnsubscribeStream"},
      // Faults of the JSON text itself, met inside params.
      {"stop_target", R"({"target_id":tru})", "expected ident"},
      {"stop_target", R"({"target_id":#})", "expected value"},
      {"stop_target", R"({"target_id":01})", "invalid number"},
      {"stop_target", R"({"x":1e400,"target_id":"a"})", "number out of range"},
      {"stop_target", R"({"target_id":"a\qb"})", "invalid escape"},
      {"stop_target", R"({"target_id":"\uDC00"})", "lone leading surrogate in hex escape"},
      {"stop_target", R"({"target_id":"\uD800\u0041"})", "lone leading surrogate in hex escape"},
      {"stop_target", R"({"target_id":"\uD800x"})", "unexpected end of hex escape"},
      {"stop_target", "{\"target_id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"stop_target",
       "{\"target_id\":\"a\xff"
       "b\"}",
       "invalid unicode code point"},
      {"stop_target", R"({1:"a"})", "key must be a string"},
      {"stop_target", R"({"target_id" "a"})", "expected `:`"},
      {"stop_target", R"({"target_id":"a" "b":1})", "expected `,` or `}`"},
      {"stop_target", R"({"target_id":"a",})", "trailing comma"},
      {"stop_target", R"({"target_id":[1 2]})", "expected `,` or `]`"},
      {"stop_target", R"({"target_id":[1,]})", "trailing comma"},
      {"stop_target", R"({"target_id":"\uD83D\uDE00"})", R"(ok {"method":"stop_target","params":{"target_id":"😀"}})"},
  };
  for (const auto& c : cases) {
    const std::string tag_first =
        "{\"method\":\"" + std::string(c.method) + "\",\"params\":" + std::string(c.params) + "}";
    const std::string content_first =
        "{\"params\":" + std::string(c.params) + ",\"method\":\"" + std::string(c.method) + "\"}";
    EXPECT_EQ(message_of(tag_first), c.want) << tag_first;
    EXPECT_EQ(message_of(content_first), c.want) << content_first;
  }
}

TEST(WrpRequestReader, EnvelopeFaults) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum WrpRpcRequest at line 1 column 1"},
      {R"("list_targets")",
       "invalid type: string \"list_targets\", expected adjacently tagged enum WrpRpcRequest at line 1 column 14"},
      {"{}", "missing field `method` at line 1 column 2"},
      {R"({"params":{"target_id":"a"},"req_id":5})", "missing field `method` at line 1 column 39"},
      {R"({"req_id":1,"x":[{}]})", "missing field `method` at line 1 column 21"},
      {R"({"method":"stop_target"})", "missing field `params` at line 1 column 24"},
      {R"({"method":"stop_target","req_id":3})", "missing field `params` at line 1 column 35"},
      {R"({"method":"list_targets","method":"list_targets"})", "duplicate field `method` at line 1 column 33"},
      {R"({"params":null,"params":null,"method":"list_targets"})", "duplicate field `params` at line 1 column 23"},
      {R"({"method":"stop_target","params":{"target_id":"a"},"params":{"target_id":"a"}})",
       "duplicate field `params` at line 1 column 59"},
      {R"({"params":{"target_id":"a"},"method":"stop_target","method":"stop_target"})",
       "duplicate field `method` at line 1 column 59"},
      {R"({"method":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"({"method":null,"params":null})", "invalid type: null, expected variant identifier at line 1 column 14"},
      {R"({"req_id":1,"req_id":2,"method":"list_targets"})", R"(ok {"method":"list_targets"})"},
      {R"( { "method" : "list_targets" } )", R"(ok {"method":"list_targets"})"},
      {R"({"method":"list_targets"} {})", "trailing characters at line 1 column 27"},
      {"{\"method\":\"list_targets\",\n\"params\":{}}",
       "invalid type: map, expected unit variant WrpRpcRequest::ListTargets at line 2 column 11"},
      {R"({"method":"list_targets")", "EOF while parsing an object at line 1 column 24"},
      {R"({"method":"stop_target","params":{"target_id":"a")", "EOF while parsing an object at line 1 column 49"},
      {R"({"params":{"target_id":"a")", "EOF while parsing an object at line 1 column 26"},
      {R"({"params":{"target_id":"a)", "EOF while parsing a string at line 1 column 25"},
      {R"({"method":"stop_target","params":[)", "EOF while parsing a list at line 1 column 34"},
      {R"({"params":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"method":)", "EOF while parsing a value at line 1 column 10"},
      // The array form.
      {"[]", "invalid length 0, expected adjacently tagged enum WrpRpcRequest at line 1 column 2"},
      {R"(["list_targets"])", "invalid length 1, expected adjacently tagged enum WrpRpcRequest at line 1 column 16"},
      {R"(["list_targets",null,null])", "trailing characters at line 1 column 22"},
      {R"(["list_targets",null,])", "trailing comma at line 1 column 22"},
      {R"([1,null])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(["stop_target",{"target_id":"a"}])", R"(ok {"method":"stop_target","params":{"target_id":"a"}})"},
      {R"(["stop_target",null])",
       "invalid type: null, expected struct variant WrpRpcRequest::StopTarget at line 1 column 19"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;
}

TEST(WrpRequestReader, UnknownMethodListsAllFiftyNames) {
  std::string list;
  for (auto n : method_wire_names()) list += (list.empty() ? "`" : ", `") + std::string(n) + "`";
  for (std::string_view name : {"List_targets", "list targets", "list_targets ", "", "\\u006c"}) {
    const std::string text = "{\"method\":\"" + std::string(name) + "\"}";
    auto r = WrpRpcRequest::deserialize_json(text);
    ASSERT_FALSE(r) << text;
    const std::string shown = name == "\\u006c" ? "l" : std::string(name);
    EXPECT_EQ(r.error().message, "unknown variant `" + shown + "`, expected one of " + list);
  }
  EXPECT_TRUE(list.starts_with("`hello`, `submit_auth`, "));
  EXPECT_TRUE(list.ends_with(", `close_loopback_tunnel`, `open_tcp_tunnel`"));
}

// 127 levels in all, the envelope being the first, for what is read into a
// value: params read straight from the text and params captured before the
// method. The value of a skipped key is skipped whatever its depth.
TEST(WrpRequestReader, DepthLimitCountsTheEnvelope) {
  auto with_depth = [](int params_levels, bool content_first) {
    std::string v(static_cast<std::size_t>(params_levels - 1), '[');
    v += std::string(static_cast<std::size_t>(params_levels - 1), ']');
    const std::string params = "{\"target_id\":\"a\",\"x\":" + v + "}";
    return content_first ? "{\"params\":" + params + ",\"method\":\"stop_target\"}"
                         : "{\"method\":\"stop_target\",\"params\":" + params + "}";
  };
  // params at level 2, so 125 more levels inside them reach 127.
  EXPECT_TRUE(WrpRpcRequest::deserialize_json(with_depth(126, true)));
  auto deep = WrpRpcRequest::deserialize_json(with_depth(127, true));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // "x" is not a field of stop_target: skipped, however deep.
  EXPECT_TRUE(WrpRpcRequest::deserialize_json(with_depth(127, false)));
  EXPECT_TRUE(WrpRpcRequest::deserialize_json(with_depth(5000, false)));
  const std::string top = "{\"req_id\":" + std::string(300, '[') + std::string(300, ']') +
                          ",\"method\":\"stop_target\",\"params\":{\"target_id\":\"a\"}}";
  EXPECT_TRUE(WrpRpcRequest::deserialize_json(top));
  // A field's own value is read, so its depth counts.
  const std::string field =
      "{\"method\":\"capture_thumbnail\",\"params\":{\"target_id\":\"a\",\"crop\":" + std::string(200, '[') +
      std::string(200, ']') + "}}";
  auto counted = WrpRpcRequest::deserialize_json(field);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message, "recursion limit exceeded");
}

// A key seen twice is reported at its second occurrence before its value is
// read, so a malformed second value gives the same text in both key orders,
// at the repeated key.
TEST(WrpRequestReader, DuplicateBeforeMalformedValueInBothOrders) {
  const std::string_view malformed[] = {"[}", "tru", "\"a", "[1 2]", "{\"x\":}", "01", "\"\\q\""};
  for (std::string_view bad : malformed) {
    const std::string params = R"({"target_id":"a","target_id":)" + std::string(bad) + "}";
    for (const std::string& text : {R"({"method":"stop_target","params":)" + params + "}",
                                    R"({"params":)" + params + R"(,"method":"stop_target"})"}) {
      auto r = WrpRpcRequest::deserialize_json(text);
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, "duplicate field `target_id`") << text;
      EXPECT_EQ(r.error().position->column, text.rfind("\"target_id\"") + 11) << text;
    }
  }
  // Also when the fault lies further on, and when the second value is too deep.
  for (const std::string& params :
       {std::string(R"({"target_id":"a","target_id":"b","mcp_origin":tru})"),
        R"({"target_id":"a","target_id":)" + std::string(200, '[') + std::string(200, ']') + "}"}) {
    for (const std::string& text : {R"({"method":"stop_target","params":)" + params + "}",
                                    R"({"params":)" + params + R"(,"method":"stop_target"})"}) {
      auto r = WrpRpcRequest::deserialize_json(text);
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, "duplicate field `target_id`") << text;
    }
  }
  // A fault before any repeat stays the fault, and a well-formed capture
  // leaves duplicates to the params reader.
  EXPECT_EQ(message_of(R"({"params":{"target_id":tru,"target_id":"a"},"method":"stop_target"})"), "expected ident");
  EXPECT_EQ(message_of(R"({"params":{"x":1,"x":2,"target_id":"a"},"method":"stop_target"})"),
            R"(ok {"method":"stop_target","params":{"target_id":"a"}})");
  EXPECT_EQ(message_of(R"({"params":{"target_id":"a","x":{"k":1,"k":[}},"method":"stop_target"})"), "expected value");
}

// A positional record inside params with more values than it holds: read
// straight from the text, "trailing characters"; captured before the method,
// the values are counted.
TEST(WrpRequestReader, LongPositionalArrayBySource) {
  const std::string params = R"({"target_id":"t","crop":[1,2,3,4,5,6]})";
  EXPECT_EQ(message_of(R"({"method":"capture_thumbnail","params":)" + params + "}"), "trailing characters");
  EXPECT_EQ(message_of(R"({"params":)" + params + R"(,"method":"capture_thumbnail"})"),
            "invalid length 6, expected 4 elements in sequence");
  EXPECT_EQ(
      message_of(R"({"params":{"target_id":"t","crop":[1,2,3,4]},"method":"capture_thumbnail"})"),
      R"(ok {"method":"capture_thumbnail","params":{"target_id":"t","max_width":0,"crop":{"x":1,"y":2,"width":3,"height":4},"mcp_origin":false}})");
}

TEST(WrpRequestWriter, TextAndValueForms) {
  const WrpRpcRequest stop{WrpRpcRequest::StopTarget{"display-0"}};
  EXPECT_EQ(stop.to_text(), R"({"method":"stop_target","params":{"target_id":"display-0"}})");
  EXPECT_EQ(serialize_call(stop, 1), R"({"method":"stop_target","params":{"target_id":"display-0"},"req_id":1})");
  const WrpRpcRequest chunk{WrpRpcRequest::UploadPackageChunk{"u1", 262144, "QUI="}};
  EXPECT_EQ(chunk.to_text(),
            R"({"method":"upload_package_chunk","params":{"upload_id":"u1","offset":262144,"data_base64":"QUI="}})");
  EXPECT_EQ(
      serialize_call(chunk, 2),
      R"({"method":"upload_package_chunk","params":{"data_base64":"QUI=","offset":262144,"upload_id":"u1"},"req_id":2})");
  const WrpRpcRequest unit{WrpRpcRequest::UnsubscribeStream{}};
  EXPECT_EQ(unit.to_text(), R"({"method":"unsubscribe_stream"})");
  EXPECT_EQ(serialize_call(unit, 18446744073709551615u),
            R"({"method":"unsubscribe_stream","req_id":18446744073709551615})");
  // Escapes survive both forms and read back.
  const WrpRpcRequest odd{WrpRpcRequest::StartTarget{"a\"\\\n\x01é"}};
  EXPECT_EQ(odd.to_text(), "{\"method\":\"start_target\",\"params\":{\"target_id\":\"a\\\"\\\\\\n\\u0001é\"}}");
  for (const std::string& text : {odd.to_text(), serialize_call(odd, 9)}) {
    auto back = WrpRpcRequest::deserialize_json(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, odd);
  }
}

TEST(WrpRequestNumber, PreScan) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {R"({"method":"list_targets","req_id":7})", 7},
      {R"({"req_id":0,"method":"list_targets"})", 0},
      {R"({"req_id":18446744073709551615})", 18446744073709551615u},
      {R"({"req_id":1,"req_id":2})", 2},
      {R"({"req_id":1,"req_id":null})", std::nullopt},
      {R"({"req_id":18446744073709551616})", std::nullopt},
      {R"({"req_id":-1})", std::nullopt},
      {R"({"req_id":7.0})", std::nullopt},
      {R"({"req_id":1e2})", std::nullopt},
      {R"({"req_id":"7"})", std::nullopt},
      {R"({"params":{"req_id":5}})", std::nullopt},
      {R"(["list_targets",null])", std::nullopt},
      {R"({"req_id":7)", std::nullopt},
      {R"({"req_id":7} x)", std::nullopt},
      {R"({"req_id":7,"x":"\q"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scan_request_id(text), want) << text;
  // A long body is skipped, not misread.
  const std::string big = "{\"body\":\"" + std::string(100000, 'A') + "\\\"req_id\\\":3\",\"req_id\":42}";
  EXPECT_EQ(scan_request_id(big), 42u);
}

// Read with the request, the number is the pre-scan's and the request the
// same as read alone, whether it parses or not.
TEST(WrpRequestNumber, ReadWithTheRequest) {
  const std::string cases[] = {
      serialize_call(WrpRpcRequest(WrpRpcRequest::ListTargets{}), 7),
      serialize_call(WrpRpcRequest(WrpRpcRequest::StartTarget{"t"}), UINT64_MAX),
      WrpRpcRequest(WrpRpcRequest::ListTargets{}).to_text(),
      R"({"req_id":1,"method":"list_targets","req_id":2})",
      R"({"req_id":1,"method":"list_targets","req_id":null})",
      R"({"method":"start_target","params":{"target_id":"t","req_id":5}})",
      R"({"method":"start_target","params":{"req_id":5},"req_id":6})",
      R"({"method":"no_such_method","req_id":8})",
      R"(["list_targets",null])",
      R"({"method":"list_targets","req_id":9} x)",
      R"({"req_id":10,"method":"list_targets")",
  };
  for (const auto& text : cases) {
    std::optional<std::uint64_t> id = 12345;
    auto with = WrpRpcRequest::deserialize_json(text, &id);
    EXPECT_EQ(id, scan_request_id(text)) << text;
    auto alone = WrpRpcRequest::deserialize_json(text);
    ASSERT_EQ(with.has_value(), alone.has_value()) << text;
    if (with)
      EXPECT_EQ(*with, *alone) << text;
    else
      EXPECT_EQ(with.error().to_string(), alone.error().to_string()) << text;
  }
}

TEST(WrpRequestNumber, CounterStartsAtOneAndNeverRepeats) {
  RequestCounter counter;
  EXPECT_EQ(counter.take(), 1u);
  EXPECT_EQ(counter.take(), 2u);
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken)
    threads.emplace_back([&counter, &mine] {
      for (int i = 0; i < 10000; ++i) mine.push_back(counter.take());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 40000u);
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 40002u);
}

}  // namespace
}  // namespace wevi_proto
