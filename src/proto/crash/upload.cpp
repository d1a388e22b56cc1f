/*
 * Defines the JSON form of the crash report and its answer, and rebuilds a report for sending.
 * into_sanitized starts from an empty request and fills it member by member, so a part that is not
 * deliberately carried over does not go out. Required texts get a fallback when nothing is left of
 * them, optional ones become absent, and three parts also depend on consent. The consent list is
 * written last because it is derived from what the new request then holds.
 */
#include "proto/crash/upload.hpp"

#include <algorithm>
#include <string_view>

#include "proto/crash/scrub.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

using namespace wevi_proto::json;

using Request = AnonymousCrashReportRequest;
WEVI_JSON_RECORD_IMPL(AnonymousCrashReportRequest, "AnonymousCrashReportRequest", Positional::Yes,
                      required("product", &Request::product), required("app_version", &Request::app_version),
                      required("crash_kind", &Request::crash_kind),
                      optional("signal_or_code", &Request::signal_or_code, Emit::OmitIfAbsent),
                      required("error_summary", &Request::error_summary),
                      optional("location", &Request::location, Emit::OmitIfAbsent),
                      optional("backtrace", &Request::backtrace, Emit::OmitIfAbsent),
                      required("uptime_secs", &Request::uptime_secs),
                      required("occurred_at_ms", &Request::occurred_at_ms),
                      defaulted("consented_fields", &Request::consented_fields, std::vector<std::string>{}),
                      optional("environment", &Request::environment, Emit::OmitIfAbsent),
                      defaulted("breadcrumbs", &Request::breadcrumbs, std::vector<std::string>{}, Emit::OmitIfEmpty),
                      optional("user_note", &Request::user_note, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(AnonymousCrashReportResponse, "AnonymousCrashReportResponse", Positional::Yes,
                      required("accepted", &AnonymousCrashReportResponse::accepted),
                      required("crash_id", &AnonymousCrashReportResponse::crash_id),
                      required("fingerprint", &AnonymousCrashReportResponse::fingerprint))

namespace {

// Trimmed and cut to `n` characters, not scrubbed.
std::string cut(std::string_view text, std::size_t n) {
  // first_chars gives a view, which is copied into a string within the same expression, while the
  // converted text it may point into still lives. The limit counts characters, so the result can
  // have more than `n` bytes.
  return std::string(first_chars(unicode::from_utf8_lossy(unicode::trim_white_space(text)), n));
}

// Trimmed, scrubbed, then cut to `n` characters.
std::string clean(std::string_view text, std::size_t n) { return scrub_and_cut(unicode::trim_white_space(text), n); }

// A text with nothing left after cleaning counts as absent: "   " gives none, not an empty string,
// so the member is left out of the JSON.
std::optional<std::string> clean_present(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  std::string c = clean(*text, n);
  if (c.empty()) return std::nullopt;
  return c;
}

// Changes A to Z only and does not depend on the locale; the bytes of multi-byte characters pass
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// " Breadcrumbs " consents to "breadcrumbs", while "breadcrumb" does not, since the whole trimmed
// name must match.
bool consents_to(const std::vector<std::string>& consents, std::string_view field) {
  return std::any_of(consents.begin(), consents.end(),
                     [&](const std::string& c) { return equals_ascii_folded(unicode::trim_white_space(c), field); });
}

std::string or_fallback(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

AnonymousCrashReportRequest AnonymousCrashReportRequest::into_sanitized() && {
  AnonymousCrashReportRequest out;
  // The product is matched, not passed on, so no free text gets through: " WeviVM " becomes
  // "wevivm", and anything else, an empty text included, becomes "wevi-remote".
  std::string product_word(unicode::trim_white_space(product));
  std::transform(product_word.begin(), product_word.end(), product_word.begin(), ascii_lower);
  out.product = product_word == "wevivm" ? "wevivm" : "wevi-remote";
  out.app_version = clean(app_version, 64);
  if (out.app_version.empty()) out.app_version = policy::app_display_version();
  out.crash_kind = or_fallback(clean(crash_kind, 64), "abnormal_exit");
  // The signal, location and backtrace do not depend on consent; they are absent only when the
  // input has none or cleaning empties them.
  out.signal_or_code = clean_present(signal_or_code, 120);
  out.error_summary = or_fallback(clean(error_summary, 1024), "Unexpected process termination");
  out.location = clean_present(location, 256);
  out.backtrace = clean_present(backtrace, 8000);
  // Consent alone adds nothing: without an environment in the input the member stays absent, and
  // so does its name in the final list.
  if (environment && consents_to(consented_fields, "environment")) {
    CrashEnvironmentMetadata env;
    env.os_platform = cut(environment->os_platform, 48);
    env.os_version = clean(environment->os_version, 96);
    env.cpu_arch = cut(environment->cpu_arch, 32);
    env.cpu_brand = clean_present(environment->cpu_brand, 96);
    env.memory_gb = environment->memory_gb;
    env.gpu_or_renderer = clean_present(environment->gpu_or_renderer, 128);
    if (environment->locale) {
      std::string locale = cut(*environment->locale, 32);
      // A blank locale leaves the member unset instead of sending an empty text.
      if (!locale.empty()) env.locale = std::move(locale);
    }
    out.environment = std::move(env);
  }
  if (consents_to(consented_fields, "breadcrumbs")) {
    // The limit is on lines looked at, not lines kept. Of 25 breadcrumbs with 3 blank ones among
    // the first 20, 17 are sent and the last 5 are not used to fill up.
    const std::size_t examined = std::min<std::size_t>(breadcrumbs.size(), 20);
    for (std::size_t i = 0; i < examined; ++i) {
      std::string line = clean(breadcrumbs[i], 240);
      if (!line.empty()) out.breadcrumbs.push_back(std::move(line));
    }
  }
  if (consents_to(consented_fields, "user_note")) out.user_note = clean_present(user_note, 2000);
  out.uptime_secs = uptime_secs;
  out.occurred_at_ms = occurred_at_ms;
  // The names come from the parts present in `out`, not from the input's list. Consent to a note
  // that turned out blank is therefore not repeated, unknown names and duplicates vanish, and the
  // order is fixed.
  if (out.environment) out.consented_fields.emplace_back("environment");
  if (!out.breadcrumbs.empty()) out.consented_fields.emplace_back("breadcrumbs");
  if (out.user_note) out.consented_fields.emplace_back("user_note");
  return out;
}

}  // namespace wevi_proto::crash
