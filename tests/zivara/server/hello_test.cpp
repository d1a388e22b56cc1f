/*
 * Sends hellos to a server session and checks the reply, the session's fields and the backend's
 * records for PIN bindings, trusted keys, reconnect tickets and account leases. A test sets up
 * backend, guard or clock, builds a message with hello(), passes it to say(), then looks for a
 * welcome or an error in the outcome. Proofs belong to the session's transcript, so a test that
 * starts another session calls reset_session() before it builds the next hello. Backend and guard
 * state outlives that reset, which lets one session's enrolment, ticket or lock act on the next.
 */
#include "auth_fixture.hpp"
#include "support/host/test_lease.hpp"
#include "zivara/server/welcome.hpp"

namespace {

using namespace wevi_test::host;
using testing::_;

class HelloTest : public AuthFixture {};

TEST_F(HelloTest, PinBindingAdmitsAndEnrols) {
  // gMock needs the expectation before the call it counts; a second check of the same proof would
  // fail the test.
  EXPECT_CALL(*backend, verify_pin_channel_bound(_, _)).Times(1);
  auto o = say(hello(backend->pin));
  auto* w = welcome_of(o);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(o.close_after);
  EXPECT_TRUE(session->authenticated);
  EXPECT_EQ(session->controller_pubkey_hex, identity.public_key_hex());
  EXPECT_EQ(session->client_name, "Alice's Laptop");
  EXPECT_EQ(session->client_platform, "linux");
  EXPECT_TRUE(w->trusted_device_enrolled);
  EXPECT_TRUE(w->reconnect_ticket.has_value());
  EXPECT_TRUE(backend->trusts(identity.public_key_hex()));
  auto audit = backend->audit();
  ASSERT_FALSE(audit.empty());
  // Any matching record will do, so other audit entries and their order do not matter. The
  // expected detail has blanks on both sides of the name, while client_name above has none.
  bool verified = false;
  for (auto& r : audit)
    verified |= r.event == "auth_pin_verified" && r.detail == "client= Alice's Laptop  enrolled=true";
  EXPECT_TRUE(verified);
}

TEST_F(HelloTest, NamesAreTrimmedAndCut) {
  auto h = hello(backend->pin);
  h.client_name = "   ";
  ASSERT_NE(welcome_of(say(h)), nullptr);
  EXPECT_EQ(session->client_name, "Wevi Controller");
  reset_session();
  h = hello(backend->pin);
  // 100 characters are cut to 64 and the hello is still admitted: a long name is shortened, not
  // refused.
  h.client_name = std::string(100, 'n');
  ASSERT_NE(welcome_of(say(h)), nullptr);
  EXPECT_EQ(session->client_name, std::string(64, 'n'));
}

// Failures 1 and 2 leave the session open, the third closes it. The guard locks a source only at
// its fifth failure, so this limit is the session's own count in pin_failures.
TEST_F(HelloTest, ThirdWrongBindingClosesTheSession) {
  for (int i = 0; i < 2; ++i) {
    auto o = say(hello("000000"));
    ASSERT_NE(error_of(o), nullptr);
    EXPECT_EQ(error_of(o)->code, "invalid_pin_or_token");
    EXPECT_EQ(error_of(o)->message, "安全码或连接密码错误");
    EXPECT_FALSE(o.close_after);
  }
  auto o = say(hello("000000"));
  ASSERT_NE(error_of(o), nullptr);
  EXPECT_EQ(error_of(o)->code, "rate_limited");
  EXPECT_EQ(error_of(o)->message, "安全码或连接密码连续错误次数过多，连接已关闭");
  EXPECT_TRUE(o.close_after);
  EXPECT_FALSE(session->authenticated);
  EXPECT_EQ(session->pin_failures, 3);
}

TEST_F(HelloTest, LockedGuardRefusesBeforeTheProofButNotATrustedKey) {
  // Recorded under the address and key that the session itself presents, so the lock meets its
  // hello. The clock stands still, hence the full 60 seconds in the message.
  for (int i = 0; i < 5; ++i) guard->record_pin_failure(session->peer_ip, identity.public_key_hex());
  // The PIN sent below is the right one: zero checks show that the lock is looked at before the
  // proof.
  EXPECT_CALL(*backend, verify_pin_channel_bound(_, _)).Times(0);
  auto o = say(hello(backend->pin));
  ASSERT_NE(error_of(o), nullptr);
  EXPECT_EQ(error_of(o)->code, "rate_limited");
  EXPECT_THAT(error_of(o)->message, testing::HasSubstr("请 60 秒后重试"));
  EXPECT_TRUE(o.close_after);
  // A trusted controller is admitted while the guard is locked.
  backend->enroll_trusted_controller("controller-7", identity.public_key_hex(), "Alice", "linux");
  reset_session();
  auto t = say(hello(std::nullopt));
  ASSERT_NE(welcome_of(t), nullptr);
  EXPECT_TRUE(welcome_of(t)->trusted_device_enrolled);
}

TEST_F(HelloTest, TicketAdmitsTheSameKeyInALaterSessionUntilTheEpochMoves) {
  backend->accept_trusted = false;  // only the ticket can admit
  auto first = say(hello(backend->pin));
  ASSERT_NE(welcome_of(first), nullptr);
  const auto ticket = *welcome_of(first)->reconnect_ticket;
  auto with_ticket = [&] {
    reset_session();
    auto h = hello(std::nullopt);
    // The ticket takes the PIN's place in the binding, computed on the new session's transcript,
    // so reset_session() has to run first.
    h.reconnect_ticket = ticket + ":" + wevi_zivara::e2ee::compute_pin_channel_binding(*session->transcript, ticket);
    return say(h);
  };
  auto again = with_ticket();
  ASSERT_NE(welcome_of(again), nullptr);
  EXPECT_FALSE(welcome_of(again)->trusted_device_enrolled);
  // A day and a second later, the ticket is gone.
  clock.advance(std::chrono::seconds(86'401));
  auto late = with_ticket();
  ASSERT_NE(error_of(late), nullptr);
  // An expired ticket counts as no credential, not as a wrong one: the code is not
  // invalid_pin_or_token.
  EXPECT_EQ(error_of(late)->code, "pin_or_token_required");
}

TEST_F(HelloTest, TicketIsRefusedAfterTheEpochMoves) {
  backend->accept_trusted = false;
  auto first = say(hello(backend->pin));
  ASSERT_NE(welcome_of(first), nullptr);
  const auto ticket = *welcome_of(first)->reconnect_ticket;
  // The clock does not move in this test, so the refusal below can only come from the epoch, not
  // from the ticket's age.
  srv::bump_host_reconnect_epoch();
  reset_session();
  auto h = hello(std::nullopt);
  h.reconnect_ticket = ticket + ":" + wevi_zivara::e2ee::compute_pin_channel_binding(*session->transcript, ticket);
  auto bumped = say(h);
  ASSERT_NE(error_of(bumped), nullptr);
  EXPECT_EQ(error_of(bumped)->code, "pin_or_token_required");
}

// Binds the backend to one account and one lease authority. Trusted keys are switched off, so a
// hello without a PIN can be admitted by its lease alone.
class LeaseTest : public HelloTest {
 protected:
  LeaseTest() {
    backend->bound_account = "acct-42";
    backend->authority_pubkey_hex = authority.public_key_hex();
    backend->accept_trusted = false;
  }
  wevi_proto::cloud::DeviceMeshLease lease_for(std::string key_hex) {
    return signed_lease(authority, "acct-42", std::move(key_hex), clock.unix_millis());
  }
  // The initializer runs before the constructor's body, which already reads the public key.
  wevi_zivara::e2ee::Ed25519Keypair authority = *wevi_zivara::e2ee::Ed25519Keypair::generate();
};

TEST_F(LeaseTest, OwnAccountLeaseAdmitsWithoutPin) {
  auto h = hello(std::nullopt);
  h.account_lease = lease_for(identity.public_key_hex());
  auto o = say(h);
  ASSERT_NE(welcome_of(o), nullptr);
}

TEST_F(LeaseTest, LeaseOfAnotherKeyCountsForNothing) {
  // The lease is properly signed and for the right account; only its key differs from the one the
  // hello proves.
  auto other = *wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  auto h = hello(std::nullopt);
  h.account_lease = lease_for(other.public_key_hex());
  auto o = say(h);
  ASSERT_NE(error_of(o), nullptr);
  EXPECT_EQ(error_of(o)->code, "pin_or_token_required");
}

// A lease that does not hold leaves the hello to the credential path: no PIN
// here, so the controller is asked for one and never admitted by the lease.
TEST_F(LeaseTest, LeasesThatDoNotHoldAdmitNobody) {
  using Lease = wevi_proto::cloud::DeviceMeshLease;
  using Hello = wevi_proto::request::Hello;
  struct Case {
    const char* name;
    std::function<void(Lease&, Hello&)> change;
  };
  // Signs an edited lease again. Without this the stale signature would be refused first, and the
  // case would not reach the field it is about.
  const auto resign = [this](Lease& l) {
    const auto text = l.canonical_payload();
    l.signature_hex = *authority.sign_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const std::vector<Case> cases = {
      {"a signature that does not verify",
       [](Lease& l, Hello&) { l.signature_hex[0] = l.signature_hex[0] == '0' ? '1' : '0'; }},
      {"a signed lease changed afterwards", [](Lease& l, Hello&) { l.expires_at_ms += 86'400'000; }},
      {"signed by another authority",
       [](Lease& l, Hello&) {
         // The lease is consistent in itself, with a signature that fits its content; only the
         // signer is not the backend's authority.
         l = signed_lease(*wevi_zivara::e2ee::Ed25519Keypair::generate(), l.user_id, l.public_key_hex,
                          l.issued_at_ms + 1000);
       }},
      {"expired an hour ago",
       [&](Lease& l, Hello&) {
         // Moves the issue time back two hours and gives the lease one hour of life: issued at T,
         // it now runs from T - 7,200,000 to T - 3,600,000 ms.
         l.issued_at_ms -= 7'200'000;
         l.expires_at_ms = l.issued_at_ms + 3'600'000;
         resign(l);
       }},
      {"another account",
       [&](Lease& l, Hello&) {
         l.user_id = "acct-7";
         resign(l);
       }},
      {"the account claimed is not the lease's", [](Lease&, Hello& h) { h.account_user_id = "acct-7"; }},
      {"a lease of another key",
       [&](Lease& l, Hello&) {
         l.public_key_hex = wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral()->public_key_hex();
         resign(l);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = hello(std::nullopt);
    Lease lease = lease_for(identity.public_key_hex());
    // Makes the claimed account agree with the lease before the change, so that each case breaks
    // one thing only.
    h.account_user_id = lease.user_id;
    c.change(lease, h);
    // Copied into the hello after the change, which edits the local lease.
    h.account_lease = lease;
    auto o = say(h);
    ASSERT_NE(error_of(o), nullptr);
    EXPECT_EQ(error_of(o)->code, "pin_or_token_required");
    EXPECT_FALSE(session->authenticated);
  }
}

// Without the authority's key no lease can be checked, so none admits.
TEST_F(LeaseTest, NoLeaseCountsWithoutTheAuthorityKey) {
  backend->authority_pubkey_hex.reset();
  auto h = hello(std::nullopt);
  h.account_lease = lease_for(identity.public_key_hex());
  auto o = say(h);
  ASSERT_NE(error_of(o), nullptr);
  EXPECT_EQ(error_of(o)->code, "pin_or_token_required");
}

TEST_F(LeaseTest, NotWhenTheBackendRequiresVerification) {
  // The same lease admits in OwnAccountLeaseAdmitsWithoutPin; with this flag the controller is
  // asked for a credential instead.
  backend->verify_same_account_too = true;
  auto h = hello(std::nullopt);
  h.account_lease = lease_for(identity.public_key_hex());
  auto o = say(h);
  ASSERT_NE(error_of(o), nullptr);
  EXPECT_EQ(error_of(o)->code, "pin_or_token_required");
}

TEST_F(HelloTest, RefusalsThatCloseTheSession) {
  struct Case {
    const char* name;
    // Runs after reset_session(), so a setup that touches the session changes the one the hello
    // goes to.
    std::function<void(wevi_proto::request::Hello&)> setup;
    std::string code;
    std::string message;
  } cases[] = {
      {"no transcript", [&](auto&) { session->transcript.reset(); }, "e2ee_required",
       "WRP Hello requires an established X25519 end-to-end encrypted channel"},
      {"self connection", [&](auto& h) { h.client_id = "  " + backend->host_identity().host_id + " "; },
       "self_connection_forbidden", "不能远程连接本机自身（已自动拦截自连死循环）"},
      {"paused", [&](auto&) { backend->paused = true; }, "agent_shield_paused", "被控端当前未开启远程被控"},
      {"bad signature", [&](auto& h) { h.controller_transcript_sig_hex = std::string(128, '0'); },
       "invalid_controller_signature", "主控端设备 Ed25519 身份签名校验失败，已拦截可疑连接"},
      {"no credentials", [&](auto&) { backend->pin.reset(); }, "zivara_control_disabled",
       "被控端未设置安全码或连接密码且不支持手动授权，已拒绝远控连接"},
  };
  for (auto& c : cases) {
    // The cases share one backend, and a setup may pause it or take its PIN away; both are
    // restored here or they would leak into the next case.
    backend->paused = false;
    backend->pin = "246810";
    reset_session();
    auto h = hello(backend->pin);
    c.setup(h);
    // The binding was made before the setup ran; it is dropped when the transcript or PIN it rests
    // on is gone.
    if (!session->transcript) h.pin_channel_binding_hex.reset();
    if (!backend->pin) h.pin_channel_binding_hex.reset();
    auto o = say(h);
    ASSERT_NE(error_of(o), nullptr) << c.name;
    EXPECT_EQ(error_of(o)->code, c.code) << c.name;
    EXPECT_EQ(error_of(o)->message, c.message) << c.name;
    EXPECT_TRUE(o.close_after) << c.name;
    EXPECT_FALSE(session->authenticated) << c.name;
  }
}

// The PIN still admits, but a key that is named without a signature over the transcript is not
// recorded as the controller's.
TEST_F(HelloTest, KeyWithoutSignatureIsNoIdentity) {
  auto h = hello(backend->pin);
  h.controller_transcript_sig_hex.reset();
  ASSERT_NE(welcome_of(say(h)), nullptr);
  EXPECT_FALSE(session->controller_pubkey_hex.has_value());
}

TEST_F(HelloTest, SecondHelloOnAnAuthenticatedSessionChangesNothing) {
  ASSERT_NE(welcome_of(say(hello(backend->pin))), nullptr);
  auto before = session->controller_pubkey_hex;
  // The wrong PIN is deliberate: pin_failures stays 0 below, so the hello is turned away before
  // its proof counts.
  auto o = say(hello("000000"));
  ASSERT_NE(error_of(o), nullptr);
  EXPECT_EQ(error_of(o)->code, "bad_request");
  EXPECT_EQ(error_of(o)->message, "session already authenticated");
  EXPECT_TRUE(session->authenticated);
  EXPECT_EQ(session->controller_pubkey_hex, before);
  EXPECT_EQ(session->pin_failures, 0);
}

TEST_F(HelloTest, TrustThisDeviceFalseEnrolsNothingAndIssuesNoTicket) {
  auto h = hello(backend->pin);
  // Declining trust does not affect admission: the PIN still brings a welcome, only without
  // enrolment or ticket.
  h.trust_this_device = false;
  EXPECT_CALL(*backend, enroll_trusted_controller(_, _, _, _)).Times(0);
  auto o = say(h);
  ASSERT_NE(welcome_of(o), nullptr);
  EXPECT_FALSE(welcome_of(o)->reconnect_ticket.has_value());
  EXPECT_FALSE(welcome_of(o)->trusted_device_enrolled);
}

}  // namespace
