#include "auth_fixture.hpp"

namespace {

using namespace wevi_test::host;
using testing::_;

class ApprovalTest : public AuthFixture {
 protected:
  ApprovalTest() { backend->manual_approval = true; }
};

TEST_F(ApprovalTest, InteractiveHelloWaitsWithAnApprovalRequest) {
  auto o = say(hello(std::nullopt, true));
  ASSERT_EQ(o.replies.size(), 1u);
  auto* p = o.replies[0].get<ev::AuthPending>();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->manual_approval_active);
  EXPECT_TRUE(p->credential_accepted);
  EXPECT_EQ(p->timeout_secs, 30);
  ASSERT_TRUE(session->pending_auth);
  EXPECT_EQ(p->request_id, session->pending_auth->request_id);
  auto labels = backend->approval_labels();
  ASSERT_EQ(labels.size(), 1u);
  const auto sas = wevi_zivara::e2ee::transcript_sas_code(*session->transcript);
  EXPECT_EQ(labels[0], "192.0.2.10 [E2EE #" + sas + " · Key " +
                           wevi_zivara::e2ee::ed25519_pubkey_fingerprint(identity.public_key_hex()) + "]");
}

TEST_F(ApprovalTest, NonInteractiveHelloGetsNoReplyUnlessTheBackendDeclines) {
  auto o = say(hello(std::nullopt, false));
  EXPECT_TRUE(o.replies.empty());
  EXPECT_FALSE(o.close_after);
  reset_session("192.0.2.11");
  backend->paused = false;
  ON_CALL(*backend, enqueue_manual_approval(_, _, _, _, _)).WillByDefault(testing::Return(std::nullopt));
  auto declined = say(hello(std::nullopt, false));
  ASSERT_NE(error_of(declined), nullptr);
  EXPECT_EQ(error_of(declined)->code, "pin_or_token_required");
  EXPECT_EQ(error_of(declined)->message, "pin_or_token_required: 请输入被控端安全码或连接密码");
  EXPECT_FALSE(declined.close_after);
}

TEST_F(ApprovalTest, PinOnlyPendingHasAGeneratedRequestId) {
  backend->manual_approval = false;
  auto o = say(hello(std::nullopt, true));
  ASSERT_EQ(o.replies.size(), 1u);
  auto* p = o.replies[0].get<ev::AuthPending>();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->manual_approval_active);
  EXPECT_TRUE(p->credential_accepted);
  ASSERT_EQ(p->request_id.size(), 21u);
  EXPECT_TRUE(p->request_id.starts_with("auth_"));
  EXPECT_EQ(p->request_id[13], '-');
  EXPECT_EQ(p->request_id[18], '-');
  EXPECT_EQ(p->request_id[19], '4');
}

