// Connects for agents against our host on 127.0.0.1: by bookmark (PIN, pinned key
// right, wrong or absent), by session lease, by bare address with the launcher's PIN,
// the session limit and the flow's own refusals.
#include <fcntl.h>
#include <unistd.h>

#include "app/mcp/fd_credential.hpp"
#include "gui_fixture.hpp"
#include "hello_recorder.hpp"

namespace mcp_gui_test {
namespace {

TEST_F(GuiHostTest, BookmarkConnectsRegistersAndRecordsTheLease) {
  auto& host = start_host();
  // The first round checks the host against its pinned key, the second has no key to check. The
  // list is replaced, not added to, so the pinned bookmark is gone in the second round.
  for (const bool pinned : {true, false}) {
    auto bookmark = host.bookmark();
    if (!pinned) bookmark.host_identity_pubkey_hex.reset();
    (void)state_->bookmarks.with([&](auto& list) { list = {bookmark}; });
    // The spaces around the id must be trimmed before the lookup, or no bookmark would match.
    auto client = connect("  " + host.host_id + " ");
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ((*client)->identity.host_id, host.host_id);
    // The registry gives back the very client that connect returned, not a second one for the same
    // host.
    EXPECT_EQ(host_->get_connected_client(host.host_id), *client);
    const auto lease = state_->lookup_authorized_session_lease(host.host_id);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->direct_addr, host.address());
    EXPECT_TRUE(lease->sealed_pin);
    // Already connected: the same client, nothing dialled.
    const auto dials = host.connected_names_once(1).size();
    // Besides the same client, the host's own count of connections must stay as it was, which a
    // hidden second dial would change.
    EXPECT_EQ(*connect(host.host_id), *client);
    EXPECT_EQ(host.connected_names().size(), dials);
    ASSERT_TRUE(host_->disconnect_device(host.host_id));
    EXPECT_FALSE(host_->get_connected_client(host.host_id));
  }
}

TEST_F(GuiHostTest, ConcurrentConnectsOfOneHostDialOnce) {
  auto& host = start_host();
  add_bookmark(host.bookmark());
  // Both calls are started before either result is taken, so the second arrives while the first
  // may still be dialling.
  auto a = start(host_->connect_authorized_device(host.host_id, false));
  auto b = start(host_->connect_authorized_device(host.host_id, false));
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // The results are compared as pointers: both callers hold one shared client.
  EXPECT_EQ(*first, *second);
  // The host prints its connections as it records them, which may come after the answer.
  EXPECT_TRUE(wevi_test::wait_until([&] { return !host.connected_names().empty(); })) << host.describe();
  EXPECT_EQ(host.connected_names().size(), 1u);
  EXPECT_TRUE((*first)->is_connected());
}

TEST_F(GuiHostTest, WrongPinnedKeyIsRefusedAndForgetsTheLeases) {
  auto& host = start_host();
  auto bookmark = host.bookmark();
  // A key of the right length that is not the host's, so the refusal comes from the comparison and
  // not from a malformed value.
  bookmark.host_identity_pubkey_hex = std::string(64, 'a');
  add_bookmark(bookmark);
  auto client = connect(host.host_id);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, "HOST_IDENTITY_MISMATCH");
  EXPECT_TRUE(client.error().message.starts_with("HOST_IDENTITY_MISMATCH: ")) << client.error().message;
  // A refused host leaves neither a registered session nor a lease that a later connect could use.
  EXPECT_EQ(registered(), 0u);
  EXPECT_FALSE(state_->lookup_authorized_session_lease(host.host_id));
}

TEST_F(GuiHostTest, LeaseAloneReconnectsWithItsSealedPin) {
  auto& host = start_host();
  add_bookmark(host.bookmark());
  // This connect is what records the lease with the address and the sealed PIN; disconnecting ends
  // the session but keeps the lease.
  ASSERT_TRUE(connect(host.host_id));
  ASSERT_TRUE(host_->disconnect_device(host.host_id));
  (void)state_->bookmarks.with([](auto& list) { list.clear(); });
  auto again = connect(host.host_id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->identity.host_id, host.host_id);
  // Two connections at the host show that the second connect dialled anew and did not reuse the
  // closed session.
  EXPECT_EQ(host.connected_names_once(2).size(), 2u);
}

