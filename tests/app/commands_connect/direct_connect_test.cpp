// connect_zivara_host and its PIN prompt through the real dispatcher against
// our host as child processes: the registered client, its lease and
// bookmark, the reuse of a connected client, replacement, the prompt answered
// with a wrong PIN and then the right one, the approval answered both ways,
// a cancelled prompt, and refusals that leave nothing behind.
#include "connect_test.hpp"
#include "support/ports.hpp"
#include "zivara/client/tickets.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/trust_stores/trusted_vault.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wevi_test::connect_commands;
using wevi_test::ChildHost;
using wevi_test::ConnectStage;

class DirectConnect : public StageTest {
 protected:
  static json connect_args(const std::string& addr, json pin, bool remember) {
    return {{"addr", addr}, {"securityPin", std::move(pin)}, {"remember", remember}};
  }
  // The "zivara-auth-pending" notice of the next prompt from event position `from`.
  json next_prompt(std::size_t from) {
    const auto e = stage.wait_event("zivara-auth-pending", from);
    EXPECT_TRUE(e) << "no prompt";
    return e ? e->payload : json();
  }
};

TEST_F(DirectConnect, RegistersLeasesAndRemembersWithThePinSealed) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  const auto answer =
      stage.call("connect_zivara_host", connect_args(host->address(), std::string(" ") + kPin + " ", true));
  const json view = ok(answer);
  EXPECT_EQ(view.at("host_id"), host->host_id);
  EXPECT_EQ(view.at("addr"), host->address());
  EXPECT_EQ(view.at("connected"), true);
  EXPECT_EQ(view.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(view.at("host_platform"), "linux");
  EXPECT_FALSE(view.at("targets").empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : nlohmann::ordered_json::parse(answer.text).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host_id", "host_name", "host_platform", "addr", "connected",
                                            "transport_kind", "rtt_ms", "targets"}));
  EXPECT_TRUE(stage.events().empty()) << "a connect with the PIN shows no prompt";

  const auto client = registered(host->host_id);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->is_connected());
  const auto lease = stage.state().lookup_authorized_session_lease(host->host_id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->direct_addr, host->address());
  ASSERT_TRUE(lease->sealed_pin);
  EXPECT_EQ(stage.state().unseal_lease_pin(*lease), kPin) << "the PIN went trimmed into the lease";

  // The PIN is sealed in the file and plain only in memory.
  const std::string file = hosts_file().value_or("");
  EXPECT_EQ(file.find(kPin), std::string::npos) << file;
  EXPECT_NE(file.find("\"security_pin\": \"enc:v1:"), std::string::npos) << file;
  const SavedHostBookmark expected{host->host_id, client->identity.host_name, host->address(), kPin, host->key_hex};
  EXPECT_EQ(wevi_zivara::vault::load_saved_host_bookmarks(stage.data_dir()), std::vector{expected});
  EXPECT_EQ(bookmarks(), std::vector{expected});
  EXPECT_EQ(wevi_zivara::e2ee::get_global_pinned_host_key(host->host_id), host->key_hex);
}

// A host that enrolled this controller as trusted needs no PIN again: none is kept.
TEST_F(DirectConnect, AnEnrolledControllerKeepsNoPin) {
  ChildHost* host = stage.start_host();
  ASSERT_TRUE(host) << stage.failures();
  json args = connect_args(host->address(), kPin, true);
  args["trustDevice"] = true;
  ok(stage.call("connect_zivara_host", args));
  ASSERT_TRUE(registered(host->host_id));
  EXPECT_TRUE(registered(host->host_id)->identity.trusted_device_enrolled);
  const auto saved = wevi_zivara::vault::load_saved_host_bookmarks(stage.data_dir());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].security_pin, std::nullopt);
  EXPECT_EQ(hosts_file().value_or("").find("security_pin"), std::string::npos);
  EXPECT_EQ(saved[0].host_identity_pubkey_hex, host->key_hex);
}