// Trust needs both sides: the hello asked for it (absent counts as asked, as old
// controllers send it) and the host's user chose "Allow and trust". A one-time Allow
// admits the session and keeps nothing: no enrolment, no reconnect ticket.
TEST_F(ApprovalTest, AnAllowEnrolsOnlyWhenBothSidesChoseTrust) {
  using Answer = srv::ApprovalAnswer;
  const struct {
    const char* label;
    std::optional<bool> asked;
    Answer answer;
    bool enrolled;
  } cases[] = {
      {"asked, allowed once", true, Answer::AllowOnce, false},
      {"asked, allowed and trusted", true, Answer::AllowAndTrust, true},
      {"not asked, allowed and trusted", false, Answer::AllowAndTrust, false},
      {"not asked, allowed once", false, Answer::AllowOnce, false},
      {"old controller, allowed once", std::nullopt, Answer::AllowOnce, false},
      {"old controller, allowed and trusted", std::nullopt, Answer::AllowAndTrust, true},
  };
  int source = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    backend->untrust_all();
    const auto enrolments_before = std::ranges::count(audit_events(), "trusted_controller_enrolled");
    const std::string detail = std::string("client= Alice's Laptop  enrolled=") + (c.enrolled ? "true" : "false");
    const auto approved = [&] {
      return std::ranges::count_if(backend->audit(),
                                   [&](auto& r) { return r.event == "auth_manual_approved" && r.detail == detail; });
    };
    const auto approvals_before = approved();
    reset_session("192.0.2." + std::to_string(source++));
    auto h = hello(std::nullopt, true);
    h.trust_this_device = c.asked;
    say(h);
    ASSERT_TRUE(session->pending_auth);
    EXPECT_EQ(backend->approval_trust_asked().back(), c.asked.value_or(true)) << "the prompt offers what was asked";
    EXPECT_CALL(*backend, cancel_manual_approval(_)).Times(0);
    auto o = srv::finish_manual_approval(*session, c.answer);
    testing::Mock::VerifyAndClearExpectations(backend.get());
    EXPECT_TRUE(o.replies.empty());
    EXPECT_FALSE(o.close_after);
    EXPECT_TRUE(session->authenticated);
    EXPECT_FALSE(session->pending_auth);
    ASSERT_TRUE(session->pending_welcome);
    const auto* welcome = session->pending_welcome->get<ev::Welcome>();
    EXPECT_EQ(welcome->trusted_device_enrolled, c.enrolled);
    EXPECT_EQ(welcome->reconnect_ticket.has_value(), c.enrolled);
    EXPECT_EQ(backend->trusts(identity.public_key_hex()), c.enrolled);
    EXPECT_EQ(std::ranges::count(audit_events(), "trusted_controller_enrolled") - enrolments_before,
              c.enrolled ? 1 : 0);
    EXPECT_EQ(approved() - approvals_before, 1) << "this approval is audited";
  }
}

TEST_F(ApprovalTest, RejectionAndExpiryEndTheSession) {
  say(hello(std::nullopt, true));
  auto rejected = srv::finish_manual_approval(*session, srv::ApprovalAnswer::Deny);
  ASSERT_NE(error_of(rejected), nullptr);
  EXPECT_EQ(error_of(rejected)->code, "manual_rejected");
  EXPECT_EQ(error_of(rejected)->message, "被控端已拒绝或超时未确认本次远控申请");
  EXPECT_TRUE(rejected.close_after);
  EXPECT_FALSE(session->authenticated);

  reset_session("192.0.2.12");
  say(hello(std::nullopt, true));
  const auto id = session->pending_auth->request_id;
  EXPECT_CALL(*backend, cancel_manual_approval(std::string_view(id))).Times(1);
  auto expired = srv::expire_pending_auth(*session);
  ASSERT_NE(error_of(expired), nullptr);
  EXPECT_EQ(error_of(expired)->message, "被控端超时未确认本次远控申请");
  EXPECT_TRUE(expired.close_after);
  auto events = audit_events();
  EXPECT_NE(std::ranges::find(events, "auth_manual_rejected"), events.end());
  EXPECT_NE(std::ranges::find(events, "auth_manual_timeout"), events.end());
}

TEST_F(ApprovalTest, ASecondHelloWithdrawsTheOpenPromptFirst) {
  say(hello(std::nullopt, true));
  const auto first = session->pending_auth->request_id;
  EXPECT_CALL(*backend, cancel_manual_approval(_)).Times(testing::AnyNumber());
  EXPECT_CALL(*backend, cancel_manual_approval(std::string_view(first))).Times(1);
  say(hello(std::nullopt, true));
  EXPECT_NE(session->pending_auth->request_id, first);
}

