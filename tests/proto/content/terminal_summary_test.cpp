// Terminal summaries: both writers, both readers, lists and the debug form.
#include "proto/content/terminal_summary.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using json::read_text;
using S = ZivaraTerminalSummary;

S full_summary() {
  S s;
  s.term_id = "t1";
  s.custom_title = "build";
  s.osc_title = "vim main.c";
  s.shell = "/bin/bash";
  s.foreground_cmd = "vim";
  s.cwd = "/home/u";
  s.pid = 4242;
  s.cols = 80;
  s.rows = 24;
  s.state = std::string(kTerminalRunningTask);
  s.exit_code = -1;
  s.current_offset = 1024;
  s.bell_pending = true;
  s.created_at_ms = 1700000000000;
  s.attached_viewers = 2;
  return s;
}

constexpr std::string_view kFullText =
    R"({"term_id":"t1","custom_title":"build","osc_title":"vim main.c","shell":"/bin/bash",)"
    R"("foreground_cmd":"vim","cwd":"/home/u","pid":4242,"cols":80,"rows":24,"state":"running_task",)"
    R"("exit_code":-1,"current_offset":1024,"bell_pending":true,"created_at_ms":1700000000000,)"
    R"("attached_viewers":2})";

// The eight required members.
const Obj kMinimal = {
    {"term_id", R"("t1")"},       {"shell", R"("/bin/sh")"}, {"pid", "1"},          {"cols", "80"}, {"rows", "24"},
    {"state", R"("idle_shell")"}, {"current_offset", "0"},   {"created_at_ms", "5"}};

TEST(TerminalSummary, WritesKeysInDeclarationOrderAndOmitsAbsentOptionals) {
  EXPECT_EQ(json::write_text(full_summary()), kFullText);
  S s = full_summary();
  s.custom_title.reset();
  s.exit_code.reset();
  EXPECT_EQ(json::write_text(s),
            R"({"term_id":"t1","osc_title":"vim main.c","shell":"/bin/bash","foreground_cmd":"vim",)"
            R"("cwd":"/home/u","pid":4242,"cols":80,"rows":24,"state":"running_task","current_offset":1024,)"
            R"("bell_pending":true,"created_at_ms":1700000000000,"attached_viewers":2})");
  EXPECT_EQ(read_both<S>(json::write_text(s)), s);
}

TEST(TerminalSummary, ValueFormPrintsKeysSortedAndReadsBack) {
  const std::string printed = json::dump_value(json::write_value(full_summary()));
  EXPECT_EQ(printed, R"({"attached_viewers":2,"bell_pending":true,"cols":80,"created_at_ms":1700000000000,)"
                     R"("current_offset":1024,"custom_title":"build","cwd":"/home/u","exit_code":-1,)"
                     R"("foreground_cmd":"vim","osc_title":"vim main.c","pid":4242,"rows":24,"shell":"/bin/bash",)"
                     R"("state":"running_task","term_id":"t1"})");
  EXPECT_EQ(read_both<S>(printed), full_summary());
  EXPECT_EQ(read_both<S>(kFullText), full_summary());
}

TEST(TerminalSummary, MissingDefaultedMembersAndNullOptionals) {
  const auto minimal = read_both<S>(kMinimal.text());
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->osc_title, "");
  EXPECT_EQ(minimal->foreground_cmd, "");
  EXPECT_EQ(minimal->cwd, "");
  EXPECT_FALSE(minimal->bell_pending);
  EXPECT_EQ(minimal->attached_viewers, 0);
  EXPECT_FALSE(minimal->custom_title);
  EXPECT_FALSE(minimal->exit_code);

  const auto nulls = read_both<S>(kMinimal.set("custom_title", "null").set("exit_code", "null").text());
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *minimal);
  EXPECT_EQ(json::write_text(*nulls).find("null"), std::string::npos);

  const auto exited = read_both<S>(kMinimal.set("exit_code", "-1").set("state", R"("")").text());
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, -1);
  EXPECT_EQ(exited->state, "");
}

