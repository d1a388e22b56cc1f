// Host telemetry from fixture files, then once from this machine's /proc.
#include "zivara/pty/telemetry.hpp"

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

namespace {

using namespace wevi_zivara::pty;
using wevi_test::TempDir;
using wevi_test::write_file;

// These tests feed host telemetry from small fixture files in a temporary folder and from lambdas
// standing in for the host name and core count. The constructor only sets the paths and creates no
// files, so a source that a test does not write is missing. A test changes one source and collects
// again, and the new result must reflect the change. Values left in the lab carry over to later
// steps of the same test. The last test passes no sources and reads the real machine, so it checks
// bounds instead of exact values.
struct TelemetryLab {
  TempDir dir;
  TelemetrySources src;
  TelemetryLab() {
    src.os_release = dir.path() / "os-release";
    src.uptime = dir.path() / "uptime";
    src.loadavg = dir.path() / "loadavg";
    src.meminfo = dir.path() / "meminfo";
    src.disk_root = dir.path();
    src.hostname = [] { return std::optional<std::string>("box"); };
    src.cpu_count = [] { return std::optional<std::uint32_t>(2); };
  }
  // The 3 and true come back as active_terminals and screen_locked, which later tests check.
  wevi_proto::ZivaraSystemTelemetry collect() { return collect_host_system_telemetry(3, true, src); }
};

TEST(Telemetry, OsNameFromPrettyName) {
  TelemetryLab lab;
  // An empty PRETTY_NAME does not end the search: the second case goes on to the later line and
  // drops its carriage return. Double quotes are stripped, single quotes are kept, and a file
  // without the key gives "Linux".
  struct Case {
    const char* file;
    const char* name;
  } cases[] = {{"NAME=x\nPRETTY_NAME=\"Example Linux 1.0\"\n", "Example Linux 1.0"},
               {"PRETTY_NAME=\"\"\r\nID=a\r\nPRETTY_NAME=Later One\r\n", "Later One"},
               {"NAME=x\n", "Linux"},
               {"PRETTY_NAME='q'\n", "'q'"}};
  for (const auto& c : cases) {
    write_file(lab.src.os_release, c.file);
    EXPECT_EQ(lab.collect().os_name, c.name) << c.file;
  }
  std::filesystem::remove(lab.src.os_release);
  EXPECT_EQ(lab.collect().os_name, "Linux");
}

TEST(Telemetry, HostNameFallsBackThroughTheEnvironment) {
  TelemetryLab lab;
  // A blank name counts as none, and with neither variable set the fixed name is the last resort.
  lab.src.hostname = [] { return std::optional<std::string>("  \t"); };
  EXPECT_EQ(lab.collect().hostname, "wevi-host");
  lab.src.env.vars["COMPUTERNAME"] = "pc";
  EXPECT_EQ(lab.collect().hostname, "pc");
  // COMPUTERNAME is still "pc" here, so this also shows that HOSTNAME takes precedence even when
  // empty.
  lab.src.env.vars["HOSTNAME"] = "";
  EXPECT_EQ(lab.collect().hostname, "") << "a set HOSTNAME is used unchanged";
  // The explicit length of 10 keeps the NUL inside the string; a plain literal would stop at
  // "named" and test nothing.
  lab.src.hostname = [] { return std::optional<std::string>(std::string("named\0rest", 10)); };
  EXPECT_EQ(lab.collect().hostname, "named");
  // These bytes are not valid UTF-8. HOSTNAME is still set to empty text, so falling back to it
  // gives an empty name too.
  lab.src.hostname = [] { return std::optional<std::string>("\xff\xfe"); };
  EXPECT_EQ(lab.collect().hostname, "");
}

TEST(Telemetry, LoadMemoryAndUptime) {
  TelemetryLab lab;
  // The first load figure is divided by the cores and capped: 3.0 / 2 is 150%, reported as 100,
  // while 0.5 / 4 gives 12.5.
  struct Case {
    const char* load;
    std::uint32_t cores;
    float pct;
  } cases[] = {{"3.0 1 1 1/1 1", 2, 100.0f}, {"0.5 0 0", 4, 12.5f}, {"junk", 2, 0.0f}};
  for (const auto& c : cases) {
    write_file(lab.src.loadavg, c.load);
    lab.src.cpu_count = [n = c.cores] { return std::optional<std::uint32_t>(n); };
    EXPECT_FLOAT_EQ(lab.collect().cpu_usage_pct, c.pct) << c.load;
  }
  // An unknown core count is reported as one.
  lab.src.cpu_count = [] { return std::optional<std::uint32_t>(); };
  EXPECT_EQ(lab.collect().cpu_cores, 1u);
  // More memory available than total must give zero used, not an unsigned wrap-around of 100 -
  // 200.
  write_file(lab.src.meminfo, "MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  EXPECT_EQ(lab.collect().mem_total_bytes, 102400u);
  EXPECT_EQ(lab.collect().mem_used_bytes, 0u);
  // The leading plus is accepted, and used memory follows the later total: 1000 - 40 = 960 kB.
  write_file(lab.src.meminfo, "MemTotal: 100 kB\nMemAvailable: 40 kB\nMemTotal:  +1000 kB\n");
  EXPECT_EQ(lab.collect().mem_total_bytes, 1024000u) << "the last line wins";
  EXPECT_EQ(lab.collect().mem_used_bytes, 960u * 1024);
  // The fraction is cut off, not rounded up to 12346.
  write_file(lab.src.uptime, "12345.99 100.0\n");
  EXPECT_EQ(lab.collect().uptime_secs, 12345u);
  write_file(lab.src.uptime, "-5 1\n");
  EXPECT_EQ(lab.collect().uptime_secs, 0u);
}

TEST(Telemetry, WithoutProcEverythingFallsBackAndTheCallersFactsStay) {
  TelemetryLab lab;  // no files written: like a host without /proc
  const auto t = lab.collect();
  EXPECT_EQ(t.uptime_secs, 0u);
  EXPECT_EQ(t.cpu_usage_pct, 0.0f);
  EXPECT_EQ(t.mem_total_bytes, 0u);
  EXPECT_EQ(t.mem_used_bytes, 0u);
  EXPECT_GT(t.disk_total_bytes, 0u) << "the test folder's file system";
  EXPECT_EQ(t.arch, "x86_64");
  EXPECT_EQ(t.active_terminals, 3u);
  EXPECT_TRUE(t.screen_locked);
}

TEST(Telemetry, SourcesThatFailToReadCountAsMissing) {
  // Opening succeeds and reading fails, as for a /proc file of a process that
  // has just ended: the stream buffer throws, which must not escape.
  TelemetryLab lab;
  // Pointers let the loop redirect the lab's own paths to folders, which can be opened but not
  // read as files.
  for (auto* p : {&lab.src.os_release, &lab.src.uptime, &lab.src.loadavg, &lab.src.meminfo}) {
    *p = lab.dir.path() / ("folder-" + p->filename().string());
    std::filesystem::create_directory(*p);
  }
  const auto t = lab.collect();
  EXPECT_EQ(t.uptime_secs, 0u);
  EXPECT_EQ(t.mem_total_bytes, 0u);
  EXPECT_EQ(t.active_terminals, 3u);
}

TEST(Telemetry, ThisMachine) {
  const auto t = collect_host_system_telemetry(0, false);
  EXPECT_GT(t.uptime_secs, 0u);
  EXPECT_GE(t.cpu_cores, 1u);
  EXPECT_GT(t.mem_total_bytes, 0u);
  EXPECT_LE(t.mem_used_bytes, t.mem_total_bytes);
  EXPECT_GE(t.disk_total_bytes, t.disk_free_bytes);
  EXPECT_FALSE(t.hostname.empty());
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

}  // namespace