TEST_F(ApprovalTest, PromptCapsPerSourceAndInAll) {
  // One open prompt per source.
  say(hello(std::nullopt, true));
  auto first = std::move(session);
  reset_session("192.0.2.10");
  auto second = say(hello(std::nullopt, true));
  ASSERT_EQ(second.replies.size(), 1u);
  EXPECT_FALSE(second.replies[0].get<ev::AuthPending>()->manual_approval_active);
  // Four in all.
  std::vector<std::unique_ptr<srv::HostSession>> held;
  held.push_back(std::move(first));
  for (int i = 1; i <= 3; ++i) {
    reset_session("198.51." + std::to_string(i) + ".1");  // one source per /24
    auto o = say(hello(std::nullopt, true));
    EXPECT_TRUE(o.replies[0].get<ev::AuthPending>()->manual_approval_active) << i;
    held.push_back(std::move(session));
  }
  reset_session("203.0.113.9");
  auto fifth = say(hello(std::nullopt, true));
  EXPECT_FALSE(fifth.replies[0].get<ev::AuthPending>()->manual_approval_active);
  EXPECT_EQ(limits->prompts_in_use(), 4u);
  held.clear();  // withdrawn prompts give their places back
  EXPECT_EQ(limits->prompts_in_use(), 0u);
}

class SubmitAuthTest : public AuthFixture {};

TEST_F(SubmitAuthTest, CorrectProofCompletesThePendingLogin) {
  backend->manual_approval = true;
  say(hello(std::nullopt, true));
  const auto id = session->pending_auth->request_id;
  EXPECT_CALL(*backend, cancel_manual_approval(std::string_view(id))).Times(1);
  auto o = submit(backend->pin);
  ASSERT_NE(welcome_of(o), nullptr);
  EXPECT_TRUE(session->authenticated);
  EXPECT_FALSE(session->pending_auth);
  auto again = submit(backend->pin);
  ASSERT_EQ(again.replies.size(), 1u);
  auto* ok = again.replies[0].get<ev::ActionOk>();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->detail, "already_authenticated");
}

TEST_F(SubmitAuthTest, TrustIsInheritedFromTheHello) {
  auto h = hello(std::nullopt, true);
  h.trust_this_device = false;
  say(h);
  EXPECT_CALL(*backend, enroll_trusted_controller(_, _, _, _)).Times(0);
  auto o = submit(backend->pin);
  ASSERT_NE(welcome_of(o), nullptr);
  EXPECT_FALSE(welcome_of(o)->reconnect_ticket.has_value());
}

TEST_F(SubmitAuthTest, ThirdFailureClosesAndWithdrawsThePrompt) {
  backend->manual_approval = true;
  say(hello(std::nullopt, true));
  const auto id = session->pending_auth->request_id;
  for (int i = 0; i < 2; ++i) {
    auto o = submit(i == 0 ? std::optional<std::string>() : std::optional<std::string>("111111"));
    ASSERT_NE(error_of(o), nullptr);
    EXPECT_EQ(error_of(o)->message, "安全码或连接密码错误，请重新输入或在被控端点击同意");
    EXPECT_FALSE(o.close_after);
    EXPECT_EQ(backend->open_approvals().size(), 1u);
  }
  EXPECT_CALL(*backend, cancel_manual_approval(std::string_view(id))).Times(1);
  auto third = submit("111111");
  ASSERT_NE(error_of(third), nullptr);
  EXPECT_EQ(error_of(third)->code, "invalid_pin_or_token");
  EXPECT_EQ(error_of(third)->message, "安全码或连接密码连续错误次数过多，连接已关闭");
  EXPECT_TRUE(third.close_after);
  EXPECT_TRUE(backend->open_approvals().empty());
}

TEST_F(SubmitAuthTest, WithoutPendingOrTranscript) {
  auto none = submit(backend->pin);
  ASSERT_NE(error_of(none), nullptr);
  EXPECT_EQ(error_of(none)->code, "unauthorized");
  EXPECT_TRUE(none.close_after);
  session->transcript.reset();
  auto clear = submit(backend->pin);
  EXPECT_EQ(error_of(clear)->code, "e2ee_required");
  EXPECT_TRUE(clear.close_after);
}

class DispatchTest : public AuthFixture {};

