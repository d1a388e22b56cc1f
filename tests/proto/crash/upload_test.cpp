// The upload: the last sanitizing pass over a report, and the POST the
// intake receives for each choice of the user, through the test cloud.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/crash/hooks.hpp"
#include "proto/crash/pending.hpp"
#include "proto/crash/upload.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "repeated.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/io_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_proto::crash {
namespace {

// Checks what leaves the machine when a crash report is sent. The first tests pass a filled
// request through into_sanitized and look at the cleaned texts, the cuts and the effect of the
// consents. The later ones store a crash in a temporary folder, load it, turn it into a request
// with the user's choices, sanitize that, post it to the test cloud and inspect what arrived
// there. The request built here has no consents, so its environment, breadcrumbs and note are
// dropped unless a test adds them.
AnonymousCrashReportRequest base_request() {
  AnonymousCrashReportRequest r;
  r.product = "wevi-remote";
  r.app_version = "0.1.8.0065";
  r.crash_kind = "native_signal";
  r.signal_or_code = "SIGSEGV (11)";
  r.error_summary = "Native fatal exception/signal caught by Veziz Idededed (SIGSEGV (11))";
  r.location = "src/a.cpp:1:0";
  r.backtrace = "#0 f";
  r.uptime_secs = 5;
  r.occurred_at_ms = 1700000000000;
  r.environment = CrashEnvironmentMetadata{"linux", "linux", "x86_64", std::nullopt, 16, std::nullopt, "en_US"};
  r.breadcrumbs = {"[+0s] one", "[+1s] two"};
  r.user_note = "it froze";
  return r;
}

// Takes its argument by value because into_sanitized consumes the request; a test can keep its own
// copy, change one field and sanitize it again.
AnonymousCrashReportRequest sanitized(AnonymousCrashReportRequest r) { return std::move(r).into_sanitized(); }

using crash_test::repeated;

TEST(Sanitize, RequiredTextsAreNormalisedOrFilled) {
  struct Row {
    std::string product, app_version, crash_kind, error_summary;
    std::string want_product, want_version, want_kind, want_summary;
  };
  // Asked for at run time, since a blank version is filled with the version of the running program
  // and a fixed text would go stale.
  const std::string display = policy::app_display_version();
  const Row rows[] = {
      {" WEVIVM ", "1.0", "panic", "boom", "wevivm", "1.0", "panic", "boom"},
      {"Wevi-Remote2", "   ", "", " \n ", "wevi-remote", display, "abnormal_exit", "Unexpected process termination"},
      {"", " v2 at /home/alice ", "k", "mail alice@example.com", "wevi-remote", "v2 at /home/<USER>", "k",
       "mail <EMAIL>"},
  };
  for (const auto& row : rows) {
    auto r = base_request();
    r.product = row.product;
    r.app_version = row.app_version;
    r.crash_kind = row.crash_kind;
    r.error_summary = row.error_summary;
    const auto s = sanitized(r);
    EXPECT_EQ(s.product, row.want_product);
    EXPECT_EQ(s.app_version, row.want_version);
    EXPECT_EQ(s.crash_kind, row.want_kind);
    EXPECT_EQ(s.error_summary, row.want_summary);
  }
}

TEST(Sanitize, OptionalTextsAreCutInCharactersAndBlankOnesGo) {
  auto r = base_request();
  // These 10,000 letters take 20,000 bytes. Keeping 8000 characters leaves 16,000 bytes, whereas a
  // cut at 8000 bytes would leave only 4000 letters.
  r.backtrace = repeated("\u00e9", 10'000);
  r.signal_or_code = "  ";
  r.location = repeated("l", 300);
  auto s = sanitized(r);
  EXPECT_EQ(s.backtrace, repeated("\u00e9", 8000));
  EXPECT_FALSE(s.signal_or_code);
  EXPECT_EQ(s.location, repeated("l", 256));
  // The request still holds its uncut texts here, as the call above worked on a copy.
  r.error_summary = repeated("e", 1500);
  EXPECT_EQ(sanitized(r).error_summary.size(), 1024u);
}

TEST(Sanitize, ConsentsChooseTheOptionalPartsAndTheListSaysWhatIsSent) {
  struct Row {
    std::vector<std::string> consents;
    std::optional<std::string> note;
    bool environment, breadcrumbs, user_note;
    std::vector<std::string> sent;
  };
  // A consent is trimmed and compared without regard to case, but must be the full name, so "env"
  // grants nothing. A part is sent only when it is both consented to and not empty: a note of ""
  // also vanishes from the list. The list is rebuilt in a fixed order, whatever order the user's
  // choices came in.
  const Row rows[] = {
      {{}, "n", false, false, false, {}},
      {{" Environment "}, "n", true, false, false, {"environment"}},
      {{"env", "environments", "breadcrumb"}, "n", false, false, false, {}},
      {{"breadcrumbs", "user_note"}, "", false, true, false, {"breadcrumbs"}},
      {{"user_note", "BREADCRUMBS", "environment"}, "n", true, true, true, {"environment", "breadcrumbs", "user_note"}},
      {{"user_note"}, std::nullopt, false, false, false, {}},
  };
  for (const auto& row : rows) {
    auto r = base_request();
    r.consented_fields = row.consents;
    r.user_note = row.note;
    const auto s = sanitized(r);
    EXPECT_EQ(s.environment.has_value(), row.environment);
    EXPECT_EQ(!s.breadcrumbs.empty(), row.breadcrumbs);
    EXPECT_EQ(s.user_note.has_value(), row.user_note);
    EXPECT_EQ(s.consented_fields, row.sent);
  }
}

TEST(Sanitize, BreadcrumbsAndEnvironmentAreCleanedPartByPart) {
  auto r = base_request();
  r.consented_fields = {"breadcrumbs", "environment"};
  r.breadcrumbs.clear();
  for (int i = 0; i < 25; ++i) r.breadcrumbs.push_back(i == 1 ? "   " : "line " + std::to_string(i));
  // The path lies beyond the 240 characters that are kept, so the result is nothing but the letter
  // b.
  r.breadcrumbs[0] = repeated("b", 300) + " at /home/alice";
  // The members have their own limits: 48 for the platform, 32 for the processor type and 128 for
  // the renderer. The blank brand and locale become unset, and the memory size passes through
  // unchanged.
  r.environment = CrashEnvironmentMetadata{
      repeated("p", 60), " linux /home/alice/x ", repeated("a", 40), "  ", 32, repeated("g", 200), " "};
  const auto s = sanitized(r);
  ASSERT_EQ(s.breadcrumbs.size(), 19u);
  EXPECT_EQ(s.breadcrumbs[0], repeated("b", 240));
  EXPECT_EQ(s.breadcrumbs[1], "line 2");
  EXPECT_EQ(s.breadcrumbs.back(), "line 19");
  ASSERT_TRUE(s.environment);
  EXPECT_EQ(s.environment->os_platform, repeated("p", 48));
  EXPECT_EQ(s.environment->os_version, "linux /home/<USER>/x");
  EXPECT_EQ(s.environment->cpu_arch, repeated("a", 32));
  EXPECT_FALSE(s.environment->cpu_brand);
  EXPECT_EQ(s.environment->memory_gb, 32u);
  EXPECT_EQ(s.environment->gpu_or_renderer, repeated("g", 128));
  EXPECT_FALSE(s.environment->locale);
}

TEST(Sanitize, WithoutConsentTheBodyCarriesNoOptionalPart) {
  const std::string body = json::write_text(sanitized(base_request()));
  const auto j = nlohmann::json::parse(body);
  // The keys must be missing, not null. The consent list is different: it is written even when
  // empty, so the receiver can see that nothing optional was granted.
  for (const char* key : {"environment", "breadcrumbs", "user_note"}) EXPECT_FALSE(j.contains(key)) << body;
  EXPECT_EQ(j.at("consented_fields"), nlohmann::json::array());
}

TEST(Response, AllThreeMembersAreRequired) {
  // The parentheses around the expected value keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(json::read_text<AnonymousCrashReportResponse>(R"({"accepted":true,"crash_id":"c1","fingerprint":"f"})"),
            (AnonymousCrashReportResponse{true, "c1", "f"}));
  auto missing = json::read_text<AnonymousCrashReportResponse>(R"({"accepted":true,"crash_id":"c1"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `fingerprint`"), std::string::npos) << missing.error().message;
}

