#include "proto/account_feedback/feedback.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

using Diag = FeedbackSystemDiagnostics;
WEVI_JSON_RECORD_IMPL(FeedbackSystemDiagnostics, "FeedbackSystemDiagnostics", Positional::YesFieldIndex,
                      defaulted("os_platform", &Diag::os_platform, std::string{}),
                      defaulted("os_version", &Diag::os_version, std::string{}),
                      defaulted("cpu_arch", &Diag::cpu_arch, std::string{}),
                      defaulted("memory_gb", &Diag::memory_gb, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("screen_info", &Diag::screen_info, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("extra_summary", &Diag::extra_summary, std::nullopt, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(FeedbackScreenshotUpload, "FeedbackScreenshotUpload", Positional::YesFieldIndex,
                      required("file_name", &FeedbackScreenshotUpload::file_name),
                      required("content_type", &FeedbackScreenshotUpload::content_type),
                      required("data_base64", &FeedbackScreenshotUpload::data_base64))

using Submit = CloudFeedbackSubmitRequest;
WEVI_JSON_RECORD_IMPL(CloudFeedbackSubmitRequest, "CloudFeedbackSubmitRequest", Positional::YesFieldIndex,
                      required("product", &Submit::product), defaulted("category", &Submit::category, std::string{}),
                      defaulted("title", &Submit::title, std::string{}), required("description", &Submit::description),
                      defaulted("app_version", &Submit::app_version, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("system_info", &Submit::system_info, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("contact_email", &Submit::contact_email, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("screenshots", &Submit::screenshots, std::vector<FeedbackScreenshotUpload>{}),
                      defaulted("diagnostic_log", &Submit::diagnostic_log, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("consented_fields", &Submit::consented_fields, std::vector<std::string>{}))

WEVI_JSON_RECORD_IMPL(CloudFeedbackSubmitResponse, "CloudFeedbackSubmitResponse", Positional::YesFieldIndex,
                      required("feedback_id", &CloudFeedbackSubmitResponse::feedback_id),
                      required("lookup_token", &CloudFeedbackSubmitResponse::lookup_token),
                      required("created_at_ms", &CloudFeedbackSubmitResponse::created_at_ms))

WEVI_JSON_RECORD_IMPL(CloudFeedbackLookupTicket, "CloudFeedbackLookupTicket", Positional::YesFieldIndex,
                      required("feedback_id", &CloudFeedbackLookupTicket::feedback_id),
                      required("lookup_token", &CloudFeedbackLookupTicket::lookup_token))

WEVI_JSON_RECORD_IMPL(CloudFeedbackLookupRequest, "CloudFeedbackLookupRequest", Positional::YesFieldIndex,
                      required("tickets", &CloudFeedbackLookupRequest::tickets))

WEVI_JSON_RECORD_IMPL(CloudFeedbackReplyPublic, "CloudFeedbackReplyPublic", Positional::YesFieldIndex,
                      required("reply_id", &CloudFeedbackReplyPublic::reply_id),
                      required("responder_name", &CloudFeedbackReplyPublic::responder_name),
                      required("body_text", &CloudFeedbackReplyPublic::body_text),
                      required("created_at_ms", &CloudFeedbackReplyPublic::created_at_ms))

using Item = CloudFeedbackStatusItem;
WEVI_JSON_RECORD_IMPL(CloudFeedbackStatusItem, "CloudFeedbackStatusItem", Positional::YesFieldIndex,
                      required("feedback_id", &Item::feedback_id), required("product", &Item::product),
                      required("category", &Item::category),
                      required("description_excerpt", &Item::description_excerpt), required("status", &Item::status),
                      required("screenshot_count", &Item::screenshot_count),
                      required("created_at_ms", &Item::created_at_ms),
                      defaulted("replies", &Item::replies, std::vector<CloudFeedbackReplyPublic>{}))

WEVI_JSON_RECORD_IMPL(CloudFeedbackLookupResponse, "Wrap", Positional::YesFieldIndex,
                      defaulted("items", &CloudFeedbackLookupResponse::items, std::vector<CloudFeedbackStatusItem>{}))

}  // namespace wevi_proto::cloud