TEST_F(DispatchTest, FrameRefusalsBeforeTheArms) {
  auto bad = dispatch("not json");
  ASSERT_NE(error_of(bad), nullptr);
  EXPECT_EQ(error_of(bad)->code, "bad_request");
  EXPECT_TRUE(error_of(bad)->message.starts_with("invalid RPC JSON: "));
  EXPECT_FALSE(bad.close_after);
  auto empty = dispatch("");
  ASSERT_NE(error_of(empty), nullptr);
  EXPECT_EQ(error_of(empty)->message, "invalid RPC JSON: EOF while parsing a value at line 1 column 1");
  const auto list_files =
      wevi_proto::WrpRpcRequest(wevi_proto::request::ListFiles{"primary", std::nullopt, false}).to_text();
  auto early = dispatch(list_files);
  EXPECT_EQ(error_of(early)->code, "unauthorized");
  EXPECT_EQ(error_of(early)->message, "authenticate via Hello before invoking WRP commands");
  EXPECT_FALSE(early.close_after);
  session->authenticated = true;
  session->transcript.reset();
  auto clear = dispatch(list_files);
  EXPECT_EQ(error_of(clear)->code, "e2ee_required");
  EXPECT_TRUE(clear.close_after);
}

TEST_F(DispatchTest, ScopeRefusalIsAuditedOnce) {
  backend->scopes_for_enrolment = {"terminal_exec"};
  ASSERT_NE(welcome_of(say(hello(backend->pin))), nullptr);
  EXPECT_CALL(*backend, on_security_event("scope_denied", _, _)).Times(1);
  auto o = dispatch(wevi_proto::WrpRpcRequest(wevi_proto::request::GetClipboard{"primary"}).to_text());
  ASSERT_NE(error_of(o), nullptr);
  EXPECT_EQ(error_of(o)->code, "scope_denied");
  EXPECT_THAT(error_of(o)->message, testing::StartsWith("SCOPE_DENIED: "));
  // Telemetry falls back to terminal_exec, which this controller has.
  auto t = dispatch(wevi_proto::WrpRpcRequest(wevi_proto::request::GetSystemTelemetry{"primary"}).to_text());
  ASSERT_NE(error_of(t), nullptr);
  EXPECT_EQ(error_of(t)->code, "telemetry_unavailable");
  auto l = dispatch(wevi_proto::WrpRpcRequest(wevi_proto::request::ListTargets{}).to_text());
  ASSERT_EQ(l.replies.size(), 1u);
  EXPECT_NE(l.replies[0].get<ev::TargetsSnapshot>(), nullptr);
}

TEST(ScopeTable, MethodsAndTheirScopes) {
  using M = wevi_proto::WrpMethod;
  struct Case {
    M m;
    std::optional<std::string_view> scope;
  } cases[] = {
      {M::ListTargets, std::nullopt},          {M::UnsubscribeStream, std::nullopt},
      {M::SetStreamQuality, std::nullopt},     {M::SetCursorCapture, std::nullopt},
      {M::StartTarget, "desktop_control"},     {M::SubscribeStream, "desktop_view"},
      {M::DownloadFileChunk, "file_transfer"}, {M::OpenTcpTunnel, "terminal_exec"},
      {M::GetSystemTelemetry, "desktop_view"}, {M::SignOutHostAccount, "desktop_control"},
      {M::ListDisplayModes, "desktop_view"},   {M::ExecCommand, "terminal_exec"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv::required_scope_for_rpc(c.m), c.scope);
}

TEST(ErrorCode, ExtractedFromTheTextOrTheDefault) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"HOST_SCREEN_LOCKED: verify system password or security code first", "HOST_SCREEN_LOCKED"},
      {"  A1B : x", "A1B"},
      {std::string(48, 'A') + ": x", std::string(48, 'A')},
      {std::string(49, 'A') + ": x", "dflt"},
      {"lower: x", "dflt"},
      {"1AB: x", "dflt"},
      {"AB: x", "dflt"},
      {"NO COLON", "dflt"},
      {"Mixed_Case: x", "dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv::extract_error_code_or_default(c.text, "dflt"), c.want) << c.text;
}

}  // namespace