// The request the crash-report command builds from a pending report and the user's choices.
AnonymousCrashReportRequest request_from(const LocalCrashPendingReport& p, std::vector<std::string> consents,
                                         std::optional<std::string> note) {
  AnonymousCrashReportRequest r;
  r.product = p.product;
  r.app_version = p.app_version;
  r.crash_kind = p.crash_kind;
  r.signal_or_code = p.signal_or_code;
  r.error_summary = p.error_summary;
  r.location = p.location;
  r.backtrace = p.backtrace_scrubbed;
  r.uptime_secs = p.uptime_secs;
  r.occurred_at_ms = p.occurred_at_ms;
  r.consented_fields = std::move(consents);
  // The environment, breadcrumbs and note are copied whatever the consents say. Leaving out what
  // was not granted is the work of into_sanitized, so this request must pass through it before it
  // is sent.
  r.environment = p.env_preview;
  r.breadcrumbs = p.breadcrumbs_scrubbed;
  r.user_note = std::move(note);
  return r;
}

// Gives the tests a running test cloud, a temporary folder and an environment without proxy
// settings. A proxy taken from the machine could otherwise carry the requests past the test cloud.
class Upload : public ::testing::Test {
 protected:
  Upload() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(name);
  }
  // A fatal failure here keeps the test body from running; the constructor could not do this,
  // since ASSERT macros need a function that returns void.
  void SetUp() override { ASSERT_TRUE(cloud_.started()) << "the cloud fixture did not start"; }

  wevi_zivara::cloud::CloudClient client(const std::string& base) {
    wevi_zivara::cloud::HttpClientSettings s;
    // Bounds the whole request, so that a server that does not answer fails the test instead of
    // hanging it.
    s.total_timeout = std::chrono::seconds(10);
    return wevi_zivara::cloud::CloudClient(base, wevi_zivara::cloud::HttpClient::make(s),
                                           wevi_zivara::cloud::HttpClient::make(s));
  }

  wevi_test::ScopedEnv env_;
  wevi_test::CloudFixture cloud_;
  wevi_test::TempDir dir_;
};