// The host trusts this controller only when the connect asked it to: the connect's
// "trustDevice" holds for the host's user approving and for the access code typed into the
// connect (unset asks nothing), the prompt's own for a PIN given there; the prompt shows the
// connect's. An approval trusts it only when the host's user chose "Allow and trust" too; a
// one-time Allow keeps nothing. Not trusted: the host's store stays empty and its welcome
// brought no ticket.
TEST_F(DirectConnect, TheHostTrustsThisControllerOnlyWhenAsked) {
  enum class Way { allowed_once, allowed_and_trusted, code_in_connect, pin_in_prompt };
  struct Case {
    const char* name;
    Way way;
    json connect_trust, prompt_trust;
    bool trusted;
  };
  const Case cases[] = {
      {"allowed and trusted, not asked", Way::allowed_and_trusted, false, nullptr, false},
      {"allowed once, asked", Way::allowed_once, true, nullptr, false},
      {"allowed and trusted, asked", Way::allowed_and_trusted, true, nullptr, true},
      {"access code, not asked", Way::code_in_connect, false, nullptr, false},
      {"access code, unset asks nothing", Way::code_in_connect, nullptr, nullptr, false},
      {"access code, asked", Way::code_in_connect, true, nullptr, true},
      {"PIN in the prompt, asked by the connect, not by the prompt", Way::pin_in_prompt, true, false, false},
      {"PIN in the prompt, asked there", Way::pin_in_prompt, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildHost* host = stage.start_host();
    ASSERT_TRUE(host) << stage.failures();
    json args = connect_args(host->address(), c.way == Way::code_in_connect ? json(host->code) : json(nullptr), false);
    if (!c.connect_trust.is_null()) args["trustDevice"] = c.connect_trust;
    const std::size_t from = stage.event_count();
    const std::size_t asked = host->count_lines("approval requested ");
    auto connect = stage.start("connect_zivara_host", args);
    if (c.way != Way::code_in_connect) {
      const json notice = next_prompt(from);
      ASSERT_TRUE(notice.is_object()) << host->describe();
      EXPECT_EQ(notice.at("trust_this_device"), !c.connect_trust.is_null() && c.connect_trust.get<bool>());
      if (c.way != Way::pin_in_prompt) {
        ASSERT_TRUE(wevi_test::wait_until([&] { return host->count_lines("approval requested ") > asked; }))
            << host->describe();
        ASSERT_TRUE(c.way == Way::allowed_once ? host->answer_approval(true) : host->allow_and_trust())
            << host->describe();
      } else {
        EXPECT_EQ(stage
                      .call("submit_pending_connect_auth", {{"attemptId", notice.at("attempt_id")},
                                                            {"hostId", host->host_id},
                                                            {"securityPin", kPin},
                                                            {"trustDevice", c.prompt_trust}})
                      .text,
                  "null");
      }
    }
    ok(ConnectStage::wait(connect));
    const auto client = registered(host->host_id);
    ASSERT_TRUE(client) << host->describe();
    EXPECT_EQ(client->identity.trusted_device_enrolled, c.trusted);
    EXPECT_EQ(wevi_zivara::client::lookup_cached_reconnect_ticket("hid:" + host->host_id).has_value(), c.trusted);
    auto store = wevi_zivara::e2ee::TrustedControllerVault::load_or_create(host->data_dir());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->list_active(wevi_zivara::rt::system_clock().unix_millis()).size(), c.trusted ? 1u : 0u);
    client->disconnect();
  }
}

TEST_F(DirectConnect, AConnectedClientAtTheAddressIsReusedAndNothingChanges) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  ok(stage.call("connect_zivara_host", connect_args(host->address(), kPin, false)));
  const auto first = registered(host->host_id);
  ASSERT_TRUE(first);
  stage.state().remove_authorized_session_lease(host->host_id);

  // Another PIN and "remember" change nothing: no connect, lease or bookmark.
  const json again = ok(stage.call("connect_zivara_host", connect_args(host->address(), "000000", true)));
  EXPECT_EQ(again.at("connected"), true);
  EXPECT_EQ(again.at("host_id"), host->host_id);
  EXPECT_EQ(registered(host->host_id), first);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(host->host_id));
  EXPECT_FALSE(hosts_file()) << "no bookmark written";
  EXPECT_EQ(host->connected_names_once(1).size(), 1u) << host->describe();

  // An ended session is not reused: a fresh connect replaces it.
  first->disconnect();
  ASSERT_TRUE(wevi_test::wait_until([&] { return !first->is_connected(); }));
  ok(stage.call("connect_zivara_host", connect_args(host->address(), kPin, false)));
  const auto second = registered(host->host_id);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->is_connected());
}

