// The saved bookmarks as the UI sees them (never with their PIN), their
// removal by host id or address with the trust each removal forgets, and the
// host trust reset with its audit record, through the real dispatcher.
#include "connect_test.hpp"
#include "zivara/client_media/local_client.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace {

using namespace wevi_test::connect_commands;

// An Ed25519 public key and its fingerprint (the first six bytes of its SHA-256, by Python's hashlib).
constexpr std::string_view kKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kKeyFingerprint = "39F7-13D0-A644";
// The tests look for this as plain text in the answer and in the file, so it must not turn up in
// any other value, the hex of the key included.
constexpr std::string_view kSavedPin = "482913";

class Bookmarks : public StageTest {
 protected:
  // The base class must set up the stage first, since reset() works on its data directory and
  // state.
  void SetUp() override {
    StageTest::SetUp();
    reset();
  }
  void TearDown() override {
    // Pinned keys are held globally, outside the stage, so they would otherwise carry over into
    // the next test.
    for (const char* id : {"h1", "h2", "h3", "h9"}) wevi_zivara::e2ee::remove_global_pinned_host_key(id);
  }
  // The four bookmarks, the keys of h1, h2, h3 and h9 pinned, no bookmark file.
  void reset() {
    // Removing a file that is not there is no error, so this also works on the first run.
    // Afterwards, a file that exists was written by the command under test.
    std::filesystem::remove(stage.data_dir() / "hosts.json");
    (void)stage.state().bookmarks.with([&](auto& b) {
      // h1 and h2 share an address so that one removal can take both. The PIN of h3 and the id of
      // the last bookmark are blank, to show that blanks count as absent.
      b = {
          {"h1", "One", "10.0.0.5:17582", std::string(kSavedPin), std::string(kKey)},
          {"h2", "Two", "10.0.0.5:17582", std::nullopt, std::nullopt},
          {"h3", "Three", "10.0.0.7:17582", "  ", std::nullopt},
          {" ", "Blank id", "10.0.0.9:17582", std::nullopt, std::nullopt},
      };
    });
    // Pins again whatever an earlier case has forgotten; a key still pinned is the same one and
    // simply passes. h9 has a pinned key but no bookmark.
    for (const char* id : {"h1", "h2", "h3", "h9"})
      ASSERT_TRUE(wevi_zivara::e2ee::verify_or_pin_global_host_key(id, kKey));
  }
  static bool pinned(const std::string& id) { return wevi_zivara::e2ee::get_global_pinned_host_key(id).has_value(); }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.at("host_id"));
    return out;
  }
  json listed() { return ok(stage.call("list_saved_bookmarks", json::object())); }
};

TEST_F(Bookmarks, ListedWithoutTheirPin) {
  const auto a = stage.call("list_saved_bookmarks", json::object());
  // The checks below work on the raw text, because parsing would lose the order of the keys. The
  // first one cuts the text just after the first "},", which is exactly the record of h1.
  ASSERT_EQ(a.kind, Kind::Json) << a.text;
  // Keys in this order; the key is left out when there is none.
  EXPECT_EQ(a.text.substr(0, a.text.find("},") + 2),
            R"([{"host_id":"h1","host_name":"One","addr":"10.0.0.5:17582","has_security_pin":true,)"
            R"("host_identity_pubkey_hex":")" +
                std::string(kKey) + R"("},)");
  // The brace right after has_security_pin shows that the identity key is left out, not sent as
  // null.
  EXPECT_NE(a.text.find(R"({"host_id":"h2","host_name":"Two","addr":"10.0.0.5:17582","has_security_pin":false})"),
            std::string::npos)
      << a.text;
  EXPECT_EQ(a.text.find(kSavedPin), std::string::npos) << "the PIN never reaches the UI";
  EXPECT_EQ(json::parse(a.text)[2].at("has_security_pin"), false) << "a blank PIN is no PIN";

  (void)stage.state().bookmarks.with([](auto&) -> int { throw std::runtime_error("poison"); });
  // The exception thrown inside the lock has poisoned it. From here on both the listing and the
  // removal answer with an empty array instead of an error.
  EXPECT_EQ(listed(), json::array());
  EXPECT_EQ(ok(stage.call("remove_saved_bookmark", {{"hostId", "h1"}, {"addr", nullptr}})), json::array());
  EXPECT_TRUE(pinned("h1")) << "nothing changes under a poisoned lock";
  EXPECT_FALSE(hosts_file()) << "nothing written";
}