TEST(TerminalSummary, ObjectFormCases) {
  const std::string u64 = "expected u64";
  expect_outcomes<S>({
      {kMinimal.reversed().text(), "ok"},
      {kMinimal.set("term_num", R"({"a":[1,{"b":null}]})").text(), "ok"},
      // null only where optional
      {kMinimal.set("osc_title", "null").text(), "invalid type: null, expected a string"},
      {kMinimal.set("bell_pending", "null").text(), "invalid type: null, expected a boolean"},
      {kMinimal.set("attached_viewers", "null").text(), "invalid type: null, expected u8"},
      {kMinimal.set("shell", "null").text(), "invalid type: null, expected a string"},
      {kMinimal.set("bell_pending", "1").text(), "invalid type: integer `1`, expected a boolean"},
      // integer widths
      {kMinimal.set("exit_code", "2147483647").text(), "ok"},
      {kMinimal.set("exit_code", "-2147483648").text(), "ok"},
      {kMinimal.set("exit_code", "2147483648").text(), "invalid value: integer `2147483648`, expected i32"},
      {kMinimal.set("exit_code", "-2147483649").text(), "invalid value: integer `-2147483649`, expected i32"},
      {kMinimal.set("exit_code", "1.0").text(), "invalid type: floating point `1.0`, expected i32"},
      {kMinimal.set("attached_viewers", "255").text(), "ok"},
      {kMinimal.set("attached_viewers", "256").text(), "invalid value: integer `256`, expected u8"},
      {kMinimal.set("attached_viewers", "-1").text(), "invalid value: integer `-1`, expected u8"},
      {kMinimal.set("cols", "65535").text(), "ok"},
      {kMinimal.set("cols", "65536").text(), "invalid value: integer `65536`, expected u16"},
      {kMinimal.set("pid", "4294967295").text(), "ok"},
      {kMinimal.set("pid", "4294967296").text(), "invalid value: integer `4294967296`, expected u32"},
      {kMinimal.set("current_offset", "18446744073709551615").text(), "ok"},
      {kMinimal.set("current_offset", "18446744073709551616").text(),
       "invalid type: floating point `1.8446744073709552e19`, " + u64},
      {kMinimal.set("current_offset", "3.0").text(), "invalid type: floating point `3.0`, " + u64},
      {kMinimal.set("current_offset", "1e3").text(), "invalid type: floating point `1000.0`, " + u64},
      {kMinimal.set("created_at_ms", R"("5")").text(), "invalid type: string \"5\", " + u64},
      {kMinimal.set("created_at_ms", "true").text(), "invalid type: boolean `true`, " + u64},
      // missing and repeated keys
      {kMinimal.drop("state").text(), "missing field `state`"},
      {kMinimal.drop("term_id").drop("state").text(), "missing field `term_id`"},
      {kMinimal.drop("term_id").set("TERM_ID", R"("t1")").text(), "missing field `term_id`"},
      {kMinimal.add("term_id", R"("t2")").text(), "duplicate field `term_id`"},
      {kMinimal.set("custom_title", "null").add("custom_title", "null").text(), "duplicate field `custom_title`"},
      {kMinimal.set("exit_code", "null").add("exit_code", "3").text(), "duplicate field `exit_code`"},
      // not a record
      {R"("t1")", "invalid type: string \"t1\", expected struct ZivaraTerminalSummary"},
      {"null", "invalid type: null, expected struct ZivaraTerminalSummary"},
      {"7", "invalid type: integer `7`, expected struct ZivaraTerminalSummary"},
  });
}

TEST(TerminalSummary, ArrayForm) {
  const std::string head = R"(["t1",null,"","/bin/sh","","",1,80,24,"exited",null,9,false,5)";
  const std::string length = "expected struct ZivaraTerminalSummary with 15 elements";
  expect_outcomes<S>({
      {head + ",3]", "ok"},
      {head + "]", "ok"},
      {head + ",3,4]", "trailing characters"},
      {R"(["t1",null,"","/bin/sh","","",1,80,24,"exited",null,9,false])", "invalid length 13, " + length},
      {R"(["t1"])", "invalid length 1, " + length},
      {"[]", "invalid length 0, " + length},
      {R"(["t1",5,"","/bin/sh","","",1,80,24,"exited",null,9,false,5])",
       "invalid type: integer `5`, expected a string"},
  });
  const auto short_form = read_both<S>(head + "]");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->attached_viewers, 0);
  EXPECT_FALSE(short_form->custom_title);
  EXPECT_FALSE(short_form->exit_code);
  EXPECT_EQ(short_form->created_at_ms, 5u);
  EXPECT_EQ(short_form->state, kTerminalExited);
}

TEST(TerminalSummary, ListsReadWholeOrNotAtAll) {
  using List = std::vector<S>;
  const auto empty = read_both<List>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::string good = kMinimal.text();
  const auto two = read_both<List>("[" + good + "," + std::string(kFullText) + "]");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1], full_summary());
  EXPECT_EQ(outcome<List>("[" + good + "," + good + "," + kMinimal.drop("pid").text() + "]"), "missing field `pid`");
  EXPECT_EQ(outcome<List>("null"), "invalid type: null, expected a sequence");
}

TEST(TerminalSummary, FaultsCarryTheirPositionInText) {
  const auto r = read_text<S>("{\n\"term_id\":\"t1\",\n\"pid\":-1}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `-1`, expected u32 at line 3 column 8");
}

TEST(TerminalSummary, DebugForm) {
  EXPECT_EQ(json::debug_text(full_summary()),
            "ZivaraTerminalSummary { term_id: \"t1\", custom_title: Some(\"build\"), osc_title: \"vim main.c\", "
            "shell: \"/bin/bash\", foreground_cmd: \"vim\", cwd: \"/home/u\", pid: 4242, cols: 80, rows: 24, "
            "state: \"running_task\", exit_code: Some(-1), current_offset: 1024, bell_pending: true, "
            "created_at_ms: 1700000000000, attached_viewers: 2 }");
  S s = full_summary();
  s.custom_title.reset();
  s.exit_code.reset();
  s.cwd = "a\"b";
  const std::string d = json::debug_text(s);
  EXPECT_NE(d.find("custom_title: None,"), std::string::npos) << d;
  EXPECT_NE(d.find("exit_code: None,"), std::string::npos) << d;
  EXPECT_NE(d.find("cwd: \"a\\\"b\""), std::string::npos) << d;
}

}  // namespace
}  // namespace wevi_proto::test