// The same host at another address is dialled again; the new client replaces
// the old one, which is disconnected.
TEST_F(DirectConnect, AReplacedClientIsDisconnected) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  ok(stage.call("connect_zivara_host", connect_args(host->address(), kPin, false)));
  const auto old = registered(host->host_id);
  ASSERT_TRUE(old);
  const std::string url = "ws://" + host->address();
  const json view = ok(stage.call("connect_zivara_host", connect_args(url, kPin, false)));
  EXPECT_EQ(view.at("addr"), url) << "a URL carries its port";
  const auto now = registered(host->host_id);
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_TRUE(now->is_connected());
  EXPECT_TRUE(wevi_test::wait_until([&] { return !old->is_connected(); })) << "the replaced client is disconnected";
  EXPECT_TRUE(host->peer().wait_output("controller disconnected ")) << host->describe();
  EXPECT_EQ(registered_count(), 1u);
}

TEST_F(DirectConnect, RememberReplacesTheHostsAndTheAddresssOlderBookmarks) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  const SavedHostBookmark other{"other-host", "Other", "10.66.0.9:17582", std::nullopt, std::nullopt};
  (void)stage.state().bookmarks.with([&](auto& list) {
    list = {{host->host_id, "Old name", "10.66.0.7:17582", "111111", std::nullopt},
            other,
            {"previous-host", "Previous", host->address(), "222222", std::nullopt}};
  });
  ok(stage.call("connect_zivara_host", connect_args(host->address(), kPin, true)));
  const auto list = bookmarks();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], other);
  EXPECT_EQ(list[1].host_id, host->host_id);
  EXPECT_EQ(list[1].addr, host->address());
  EXPECT_EQ(list[1].security_pin, kPin);
  EXPECT_EQ(wevi_zivara::vault::load_saved_host_bookmarks(stage.data_dir()), list);
}

// The window's saved-host card and its reconnect hold no PIN ("list_saved_bookmarks" answers
// none): they have the connect offer the one saved with the address. A PIN typed into the
// connect goes instead (a wrong one is refused), and a connect that does not ask (the
// address form) offers none: the host asks.
TEST_F(DirectConnect, TheSavedPinGoesOnlyWhereTheConnectAsksForIt) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  (void)stage.state().bookmarks.with([&](auto& list) {
    list = {{"other-host", "Other", "10.66.0.9:17582", "000000", std::nullopt},
            {host->host_id, "Saved", host->address(), std::string(" ") + kPin + " ", std::nullopt}};
  });
  // Not trusted by the host: no reconnect ticket admits the later connects without a PIN.
  const auto args_of = [&](json pin, bool saved_pin) {
    json args = connect_args(host->address(), std::move(pin), false);
    args["trustDevice"] = false;
    if (saved_pin) args["savedPin"] = true;
    return args;
  };
  ok(stage.call("connect_zivara_host", args_of(nullptr, true)));
  EXPECT_TRUE(stage.events().empty()) << "the saved PIN let it in without a prompt";
  const auto client = registered(host->host_id);
  ASSERT_TRUE(client);
  const auto lease = stage.state().lookup_authorized_session_lease(host->host_id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(stage.state().unseal_lease_pin(*lease), kPin) << "the saved PIN, trimmed";
  client->disconnect();
  ASSERT_TRUE(wevi_test::wait_until([&] { return !client->is_connected(); }));

  EXPECT_EQ(error_of(stage.call("connect_zivara_host", args_of("111111", true))),
            "invalid_pin_or_token: 安全码或连接密码错误")
      << "a typed PIN goes instead of the saved one";
  const std::size_t from = stage.event_count();
  auto not_asked = stage.start("connect_zivara_host", args_of(nullptr, false));
  EXPECT_TRUE(next_prompt(from).is_object()) << "not asked, no saved PIN goes: " << host->describe();
  EXPECT_EQ(stage.call("cancel_pending_connect_auth", json::object()).text, "null");
  EXPECT_EQ(error_of(ConnectStage::wait(not_asked)), "connection_cancelled: 已取消远控连接验证");
  EXPECT_EQ(bookmarks().at(1).security_pin, std::string(" ") + kPin + " ") << "the bookmark keeps its PIN";
}

