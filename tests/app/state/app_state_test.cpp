// The state's constructor over a data directory (device id, temporary sign-in, stored
// cloud session checked against the authority key), connect locks, back-off, leases and
// staged PINs on a manual clock, window stream bindings, and the poisoned-lock paths.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <regex>
#include <set>

#include "proto/cloud/private_node.hpp"
#include "state_fixture.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/e2ee/identity.hpp"

namespace {

using namespace wevi_test::app_state;
using namespace std::chrono_literals;
using wevi_test::file_text;
using wevi_test::write_file;
namespace cloud = wevi_zivara::cloud;
namespace pc = wevi_proto::cloud;

// Each make_state() call runs the constructor over the same data directory, so calling it again
// stands for a restart of the program. The file device-id.txt is what carries the id from one
// state to the next.
TEST_F(StateTest, DeviceIdIsMadeOnceAndKeptAcrossRestarts) {
  const std::string made = make_state()->device_id;
  EXPECT_TRUE(std::regex_match(made, std::regex("wcremote-[0-9a-f]{12}"))) << made;
  EXPECT_EQ(file_text(data() / "device-id.txt"), made);
  EXPECT_EQ(make_state()->device_id, made);
  // An id already in the file is used with the white space around it trimmed, even though this one
  // was not generated here.
  write_file(data() / "device-id.txt", "  wcremote-aaaabbbbcccc \n");
  EXPECT_EQ(make_state()->device_id, "wcremote-aaaabbbbcccc");
  // A file holding only white space counts as having no id: a new one is made and written back.
  // Its length is 9 characters of "wcremote-" plus 12 hex digits, 21 in all.
  write_file(data() / "device-id.txt", " \n");
  const std::string fresh = make_state()->device_id;
  EXPECT_TRUE(fresh.starts_with("wcremote-") && fresh.size() == 21) << fresh;
  EXPECT_EQ(file_text(data() / "device-id.txt"), fresh);
  // Masking with perms::all leaves just the permission bits for the comparison: 0700, so group and
  // others have no access to the directory.
  EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Failing to store the id or the host key must not stop construction. The state still gets a
// device id, a public key of 64 hex digits (32 bytes) and a signed-out account.
TEST_F(StateTest, UnwritableDataDirectoryStillGivesAState) {
  // Read and execute without write lets the constructor enter and list the directory but create no
  // file in it. Full access is put back straight after construction, before the checks run.
  fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
  auto s = make_state();
  fs::permissions(data(), fs::perms::owner_all);
  EXPECT_TRUE(s->device_id.starts_with("wcremote-"));
  EXPECT_EQ(s->host_pubkey_hex.size(), 64u);
  EXPECT_EQ(*s->account.read([](const auto& a) { return a; }), AccountSessionView{});
}

// The "temporary" trust mode is what triggers the wipe. It reaches the account in memory, the
// stored cloud session and the account file, whose trust mode goes back to "trusted".
TEST_F(StateTest, TemporarySignInIsWipedAtStart) {
  AccountSessionView a;
  a.signed_in = true;
  a.email = "t@example.com";
  a.trust_mode = "temporary";
  save_account(data(), a);
  // The content does not matter here; the file only has to exist so that its removal can be seen.
  write_file(data() / "cloud_session.json", "{}");
  auto s = make_state();
  EXPECT_EQ(*s->account.read([](const auto& v) { return v; }), AccountSessionView{});
  EXPECT_FALSE(fs::exists(data() / "cloud_session.json"));
  EXPECT_EQ(load_account_file(data())->trust_mode, "trusted");
}

// A stored session signs in only with a lease in its window signed by the trusted
// authority; an expired one with a refresh token keeps the address and e-mail.
TEST_F(StateTest, StoredCloudSessionCountsOnlyWhenSignedByTheAuthority) {
  // Both keys are valid and sign the same kind of lease. Only the authority's is made the trusted
  // one below, so the stranger's case differs from the first in nothing but the signer.
  auto authority = wevi_zivara::e2ee::Ed25519Keypair::generate();
  auto stranger = wevi_zivara::e2ee::Ed25519Keypair::generate();
  ASSERT_TRUE(authority && stranger);
  // Issue and expiry times are taken relative to the fixture's clock, so the leases do not depend
  // on the time of day the test runs.
  const std::uint64_t now = clock_.unix_millis();
  // Every field is filled in before the canonical payload is taken and signed; a field changed
  // after that would no longer match the signature.
  const auto lease_signed_by = [&](const wevi_zivara::e2ee::Ed25519Keypair& k, std::uint64_t issued,
                                   std::uint64_t expires) {
    pc::DeviceMeshLease l;
    l.lease_id = "lease-1";
    l.user_id = "user-7";
    l.email = "ada@example.com";
    l.device_id = "wcremote-000000000000";
    l.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
    l.public_key_hex = std::string(64, 'a');
    l.issued_at_ms = issued;
    l.expires_at_ms = expires;
    const std::string payload = l.canonical_payload();
    l.signature_hex = *k.sign_hex(wevi_zivara::vault::as_bytes(payload));
    return l;
  };
  // The two flags are separate because an expired lease with a refresh token ends signed out yet
  // still shows its e-mail. An empty refresh string stands for no token.
  struct Case {
    std::string what;
    pc::DeviceMeshLease lease;
    std::string refresh;
    bool signed_in;
    bool keeps_email;
  };
  // Changes one hex digit and keeps the signature well formed: a leading '0' becomes '1' and any
  // other digit becomes '0', so the result differs from the original whatever it was.
  auto bad_sig = lease_signed_by(*authority, now - 1000, now + 3'600'000);
  bad_sig.signature_hex[0] = bad_sig.signature_hex[0] == '0' ? '1' : '0';
  // Times are in milliseconds: the valid leases began a second ago and have an hour left, while
  // the expired one was issued two hours ago and ran out a second ago.
  const std::vector<Case> cases = {
      {"signed by the authority", lease_signed_by(*authority, now - 1000, now + 3'600'000), "", true, true},
      {"bad signature", bad_sig, "", false, false},
      {"signed by another key", lease_signed_by(*stranger, now - 1000, now + 3'600'000), "", false, false},
      {"expired with refresh", lease_signed_by(*authority, now - 7'200'000, now - 1000), "refresh-1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The trusted key and the session file must both be in place before make_state(), because the
    // constructor is where the stored lease is checked.
    cloud::set_trusted_cloud_authority_pubkey(authority->public_key_hex());
    ASSERT_TRUE(cloud::save_cloud_session(data(), {"https://cloud.example", "access-1", c.refresh, c.lease}));
    auto s = make_state();
    const auto a = *s->account.read([](const auto& v) { return v; });
    EXPECT_EQ(a.signed_in, c.signed_in);
    EXPECT_EQ(a.email.has_value(), c.keeps_email);
    if (c.signed_in) {
      EXPECT_EQ(a.access_token, "access-1");
      EXPECT_EQ(a.lease, c.lease);
      EXPECT_EQ(a.device_id, s->device_id);
      EXPECT_EQ(s->agent_host->bound_account_user_id(), "user-7");
    } else {
      EXPECT_FALSE(a.access_token);
      EXPECT_FALSE(a.lease);
      // Only the lease's user is ruled out; what the host is bound to instead is left open.
      EXPECT_NE(s->agent_host->bound_account_user_id(), "user-7");
    }
    if (c.keeps_email) EXPECT_EQ(a.cloud_url, "https://cloud.example");
    // Removes this case's session so that the next case starts from its own file alone.
    cloud::clear_cloud_session(data());
  }
}

// The backend's self-hosted flag follows the stored relay files; a device that uses only
// a private cloud is bound to that cloud's scope.
TEST_F(StateTest, SelfHostedRelayFilesSetTheBackendFlagAndScope) {
  // With no relay files stored, the flag is off and there is no standby configuration. This is the
  // baseline for the two restarts below.
  auto s = make_state();
  EXPECT_FALSE(s->agent_host->self_hosted_security_enforced.load());
  EXPECT_FALSE(*s->standby_config.read([](const auto& c) { return c.has_value(); }));

  // The files are written while a state exists, but the checks are made on a new one, which reads
  // them in its constructor.
  ASSERT_TRUE(cloud::save_self_hosted_relays(
      data(), {wevi_proto::cloud::SelfHostedRelayNode{"sh-1", "r", "ws://127.0.0.1:9", std::nullopt, std::nullopt}}));
  s = make_state();
  EXPECT_TRUE(s->agent_host->self_hosted_security_enforced.load());
  // A list of relays turns the flag on without binding the device to any scope; that takes the
  // standby configuration further down.
  EXPECT_EQ(s->agent_host->bound_account_user_id(), std::nullopt);

  // The relay list is emptied first, so the flag in the next state can only come from the standby
  // configuration.
  ASSERT_TRUE(cloud::save_self_hosted_relays(data(), {}));
  ASSERT_TRUE(cloud::save_standby_self_hosted(data(), {"ws://127.0.0.1:9", "room", std::string("  key-12345678 ")}));
  s = make_state();
  EXPECT_TRUE(s->agent_host->self_hosted_security_enforced.load());
  EXPECT_TRUE(*s->standby_config.read([](const auto& c) { return c.has_value(); }));
  // The key was saved with spaces around it, and the scope is derived from the trimmed text
  // "key-12345678".
  EXPECT_EQ(s->agent_host->bound_account_user_id(), wevi_proto::cloud::private_node_scope_id("key-12345678"));
}

// The id is compared as given, without trimming: " h1" gets a lock of its own. Clearing the
// back-off, by contrast, trims its id.
TEST_F(StateTest, ConnectLocksAreSharedPerExactHostId) {
  auto s = make_state();
  EXPECT_EQ(s->connect_lock_for("h1"), s->connect_lock_for("h1"));
  EXPECT_NE(s->connect_lock_for("h1"), s->connect_lock_for("h2"));
  EXPECT_NE(s->connect_lock_for("h1"), s->connect_lock_for(" h1"));
  // One holder at a time; a waiter gets it when the holder lets go.
  asio::io_context io;
  auto lock = s->connect_lock_for("h1");
  std::vector<int> order;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The guard lives until the coroutine ends, so the lock is held across the timer wait.
          // That wait lets the other coroutine run: without the lock the order would be 0, 1, 0,
          // 1, with it each number appears twice in a row.
          auto held = co_await lock->lock();
          order.push_back(i);
          asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
          co_await t.async_wait(asio::use_awaitable);
          order.push_back(i);
        },
        asio::detached);
  io.run();
  ASSERT_EQ(order.size(), 4u);
  // Comparing pairs checks that the holders do not overlap without fixing which coroutine goes
  // first.
  EXPECT_EQ(order[0], order[1]);
  EXPECT_EQ(order[2], order[3]);
  EXPECT_TRUE(lock->try_lock());
}

TEST_F(StateTest, BackoffIsClearedByTrimmedHostId) {
  auto s = make_state();
  (void)s->silent_upgrade_backoff.with([](auto& m) { m["h1"].failures = 3; });
  // An id that is blank after trimming clears nothing; it does not mean "all hosts".
  s->clear_silent_upgrade_backoff("   ");
  EXPECT_EQ(*s->silent_upgrade_backoff.with([](auto& m) { return m.size(); }), 1u);
  s->clear_silent_upgrade_backoff(" h1 ");
  EXPECT_EQ(*s->silent_upgrade_backoff.with([](auto& m) { return m.size(); }), 0u);
}

TEST_F(StateTest, LeaseKeepsWhatANewConnectionDidNotSupplyAndLastsADay) {
  auto s = make_state();
  // The host id carries spaces on purpose: the lease is stored, and its peer code derived, under
  // the trimmed "host-1".
  wevi_test::client_media::LocalClient direct(identity(" host-1 ", "127.0.0.1:9000"));
  s->record_authorized_session_lease(*direct.client, std::nullopt, std::nullopt, std::nullopt, "  4321 ");
  auto lease = s->lookup_authorized_session_lease("host-1");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->host_id, "host-1");
  EXPECT_EQ(lease->direct_addr, "127.0.0.1:9000");
  EXPECT_EQ(lease->peer_code, wevi_proto::cloud::derive_peer_code("host-1"));
  ASSERT_TRUE(lease->sealed_pin && lease->sealed_pin->starts_with("enc:v1:"));
  // The lease holds the PIN only in sealed form, so reading it goes through the state. The spaces
  // around "4321" were trimmed before sealing.
  EXPECT_EQ(s->unseal_lease_pin(*lease), "4321");
  EXPECT_EQ(lease->expires_at_ms, clock_.unix_millis() + kSessionLeaseLifetimeMs);

