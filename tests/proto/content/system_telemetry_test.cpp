// System telemetry: both writers (the load as f32 text and widened value),
// both readers and the debug form.
#include "proto/content/system_telemetry.hpp"

#include <cmath>
#include <limits>

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using T = ZivaraSystemTelemetry;

T sample(float load = 12.5f) {
  return T{"Debian GNU/Linux 12", "x86_64",   "box",        3600,         8, load,
           16ull << 30,           4ull << 30, 512ull << 30, 100ull << 30, 3, true};
}

const Obj kAll = {{"os_name", R"("Linux")"}, {"arch", R"("x86_64")"},   {"hostname", R"("h")"},
                  {"uptime_secs", "1"},      {"cpu_cores", "2"},        {"cpu_usage_pct", "50"},
                  {"mem_total_bytes", "3"},  {"mem_used_bytes", "4"},   {"disk_total_bytes", "5"},
                  {"disk_free_bytes", "6"},  {"active_terminals", "7"}, {"screen_locked", "false"}};

TEST(SystemTelemetry, WritesTwelveKeysInDeclarationOrder) {
  const std::string text = json::write_text(sample());
  EXPECT_EQ(text, R"({"os_name":"Debian GNU/Linux 12","arch":"x86_64","hostname":"box","uptime_secs":3600,)"
                  R"("cpu_cores":8,"cpu_usage_pct":12.5,"mem_total_bytes":17179869184,"mem_used_bytes":4294967296,)"
                  R"("disk_total_bytes":549755813888,"disk_free_bytes":107374182400,"active_terminals":3,)"
                  R"("screen_locked":true})");
  EXPECT_EQ(read_both<T>(text), sample());
}

TEST(SystemTelemetry, ValueFormSortsKeysAndWidensTheLoad) {
  const std::string printed = json::dump_value(json::write_value(sample(0.1f)));
  EXPECT_EQ(printed, R"({"active_terminals":3,"arch":"x86_64","cpu_cores":8,"cpu_usage_pct":0.10000000149011612,)"
                     R"("disk_free_bytes":107374182400,"disk_total_bytes":549755813888,"hostname":"box",)"
                     R"("mem_total_bytes":17179869184,"mem_used_bytes":4294967296,)"
                     R"("os_name":"Debian GNU/Linux 12","screen_locked":true,"uptime_secs":3600})");
  EXPECT_EQ(read_both<T>(printed), sample(0.1f));
}

TEST(SystemTelemetry, LoadIsShortestF32TextAndWidenedInTheValueForm) {
  struct LoadCase {
    float load;
    std::string_view text;   // in the compact text
    std::string_view value;  // printed from the value form
  };
  const LoadCase cases[] = {
      {12.5f, "12.5", "12.5"},
      {0.1f, "0.1", "0.10000000149011612"},
      {33.3f, "33.3", "33.29999923706055"},
      {100.0f, "100.0", "100.0"},
  };
  for (const auto& c : cases) {
    const T t = sample(c.load);
    const std::string text = json::write_text(t);
    const std::string printed = json::dump_value(json::write_value(t));
    EXPECT_NE(text.find("\"cpu_usage_pct\":" + std::string(c.text) + ","), std::string::npos) << text;
    EXPECT_NE(printed.find("\"cpu_usage_pct\":" + std::string(c.value) + ","), std::string::npos) << printed;
    EXPECT_EQ(read_both<T>(text), t);
    EXPECT_EQ(read_both<T>(printed), t);
  }
}

// A load that is not finite is written as null in both forms; that text
// does not read back, as the field takes no null. A finite one reads back.
TEST(SystemTelemetry, LoadThatIsNotFiniteIsWrittenAsNull) {
  struct FiniteCase {
    float load;
    std::string_view text;  // the load as both forms write it
  };
  const FiniteCase cases[] = {
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {0.0f, "0.0"},
      {99.5f, "99.5"},
  };
  for (const auto& c : cases) {
    const T t = sample(c.load);
    const std::string text = json::write_text(t);
    const std::string printed = json::dump_value(json::write_value(t));
    const std::string member = "\"cpu_usage_pct\":" + std::string(c.text) + ",";
    EXPECT_NE(text.find(member), std::string::npos) << text;
    EXPECT_NE(printed.find(member), std::string::npos) << printed;
    const bool finite = std::isfinite(c.load);
    EXPECT_EQ(json::write_value(t)["cpu_usage_pct"].is_null(), !finite) << c.text;
    for (const std::string& written : {text, printed}) {
      const auto back = read_both<T>(written);
      if (finite) {
        ASSERT_TRUE(back) << written << ": " << back.error().to_string();
        EXPECT_EQ(*back, t);
      } else {
        ASSERT_FALSE(back) << written;
        EXPECT_EQ(back.error().message, "invalid type: null, expected f32") << written;
      }
    }
  }
}