TEST_F(Upload, EachChoiceGivesOnePostCarryingExactlyTheConsentedParts) {
  const auto written = record_component_crash(dir_.path(), "wevi-remote", "0.1.8", "webview_fatal",
                                              std::string_view("unhandled_frontend_error"), "TypeError",
                                              std::string_view("at f (app.js:1:2)"));
  ASSERT_TRUE(written);
  const auto pending = load_pending_crash_report(std::nullopt, dir_.path());
  ASSERT_TRUE(pending);
  auto with_breadcrumbs = *pending;
  // Gives the list a known line, because an empty list is left out of the body and the rows that
  // consent to breadcrumbs would then miss their key.
  with_breadcrumbs.breadcrumbs_scrubbed = {"[+2s] clicked connect"};
  constexpr const char* kPath = "/v1/public/crash-reports";
  // The location is not expected, as the crash recorded above was given none; the signal and
  // backtrace are here because it was given both.
  const std::vector<std::string> always{"product",        "app_version",    "crash_kind",
                                        "signal_or_code", "error_summary",  "backtrace",
                                        "uptime_secs",    "occurred_at_ms", "consented_fields"};
  struct Row {
    std::vector<std::string> consents;
    std::optional<std::string> note;
    std::vector<std::string> extra_keys;
  };
  const Row rows[] = {
      {{}, "ignored", {}},
      {{"environment"}, std::nullopt, {"environment"}},
      {{"breadcrumbs", "user_note"}, "", {"breadcrumbs"}},
      {{"Environment", "breadcrumbs", "user_note"},
       "mail me at alice@example.com",
       {"environment", "breadcrumbs", "user_note"}},
  };
  std::size_t sent = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.consents));
    auto body = request_from(with_breadcrumbs, row.consents, row.note);
    // A base with trailing slashes loses them.
    auto answer = wevi_test::run_to_completion(
        client(cloud_.base_url() + "//").submit_anonymous_crash_report(std::move(body).into_sanitized()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->accepted);
    EXPECT_TRUE(answer->crash_id.starts_with("crash-"));
    const auto requests = cloud_.requests_for(kPath);
    // The cloud's list grows over the rows, so the first row expects 1 request and the fourth
    // expects 4. A retry or a duplicate would break the count.
    ASSERT_EQ(requests.size(), ++sent);
    const auto& req = requests.back();
    EXPECT_EQ(req.value("method", ""), "POST");
    // The report goes out without credentials, so the request itself does not say which account it
    // came from.
    EXPECT_FALSE(req.at("headers").contains("authorization"));
    EXPECT_EQ(req.at("headers").value("user-agent", ""), "WeviCrashGuard/1.0");
    const auto j = nlohmann::json::parse(req.value("body", ""));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::vector<std::string> want = always;
    want.insert(want.end(), row.extra_keys.begin(), row.extra_keys.end());
    // nlohmann::json keeps object keys sorted, so the expected names need sorting too before the
    // lists can be compared.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << j.dump();
    // The extra keys serve as the expected consent list as well, which is why the rows give them
    // in the fixed order that sanitizing produces.
    EXPECT_EQ(j.at("consented_fields").get<std::vector<std::string>>(), row.extra_keys);
    if (j.contains("user_note")) EXPECT_EQ(j.at("user_note"), "mail me at <EMAIL>");
  }
  // Without a path the count covers the requests to every address of the test cloud, so a stray
  // call elsewhere would make it larger than the four posts.
  EXPECT_EQ(cloud_.requests_for().size(), sent) << "nothing else was sent";
}