TEST_F(Bookmarks, RemovalForgetsTheTrustOfWhatGoes) {
  struct Case {
    std::string what;
    json args;
    std::vector<std::string> remaining;
    std::vector<std::string> unpinned;
  };
  // Both arguments are trimmed before they are compared, and a bookmark goes if either one
  // matches. In the third case the address also takes the bookmark with the blank id, which has no
  // trust to forget, so only h3 loses its key.
  const std::vector<Case> cases = {
      {"by address, every bookmark there",
       {{"hostId", nullptr}, {"addr", " 10.0.0.5:17582 "}},
       {"h3", " "},
       {"h1", "h2"}},
      {"by host id", {{"hostId", "h3"}}, {"h1", "h2", " "}, {"h3"}},
      {"either matches", {{"hostId", "h3"}, {"addr", "10.0.0.9:17582"}}, {"h1", "h2"}, {"h3"}},
      {"an id with no bookmark is still forgotten", {{"hostId", " h9 "}}, {"h1", "h2", "h3", " "}, {"h9"}},
      {"neither given", {{"hostId", "  "}, {"addr", nullptr}}, {"h1", "h2", "h3", " "}, {}},
      {"nothing at all", json::object(), {"h1", "h2", "h3", " "}, {}},
  };
  for (const auto& c : cases) {
    reset();
    const json left = ok(stage.call("remove_saved_bookmark", c.args));
    EXPECT_EQ(ids(left), c.remaining) << c.what;
    EXPECT_EQ(ids(listed()), c.remaining) << c.what;
    for (const char* id : {"h1", "h2", "h3", "h9"}) {
      const bool forgotten = std::find(c.unpinned.begin(), c.unpinned.end(), id) != c.unpinned.end();
      EXPECT_EQ(pinned(id), !forgotten) << c.what << ": " << id;
    }
    // Written back whole, the PIN sealed.
    const auto file = hosts_file();
    // reset() deleted the file, so this shows that it is written in every case, even when no
    // bookmark was removed.
    ASSERT_TRUE(file) << c.what;
    EXPECT_EQ(file->find(kSavedPin), std::string::npos) << c.what;
    std::vector<std::string> saved;
    // Loading the file through the vault proves that the bookmarks can be read back in the same
    // order, the blank id included.
    for (const auto& b : wevi_zivara::vault::load_saved_host_bookmarks(stage.data_dir())) saved.push_back(b.host_id);
    EXPECT_EQ(saved, c.remaining) << c.what;
  }
}

TEST_F(Bookmarks, RemovalForgetsTheLeaseButKeepsTheClient) {
  // A client object of the host without a transport, registered, and its lease.
  wevi_zivara::client::ClientIdentity id;
  id.host_id = "h1";
  id.endpoint_url = "10.0.0.5:17582";
  wevi_test::client_media::LocalClient bare(id);
  stage.state().record_authorized_session_lease(*bare.client, std::string("10.0.0.5:17582"), {}, {}, {});
  // Confirms that the lease exists, so that its absence after the removal means something.
  ASSERT_TRUE(stage.state().lookup_authorized_session_lease("h1"));
  stage.state().clients->insert("h1", bare.client);
  ok(stage.call("remove_saved_bookmark", {{"hostId", "h1"}}));
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease("h1"));
  EXPECT_EQ(registered("h1"), bare.client) << "its client stays registered";
  // The command left the client registered, so the test takes it out itself before the local
  // object goes away.
  stage.state().clients->remove("h1");
}

TEST_F(Bookmarks, TrustResetIsAudited) {
  struct Case {
    std::string host;
    std::string trimmed;
    std::string fp;
  };
  // h7 was never pinned: the reset still succeeds and is still logged, with "-" in place of a
  // fingerprint.
  const std::vector<Case> cases = {{" h1 ", "h1", std::string(kKeyFingerprint)}, {"h7", "h7", "-"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ok(stage.call("reset_host_trust", {{"hostId", c.host}})), json()) << c.host;
    EXPECT_FALSE(pinned(c.trimmed));
    // A limit of one returns the newest entry, so each round sees the record of its own reset.
    const json log = ok(stage.call("list_security_audit_logs", {{"limit", 1}}));
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0].at("event"), "host_trust_reset");
    EXPECT_EQ(log[0].at("session_id"), c.trimmed);
    EXPECT_EQ(log[0].at("detail"), "user re-trust requested; cleared pinned fp=" + c.fp);
  }
  EXPECT_EQ(ids(listed()), (std::vector<std::string>{"h1", "h2", "h3", " "})) << "bookmarks stay";
  // A blank host id is refused, unlike in the bookmark removal, where it only means that no id was
  // given.
  for (const char* blank : {"", "  "})
    EXPECT_EQ(error_of(stage.call("reset_host_trust", {{"hostId", blank}})), "host_id is required");
}

}  // namespace