// Without a PIN the host asks: the prompt reaches the UI as "zivara-auth-pending",
// a wrong PIN is refused and the prompt stays, the right one ends the connect.
TEST_F(DirectConnect, ThePromptTakesAWrongPinThenTheRightOne) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  auto connect = stage.start("connect_zivara_host", connect_args(host->address(), "   ", true));
  const json notice = next_prompt(0);
  ASSERT_TRUE(notice.is_object()) << host->describe();
  EXPECT_EQ(notice.at("host_id"), host->host_id);
  EXPECT_EQ(notice.at("credential_accepted"), true) << "a PIN is taken";
  const std::string attempt = notice.at("attempt_id");
  EXPECT_TRUE(attempt.starts_with("att_")) << attempt;

  EXPECT_EQ(
      error_of(stage.call(
          "submit_pending_connect_auth",
          {{"attemptId", attempt}, {"hostId", host->host_id}, {"securityPin", "000000"}, {"trustDevice", false}})),
      "invalid_pin_or_token: 安全码或连接密码错误，请重新输入或在被控端点击同意")
      << "the host's text with its code, which the window words its message by";
  EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout) << "the connect still waits";
  EXPECT_EQ(
      stage
          .call("submit_pending_connect_auth",
                {{"attemptId", attempt}, {"hostId", host->host_id}, {"securityPin", kPin}, {"trustDevice", false}})
          .text,
      "null");
  const json view = ok(ConnectStage::wait(connect));
  EXPECT_EQ(view.at("host_id"), host->host_id);
  ASSERT_TRUE(registered(host->host_id));

  // The lease holds the PIN the prompt took; the bookmark none (none was typed into the connect).
  const auto lease = stage.state().lookup_authorized_session_lease(host->host_id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(stage.state().unseal_lease_pin(*lease), kPin);
  const auto saved = wevi_zivara::vault::load_saved_host_bookmarks(stage.data_dir());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].security_pin, std::nullopt);
  EXPECT_EQ(hosts_file().value_or("").find(kPin), std::string::npos);
}

TEST_F(DirectConnect, SubmitRefusalsInTheirOrder) {
  EXPECT_EQ(error_of(stage.call("submit_pending_connect_auth", {{"securityPin", " \t "}})), "请输入安全码或连接密码");
  EXPECT_EQ(error_of(stage.call("submit_pending_connect_auth", {{"securityPin", kPin}})),
            "当前远控连接验证已结束或超时，请重新发起连接");
  EXPECT_EQ(error_of(stage.call("submit_pending_connect_auth", {{"attemptId", "att_nobody"}, {"securityPin", kPin}})),
            "当前远控连接验证已结束或超时，请重新发起连接");
  EXPECT_EQ(error_of(stage.call("submit_pending_connect_auth", {{"hostId", 7}, {"securityPin", kPin}}))
                .find("invalid args `hostId` for command `submit_pending_connect_auth`: "),
            0u);

  // Two prompts and no id to choose between them.
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  auto a = stage.start("connect_zivara_host", connect_args(host->address(), nullptr, false));
  ASSERT_TRUE(next_prompt(0).is_object());
  auto b = stage.start("connect_zivara_host", connect_args(host->address(), nullptr, false));
  ASSERT_TRUE(next_prompt(1).is_object());
  EXPECT_EQ(error_of(stage.call("submit_pending_connect_auth", {{"securityPin", kPin}})),
            "当前远控连接验证已结束或超时，请重新发起连接");
  // Cancelling with neither id ends both connects with the cancel text.
  EXPECT_EQ(stage.call("cancel_pending_connect_auth", json::object()).text, "null");
  EXPECT_EQ(error_of(ConnectStage::wait(a)), "connection_cancelled: 已取消远控连接验证");
  EXPECT_EQ(error_of(ConnectStage::wait(b)), "connection_cancelled: 已取消远控连接验证");
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(host->host_id));
}

