// Feedback records: the submitted report read from the UI's value and
// written to the cloud, the receipt, and the status lookup.
#include <gtest/gtest.h>

#include "proto/account_feedback/feedback.hpp"
#include "proto/cloud/support.hpp"

namespace {

using namespace wevi_proto::cloud;
using test::outcome;
using test::value_outcome;

TEST(FeedbackSubmitRequest, ReadsFromTheUiValueAndWritesTheCloudBody) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Only the two required texts: six keys written, optional ones left out.
      {R"({"product":"wevi-remote","description":"hello"})",
       R"(ok {"product":"wevi-remote","category":"","title":"","description":"hello","screenshots":[],"consented_fields":[]})"},
      // Null optional members are none and are not written; unknown keys dropped.
      {R"({"product":"p","description":"d","system_info":null,"app_version":null,"contact_email":null,"diagnostic_log":null,"extra":{"a":[1]}})",
       R"(ok {"product":"p","category":"","title":"","description":"d","screenshots":[],"consented_fields":[]})"},
      {R"({"product":"p","description":"d","category":"bug","title":"t","app_version":"0.1.8","system_info":{},"contact_email":"a@b","screenshots":[{"file_name":"s.png","content_type":"image/png","data_base64":"data:image/png;base64,AA==","x":1}],"diagnostic_log":"log","consented_fields":["app_version","system_info"]})",
       R"(ok {"product":"p","category":"bug","title":"t","description":"d","app_version":"0.1.8","system_info":{"os_platform":"","os_version":"","cpu_arch":""},"contact_email":"a@b","screenshots":[{"file_name":"s.png","content_type":"image/png","data_base64":"data:image/png;base64,AA=="}],"diagnostic_log":"log","consented_fields":["app_version","system_info"]})"},
      {R"({"product":"p","system_info":{"memory_gb":8,"screen_info":"1920×1080 @1x","extra_summary":"edition=full"},"description":"d"})",
       R"(ok {"product":"p","category":"","title":"","description":"d","system_info":{"os_platform":"","os_version":"","cpu_arch":"","memory_gb":8,"screen_info":"1920×1080 @1x","extra_summary":"edition=full"},"screenshots":[],"consented_fields":[]})"},
      {R"({"product":"p"})", "missing field `description`"},
      {R"({"category":"bug"})", "missing field `product`"},
      {R"({"product":"p","description":"d","screenshots":null})", "invalid type: null, expected a sequence"},
      {R"({"product":"p","description":"d","consented_fields":null})", "invalid type: null, expected a sequence"},
      {R"({"product":"p","description":"d","system_info":{"memory_gb":0.5}})",
       "invalid type: floating point `0.5`, expected u32"},
      {R"({"product":"p","description":"d","system_info":{"memory_gb":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"product":"p","description":"d","system_info":{"memory_gb":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"product":"p","description":"d","system_info":{"cpu_arch":null}})", "invalid type: null, expected a string"},
      {R"({"product":"p","description":"d","screenshots":[{"file_name":"a","data_base64":""}]})",
       "missing field `content_type`"},
      {R"({"product":"p","description":"d","screenshots":[["a","image/png","AA=="],5]})",
       "invalid type: integer `5`, expected struct FeedbackScreenshotUpload"},
      // The array form: four to ten values.
      {R"(["wevi-remote"])", "invalid length 3, expected struct CloudFeedbackSubmitRequest with 10 elements"},
      {"[]", "invalid length 0, expected struct CloudFeedbackSubmitRequest with 10 elements"},
      {R"(["p","c","t","d"])",
       R"(ok {"product":"p","category":"c","title":"t","description":"d","screenshots":[],"consented_fields":[]})"},
      {R"(["p","c","t","d",null,[],null,[],null,[]])",
       R"(ok {"product":"p","category":"c","title":"t","description":"d","system_info":{"os_platform":"","os_version":"","cpu_arch":""},"screenshots":[],"consented_fields":[]})"},
      {"\"p\"", "invalid type: string \"p\", expected struct CloudFeedbackSubmitRequest"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(value_outcome<CloudFeedbackSubmitRequest>(text), want) << text;
  // Text readers give the same outcome, with the position.
  EXPECT_EQ(outcome<CloudFeedbackSubmitRequest>(R"(["p","c","t","d",null,null,null,[],null,[],1])"),
            "trailing characters at line 1 column 44");
  EXPECT_EQ(outcome<CloudFeedbackSubmitRequest>(R"({"product":"p"})"),
            "missing field `description` at line 1 column 15");
  // A repeated key fails even after a null (an already parsed value has
  // lost its duplicates, so this shows in the text reader).
  EXPECT_EQ(outcome<CloudFeedbackSubmitRequest>(R"({"app_version":null,"app_version":"1"})"),
            "duplicate field `app_version` at line 1 column 33");
}

TEST(FeedbackReceiptAndLookup, ReadTheCloudsRepliesAndWriteThemForTheUi) {
  const std::pair<std::string_view, std::string_view> receipts[] = {
      {R"({"feedback_id":"f1","lookup_token":"t","created_at_ms":5,"more":null})",
       R"(ok {"feedback_id":"f1","lookup_token":"t","created_at_ms":5})"},
      {R"(["f1","t",5])", R"(ok {"feedback_id":"f1","lookup_token":"t","created_at_ms":5})"},
      {R"(["f1","t"])",
       "invalid length 2, expected struct CloudFeedbackSubmitResponse with 3 elements at line 1 column 10"},
      {R"({"feedback_id":"f1","created_at_ms":5})", "missing field `lookup_token` at line 1 column 38"},
      {R"({"feedback_id":"f1","lookup_token":"t","created_at_ms":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 57"},
  };
  for (const auto& [text, want] : receipts) EXPECT_EQ(outcome<CloudFeedbackSubmitResponse>(text), want) << text;

  const std::pair<std::string_view, std::string_view> lookups[] = {
      {"{}", R"(ok {"items":[]})"},
      {R"({"note":"x","items":[{"feedback_id":"f","product":"p","category":"bug","description_excerpt":"e","status":"replied","screenshot_count":2,"created_at_ms":9,"replies":[{"reply_id":"r","responder_name":"客服","body_text":"已修复","created_at_ms":10}]}]})",
       R"(ok {"items":[{"feedback_id":"f","product":"p","category":"bug","description_excerpt":"e","status":"replied","screenshot_count":2,"created_at_ms":9,"replies":[{"reply_id":"r","responder_name":"客服","body_text":"已修复","created_at_ms":10}]}]})"},
      // No replies: an empty list, written as [].
      {R"({"items":[["f","p","c","e","pending",0,1]]})",
       R"(ok {"items":[{"feedback_id":"f","product":"p","category":"c","description_excerpt":"e","status":"pending","screenshot_count":0,"created_at_ms":1,"replies":[]}]})"},
      {R"({"items":[["f","p","c","e","pending",0]]})",
       "invalid length 6, expected struct CloudFeedbackStatusItem with 8 elements at line 1 column 39"},
      // One bad item or reply fails the whole lookup.
      {R"({"items":[{"feedback_id":"f","product":"p","category":"c","description_excerpt":"e","status":"s","created_at_ms":1}]})",
       "missing field `screenshot_count` at line 1 column 115"},
      {R"({"items":[["f","p","c","e","s",0,1,[["r","n","b"]]]]})",
       "invalid length 3, expected struct CloudFeedbackReplyPublic with 4 elements at line 1 column 49"},
      {R"({"items":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"[]", R"(ok {"items":[]})"},
      {"[null]", "invalid type: null, expected a sequence at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Wrap at line 1 column 1"},
  };
  for (const auto& [text, want] : lookups) EXPECT_EQ(outcome<CloudFeedbackLookupResponse>(text), want) << text;
}

TEST(FeedbackLookupRequest, CarriesTheUisTicketsInOrder) {
  const auto tickets = wevi_proto::json::read_value<std::vector<CloudFeedbackLookupTicket>>(
      nlohmann::json::parse(R"([["f2","t2"],{"lookup_token":"t1","feedback_id":"f1","x":0}])"));
  ASSERT_TRUE(tickets);
  EXPECT_EQ(wevi_proto::json::write_text(CloudFeedbackLookupRequest{*tickets}),
            R"({"tickets":[{"feedback_id":"f2","lookup_token":"t2"},{"feedback_id":"f1","lookup_token":"t1"}]})");
  EXPECT_EQ(wevi_proto::json::write_text(CloudFeedbackLookupRequest{}), R"({"tickets":[]})");
  // A tickets argument that is not an array, or a ticket without its token, is refused.
  EXPECT_EQ(value_outcome<std::vector<CloudFeedbackLookupTicket>>(R"({"feedback_id":"f","lookup_token":"t"})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(value_outcome<std::vector<CloudFeedbackLookupTicket>>(R"([{"feedback_id":"f"}])"),
            "missing field `lookup_token`");
  // The token stays out of the debug form.
  EXPECT_EQ(wevi_proto::json::debug_text((*tickets)[0]),
            "CloudFeedbackLookupTicket { feedback_id: \"f2\", lookup_token: <redacted> }");
}

}  // namespace