  // Through a relay, without a PIN: address and PIN stay from the previous lease.
  for (const char* url : {"relay://r1/room", "wss://relay.example/x", "ws://relay"}) {
    // A relay URL is not a direct address, so it must not overwrite the one learned from the
    // direct connection. The peer code is supplied this time and replaces the derived one.
    wevi_test::client_media::LocalClient relayed(identity("host-1", url));
    s->record_authorized_session_lease(*relayed.client, std::nullopt, std::nullopt, "123456789", std::nullopt);
    lease = s->lookup_authorized_session_lease("host-1");
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->direct_addr, "127.0.0.1:9000") << url;
    EXPECT_EQ(s->unseal_lease_pin(*lease), "4321") << url;
  }
  // Found by address and by a nine-digit peer code; other lengths only by id or address.
  EXPECT_TRUE(s->lookup_authorized_session_lease("127.0.0.1:9000"));
  EXPECT_TRUE(s->lookup_authorized_session_lease(" 123456789 "));
  // Eight digits are not tried as a peer code, and no host id or address matches them either.
  EXPECT_FALSE(s->lookup_authorized_session_lease("12345678"));
  EXPECT_FALSE(s->lookup_authorized_session_lease(""));
  // A new PIN replaces the old one.
  s->record_authorized_session_lease(*direct.client, std::nullopt, std::nullopt, std::nullopt, "9999");
  EXPECT_EQ(s->unseal_lease_pin(*s->lookup_authorized_session_lease("host-1")), "9999");

  // The clock has not moved since the last lease was recorded, so this lands one millisecond
  // before expiry. The next millisecond reaches expires_at_ms exactly, and there the lease no
  // longer counts.
  clock_.advance(std::chrono::milliseconds(kSessionLeaseLifetimeMs - 1));
  EXPECT_TRUE(s->lookup_authorized_session_lease("host-1"));
  clock_.advance(1ms);
  EXPECT_FALSE(s->lookup_authorized_session_lease("host-1"));

  wevi_test::client_media::LocalClient blank(identity("   "));
  s->record_authorized_session_lease(*blank.client, "1.2.3.4:5", std::nullopt, std::nullopt, "1");
  // A blank host id records nothing, even with an address and a PIN supplied. The count of zero
  // also shows that the expired host-1 lease has left the map.
  EXPECT_EQ(*s->session_leases.read([](const auto& m) { return m.size(); }), 0u);
}

