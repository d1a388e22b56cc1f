// Feedback to the cloud: a submission (`submit_app_feedback`) and the status
// of earlier tickets (`lookup_app_feedback_tickets`). The UI assembles the
// record and keeps the tickets; nothing is added here or kept between calls.
//
// Both address the account's `cloud_url` when it is not blank, else the
// built-in base (also for a poisoned account lock), and send once on the
// proxy-aware client within its limits. Only a submission carries the
// account's token (trimmed; none when blank); a lookup carries none, each
// ticket its own lookup token, which never reaches an error text.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/commands/cloud/cloud_account.hpp"
#include "proto/account_feedback/feedback.hpp"

namespace wevi_zivara_app_lib::commands {

asio::awaitable<std::expected<wevi_proto::cloud::CloudFeedbackSubmitResponse, std::string>> submit_app_feedback(
    const ZivaraAppState& state, wevi_proto::cloud::CloudFeedbackSubmitRequest payload, const CloudCommandsEnv& env);

// The statuses in the cloud's order; an empty ticket list is still sent.
asio::awaitable<std::expected<std::vector<wevi_proto::cloud::CloudFeedbackStatusItem>, std::string>>
lookup_app_feedback_tickets(const ZivaraAppState& state,
                            std::vector<wevi_proto::cloud::CloudFeedbackLookupTicket> tickets,
                            const CloudCommandsEnv& env);

}  // namespace wevi_zivara_app_lib::commands
