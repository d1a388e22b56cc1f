// The command line's MCP host over real clients of hosts of ours in this process: its
// device id and name, the address rule, the session table and its limit of 8, the device
// rows, and the connect flow (live session, bookmark with its PIN and pinned host key,
// plain address), with merged and abandoned connects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_fake_hosts.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/rt/timeout.hpp"

namespace {

using namespace wevi_test::mcp_cli;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Follows links and keeps just the nine permission bits, so 0600 compares directly. A path that
// can't be read gives 0, which matches none of the modes expected below, so a missing file fails
// the check.
unsigned mode_bits(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A made id is the 9-character prefix plus 12 lower-case hex digits, 21 in all. The size test
// comes first, so that stepping 9 characters in stays inside the string; upper-case digits are
// rejected.
bool is_new_device_id(const std::string& id) {
  if (id.size() != 21 || !id.starts_with("wcremote-")) return false;
  return std::all_of(id.begin() + 9, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(HeadlessDeviceId, KeptWhenReadableElseMadeAndWrittenAtomically) {
  struct Case {
    // None means the file is not written at all, which differs from the row with an empty string,
    // where the file exists with no bytes.
    std::optional<std::string> stored;
    std::optional<std::string> kept;  // none: a new id
  };
  // The stored text is trimmed and then taken as it is: "abc" shows that a kept id needs neither
  // the prefix nor the length of a made one. Blank, empty, non-UTF-8 and missing files all lead to
  // a new id.
  const std::vector<Case> cases = {
      {"  abc \n", "abc"},           {"wcremote-0123456789ab", "wcremote-0123456789ab"},
      {" \n\t ", std::nullopt},      {"", std::nullopt},
      {"\xff\xfe id", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    wevi_test::TempDir dir;
    const fs::path file = dir.path() / "device-id.txt";
    if (c.stored) wevi_test::write_file(file, *c.stored);
    const std::string id = be::load_or_create_cli_device_id(dir.path());
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      // The comparison is with the untrimmed text: for "  abc \n" the id is "abc" while the file
      // still holds the blanks and the line feed, so trimming happens on reading and is not
      // written back.
      EXPECT_EQ(wevi_test::read_file(file), c.stored) << "a readable id is left as it is";
    } else {
      EXPECT_TRUE(is_new_device_id(id)) << id;
      EXPECT_EQ(wevi_test::read_file(file), id) << "no line feed";
      EXPECT_EQ(mode_bits(file), 0600u);
    }
  }
}

TEST(HeadlessDeviceId, DataDirectoryIsCreatedPrivateAndTheIdKept) {
  wevi_test::TempDir dir;
  // Neither level exists yet, so creating the host has to make both, and both are checked: a
  // private leaf under a newly made open parent would fail.
  const fs::path data = dir.path() / "parent" / "data";
  const auto host = be::HeadlessCliMcpHost::create(data);
  EXPECT_EQ(host->data_dir(), data);
  EXPECT_EQ(mode_bits(dir.path() / "parent"), 0700u);
  EXPECT_EQ(mode_bits(data), 0700u);
  EXPECT_TRUE(is_new_device_id(host->device_id())) << host->device_id();
  EXPECT_EQ(wevi_test::read_file(data / "device-id.txt"), host->device_id());
  // The second host is made on the same directory and has to get its id from the file the first
  // one wrote; a fresh random id would differ.
  EXPECT_EQ(be::HeadlessCliMcpHost::create(data)->device_id(), host->device_id()) << "the next start keeps it";
}

TEST(HeadlessDeviceName, FileThenComputerNameThenHostName) {
  struct Case {
    std::optional<std::string> file, computer, host;
    std::string want;
  };
  // Each source is trimmed before use, and a blank name file counts as no file: " \n" with
  // computer " box " gives "box (CLI)". The fixed fallback name carries no "(CLI)" suffix, and an
  // empty HOSTNAME leads to it too.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "Wevi CLI (linux)"},
      {"lab pc", "box", "h", "lab pc (CLI)"},
      {"  lab pc \n", std::nullopt, std::nullopt, "lab pc (CLI)"},
      {" \n", " box ", "h", "box (CLI)"},
      {std::nullopt, "  ", "h", "Wevi CLI (linux)"},  // a blank COMPUTERNAME hides HOSTNAME
      {std::nullopt, "\xff", "h", "h (CLI)"},         // one that is not UTF-8 does not
      {std::nullopt, std::nullopt, " h ", "h (CLI)"},
      {std::nullopt, std::nullopt, "", "Wevi CLI (linux)"},
      {"\xff", std::nullopt, "h", "h (CLI)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " from " + c.file.value_or("-") + "/" + c.computer.value_or("-") + "/" +
                 c.host.value_or("-"));
    wevi_test::TempDir dir;
    if (c.file) wevi_test::write_file(dir.path() / "device-name.txt", *c.file);
    // Answers from the current row in place of the process environment, so the result does not
    // hang on the machine running the test. It captures the row by reference and is used within
    // the same turn of the loop.
    const be::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "COMPUTERNAME") return c.computer;
      if (std::string_view(name) == "HOSTNAME") return c.host;
      return std::nullopt;
    };
    EXPECT_EQ(be::headless_device_name(dir.path(), env), c.want);
  }
}

TEST(HeadlessDialAddress, OnlyAddressesAndHostPortPairs) {
  // A bare IPv4 address gets the default port 17582; a bare IPv6 address comes back unchanged,
  // without a port. A host name must bring its own port. The pairs 1 and 0, 65535 and 65536 mark
  // both ends of the port range, "+80" and "80 " show that a port is digits alone, and brackets
  // must hold an IP address, not a name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.168.1.20", "192.168.1.20:17582"},
      {"192.168.1.20:9000", "192.168.1.20:9000"},
      {"10.0.0.1:1234", "10.0.0.1:1234"},
      {"fe80::1", "fe80::1"},
      {"::1", "::1"},
      {"[fe80::1]:9000", "[fe80::1]:9000"},
      {"lab-pc.local:17582", "lab-pc.local:17582"},
      {"h:65535", "h:65535"},
      {"h:1", "h:1"},
      // Never dialled: a bare name, a scheme, a path, a user, a bad or missing port.
      {"lab-pc", std::nullopt},
      {"", std::nullopt},
      {"wss://10.0.0.1:443", std::nullopt},
      {"ws://10.0.0.1:80", std::nullopt},
      {"udp://10.0.0.1:5000", std::nullopt},
      {"10.0.0.1:443/wrp", std::nullopt},
      {"root@10.0.0.1:22", std::nullopt},
      {"h:", std::nullopt},
      {":80", std::nullopt},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:+80", std::nullopt},
      {"h:80 ", std::nullopt},
      {"[lab-pc]:80", std::nullopt},
      {"[]:80", std::nullopt},
      {"a b:80", std::nullopt},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(be::direct_dial_address(input), want) << input;
}

TEST(HeadlessPanel, AlwaysPointsToTheGraphicalApplication) {
  wevi_test::TempDir dir;
  const auto host = be::HeadlessCliMcpHost::create(dir.path());
  // The answer does not depend on the panel's name: even a made-up one gets the same error text,
  // which callers receive as the unexpected value.
  for (const char* panel : {"pin_auth", "devices", "anything"})
    EXPECT_EQ(host->open_trusted_ui_panel(panel, "h1"),
              std::unexpected(std::string(
                  "Wevi Zivara GUI is not currently running; launch Wevi Zivara to complete interactive PIN pairing")));
}

using HeadlessConnect = HeadlessHostFixture;

TEST_F(HeadlessConnect, ByHostIdOrBookmarkAddressReusingTheLiveSession) {
  FakeHost a;
  // Written after the fixture has built the host, so the session label expected below holds only
  // if the device name is read later than construction.
  wevi_test::write_file(host_->data_dir() / "device-name.txt", "lab pc\n");
  save({a.bookmark(*a.backend->pin)});
  auto first = connect(a.id);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE((*first)->is_connected());
  EXPECT_EQ((*first)->identity.host_id, a.id);
  // The fake host lists one "name/platform" entry for each session it admitted, so the size of
  // this list later serves as the count of dials that succeeded.
  EXPECT_EQ(a.sessions(), std::vector<std::string>{"lab pc (CLI)/linux"});
  // Live: the same session for the id, the trimmed id and the bookmark's address.
  for (const std::string& input : {a.id, "  " + a.id + "\t", a.address()}) {
    auto again = connect(input);
    ASSERT_TRUE(again) << input;
    // Compares the handles themselves, so a second client to the same host would fail even though
    // its host id is equal.
    EXPECT_EQ(*again, *first) << input;
  }
  EXPECT_EQ(a.sessions().size(), 1u) << "nothing dialled again";
  EXPECT_EQ(host_->get_connected_client(a.id), *first);
  EXPECT_EQ(host_->list_connected_clients(), std::vector<mc::ClientHandle>{*first});

  // Disconnecting succeeds for an id that is not in the table, so callers need not look first.
  EXPECT_TRUE(host_->disconnect_device("nobody"));
  EXPECT_EQ(host_->get_connected_client(a.id), *first) << "an unknown id changes nothing";
  EXPECT_TRUE(host_->disconnect_device(a.id));
  EXPECT_FALSE((*first)->is_connected());
  // The host notices the end of the session on its own side some time after the call returns,
  // hence the polling; the client's own state above is checked at once.
  EXPECT_TRUE(eventually([&] { return a.ended.load() == 1; }));
  EXPECT_EQ(host_->get_connected_client(a.id), nullptr);
  EXPECT_TRUE(host_->list_connected_clients().empty());

  // With no live session left, the address still leads to a new dial, and the new client must not
  // be the closed one handed out again.
  auto by_addr = connect(a.address());
  ASSERT_TRUE(by_addr) << by_addr.error().message;
  EXPECT_NE(*by_addr, *first);
  EXPECT_EQ((*by_addr)->identity.host_id, a.id) << "kept under the host's own id";
  EXPECT_EQ(host_->get_connected_client(a.id), *by_addr);
  // The table is keyed by host id alone. The earlier connect by address found the live session
  // through the bookmark, not through an address key.
  EXPECT_EQ(host_->get_connected_client(a.address()), nullptr);
  EXPECT_EQ(a.sessions().size(), 2u);
}

TEST_F(HeadlessConnect, PinnedHostKeyOfTheBookmark) {
  const auto other = wevi_zivara::e2ee::Ed25519Keypair::generate();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    // A function and not a value, because each row starts its own fake host and the right key is
    // known only once that host exists.
    std::function<std::optional<std::string>(const FakeHost&)> key;
    bool admitted;
  };
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The pin compares without regard to letter case, and a blank one counts as absent: with no pin
  // the host is admitted whatever key it shows.
  const std::vector<Case> cases = {
      {"right", [](const FakeHost& h) { return h.backend->keys().public_key_hex(); }, true},
      {"right in upper case", [&](const FakeHost& h) { return upper(h.backend->keys().public_key_hex()); }, true},
      {"absent", [](const FakeHost&) { return std::nullopt; }, true},
      {"blank", [](const FakeHost&) { return std::string("  "); }, true},
      {"wrong", [&](const FakeHost&) { return other->public_key_hex(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    save({h.bookmark(*h.backend->pin, c.key(h))});
    auto r = connect(h.id);
    // Holds for the wrong key as well: the key is compared after the session has opened, so a
    // mismatch costs the host one session that then has to be closed.
    ASSERT_EQ(h.sessions().size(), 1u) << "the host was reached";
    if (c.admitted) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(host_->get_connected_client(h.id), *r);
      // Empties the table for the next row; the refused row expects to find no client in it at
      // all.
      EXPECT_TRUE(host_->disconnect_device(h.id));
      continue;
    }
    ASSERT_FALSE(r);
    // The text names both keys in full, the pinned one first and then the one received, so a
    // swapped order fails here.
    EXPECT_EQ(r.error(), mc::McpStructuredError::new_error("HOST_IDENTITY_MISMATCH",
                                                           "HOST_IDENTITY_MISMATCH: expected pinned host key " +
                                                               other->public_key_hex() + ", got " +
                                                               h.backend->keys().public_key_hex(),
                                                           false, false));
    EXPECT_TRUE(eventually([&] { return h.ended.load() == 1; })) << "the new session is closed";
    EXPECT_EQ(host_->get_connected_client(h.id), nullptr);
    EXPECT_TRUE(host_->list_connected_clients().empty());
    // One row, although earlier rows of the loop saved bookmarks of their own: each save replaces
    // the whole list.
    const auto rows = host_->list_known_devices();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("source"), "saved_bookmark") << "listed as a bookmark, not as a session";
  }
}

TEST_F(HeadlessConnect, NinthHostIsRefusedBeforeAnyDial) {
  // Held by pointer, so that the vector can grow without moving a running host.
  std::vector<std::unique_ptr<FakeHost>> hosts;
  std::vector<vault::SavedHostBookmark> bookmarks;
  for (int i = 0; i < 9; ++i) {
    hosts.push_back(std::make_unique<FakeHost>());
    bookmarks.push_back(hosts.back()->bookmark(*hosts.back()->backend->pin));
  }
  // Stands in for a host that must not be contacted: it records whether anyone dialled, which
  // shows a refusal came before the connection and not after a failed one.
  SilentListener silent;
  bookmarks.push_back(vault::SavedHostBookmark{"silent-host", "Silent", silent.address(), "246810", std::nullopt});
  save(bookmarks);
  std::vector<mc::ClientHandle> clients;
  // Fills the table with hosts 0 to 7 and leaves host 8 as the ninth. clients[i] belongs to
  // hosts[i], which the index checks further down rely on.
  for (int i = 0; i < 8; ++i) {
    auto c = connect(hosts[i]->id);
    ASSERT_TRUE(c) << i << ": " << c.error().message;
    clients.push_back(*c);
  }
  const auto limit = mc::McpStructuredError::new_error(
      "SESSION_LIMIT", "SESSION_LIMIT: maximum 8 concurrent remote host sessions reached", false, false);
  // Three ways in: a bookmark's id, a bookmark's address, and the id of a real host that would
  // have accepted. All must meet the limit first.
  for (const std::string& input : {std::string("silent-host"), silent.address(), hosts[8]->id}) {
    auto refused = connect(input);
    ASSERT_FALSE(refused) << input;
    EXPECT_EQ(refused.error(), limit) << input;
  }
  EXPECT_FALSE(silent.dialled());
  EXPECT_TRUE(hosts[8]->sessions().empty());
  // One of the eight again: its live session.
  auto again = connect(hosts[3]->id);
  // A full table refuses new hosts only; a host already in it is looked up before the limit is
  // applied.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, clients[3]);

  // At insertion the host's own id counts: a ninth host's session is refused and closed,
  // a new session of one of the eight replaces the old one and closes it.
  cl::ConnectArgs args;
  // These arguments go straight to the client library, past the host's table and its check before
  // dialling, so that the insertion step is tested by itself. Only address and PIN change for the
  // second use.
  args.client_name = "direct";
  args.client_platform = "linux";
  args.address = hosts[8]->address();
  args.security_pin = *hosts[8]->backend->pin;
  auto ninth = runtime_.run(cl::connect_with_account(args, {}));
  ASSERT_TRUE(ninth) << ninth.error();
  EXPECT_EQ(host_->insert_client_bounded(*ninth), std::unexpected(limit));
  // The refused client is closed by the insertion itself, although the caller still holds its
  // handle.
  EXPECT_FALSE((*ninth)->is_connected());
  args.address = hosts[0]->address();
  args.security_pin = *hosts[0]->backend->pin;
  auto newer = runtime_.run(cl::connect_with_account(args, {}));
  ASSERT_TRUE(newer) << newer.error();
  // The incoming client wins over the one already stored for that host id. The table stays at 8,
  // since one entry leaves as one arrives.
  EXPECT_EQ(host_->insert_client_bounded(*newer), *newer);
  EXPECT_FALSE(clients[0]->is_connected());
  EXPECT_EQ(host_->get_connected_client(hosts[0]->id), *newer);
  EXPECT_EQ(host_->list_connected_clients().size(), 8u);

  // A session that ended makes room at the next insertion.
  clients[5]->disconnect();
  // The client was closed directly, not through the host, so its entry may still be in the table.
  // The check before dialling must not count it as live, or this connect would be refused;
  // afterwards there are 7 live ones plus the new one, 8 again.
  auto ninth_by_bookmark = connect(hosts[8]->id);
  ASSERT_TRUE(ninth_by_bookmark) << ninth_by_bookmark.error().message;
  EXPECT_EQ(host_->list_connected_clients().size(), 8u);
  EXPECT_EQ(host_->get_connected_client(hosts[5]->id), nullptr);
}

TEST_F(HeadlessConnect, FailuresAndInputsThatAreNeverDialled) {
  FakeHost h;
  SilentListener silent;
  // The first bookmark carries a PIN the host refuses, the second points to a port where the
  // connection is expected to fail.
  save({h.bookmark("000000"), vault::SavedHostBookmark{"gone", "Gone", "127.0.0.1:1", std::nullopt, std::nullopt}});
  // The bookmark's own failure is the answer, not a missing credential.
  auto wrong_pin = connect(h.id);
  ASSERT_FALSE(wrong_pin);
  EXPECT_EQ(wrong_pin.error().code, "AUTH_FAILED") << wrong_pin.error().message;
  EXPECT_TRUE(wrong_pin.error().message.starts_with("invalid_pin_or_token")) << wrong_pin.error().message;
  auto gone = connect("gone");
  ASSERT_FALSE(gone);
  // Only the start of the message is compared, because the rest is the connection failure's own
  // wording.
  EXPECT_TRUE(gone.error().message.starts_with("failed to connect to 127.0.0.1:1: ")) << gone.error().message;

  // The real port of the running host goes into the inputs below, so a scheme or path that was
  // wrongly let through would reach a host able to notice.
  const std::string port = std::to_string(h.port);
  for (const std::string& input :
       std::vector<std::string>{"lab-pc", "localhost", "wss://127.0.0.1:" + port, "udp://127.0.0.1:" + port,
                                "ws://127.0.0.1:" + port, "127.0.0.1:" + port + "/wrp", "x@" + silent.address()}) {
    auto r = connect(input);
    ASSERT_FALSE(r) << input;
    // The message repeats the input exactly as given, which ties each refusal to its row.
    EXPECT_EQ(r.error(), mc::McpStructuredError::new_error(
                             "CREDENTIAL_REQUIRED",
                             "device '" + input + "' is not paired or requires PIN authentication in Wevi Zivara GUI",
                             false, false))
        << input;
  }
  // Covers the wrong PIN too: that attempt reached the host but was not admitted, so it left no
  // session entry.
  EXPECT_TRUE(h.sessions().empty());
  EXPECT_FALSE(silent.dialled());
  EXPECT_TRUE(host_->list_connected_clients().empty());
}

// The hello asks the host for trust only when the connect was told to.
TEST_F(HeadlessConnect, AddressIsDialledWithoutPin) {
  for (const bool ask_trust : {false, true}) {
    SCOPED_TRACE(ask_trust ? "asking for trust" : "asking nothing");
    // A new host for each turn, with no bookmark saved for it, so the connect has just the plain
    // address to go by.
    FakeHost h;
    // Makes the host hold the connect open until decide() is called, which gives the test time to
    // look at the request.
    h.backend->manual_approval = true;
    // Has to be set before the connect starts, as gMock needs expectations in place before the
    // calls they govern.
    EXPECT_CALL(*h.backend, verify_pin_channel_bound(testing::_, testing::_)).Times(0);
    // Started and not run to its end: this same thread must approve the request, so waiting here
    // would block for good.
    auto pending = runtime_.start(host_->connect_authorized_device(h.address(), ask_trust));
    ASSERT_TRUE(eventually([&] { return h.backend->open_approvals().size() == 1; }));
    EXPECT_EQ(h.backend->approval_trust_asked(), std::vector<bool>{ask_trust});
    ASSERT_TRUE(h.backend->decide(h.backend->open_approvals().at(0), true));
    // Checked before get(), so that a connect that hangs fails the test in place of blocking it.
    ASSERT_TRUE(wevi_test::client::ready_within(pending));
    auto c = pending.get();
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ((*c)->identity.host_id, h.id);
    EXPECT_EQ(host_->get_connected_client(h.id), *c);
    (void)host_->disconnect_device(h.id);
  }
}

TEST_F(HeadlessConnect, ConcurrentConnectsOfOneHostAreMerged) {
  FakeHost h;
  h.backend->manual_approval = true;
  // Saved without a PIN, so the connect goes through the host's approval and can be held open
  // while the second one arrives.
  save({h.bookmark(std::nullopt)});
  auto first = runtime_.start(host_->connect_authorized_device(h.id, false));
  ASSERT_TRUE(eventually([&] { return h.backend->open_approvals().size() == 1; }));
  // The leading blank shows that connects are merged by the trimmed id; merging by raw input would
  // let this one dial on its own.
  auto second = runtime_.start(host_->connect_authorized_device(" " + h.id, false));
  // The second one waits for the first: no request of its own reaches the host.
  EXPECT_FALSE(eventually([&] { return h.backend->open_approvals().size() > 1; }, 2000ms));
  ASSERT_TRUE(h.backend->decide(h.backend->open_approvals().at(0), true));
  ASSERT_TRUE(wevi_test::client::ready_within(first));
  ASSERT_TRUE(wevi_test::client::ready_within(second));
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The labels keep requests already decided, unlike the open list, so one label means that no
  // second request came at any time.
  EXPECT_EQ(h.backend->approval_labels().size(), 1u);
  EXPECT_EQ(h.sessions().size(), 1u);
}

TEST_F(HeadlessConnect, AbandonedConnectLeavesTheTableAndTheWaitingOneTriesAgain) {
  FakeHost h;
  h.backend->manual_approval = true;
  save({h.bookmark(std::nullopt)});
  // The limit drops the connect while the host is still waiting for a decision, so it ends without
  // any answer from the host.
  auto abandoned = runtime_.start(wevi_zivara::rt::with_timeout(host_->connect_authorized_device(h.id, false), 1500ms));
  // The first request must be at the host before the second connect starts; otherwise it would be
  // unclear which of the two dialled.
  ASSERT_TRUE(eventually([&] { return h.backend->open_approvals().size() == 1; }));
  // Kept to tell the two requests apart, since the open list holds one entry both before and after
  // the change.
  const std::string first_request = h.backend->open_approvals().at(0);
  auto waiting = runtime_.start(host_->connect_authorized_device(h.id, false));
  ASSERT_TRUE(wevi_test::client::ready_within(abandoned));
  EXPECT_FALSE(abandoned.get().has_value()) << "abandoned at its time limit";
  EXPECT_TRUE(host_->list_connected_clients().empty());
  // The waiting connect dials for itself: a second request reaches the host.
  ASSERT_TRUE(eventually([&] {
    // One open entry with a new id means two things: the abandoned request has gone from the host,
    // and the waiting connect has sent its own.
    const auto open = h.backend->open_approvals();
    return open.size() == 1 && open[0] != first_request;
  }));
  ASSERT_TRUE(h.backend->decide(h.backend->open_approvals().at(0), true));
  ASSERT_TRUE(wevi_test::client::ready_within(waiting));
  auto c = waiting.get();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(host_->list_connected_clients(), std::vector<mc::ClientHandle>{*c});
  // Two requests in all, the abandoned one and the retry; had the waiting connect failed along
  // with the first, there would be one.
  EXPECT_EQ(h.backend->approval_labels().size(), 2u);
}

TEST_F(HeadlessConnect, KnownDeviceRows) {
  FakeHost a;
  // The first bookmark is also the live host, the second has both PIN and pinned key, the third
  // neither, which gives both values of the two "has" flags.
  save({a.bookmark(*a.backend->pin),
        vault::SavedHostBookmark{"saved-b", "B", "10.0.0.2:17582", "111111", std::string(64, 'a')},
        vault::SavedHostBookmark{"saved-c", "C", "10.0.0.3:17582", std::nullopt, std::nullopt}});
  auto c = connect(a.id);
  ASSERT_TRUE(c) << c.error().message;
  // The own device, the numeric device_id, the non-object, hosts already listed and the second
  // "m1" add no row. A missing device_id falls back to host_id, but a numeric one does not. A null
  // display_name yields the id, not host_name, whereas a missing one yields host_name, as for
  // "m2". An empty os_platform stays empty, and "yes" is not true for online.
  const json cache = json::array({
      json{{"device_id", host_->device_id()}, {"display_name", "this computer"}},
      json{{"device_id", 5}, {"host_id", "numbered"}},
      json{{"host_id", "only-host-id"}},
      json{{"device_id", "m1"},
           {"display_name", nullptr},
           {"host_name", "ignored"},
           {"os_platform", ""},
           {"online", true},
           {"lan_addrs", "10.0.0.9"},
           {"requires_pin", true},
           {"targets", json::array({json{{"id", "t"}}})}},
      json{{"device_id", "m2"}, {"host_name", "Two"}, {"platform", "android"}, {"online", "yes"}},
      json{{"device_id", a.id}, {"display_name", "cached a"}},
      json{{"device_id", "saved-b"}},
      json{{"device_id", "m1"}, {"display_name", "again"}},
      json("not an object"),
  });
  // Written while the host is already running and changed again below, so the listing has to read
  // the file anew on each call.
  wevi_test::write_file(host_->data_dir() / "mesh_peers_cache.json", cache.dump(2));

  // Built from the client's own cached targets, so the live row must show the same list in the
  // same JSON form.
  json targets = json::array();
  for (const auto& t : (*c)->cached_targets()) {
    json v;
    wevi_proto::json_value(v, t);
    targets.push_back(v);
  }
  // The order is part of the contract: live sessions, then bookmarks as saved, then cache entries
  // as they stand in the file. The live host appears once although it is also a bookmark and a
  // cache entry.
  const std::vector<json> want = {
      json{{"connected", true},
           {"host_id", a.id},
           {"host_name", "Test Host"},
           {"online", true},
           {"platform", "linux"},
           {"targets", targets},
           {"transport_kind", "direct_p2p"}},
      json{{"addr", "10.0.0.2:17582"},
           {"connected", false},
           {"has_pinned_host_key", true},
           {"has_saved_credential", true},
           {"host_id", "saved-b"},
           {"host_name", "B"},
           {"source", "saved_bookmark"}},
      json{{"addr", "10.0.0.3:17582"},
           {"connected", false},
           {"has_pinned_host_key", false},
           {"has_saved_credential", false},
           {"host_id", "saved-c"},
           {"host_name", "C"},
           {"source", "saved_bookmark"}},
      json{{"connected", false},
           {"host_id", "only-host-id"},
           {"host_name", "only-host-id"},
           {"lan_addrs", json::array()},
           {"online", false},
           {"platform", "unknown"},
           {"requires_pin", false},
           {"source", "cloud_mesh_cache"},
           {"targets", json::array()}},
      json{{"connected", false},
           {"host_id", "m1"},
           {"host_name", "m1"},
           {"lan_addrs", "10.0.0.9"},
           {"online", true},
           {"platform", ""},
           {"requires_pin", true},
           {"source", "cloud_mesh_cache"},
           {"targets", json::array({json{{"id", "t"}}})}},
      json{{"connected", false},
           {"host_id", "m2"},
           {"host_name", "Two"},
           {"lan_addrs", json::array()},
           {"online", false},
           {"platform", "android"},
           {"requires_pin", false},
           {"source", "cloud_mesh_cache"},
           {"targets", json::array()}},
  };
  // The live row's round-trip time moves with the session's pings: it is
  // checked for presence, the rest of the rows exactly.
  auto rows_without_rtt = [&] {
    auto rows = host_->list_known_devices();
    // The emptiness test comes first and guards the access to the first row, so an empty listing
    // is reported as a failure without reading past the end.
    EXPECT_TRUE(!rows.empty() && rows[0].contains("rtt_ms") && rows[0]["rtt_ms"].is_number_integer());
    for (auto& r : rows) r.erase("rtt_ms");
    return rows;
  };
  EXPECT_EQ(rows_without_rtt(), want);

  // A cache that is no array adds nothing; nor does a missing one.
  wevi_test::write_file(host_->data_dir() / "mesh_peers_cache.json", R"({"device_id":"m1"})");
  // The first three expected rows are the live one and the two bookmarks. The object written here
  // would be a valid entry inside an array, so its absence shows that the outer type is checked.
  EXPECT_EQ(rows_without_rtt(), std::vector<json>(want.begin(), want.begin() + 3));
  fs::remove(host_->data_dir() / "mesh_peers_cache.json");
  EXPECT_EQ(rows_without_rtt(), std::vector<json>(want.begin(), want.begin() + 3));
}

}  // namespace
