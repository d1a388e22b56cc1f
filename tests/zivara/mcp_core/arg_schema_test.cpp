// The check of call arguments against each tool's input schema: over the real catalogue,
// its verdict on argument sets made from every property of every tool (valid values,
// each bound and its neighbour, wrong types, fractions, values outside an enumeration,
// unknown members, missing required ones, nested objects and arrays) is Ajv's; its
// refusals name the field.
#include <gtest/gtest.h>

#include "ajv_peer.hpp"
#include "schema_samples.hpp"
#include "zivara/mcp_core/arg_schema.hpp"
#include "zivara/mcp_core/catalogue.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;

using wevi_test::mcp_core::schema_sample;

// Values to try for one property: valid ones and their near misses.
std::vector<json> variants(const json& s) {
  // These eight values go to a property of whatever type, so a string field sees a number and a
  // number field sees the digit string "5", which must not be read as 5.
  std::vector<json> out{schema_sample(s), nullptr, json::array(), json::object(), "5", 5, 2.5, true};
  const std::string type = s.value("type", "");
  if (type == "integer" || type == "number") {
    out.push_back(7.0);  // an integer written with a fraction
    out.push_back(-1);
    // The largest signed value, then one past what a signed 64-bit integer can hold; -1e300 below
    // is a whole number that fits no 64-bit integer at all.
    out.push_back(std::numeric_limits<std::int64_t>::max());
    out.push_back(std::numeric_limits<std::uint64_t>::max());
    out.push_back(-1e300);
    for (const char* bound : {"minimum", "maximum"})
      if (s.contains(bound)) {
        // The bound is read as a double so that half steps work: a minimum of 64 gives 63.0, 63.5,
        // 64.0, 64.5 and 65.0.
        const double b = s[bound].get<double>();
        for (const double d : {-1.0, -0.5, 0.0, 0.5, 1.0}) out.push_back(b + d);
        // The steps above are stored as floating-point numbers, so the bound is also tried in its
        // own JSON form, 64 rather than 64.0.
        out.push_back(s[bound]);
      }
  }
  if (s.contains("enum")) {
    out.push_back("not-one-of-them");
    // A listed value with a space in front shows whether matching is exact or trims first. The
    // first enum entry must be a string, or get throws.
    out.push_back(" " + s["enum"][0].get<std::string>());
  }
  if (type == "array") {
    const json item = schema_sample(s.value("items", json::object()));
    // Lengths on both sides of the limit: maxItems of 10 gives 0, 1, 10 and 11 items, and without
    // maxItems the last two are 3 and 4. The parentheses in json(n, item) matter, as they build n
    // copies, while braces would build the pair [n, item].
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, s.value("maxItems", std::size_t{3}), s.value("maxItems", std::size_t{3}) + 1})
      out.push_back(json(n, item));
    // The fault, if there is one, sits in the second item, so a check that stops after the first
    // would disagree with Ajv.
    out.push_back(json::array({item, 5}));
    out.push_back(json::array({item, json::object()}));
  }
  if (type == "object") {
    json o = schema_sample(s);
    json extra = o;
    extra["surprise"] = 1;
    out.push_back(extra);
    // For a map-like object the value under a free name is checked too: for string values "v"
    // passes and 1 does not.
    if (s.contains("additionalProperties")) {
      out.push_back(json{{"NAME", "v"}});
      out.push_back(json{{"NAME", 1}});
    }
    for (const auto& [name, sub] : s.value("properties", json::object()).items())
      for (const json& v : {json(nullptr), json("5"), json(-1), json(0.5)}) {
        // Changes start from a fresh copy of the sample, so a variant differs from it in one
        // member.
        json changed = o;
        changed[name] = v;
        out.push_back(changed);
      }
    for (const auto& r : s.value("required", json::array())) {
      json missing = o;
      missing.erase(r.get<std::string>());
      out.push_back(missing);
    }
  }
  return out;
}

