// User feedback: a report submitted to "/v1/feedback/submit" (read from the
// UI's IPC argument and written unchanged but for unknown keys), its receipt,
// and the status lookup of earlier reports with their public replies
// ("/v1/feedback/lookup").
//
// Every record here also reads from the array form, its values in member
// order. Optional members are left out when none; everything else is always
// written. No text is checked for form or size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/account/secret_text.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// Every member has a default: {} and [] are valid.
struct FeedbackSystemDiagnostics {
  std::string os_platform;
  std::string os_version;
  std::string cpu_arch;
  std::optional<std::uint32_t> memory_gb;  // whole gigabytes
  std::optional<std::string> screen_info;
  std::optional<std::string> extra_summary;
  friend bool operator==(const FeedbackSystemDiagnostics&, const FeedbackSystemDiagnostics&) = default;
};
WEVI_JSON_RECORD(FeedbackSystemDiagnostics);

// All three required.
struct FeedbackScreenshotUpload {
  std::string file_name;
  std::string content_type;  // media type
  std::string data_base64;   // as the UI gives it (a data URL)
  friend bool operator==(const FeedbackScreenshotUpload&, const FeedbackScreenshotUpload&) = default;
};
WEVI_JSON_RECORD(FeedbackScreenshotUpload);

// `product` and `description` required; array form of 4 to 10 values.
struct CloudFeedbackSubmitRequest {
  std::string product;  // "wevi-remote"
  std::string category;
  std::string title;
  std::string description;
  std::optional<std::string> app_version;
  std::optional<FeedbackSystemDiagnostics> system_info;
  std::optional<std::string> contact_email;
  std::vector<FeedbackScreenshotUpload> screenshots;
  std::optional<std::string> diagnostic_log;
  std::vector<std::string> consented_fields;  // what the user agreed to send, in order
  friend bool operator==(const CloudFeedbackSubmitRequest&, const CloudFeedbackSubmitRequest&) = default;
};
WEVI_JSON_RECORD(CloudFeedbackSubmitRequest);

// The receipt; all required, written to the UI with all three keys.
struct CloudFeedbackSubmitResponse {
  std::string feedback_id;
  SecretText lookup_token;  // with the id, what later lookups present
  std::uint64_t created_at_ms = 0;
  friend bool operator==(const CloudFeedbackSubmitResponse&, const CloudFeedbackSubmitResponse&) = default;
};
WEVI_JSON_RECORD(CloudFeedbackSubmitResponse);

// One earlier report to look up; both required.
struct CloudFeedbackLookupTicket {
  std::string feedback_id;
  SecretText lookup_token;
  friend bool operator==(const CloudFeedbackLookupTicket&, const CloudFeedbackLookupTicket&) = default;
};
WEVI_JSON_RECORD(CloudFeedbackLookupTicket);

// The lookup body; written only.
struct CloudFeedbackLookupRequest {
  std::vector<CloudFeedbackLookupTicket> tickets;  // in the order given
  friend bool operator==(const CloudFeedbackLookupRequest&, const CloudFeedbackLookupRequest&) = default;
};
WEVI_JSON_RECORD(CloudFeedbackLookupRequest);

// One public reply; all four required.
struct CloudFeedbackReplyPublic {
  std::string reply_id;
  std::string responder_name;
  std::string body_text;
  std::uint64_t created_at_ms = 0;
  friend bool operator==(const CloudFeedbackReplyPublic&, const CloudFeedbackReplyPublic&) = default;
};
WEVI_JSON_RECORD(CloudFeedbackReplyPublic);

// One report's state; all but `replies` required (array form: 7 or 8 values).
struct CloudFeedbackStatusItem {
  std::string feedback_id;
  std::string product;
  std::string category;
  std::string description_excerpt;
  std::string status;  // "pending", "in_progress", "replied", "resolved", or the service's own
  std::uint64_t screenshot_count = 0;
  std::uint64_t created_at_ms = 0;
  std::vector<CloudFeedbackReplyPublic> replies;
  friend bool operator==(const CloudFeedbackStatusItem&, const CloudFeedbackStatusItem&) = default;
};
WEVI_JSON_RECORD(CloudFeedbackStatusItem);

// The lookup reply body; read only. No `items` key: no items.
struct CloudFeedbackLookupResponse {
  std::vector<CloudFeedbackStatusItem> items;
  friend bool operator==(const CloudFeedbackLookupResponse&, const CloudFeedbackLookupResponse&) = default;
};
WEVI_JSON_RECORD(CloudFeedbackLookupResponse);

}  // namespace wevi_proto::cloud