TEST_F(Upload, FailuresNameTheirCause) {
  const auto body = sanitized(base_request());
  // Three stages can fail, and each has its own message: the server answers with an error status,
  // the answer cannot be read, or no connection is made.
  cloud_.reply("/v1/public/crash-reports", {{"method", "POST"}, {"status", 503}, {"body", ""}, {"times", 1}});
  auto failed = wevi_test::run_to_completion(client(cloud_.base_url()).submit_anonymous_crash_report(body));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP 503 Service Unavailable");
  // A success status with a body that lacks crash_id and fingerprint, both required, so the
  // failure comes from reading the answer.
  cloud_.reply("/v1/public/crash-reports", {{"method", "POST"}, {"json", {{"accepted", true}}}, {"times", 1}});
  auto unreadable = wevi_test::run_to_completion(client(cloud_.base_url()).submit_anonymous_crash_report(body));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("invalid crash report response: ")) << unreadable.error();
  auto refused = wevi_test::run_to_completion(client(cloud_.refused_base_url()).submit_anonymous_crash_report(body));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("anonymous crash upload failed: ")) << refused.error();
}

TEST_F(Upload, LoadingAndDismissingSendNothing) {
  // Every HTTP client of this process would go through the test cloud as its proxy.
  env_.set("http_proxy", cloud_.base_url());
  env_.set("https_proxy", cloud_.base_url());
  ASSERT_TRUE(
      record_component_crash(dir_.path(), "wevi-remote", "0.1.8", "webview_fatal", std::nullopt, "x", std::nullopt));
  const auto pending = load_pending_crash_report(std::nullopt, dir_.path());
  ASSERT_TRUE(pending);
  remove_pending_crash_report(pending->report_id, dir_.path(), pending->pending_file_path);
  // Finding no report proves that the dismissal removed the stored one, not just that it sent
  // nothing.
  EXPECT_FALSE(load_pending_crash_report(std::nullopt, dir_.path()));
  EXPECT_TRUE(cloud_.requests_for().empty());
}

}  // namespace
}  // namespace wevi_proto::crash