// All cases are gathered first and judged by a single run of node, then matched to our verdicts by
// index.
TEST(ArgSchema, VerdictsAreAjvsOverTheWholeCatalogue) {
  if (!wevi_test::mcp_core::have_node()) GTEST_SKIP() << "node is not installed";
  // A missing node skips the test, but node without the installed package fails it, so an
  // incomplete setup is noticed.
  ASSERT_TRUE(std::filesystem::exists(wevi_test::mcp_core::npm_peer_modules() / "ajv"))
      << "run scripts/install-deps (npm ci in tests/peers/npm)";
  const json catalogue = mc::build_mcp_tool_definitions();
  json cases = json::array();
  for (const json& tool : catalogue) {
    const std::string name = tool["name"];
    const json& schema = tool["inputSchema"];
    const json base = schema_sample(schema);
    // A list of a name and a value becomes the array [name, args], the shape ajv_verdicts expects.
    cases.push_back({name, base});
    cases.push_back({name, json::object()});
    cases.push_back({name, json::array()});
    cases.push_back({name, "arguments"});
    json unknown = base;
    unknown["surprise"] = true;
    cases.push_back({name, unknown});
    json all = base;
    // Sets every property together, optional ones included, while base is the plain sample. The
    // schema is const here, so `properties` and `required` must exist in it: nlohmann's const
    // operator[] does not add a missing key.
    for (const auto& [key, sub] : schema["properties"].items()) all[key] = schema_sample(sub);
    cases.push_back({name, all});
    for (const auto& [key, sub] : schema["properties"].items())
      for (const json& v : variants(sub)) {
        // The other arguments keep their sample values, so a disagreement points at this key.
        json args = base;
        args[key] = v;
        cases.push_back({name, args});
      }
    for (const auto& r : schema["required"]) {
      json missing = base;
      missing.erase(r.get<std::string>());
      cases.push_back({name, missing});
    }
  }
  const auto verdicts = wevi_test::mcp_core::ajv_verdicts(catalogue, cases);
  ASSERT_TRUE(verdicts);
  // The loop below pairs verdicts with cases by position, which needs equal lengths.
  ASSERT_EQ(verdicts->at("valid").size(), cases.size());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool ajv = verdicts->at("valid")[i];
    // The check may rewrite its argument, as 7.0 to 7, so a failure message can show the rewritten
    // form. Ajv has judged the cases by then, so its verdicts are unaffected.
    const auto ours = mc::check_tool_arguments(cases[i][0].get<std::string>(), cases[i][1]);
    EXPECT_EQ(ours.has_value(), ajv) << cases[i].dump() << (ours ? "" : ": " + ours.error().message);
    accepted += ajv;
  }
  // Both verdicts occur often: the table tells accepted from refused sets.
  EXPECT_GT(accepted, cases.size() / 4);
  // With 1000 cases, between 251 and 749 must be accepted; a sample generator that went wrong and
  // made nearly everything invalid would fail here.
  EXPECT_LT(accepted, cases.size() * 3 / 4);
}

TEST(ArgSchema, RefusalsNameTheField) {
  struct Case {
    std::string tool;
    json args;
    std::string field;
    std::string message;
  } cases[] = {
      {"wevi_term_read",
       {{"term_id", "t"}, {"surprise", 1}},
       "surprise",
       "unknown argument 'surprise'; the arguments are host_id, idem_key, incremental, screen_snapshot, "
       "scrollback_lines, target_id, term_id, wait_ms"},
      {"wevi_fs_read_text",
       {{"path", "a"}, {"max_bytes", 0}},
       "max_bytes",
       "argument 'max_bytes' must be at least 64, got 0"},
      {"wevi_fs_read_text",
       {{"path", "a"}, {"max_bytes", 2097153}},
       "max_bytes",
       "argument 'max_bytes' must be at most 2097152, got 2097153"},
      {"wevi_fs_read_text",
       {{"path", "a"}, {"max_bytes", "64"}},
       "max_bytes",
       "argument 'max_bytes' must be an integer, not a string"},
      {"wevi_connect",
       {{"host_id", "h"}, {"ttl_ms", 1.5}},
       "ttl_ms",
       "argument 'ttl_ms' must be an integer, not a number with a fraction"},
      {"wevi_fs_stat", json::object(), "path", "missing required argument 'path'"},
      {"wevi_set_mode",
       {{"mode", "drive"}},
       "mode",
       R"(argument 'mode' must be one of "view", "background", "operate", got "drive")"},
      {"wevi_exec_command",
       {{"command", "ls"}, {"env", {{"A", 1}}}},
       "env.A",
       "argument 'env.A' must be a string, not an integer"},
      {"wevi_action_sequence",
       {{"steps", {{{"kind", "wait"}, {"ms", 5}}, {{"kind", "wait"}, {"ms", 0}}}}},
       "steps[1].ms",
       "argument 'steps[1].ms' must be at least 1, got 0"},
      {"wevi_action_sequence",
       {{"steps", json::array()}},
       "steps",
       "argument 'steps' must hold at least 1 items, got 0"},
      {"wevi_screen_capture",
       {{"rect", {{"x", 0}, {"y", 0}, {"width", 4}}}},
       "rect.height",
       "missing required argument 'rect.height'"},
  };
  // Fields are written as paths, with dots for members and zero-based brackets for items: the
  // second step's ms is steps[1].ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    json args = c.args;
    const auto r = mc::check_tool_arguments(c.tool, args);
    ASSERT_FALSE(r);
    // Comparing the whole object also catches a member added to or dropped from the error.
    EXPECT_EQ(r.error().to_json(), (json{{"code", "INVALID_ARGUMENT"},
                                         {"details", {{"field", c.field}}},
                                         {"dirty", false},
                                         {"message", c.message},
                                         {"retryable", false}}));
  }
  json other{{"anything", 1}};
  EXPECT_TRUE(mc::check_tool_arguments("wevi_no_such_tool", other)) << "the dispatcher answers it";
  // An integer written with a fraction is read as the integer.
  json depth{{"max_depth", 7.0}};
  ASSERT_TRUE(mc::check_tool_arguments("wevi_ui_tree", depth));
  // nlohmann compares 7.0 and 7 as equal, so the value check below would pass without any
  // conversion; this type check is what proves the rewrite.
  EXPECT_TRUE(depth["max_depth"].is_number_integer());
  EXPECT_EQ(depth["max_depth"], 7);
}

}  // namespace