// The local user's answer ends the approval wait either way. (A host of its
// own for each: the session approved first leaves a reconnect ticket that
// would admit the second connect at once.)
TEST_F(DirectConnect, TheApprovalWaitEndsOnApproveAndOnReject) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approve" : "reject");
    ChildHost* host = stage.start_host(hs::asks_each_time());
    ASSERT_TRUE(host) << stage.failures();
    const std::size_t from = stage.event_count();
    const std::size_t asked = host->count_lines("approval requested ");
    auto connect = stage.start("connect_zivara_host", connect_args(host->address(), nullptr, false));
    const json notice = next_prompt(from);
    ASSERT_TRUE(notice.is_object()) << host->describe();
    EXPECT_EQ(notice.at("manual_approval_active"), true);
    ASSERT_TRUE(wevi_test::wait_until([&] { return host->count_lines("approval requested ") > asked; }))
        << host->describe();
    ASSERT_TRUE(host->answer_approval(approve)) << host->describe();
    const auto answer = ConnectStage::wait(connect);
    if (approve) {
      EXPECT_EQ(ok(answer).at("host_id"), host->host_id);
      const auto client = registered(host->host_id);
      ASSERT_TRUE(client);
      EXPECT_TRUE(stage.state().lookup_authorized_session_lease(host->host_id));
    } else {
      EXPECT_EQ(error_of(answer), "manual_rejected: 被控端已拒绝或超时未确认本次远控申请");
      EXPECT_FALSE(registered(host->host_id));
      EXPECT_FALSE(stage.state().lookup_authorized_session_lease(host->host_id));
    }
  }
}

// Refused connects leave no client, no lease and no bookmark behind.
TEST_F(DirectConnect, RefusalsWriteNothing) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  const std::uint16_t closed = wevi_test::free_port();
  ASSERT_NE(closed, 0);
  const std::string wrong_key(64, 'a');
  const SavedHostBookmark pinned{"earlier-id", "Earlier", host->address(), std::nullopt, wrong_key};
  (void)stage.state().bookmarks.with([&](auto& list) { list = {pinned}; });

  struct Case {
    std::string name, addr, text;
  };
  const std::string unreachable = "127.0.0.1:" + std::to_string(closed);
  const Case cases[] = {
      {"unreachable port", unreachable, "failed to connect to " + unreachable + ": Connection refused"},
      {"a bookmark's key that the host does not hold", host->address(),
       "HOST_IDENTITY_MISMATCH: expected pinned host key " + wrong_key + ", got " + host->key_hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(stage.call("connect_zivara_host", connect_args(c.addr, kPin, true))), c.text);
    EXPECT_EQ(registered_count(), 0u);
    EXPECT_FALSE(stage.state().lookup_authorized_session_lease(host->host_id));
    EXPECT_EQ(bookmarks(), std::vector{pinned});
    EXPECT_FALSE(hosts_file());
  }
  EXPECT_TRUE(wevi_test::wait_until([&] { return host->disconnected_lines() == host->connected_names().size(); }))
      << "the mismatched session was closed: " << host->describe();
}

// This device's own listener: the hosting of the same state.
TEST(DirectConnectSelf, OwnListenerIsRefusedAfterTheHandshake) {
  ConnectStage stage;
  wevi_test::write_file(stage.data_dir() / "host_security.json",
                        json{{"security_pin", kPin}, {"manual_approval_enabled", false}}.dump());
  ASSERT_TRUE(stage.open());
  const std::uint16_t port = stage.state().agent_host->start_lan_listener(0);
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto answer = stage.call("connect_zivara_host", {{"addr", addr}, {"securityPin", kPin}, {"remember", true}});
  EXPECT_EQ(answer.kind, Kind::Error);
  EXPECT_EQ(answer.text, "不能远程连接本机自身（已自动拦截自连死循环）");
  EXPECT_EQ(stage.state().clients->clients.with([](const auto& m) { return m.size(); }).value_or(9), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(stage.state().device_id));
  EXPECT_FALSE(wevi_test::read_file(stage.data_dir() / "hosts.json"));
  stage.state().agent_host->emergency_stop("test over");
}

}  // namespace
