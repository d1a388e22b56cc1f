// The crash report upload: the body sent to the crash-report intake, its
// answer, and the last sanitizing pass before a report leaves the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/crash/records.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::crash {

// Written compactly; absent optional members and an empty `breadcrumbs` are
// left out.
struct AnonymousCrashReportRequest {
  std::string product;
  std::string app_version;
  std::string crash_kind;
  std::optional<std::string> signal_or_code;
  std::string error_summary;
  std::optional<std::string> location;
  std::optional<std::string> backtrace;
  std::uint64_t uptime_secs = 0;
  std::uint64_t occurred_at_ms = 0;
  std::vector<std::string> consented_fields;
  std::optional<CrashEnvironmentMetadata> environment;
  std::vector<std::string> breadcrumbs;
  std::optional<std::string> user_note;
  friend bool operator==(const AnonymousCrashReportRequest&, const AnonymousCrashReportRequest&) = default;

  // Keeps only the optional parts named in `consented_fields` ("environment",
  // "breadcrumbs", "user_note"; trimmed, ASCII case ignored), scrubs, trims
  // and cuts every text again, fills empty required texts with fixed values
  // and rewrites `consented_fields` to the optional parts really sent.
  AnonymousCrashReportRequest into_sanitized() &&;
};
WEVI_JSON_RECORD(AnonymousCrashReportRequest);

// The intake's answer; all three members required.
struct AnonymousCrashReportResponse {
  bool accepted = false;
  std::string crash_id;
  std::string fingerprint;
  friend bool operator==(const AnonymousCrashReportResponse&, const AnonymousCrashReportResponse&) = default;
};
WEVI_JSON_RECORD(AnonymousCrashReportResponse);

}  // namespace wevi_proto::crash