TEST_F(GuiHostTest, BareAddressTakesTheLaunchersPinFirst) {
  auto& host = start_host();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The credential is filed under the address, because the PIN is looked up by the same text the
  // agent asks for. With no bookmark and no lease, it is the only PIN at hand.
  const std::string credential = R"({"host_id":")" + host.address() + R"(","pin":")" + kFixturePin + "\"}";
  ASSERT_EQ(::write(fds[1], credential.data(), credential.size()), static_cast<ssize_t>(credential.size()));
  ::close(fds[1]);
  env_.set(mcp::kMcpCredFdVariable, std::to_string(fds[0]));
  mcp::take_fd_credential_from_env();
  auto client = connect(host.address());
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->identity.host_id, host.host_id);
  // The PIN was given out once.
  EXPECT_EQ(mcp::take_ephemeral_fd_pin(host.address()), std::nullopt);
}

TEST_F(GuiHostTest, UnknownNameIsCredentialRequiredNamingItTwice) {
  auto client = connect("office-pc");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, "CREDENTIAL_REQUIRED");
  // The text is compared exactly, as the agent is to take the next call from it; the host id
  // stands in the sentence and again in the call's argument.
  EXPECT_EQ(client.error().message,
            "device 'office-pc' is not yet paired or requires human PIN entry; call "
            "wevi_open_panel(panel='pin_auth', host_id='office-pc')");
}

TEST_F(GuiHostTest, FailedBookmarkAddressGivesItsOwnError) {
  // A bookmark whose address nobody answers: that failure, not CREDENTIAL_REQUIRED.
  add_bookmark({"lab-host", "Lab", "127.0.0.1:1", kFixturePin, std::nullopt});
  auto client = connect("lab-host");
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().code, "CREDENTIAL_REQUIRED");
  // The address is in the message, so the user can see which saved entry is out of date.
  EXPECT_NE(client.error().message.find("127.0.0.1:1"), std::string::npos) << client.error().message;
}

TEST_F(GuiHostTest, NinthHostIsRefusedBeforeDialling) {
  auto& host = start_host();
  for (int i = 1; i <= 8; ++i) {
    // The fillers bypass the connect flow and go straight into the registry as h1 to h8. All eight
    // reach one host process, so the limit counts registered entries, not different machines.
    wevi_zivara::client::ConnectArgs args;
    args.address = host.address();
    args.client_name = "filler " + std::to_string(i);
    args.client_platform = "linux";
    args.security_pin = kFixturePin;
    auto c = run(wevi_zivara::client::connect_with_account(std::move(args), {}));
    ASSERT_TRUE(c) << c.error();
    state_->clients->insert("h" + std::to_string(i), *c);
  }
  // The host may print its connections late, so the count is taken once all eight are there;
  // otherwise a late line would look like a ninth dial.
  const auto dials = host.connected_names_once(8).size();
  // This bookmark has a working address and PIN, so only the limit can refuse it.
  add_bookmark({"ninth", "Ninth", host.address(), kFixturePin, std::nullopt});
  auto ninth = connect("ninth");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, "SESSION_LIMIT");
  EXPECT_EQ(ninth.error().message, "SESSION_LIMIT: maximum 8 concurrent remote host sessions reached");
  EXPECT_EQ(host.connected_names().size(), dials);
  // One of the eight passes: it is connected already.
  auto h3 = connect("h3");
  ASSERT_TRUE(h3) << h3.error().message;
  EXPECT_EQ(host.connected_names().size(), dials);
}

// The account's scope goes only to an address the user's own records name.
TEST_F(GuiHostTest, BareAddressHelloCarriesNoAccountScope) {
  (void)state_->account.with([](AccountSessionView& a) {
    // The user id in the account's lease is the scope looked for below; the access token is set so
    // that its absence can be checked too.
    a.signed_in = true;
    a.access_token = "token-of-the-account";
    a.lease.emplace();
    a.lease->user_id = "user-42";
  });
  HelloRecorder recorder;
  add_bookmark({"bookmarked", "Recorder", recorder.address(), std::nullopt, std::nullopt});
  // The recorder does not complete a connection, so failure is expected here; what counts is the
  // hello it received.
  EXPECT_FALSE(connect("bookmarked"));
  (void)state_->bookmarks.with([](auto& list) { list.clear(); });
  // The same address again, now that no bookmark names it: the record is the only thing that
  // differs between the two hellos.
  EXPECT_FALSE(connect(recorder.address()));
  const auto hellos = recorder.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  const auto text = [](const nlohmann::json& h) { return h.dump(); };
  // The quotes demand the id as a whole JSON string. The check on the second hello leaves them
  // out, so the id inside a longer value would be caught as well.
  EXPECT_NE(text(hellos[0]).find("\"user-42\""), std::string::npos) << text(hellos[0]);
  EXPECT_EQ(text(hellos[1]).find("user-42"), std::string::npos) << text(hellos[1]);
  for (const auto& h : hellos) EXPECT_EQ(text(h).find("token-of-the-account"), std::string::npos) << text(h);
}

}  // namespace
}  // namespace mcp_gui_test
