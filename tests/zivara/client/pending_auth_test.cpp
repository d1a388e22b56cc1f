// A connect that waits for the host user or a PIN: the notice, PIN
// submits, approval, rejection, time-outs and cancel, against our host.
#include <mutex>

#include "client_fixture.hpp"
#include "proto/event/error_texts.hpp"

namespace wevi_test::client {
namespace {

class PendingAuthTest : public ClientFixture {
 protected:
  // Installs a notifier that records every notice: the prompts, and apart the ends of their waits.
  void record_notices() {
    cl::set_auth_pending_notifier(std::make_shared<const cl::AuthPendingNotifier>([this](const auto& n) {
      std::lock_guard lock(mutex_);
      (n.ended ? ended_ : notices_).push_back(n);
    }));
  }
  std::vector<std::string> ended_attempts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& n : ended_) ids.push_back(n.attempt_id);
    return ids;
  }
  std::optional<cl::AuthPendingNotice> notice() {
    std::lock_guard lock(mutex_);
    if (notices_.empty()) return std::nullopt;
    return notices_.back();
  }
  // Starts a connect without PIN under a fixed attempt id.
  std::future<cl::ClientResult> start_connect(const std::string& attempt,
                                              const wevi_zivara::rt::Clock* clock = &wevi_zivara::rt::system_clock()) {
    auto ctx = context(clock);
    ctx.attempt_id = attempt;
    return runtime_.start(cl::connect_with_account(args(), std::move(ctx)));
  }
  cl::AuthReply submit(std::optional<std::string> attempt, std::optional<std::string> host, std::string pin) {
    return runtime_.run(cl::submit_pending_connect_auth(std::move(attempt), std::move(host), std::move(pin), true));
  }

  std::mutex mutex_;
  std::vector<cl::AuthPendingNotice> notices_, ended_;
};

TEST_F(PendingAuthTest, WrongPinKeepsWaitingThenTheRightPinConnects) {
  record_notices();
  start();
  auto fut = start_connect("att_pin");
  ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
  auto n = *notice();
  EXPECT_EQ(n.attempt_id, "att_pin");
  EXPECT_EQ(n.host_id, backend_->host_identity().host_id);
  EXPECT_TRUE(n.credential_accepted);
  EXPECT_FALSE(n.manual_approval_active);

  auto wrong = submit("att_pin", std::nullopt, "000000");
  ASSERT_FALSE(wrong.has_value());
  // The host's text with its code, which the window words its own message by.
  EXPECT_EQ(wrong.error(), std::string(wevi_proto::event::code::kInvalidPinOrToken) + ": " +
                               std::string(wevi_proto::event::message::kInvalidPinOrToken));
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);  // still waiting

  auto right = submit("att_pin", std::nullopt, "  " + *backend_->pin + " ");
  EXPECT_TRUE(right.has_value()) << right.error();
  ASSERT_TRUE(ready_within(fut));
  auto c = fut.get();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_TRUE((*c)->is_connected());
  EXPECT_EQ(cl::pending_auth_rows(), 0u);
  (*c)->disconnect();
}

TEST_F(PendingAuthTest, PinForAnotherAttemptOrHostReachesNobody) {
  record_notices();
  start();
  auto fut = start_connect("att_mine");
  ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
  for (auto [attempt, host] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"att_other", std::nullopt}, {std::nullopt, "other-host"}, {"att_other", "other-host"}}) {
    auto r = submit(attempt, host, *backend_->pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), cl::text::kNoPendingConnect);
  }
  EXPECT_FALSE(cl::cancel_pending_auth("att_other", std::nullopt));
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  // By host id alone, the right host's connect is reached.
  auto r = submit(std::nullopt, backend_->host_identity().host_id, *backend_->pin);
  EXPECT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(ready_within(fut));
  auto c = fut.get();
  ASSERT_TRUE(c.has_value()) << c.error();
  (*c)->disconnect();
}

