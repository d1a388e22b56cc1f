// No record of the protocol shows a secret in its debug form: error texts and the
// diagnostic log quote records. Each case fills every secret field with its own marker.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/account_feedback/feedback.hpp"
#include "proto/account_login/login.hpp"
#include "proto/account_login/password.hpp"
#include "proto/account_signin/enroll.hpp"
#include "proto/account_signin/qr.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "proto/event/session_events.hpp"
#include "proto/json/record.hpp"
#include "proto/request/session_params.hpp"
#include "proto/request/terminal_params.hpp"
#include "proto/signal/messages.hpp"

namespace {

using wevi_proto::json::debug_text;
namespace cloud = wevi_proto::cloud;
namespace request = wevi_proto::request;

// A marker per field, so that a failure names the field that leaked.
std::string mark(std::string_view field) { return "SECRET-" + std::string(field) + "-7731"; }

struct Case {
  std::string_view record;
  std::vector<std::string_view> secret_fields;
  std::function<std::string()> debug_form;  // the record with every secret field set to mark(field)
};

TEST(DebugForms, NoRecordShowsItsSecrets) {
  const Case cases[] = {
      {"Hello",
       {"security_pin", "account_token", "reconnect_ticket", "pin_channel_binding_hex"},
       [] {
         request::Hello r;
         r.client_id = "laptop-1";
         r.security_pin = mark("security_pin");
         r.account_token = mark("account_token");
         r.reconnect_ticket = mark("reconnect_ticket");
         r.pin_channel_binding_hex = mark("pin_channel_binding_hex");
         return debug_text(r);
       }},
      {"SubmitAuth",
       {"pin_channel_binding_hex"},
       [] {
         request::SubmitAuth r;
         r.pin_channel_binding_hex = mark("pin_channel_binding_hex");
         return debug_text(r);
       }},
      {"VerifyTerminalAccess",
       {"credential"},
       [] {
         request::VerifyTerminalAccess r;
         r.credential = mark("credential");
         return debug_text(r);
       }},
      {"Welcome",
       {"udp_key_hex", "reconnect_ticket"},
       [] {
         wevi_proto::event::Welcome r;
         r.udp_key_hex = mark("udp_key_hex");
         r.reconnect_ticket = mark("reconnect_ticket");
         return debug_text(r);
       }},
      {"CloudLoginRequest",
       {"password"},
       [] {
         cloud::CloudLoginRequest r;
         r.password = mark("password");
         return debug_text(r);
       }},
      {"CloudLoginResponse",
       {"access_token", "refresh_token"},
       [] {
         cloud::CloudLoginResponse r;
         r.access_token = mark("access_token");
         r.refresh_token = mark("refresh_token");
         return debug_text(r);
       }},
      {"CloudRegisterRequest",
       {"password"},
       [] {
         cloud::CloudRegisterRequest r;
         r.password = mark("password");
         return debug_text(r);
       }},
      {"CloudRefreshRequest",
       {"refresh_token"},
       [] {
         cloud::CloudRefreshRequest r;
         r.refresh_token = mark("refresh_token");
         return debug_text(r);
       }},
      {"CloudChangePasswordRequest",
       {"current_password", "new_password"},
       [] {
         cloud::CloudChangePasswordRequest r;
         r.current_password = mark("current_password");
         r.new_password = mark("new_password");
         return debug_text(r);
       }},
      {"CloudResetPasswordRequest",
       {"new_password"},
       [] {
         cloud::CloudResetPasswordRequest r;
         r.new_password = mark("new_password");
         return debug_text(r);
       }},
      {"CloudDeleteAccountRequest",
       {"password"},
       [] {
         cloud::CloudDeleteAccountRequest r;
         r.password = mark("password");
         return debug_text(r);
       }},
      {"CloudDeviceEnrollRedeemRequest",
       {"enroll_token"},
       [] {
         cloud::CloudDeviceEnrollRedeemRequest r;
         r.enroll_token = mark("enroll_token");
         return debug_text(r);
       }},
      {"CloudQrCreateResponse",
       {"secret"},
       [] {
         cloud::CloudQrCreateResponse r;
         r.secret = mark("secret");
         return debug_text(r);
       }},
      {"CloudFeedbackSubmitResponse",
       {"lookup_token"},
       [] {
         cloud::CloudFeedbackSubmitResponse r;
         r.lookup_token = mark("lookup_token");
         return debug_text(r);
       }},
      {"CloudFeedbackLookupTicket",
       {"lookup_token"},
       [] {
         cloud::CloudFeedbackLookupTicket r;
         r.lookup_token = mark("lookup_token");
         return debug_text(r);
       }},
      {"RelaySessionTicket",
       {"controller_token", "host_token"},
       [] {
         cloud::RelaySessionTicket r;
         r.controller_token = mark("controller_token");
         r.host_token = mark("host_token");
         return debug_text(r);
       }},
      {"SelfHostedRelayNode",
       {"access_token"},
       [] {
         cloud::SelfHostedRelayNode r;
         r.access_token = cloud::SecretText(mark("access_token"));
         return debug_text(r);
       }},
      {"AuthenticateSession",
       {"access_token"},
       [] {
         cloud::signal::AuthenticateSession r;
         r.access_token = mark("access_token");
         return debug_text(r);
       }},
      {"RegisterDevice",
       {"access_token"},
       [] {
         cloud::signal::RegisterDevice r;
         r.access_token = mark("access_token");
         return debug_text(r);
       }},
      {"RelayOpen",
       {"host_token"},
       [] {
         cloud::signal::RelayOpen r;
         r.host_token = mark("host_token");
         return debug_text(r);
       }},
      {"EphemeralSelfHostedBridge",
       {"host_token"},
       [] {
         cloud::signal::EphemeralSelfHostedBridge r;
         r.host_token = mark("host_token");
         return debug_text(r);
       }},
  };
  for (const Case& c : cases) {
    const std::string form = c.debug_form();
    EXPECT_NE(form.find(c.record), std::string::npos) << "not the debug form of " << c.record << ": " << form;
    for (std::string_view field : c.secret_fields) {
      EXPECT_EQ(form.find(mark(field)), std::string::npos) << c.record << "." << field << " shows: " << form;
      EXPECT_NE(form.find(field), std::string::npos) << c.record << "." << field << " is not named: " << form;
    }
  }
  // Other fields still show, so the redaction is of the secrets alone.
  request::Hello hello;
  hello.client_id = "laptop-1";
  hello.security_pin = "1234";
  EXPECT_NE(debug_text(hello).find("laptop-1"), std::string::npos) << debug_text(hello);
  EXPECT_NE(debug_text(hello).find("security_pin: Some(<REDACTED>)"), std::string::npos) << debug_text(hello);
}

}  // namespace