TEST_F(StateTest, StagedPinIsTakenByTheNextLeaseWithin120Seconds) {
  auto s = make_state();
  wevi_test::client_media::LocalClient c(identity("host-2"));
  // An earlier PIN is recorded first, so that the checks below can tell a staged PIN from one
  // carried over from the previous lease.
  s->record_authorized_session_lease(*c.client, std::nullopt, std::nullopt, std::nullopt, "1111");

  s->stage_pending_auth_pin("att_1", " host-2 ", " 2222 ");
  // One millisecond short of the limit, the staged PIN still counts and wins over the stored
  // "1111". At exactly 120,000 ms, further down, it no longer does.
  clock_.advance(119'999ms);
  s->record_authorized_session_lease(*c.client, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s->unseal_lease_pin(*s->lookup_authorized_session_lease("host-2")), "2222");
  // The PIN was staged with an attempt id as well as a host; taking it for the host leaves no
  // entry behind under either.
  EXPECT_EQ(*s->pending_auth_pins.with([](auto& m) { return m.size(); }), 0u) << "taken";

  s->stage_pending_auth_pin(std::nullopt, "host-2", "3333");
  clock_.advance(120'000ms);
  s->record_authorized_session_lease(*c.client, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s->unseal_lease_pin(*s->lookup_authorized_session_lease("host-2")), "2222") << "expired: old PIN kept";

  // Blank PINs and missing hosts stage nothing; at most 64 are kept, oldest dropped.
  s->stage_pending_auth_pin(std::nullopt, "host-3", "   ");
  s->stage_pending_auth_pin(std::nullopt, std::nullopt, "5555");
  EXPECT_EQ(*s->pending_auth_pins.with([](auto& m) { return m.size(); }), 0u);
  // The clock moves 1 ms per entry so that each has its own age and "oldest" is well defined. The
  // 70 ms in total are far below the 120 seconds, so entries go because of the limit and not by
  // expiry.
  for (int i = 0; i < 70; ++i) {
    s->stage_pending_auth_pin(std::nullopt, "h" + std::to_string(i), "77" + std::to_string(i));
    clock_.advance(1ms);
  }
  const auto keys = *s->pending_auth_pins.with([](auto& m) {
    std::vector<std::string> k;
    for (const auto& [key, v] : m) k.push_back(key);
    return k;
  });
  EXPECT_EQ(keys.size(), kMaxStagedPins);
  // Of 70 entries 64 stay, so the first six, h0 to h5, are dropped and h6 is the oldest one left.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "host:h5"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "host:h6"), 1);

  // Clearing the leases also discards the staged PINs, so none can end up in a lease recorded
  // later.
  s->clear_authorized_session_leases();
  EXPECT_FALSE(s->lookup_authorized_session_lease("host-2"));
  EXPECT_EQ(*s->pending_auth_pins.with([](auto& m) { return m.size(); }), 0u);
}

// Stands in for the real windows: a label exists if it is in the set, and one visibility value
// answers for any label. An empty optional means the visibility is unknown.
struct FakeWindows final : WindowQuery {
  std::set<std::string, std::less<>> existing;
  std::optional<bool> main_visible = true;
  bool window_exists(std::string_view label) override { return existing.contains(label); }
  std::optional<bool> window_visible(std::string_view) override { return main_visible; }
};

TEST_F(StateTest, WindowStreamBindings) {
  auto s = make_state();
  FakeWindows w;
  w.existing = {"main", "zivara-vm-h1-a-1", "zivara-vm-h1-b-2"};
  (void)s->window_bindings.with([](auto& m) {
    // The first two bindings name no host yet; record_window_stream fills it in below. The last
    // two have no window in the fake, and only the opening flag tells them apart.
    m["zivara-vm-h1-a-1"] = StandaloneWindowBinding{"k1", "", "a", false};
    m["zivara-vm-h1-b-2"] = StandaloneWindowBinding{"k2", "", "b", false};
    m["zivara-vm-h9-c-3"] = StandaloneWindowBinding{"k3", "h9", "c", true};   // still opening
    m["zivara-vm-h8-d-4"] = StandaloneWindowBinding{"k4", "h8", "d", false};  // gone
  });
  s->record_window_stream("zivara-vm-h1-a-1", "h1");
  s->record_window_stream("zivara-vm-h1-b-2", "h1");
  // The window named last is left out of the search, so the answer comes from the second window on
  // h1.
  EXPECT_TRUE(s->has_any_other_window_viewing_host(w, "h1", "zivara-vm-h1-a-1"));
  EXPECT_TRUE(s->has_any_other_window_viewing_host(w, "h9", std::nullopt)) << "an opening binding is kept";
  EXPECT_FALSE(s->has_any_other_window_viewing_host(w, "h8", std::nullopt)) << "a gone window is swept";
  // The query itself removes the binding of a window that is gone, so asking the question changes
  // the map.
  EXPECT_EQ(*s->window_bindings.with([](auto& m) { return m.count("zivara-vm-h8-d-4"); }), 0u);

  // A binding that names a host keeps it.
  s->record_window_stream("zivara-vm-h1-a-1", "h2");
  EXPECT_EQ(*s->window_bindings.with([](auto& m) { return m.at("zivara-vm-h1-a-1").host_id; }), "h1");

  // The main window counts only while visible, and never for itself.
  s->record_window_stream("main", "h5");
  EXPECT_TRUE(s->has_any_other_window_viewing_host(w, "h5", "zivara-vm-h5-x-9"));
  EXPECT_FALSE(s->has_any_other_window_viewing_host(w, "h5", "main"));
  w.main_visible = false;
  EXPECT_FALSE(s->has_any_other_window_viewing_host(w, "h5", "zivara-vm-h5-x-9"));
  // Unknown visibility is treated like hidden.
  w.main_visible = std::nullopt;
  EXPECT_FALSE(s->has_any_other_window_viewing_host(w, "h5", "zivara-vm-h5-x-9"));

  // A host passed as the second argument must match the recorded one, otherwise the stream stays.
  // Without it the stream is removed and its host returned, so a second call finds nothing.
  EXPECT_EQ(s->clear_window_stream("main", "other"), std::nullopt);
  EXPECT_EQ(s->clear_window_stream("main", std::nullopt), "h5");
  EXPECT_EQ(s->clear_window_stream("main", std::nullopt), std::nullopt);
  s->clear_all_streams_for_host("h2");
  // The first window's stream did move to h2 although its binding kept h1, so clearing h2 removes
  // it. With main cleared above, only the second window's stream on h1 is left.
  EXPECT_EQ(*s->window_streams.with([](auto& m) { return m.size(); }), 1u);
  EXPECT_EQ(s->clear_window_stream("zivara-vm-h1-b-2", "h1"), "h1");
}

TEST_F(StateTest, ClientWithoutForwardsOrEngineIsNotPreserved) {
  auto s = make_state();
  wevi_test::client_media::LocalClient c(identity("h1"));
  EXPECT_FALSE(s->should_preserve_client_on_window_close("h1", *c.client));
}

// Each operation over a poisoned lock: the documented answer, no crash, no change.
TEST_F(StateTest, PoisonedLocksNeverCrash) {
  auto s = make_state();
  wevi_test::client_media::LocalClient c(identity("h1"));
  // Throwing while the lock is held is what poisons it. The exception does not leave with(), so
  // the test goes on and can confirm the state of the lock.
  const auto poison = [](auto& guarded) {
    (void)guarded.with([](auto&) -> int { throw std::runtime_error("holder failed"); });
    ASSERT_TRUE(guarded.poisoned());
  };
  FakeWindows w;
  w.existing = {"main"};
  struct Case {
    std::string what;
    std::function<void()> poison_it;
    std::function<void()> check;
  };
  // Nothing in the table runs until the loop calls it. The closures capture s by reference, so
  // they act on the state the loop has just made and not on the one above.
  const std::vector<Case> cases = {
      {"clients", [&] { poison(s->clients->clients); },
       [&] { EXPECT_EQ(get_client(*s, "h1"), std::unexpected(std::string("clients lock poisoned"))); }},
      {"connect_locks", [&] { poison(s->connect_locks); },
       [&] { EXPECT_NE(s->connect_lock_for("h1"), s->connect_lock_for("h1")) << "unshared locks"; }},
      {"silent_upgrade_backoff", [&] { poison(s->silent_upgrade_backoff); },
       [&] { s->clear_silent_upgrade_backoff("h1"); }},
      {"session_leases", [&] { poison(s->session_leases); },
       [&] {
         s->record_authorized_session_lease(*c.client, std::nullopt, std::nullopt, std::nullopt, "1");
         EXPECT_FALSE(s->lookup_authorized_session_lease("h1"));
         s->remove_authorized_session_lease("h1");
         s->clear_authorized_session_leases();
       }},
      {"pending_auth_pins", [&] { poison(s->pending_auth_pins); },
       [&] {
         s->stage_pending_auth_pin(std::nullopt, "h1", "1234");
         s->record_authorized_session_lease(*c.client, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
         // With the staged PINs out of reach the lease is still recorded, only without a PIN.
         EXPECT_FALSE(s->lookup_authorized_session_lease("h1")->sealed_pin);
       }},
      {"window_streams", [&] { poison(s->window_streams); },
       [&] {
         s->record_window_stream("main", "h1");
         EXPECT_EQ(s->clear_window_stream("main", std::nullopt), std::nullopt);
         s->clear_all_streams_for_host("h1");
         EXPECT_FALSE(s->has_any_other_window_viewing_host(w, "h1", std::nullopt));
       }},
      {"window_bindings", [&] { poison(s->window_bindings); },
       [&] {
         // The main window's binding is still consulted.
         (void)s->window_streams.with([](auto& m) { m["main"] = "h7"; });
         EXPECT_TRUE(s->has_any_other_window_viewing_host(w, "h7", std::nullopt));
         // There is no result to check here; the call only has to return.
         s->record_window_stream("zivara-vm-x", "h7");
       }},
      {"mcp_engine", [&] { poison(s->mcp_engine); },
       [&] { EXPECT_FALSE(s->should_preserve_client_on_window_close("h1", *c.client)); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new state for each case keeps one poisoned lock from affecting the next, so each check
    // sees a single broken lock.
    s = make_state();
    k.poison_it();
    k.check();
  }
}

}  // namespace