// Either way the wait ends, the notifier hears it before the connect returns: a prompt
// that shows the wait closes even when the connect was made elsewhere.
TEST_F(PendingAuthTest, HostUserApprovesOrRejects) {
  backend_->pin.reset();
  backend_->manual_approval = true;
  record_notices();
  start();
  for (bool approve : {false, true}) {  // an approval leaves a ticket: reject first
    const std::string attempt = approve ? "att_yes" : "att_no";
    auto fut = start_connect(attempt);
    ASSERT_TRUE(eventually([&] { return !backend_->open_approvals().empty(); }));
    EXPECT_TRUE(ended_attempts().empty() || ended_attempts().back() != attempt) << "still waiting";
    ASSERT_TRUE(backend_->decide(backend_->open_approvals().front(), approve));
    ASSERT_TRUE(ready_within(fut));
    ASSERT_FALSE(ended_attempts().empty());
    EXPECT_EQ(ended_attempts().back(), attempt);
    auto c = fut.get();
    if (approve) {
      ASSERT_TRUE(c.has_value()) << c.error();
      (*c)->disconnect();
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_NE(c.error().find("manual_rejected"), std::string::npos) << c.error();
    }
  }
}

TEST_F(PendingAuthTest, ControllerGivesUpAfterTheApprovalDeadline) {
  backend_->pin.reset();
  backend_->manual_approval = true;
  start();
  auto& clock = controller_clock_;
  // The wait's time runs from the host's answer: 32 of the 30 + 3 s pass while
  // the wait is being announced, and it is not over yet.
  cl::set_approval_wait_observer(std::make_shared<const cl::ApprovalWaitObserver>(
      [&clock](const cl::AuthPendingNotice&, std::chrono::seconds) { clock.advance(32s); }));
  auto fut = start_connect("att_slow", &clock);
  ASSERT_TRUE(eventually([&] { return cl::pending_auth_rows() == 1; }));
  EXPECT_EQ(fut.wait_for(1s), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_TRUE(ready_within(fut));
  auto c = fut.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), cl::text::kApprovalTimedOut);
  EXPECT_EQ(cl::pending_auth_rows(), 0u);
}

TEST_F(PendingAuthTest, HostTimesOutTheApproval) {
  backend_->pin.reset();
  backend_->manual_approval = true;
  auto& host_clock = host_clock_;
  clock_ = &host_clock;
  start();
  auto fut = start_connect("att_host_late");
  ASSERT_TRUE(eventually([&] { return cl::pending_auth_rows() == 1; }));
  host_clock.advance(31s);
  ASSERT_TRUE(ready_within(fut));
  auto c = fut.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().find("manual_rejected"), std::string::npos) << c.error();
}

TEST_F(PendingAuthTest, CancelEndsTheWaitAndAnswersAPendingSubmit) {
  record_notices();
  backend_->manual_approval = true;
  start();
  auto fut = start_connect("att_cancel");
  ASSERT_TRUE(eventually([&] { return notice().has_value(); }));
  EXPECT_TRUE(cl::cancel_pending_auth("att_cancel", std::nullopt));
  ASSERT_TRUE(ready_within(fut));
  auto c = fut.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), cl::text::kCancelled);
  EXPECT_EQ(cl::pending_auth_rows(), 0u);
}

TEST(PendingAuthRules, DeadlineNoticeAndTokens) {
  EXPECT_EQ(cl::approval_deadline(0), 33s);
  EXPECT_EQ(cl::approval_deadline(45), 48s);
  EXPECT_EQ(cl::approval_deadline(300), 303s);
  EXPECT_EQ(cl::approval_deadline(65535), 303s);
  cl::AuthPendingNotice n{"att_1", "h", "n", "r", 1, true, false, false, false};
  EXPECT_EQ(n.to_json(),
            R"({"attempt_id":"att_1","host_id":"h","host_name":"n","request_id":"r","timeout_secs":1,)"
            R"("credential_accepted":true,"manual_approval_active":false,"trust_this_device":false,"ended":false})");
  asio::io_context io;
  auto [tx, rx] = wevi_zivara::rt::make_unbounded_queue<cl::PendingAuthCmd>(io.get_executor());
  cl::set_next_pending_auth_token(UINT64_MAX);
  {
    cl::PendingAuthRegistrationGuard g(cl::register_pending_interactive_auth("a", "h", tx));
    EXPECT_EQ(cl::peek_next_pending_auth_token(), 1u);
    EXPECT_EQ(cl::pending_auth_rows(), 1u);
  }
  EXPECT_EQ(cl::pending_auth_rows(), 0u);
}

}  // namespace
}  // namespace wevi_test::client