TEST(SystemTelemetry, LoadReadsFromAnyNumber) {
  struct NumberCase {
    std::string_view raw;
    float load;
  };
  const NumberCase cases[] = {{"42", 42.0f},
                              {"-3", -3.0f},
                              {"12.5", 12.5f},
                              {"1e2", 100.0f},
                              {"1e39", std::numeric_limits<float>::infinity()},
                              {"-1e39", -std::numeric_limits<float>::infinity()}};
  for (const auto& c : cases) {
    const auto r = read_both<T>(kAll.set("cpu_usage_pct", c.raw).text());
    ASSERT_TRUE(r) << c.raw << ": " << r.error().to_string();
    EXPECT_EQ(r->cpu_usage_pct, c.load) << c.raw;
  }
}

TEST(SystemTelemetry, ObjectFormCases) {
  expect_outcomes<T>({
      {kAll.text(), "ok"},
      {kAll.reversed().text(), "ok"},
      {kAll.drop("screen_locked").text(), "ok"},
      {kAll.set("extra", R"({"nested":[1,2,{"x":null}]})").text(), "ok"},
      {kAll.set("cpu_usage_pct", "null").text(), "invalid type: null, expected f32"},
      {kAll.set("cpu_usage_pct", R"("5")").text(), "invalid type: string \"5\", expected f32"},
      {kAll.set("screen_locked", "null").text(), "invalid type: null, expected a boolean"},
      {kAll.set("hostname", "null").text(), "invalid type: null, expected a string"},
      {kAll.set("os_name", "5").text(), "invalid type: integer `5`, expected a string"},
      {kAll.set("uptime_secs", "18446744073709551615").text(), "ok"},
      {kAll.set("uptime_secs", "18446744073709551616").text(),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kAll.set("uptime_secs", "-1").text(), "invalid value: integer `-1`, expected u64"},
      {kAll.set("uptime_secs", "3.0").text(), "invalid type: floating point `3.0`, expected u64"},
      {kAll.set("disk_free_bytes", "1e3").text(), "invalid type: floating point `1000.0`, expected u64"},
      {kAll.set("cpu_cores", "4294967295").text(), "ok"},
      {kAll.set("cpu_cores", "4294967296").text(), "invalid value: integer `4294967296`, expected u32"},
      {kAll.set("active_terminals", "null").text(), "invalid type: null, expected u32"},
      {kAll.drop("active_terminals").text(), "missing field `active_terminals`"},
      {kAll.drop("os_name").drop("active_terminals").text(), "missing field `os_name`"},
      {kAll.drop("os_name").set("OS_NAME", R"("x")").text(), "missing field `os_name`"},
      {kAll.add("hostname", R"("again")").text(), "duplicate field `hostname`"},
      {kAll.drop("screen_locked").add("screen_locked", "true").add("screen_locked", "true").text(),
       "duplicate field `screen_locked`"},
      {R"("telemetry")", "invalid type: string \"telemetry\", expected struct ZivaraSystemTelemetry"},
      {"null", "invalid type: null, expected struct ZivaraSystemTelemetry"},
  });
}

TEST(SystemTelemetry, ArrayForm) {
  const std::string ten = R"(["Linux","x86_64","h",1,2,50,3,4,5,6)";
  const std::string length = "expected struct ZivaraSystemTelemetry with 12 elements";
  expect_outcomes<T>({
      {ten + ",7,true]", "ok"},
      {ten + ",7]", "ok"},
      {ten + "]", "invalid length 10, " + length},
      {ten + ",7,true,1]", "trailing characters"},
      {ten + ",7,null]", "invalid type: null, expected a boolean"},
  });
  const auto eleven = read_both<T>(ten + ",7]");
  ASSERT_TRUE(eleven);
  EXPECT_FALSE(eleven->screen_locked);
  EXPECT_EQ(eleven->active_terminals, 7u);
  EXPECT_EQ(eleven->cpu_usage_pct, 50.0f);
}

TEST(SystemTelemetry, DebugForm) {
  EXPECT_EQ(json::debug_text(sample()),
            "ZivaraSystemTelemetry { os_name: \"Debian GNU/Linux 12\", arch: \"x86_64\", "
            "hostname: \"box\", uptime_secs: 3600, cpu_cores: 8, cpu_usage_pct: 12.5, "
            "mem_total_bytes: 17179869184, mem_used_bytes: 4294967296, disk_total_bytes: 549755813888, "
            "disk_free_bytes: 107374182400, active_terminals: 3, screen_locked: true }");
}

}  // namespace
}  // namespace wevi_proto::test
