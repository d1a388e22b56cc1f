#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger_fixture.hpp"
#include "proto/diag/diag.hpp"
#include "proto/diag/trace.hpp"

namespace wevi_proto::diag {
namespace {

using testing::DiagLoggerTest;

TEST(WeviTracingDiagSubscriberFilter, PassesAlertsAndOwnInfo) {
  testing::ManualClock clock;
  DiagLogger logger(DiagLoggerHooks{&clock, {}});
  const WeviTracingDiagSubscriber subscriber(logger);
  struct Case {
    TraceLevel level;
    const char* target;
    bool wanted;
  };
  for (const auto& c : {Case{TraceLevel::Error, "hyper", true}, Case{TraceLevel::Warn, "rustls", true},
                        Case{TraceLevel::Info, "wevi_zivara::ws", true}, Case{TraceLevel::Info, "wevi", true},
                        Case{TraceLevel::Info, "wev", false}, Case{TraceLevel::Info, "asio", false},
                        Case{TraceLevel::Info, "Wevi_app", false}, Case{TraceLevel::Debug, "wevi_app", false},
                        Case{TraceLevel::Trace, "wevi_app", false}}) {
    EXPECT_EQ(subscriber.enabled(c.level, c.target), c.wanted) << c.target;
  }
}

class TraceToDiagTest : public DiagLoggerTest {
 protected:
  void emit(TraceLevel level, std::string_view target, std::initializer_list<TraceField> fields) {
    WeviTracingDiagSubscriber subscriber(logger);
    subscriber.event(TraceEvent{level, target, std::span<const TraceField>(fields.begin(), fields.size())});
  }
};

TEST_F(TraceToDiagTest, BuildsTheLineFromMessageAndFields) {
  start();
  emit(TraceLevel::Warn, "wevi_zivara::ws", {{"message", "handshake slow"}, {"peer", "relay-1"}});
  emit(TraceLevel::Info, "wevi_app", {{"port", "17581", false}, {"proto", "http"}});
  emit(TraceLevel::Error, "hyper", {{"message", "\"\"quoted\"", false}, {"code", "5", false}});
  emit(TraceLevel::Warn, "wevi_app", {{"message", "first"}, {"message", "second"}});
  emit(TraceLevel::Info, "asio", {{"message", "library chatter"}});
  emit(TraceLevel::Warn, "rustls", {{"message", "library warning"}});
  emit(TraceLevel::Error, "wevi_app", {});
  const auto got = entries();
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
            (std::vector<std::string>{"[WARN] [wevi_zivara::ws] handshake slow peer=relay-1",
                                      "[INFO] [wevi_app] port=17581 proto=http", "[ERROR] [hyper] quoted code=5",
                                      "[WARN] [wevi_app] second", "[WARN] [rustls] library warning"}));
}

TEST(DiagFieldVisitor, JoinsWithoutStraySpaces) {
  DiagFieldVisitor only_fields;
  only_fields.record_debug("n", "3");
  only_fields.record_str("s", "x y");
  EXPECT_EQ(only_fields.text(), "n=3 s=x y");
  DiagFieldVisitor nothing;
  EXPECT_EQ(nothing.text(), "");
}

// The process-wide calls: the only test here that touches process state.
std::vector<std::string> g_crumbs;
void collect_crumb(std::string_view crumb) { g_crumbs.emplace_back(crumb); }

TEST(ProcessDiagLog, BreadcrumbSeamInitialisationAndTraceSubscriber) {
  set_crash_breadcrumb_hook(collect_crumb);
  record_diag(DiagLevel::Error, "early", "before init");
  EXPECT_EQ(g_crumbs, std::vector<std::string>{"[ERROR] [early] before init"});
  EXPECT_EQ(get_diagnostic_log_snapshot(100, false, false), DiagnosticLogSnapshot{});
  trace_event(TraceLevel::Warn, "wevi_app", {{"message", "no subscriber yet"}});

  testing::TempDir dir;
  init_diagnostic_logger("wevi-remote", "0.1.8", dir.path());
  trace_event(TraceLevel::Info, "wevi_zivara::net", {{"message", "lan up"}});
  trace_event(TraceLevel::Info, "tokio", {{"message", "ignored"}});
  record_diag(DiagLevel::Warn, "net.env", "direct call");
  EXPECT_TRUE(trace_enabled(TraceLevel::Info, "wevi_app"));
  EXPECT_FALSE(trace_enabled(TraceLevel::Debug, "wevi_app"));
  EXPECT_FALSE(set_global_trace_subscriber(std::make_unique<WeviTracingDiagSubscriber>(process_diag_logger())));

  const auto entries = testing::file_entries(dir.path() / "diagnostics" / "wevi-diag.log");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].starts_with("[INFO] [app.boot] product=wevi-remote"));
  EXPECT_EQ(entries[1], "[INFO] [wevi_zivara::net] lan up");
  EXPECT_EQ(entries[2], "[WARN] [net.env] direct call");
  EXPECT_EQ(g_crumbs.back(), "[WARN] [net.env] direct call");
  EXPECT_EQ(get_diagnostic_log_snapshot(20, false, false).total_lines, 3u);
  clear_diagnostic_logs();
  EXPECT_EQ(get_diagnostic_log_snapshot(20, false, false).total_lines, 1u);
  set_crash_breadcrumb_hook(nullptr);
}

}  // namespace
}  // namespace wevi_proto::diag
