// Self-hosted relay entries and private-node addressing: address
// normalisation, HTTP base, access key rule, peer code, scope id and the
// peer-code lookups.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "proto/cloud/peer_lookup.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "support.hpp"

namespace wevi_proto::cloud {
namespace {

// Checks how private-node addresses, access keys and device ids are turned into canonical forms,
// and how the lookups use the derived peer codes. The helpers that can fail hand back a value or
// an error text, and the table loops fold both into one string. The lookup tests derive a code
// from a device id and feed it to a search, so they rest on the derivation tested before them.
// Relay entries are also read and written as JSON, with the access key kept out of the debug text.
TEST(PrivateNodeUrl, Normalise) {
  const std::string empty = "private cloud node address cannot be empty";
  const std::string scheme = "unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)";
  const std::pair<std::string, std::string> cases[] = {
      {"https://192.0.2.10:8443/", "wss://192.0.2.10:8443"},
      {"http://192.0.2.10", "ws://192.0.2.10"},
      {"192.0.2.10", "ws://192.0.2.10:17690"},
      {"192.0.2.10:9000", "ws://192.0.2.10:9000"},
      {"192.0.2.10/relay", "ws://192.0.2.10:17690/relay"},
      {"192.0.2.10/relay/a:b", "ws://192.0.2.10:17690/relay/a:b"},  // a ':' after the host is no port
      {"[fd00::5]", "ws://[fd00::5]:17690"},
      {"[fd00::5]:9000", "ws://[fd00::5]:9000"},
      {"[fd00::5]/r", "ws://[fd00::5]:17690/r"},
      {"fd00::5", "ws://fd00::5"},
      {"wss://192.0.2.10///", "wss://192.0.2.10"},
      {"wss://y/ /", "wss://y"},  // blanks between trailing slashes: the result normalises to itself
      {"ws://relay.example.net/x", "ws://relay.example.net/x"},
      {" \u00a0relay.example.net\t", "ws://relay.example.net:17690"},
      {"", empty},
      {"   ", empty},
      {"///", empty},
      {"ftp://192.0.2.10", scheme},
      {"HTTPS://192.0.2.10", scheme},
      {"relay/ws://x", scheme},
  };
  for (const auto& [in, want] : cases) {
    const auto r = normalize_private_node_ws_url(in);
    EXPECT_EQ(r ? *r : r.error(), want) << in;
  }
}

TEST(PrivateNodeUrl, HttpBase) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://192.0.2.10:8443/", "https://192.0.2.10:8443"},
      {"ws://192.0.2.10:17690/room", "http://192.0.2.10:17690/room"},
      {"192.0.2.10", "http://192.0.2.10"},
      {"https://h//", "https://h"},
      {"http://h", "http://h"},
      {"", "http://"},
      {" / ", "http://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ws_to_http_base(in), want) << in;
}

// The key is trimmed, then checked for presence, then for length; the trimmed text is what comes
// back.
TEST(AccessKey, Rule) {
  const std::string missing = "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝";
  const std::string short_key = "自建节点连接密钥（Access Key）长度不能少于 8 位";
  // Length is counted in bytes after trimming. " 1234567 " is nine bytes raw but seven trimmed, so
  // it is too short, while three CJK characters at three bytes each pass. The ideographic space
  // U+3000 counts as a blank. Blanks inside a key are kept and count towards its length.
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, missing},    {"", missing},
      {" \t\u3000 ", missing},    {"1234567", short_key},
      {" 1234567 ", short_key},   {"  12345678\n", "12345678"},
      {"密钥好", "密钥好"},  // three CJK characters are nine bytes
      {"a b c d e", "a b c d e"},
  };
  for (const auto& [in, want] : cases) {
    const auto r = validate_self_hosted_access_key(in);
    // An absent key is an empty optional, so the failure message needs a substitute text for it.
    EXPECT_EQ(r ? *r : r.error(), want) << in.value_or("<none>");
  }
}

TEST(PeerCode, Derivation) {
  // Known answer that ties the derivation to a fixed result. Codes are compared with ones derived
  // elsewhere, so a change in this number means that existing codes stop matching.
  EXPECT_EQ(derive_peer_code("abc"), "252114874");
  EXPECT_EQ(derive_peer_code("  abc\n"), "252114874");
  // Includes the empty id and multi-byte text: the derivation has no failing input among these and
  // gives each a full code.
  for (const std::string_view id :
       {"", "dev-1", "dev-2", "\xe8\xae\xbe\xe5\xa4\x87", "a very long device id 0123456789"}) {
    const std::string code = derive_peer_code(id);
    // Checked fatally, because the next line indexes the first character.
    ASSERT_EQ(code.size(), 9u) << id;
    // A first digit other than 0 keeps the code within 100000000 to 999999999, so it stays nine
    // digits long even when handled as a number.
    EXPECT_NE(code[0], '0');
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
  // Shows that similar ids part ways here. It is no promise of uniqueness, since nine digits leave
  // just 900 million codes.
  EXPECT_NE(derive_peer_code("dev-1"), derive_peer_code("dev-2"));
}

TEST(ScopeId, Derivation) {
  const std::string s = private_node_scope_id("key-12345678");
  // 40 is the 8 characters of "private:" plus 32 hex digits, two for each of 16 bytes.
  ASSERT_EQ(s.size(), 40u);
  EXPECT_TRUE(s.starts_with("private:"));
  // The search starts at 8 to skip the prefix, whose letters are not all hex digits.
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(s, private_node_scope_id(" key-12345678\n"));
  EXPECT_NE(s, private_node_scope_id("key-12345679"));
  // No key, an empty key and a blank key share one scope id, so callers need not tell them apart.
  EXPECT_EQ(private_node_scope_id(std::nullopt), private_node_scope_id(""));
  EXPECT_EQ(private_node_scope_id(std::nullopt), private_node_scope_id("  "));
  // The first 16 bytes of HMAC-SHA256 keyed with the scope label, computed
  // independently by python3's hmac module.
  EXPECT_EQ(private_node_scope_id("abc"), "private:4244d30f12919cb79fde22fa9a6b231f");
}

TEST(SelfHostedRelayNodeJson, ReadAndWrite) {
  // The two optional fields are written differently: an absent access_token appears as null, an
  // absent server_pubkey_hex is left out. Either may be dropped from the end of the array form, so
  // three values suffice, and two fail at index 2, ws_url. A sixth value counts as trailing text
  // even when it is null.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"sh-1","name":"Home","ws_url":"ws://h:17690"})",
       R"(ok {"id":"sh-1","name":"Home","ws_url":"ws://h:17690","access_token":null})"},
      {R"(["sh-1","Home","ws://h:17690"])",
       R"(ok {"id":"sh-1","name":"Home","ws_url":"ws://h:17690","access_token":null})"},
      {R"(["sh-1","Home","ws://h",null,"ab"])",
       R"(ok {"id":"sh-1","name":"Home","ws_url":"ws://h","access_token":null,"server_pubkey_hex":"ab"})"},
      {R"({"id":"i","name":"n","ws_url":"w","access_token":"k","server_pubkey_hex":null,"x":[]})",
       R"(ok {"id":"i","name":"n","ws_url":"w","access_token":"k"})"},
      {R"(["sh-1","Home"])", "invalid length 2, expected struct SelfHostedRelayNode with 5 elements"},
      {R"(["a","b","c",null,null,null])", "trailing characters"},
      {R"({"id":"i"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":"i","ws_url":"a","ws_url":"b"})", "duplicate field `ws_url`"},
      {R"({"id":"i","name":"n","ws_url":"w","access_token":5})", "invalid type: integer `5`, expected a string"},
      {"[[]]", "invalid type: sequence, expected a string"},
      {"1", "invalid type: integer `1`, expected struct SelfHostedRelayNode"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(test::message_outcome<SelfHostedRelayNode>(text), want) << text;
  // Fills both optional fields, so the pretty text below shows them with real values.
  const SelfHostedRelayNode n{"sh-1", "Home", "ws://h", "s3cret-key", "ab"};
  EXPECT_EQ(
      write_self_hosted_relay_pretty(n),
      "{\n  \"id\": \"sh-1\",\n  \"name\": \"Home\",\n  \"ws_url\": \"ws://h\",\n  \"access_token\": \"s3cret-key\",\n"
      "  \"server_pubkey_hex\": \"ab\"\n}");
  EXPECT_EQ(*json::read_text<SelfHostedRelayNode>(write_self_hosted_relay_pretty(n)), n);
  EXPECT_EQ(*json::read_text<std::vector<SelfHostedRelayNode>>("[" + json::write_text(n) + "]"),
            std::vector<SelfHostedRelayNode>{n});
  // The access key stays out of the debug form.
  EXPECT_EQ(json::debug_text(n).find("s3cret"), std::string::npos);
  // The debug text still tells that a token is set, without giving its value.
  EXPECT_NE(json::debug_text(n).find("access_token: Some(<redacted>)"), std::string::npos);
}

// Holds the two facts that the client search asks for through its callbacks, an id and a
// connection state.
struct FakeClient {
  std::string host_device_id;
  bool connected = false;
};
using Registry = std::map<std::string, std::shared_ptr<FakeClient>>;

// Gives the id of the client found, or "none". The id callback returns a view into the client,
// which stays valid because the registry keeps the client alive during the search.
std::string found_client(const Registry& reg, std::string_view code, std::string_view text) {
  const auto hit = find_client_by_peer_code(
      reg, code, text, [](const std::shared_ptr<FakeClient>& c) { return std::string_view(c->host_device_id); },
      [](const std::shared_ptr<FakeClient>& c) { return c->connected; });
  return hit ? (*hit)->host_device_id : "none";
}

TEST(PeerLookup, Clients) {
  const std::string code = derive_peer_code("host-b");
  // A std::map iterates in key order, so "a" is looked at before "c" and the result does not
  // depend on insertion order.
  Registry reg{{"a", std::make_shared<FakeClient>(FakeClient{"host-b", false})},
               {"b", std::make_shared<FakeClient>(FakeClient{"host-b2", true})},
               {"c", std::make_shared<FakeClient>(FakeClient{"host-b", true})}};
  EXPECT_EQ(found_client(reg, code, code), "host-b");  // the disconnected one first in order is passed over
  // With "a" connected again, two clients fit the code and the first in key order wins. The
  // trailing blank tells them apart: it is ignored for the code but still present in the returned
  // id.
  reg.at("a")->connected = true;
  reg.at("a")->host_device_id = "host-b ";  // its id trims to the same code
  EXPECT_EQ(found_client(reg, code, "x"), "host-b ");
  // With an empty code, the typed text is matched against the device ids.
  EXPECT_EQ(found_client(reg, "", "host-b2"), "host-b2");
  EXPECT_EQ(found_client(reg, "host-b2", "x"), "host-b2");  // the code compared as a device id
  EXPECT_EQ(found_client(reg, "123456789", "nobody"), "none");
}

TEST(PeerLookup, LanPeers) {
  // Fills just the address and the host id; the other fields of the reply keep their defaults.
  const auto reply = [](std::string addr, std::string host_id) {
    LanScanReply r;
    r.addr = std::move(addr);
    r.beacon.host_id = std::move(host_id);
    return r;
  };
  // Two replies share "h2", and their addresses show which one was chosen: the earlier, 10.0.0.2.
  const std::vector<LanScanReply> peers{reply("10.0.0.1", "h1"), reply("10.0.0.2", "h2"), reply("10.0.0.3", "h2")};
  EXPECT_EQ(find_lan_peer_by_peer_code(peers, derive_peer_code("h2"), "")->addr, "10.0.0.2");
  EXPECT_EQ(find_lan_peer_by_peer_code(peers, "", "h1")->addr, "10.0.0.1");
  // An empty code matches by host id only.
  EXPECT_FALSE(find_lan_peer_by_peer_code(peers, "", derive_peer_code("h2")).has_value());
  // Unlike the client search, this one does not try the code as a host id, so "h1" finds nothing
  // although such a host is listed.
  EXPECT_FALSE(find_lan_peer_by_peer_code(peers, "h1", "zz").has_value());  // the code is not an id here
  EXPECT_FALSE(find_lan_peer_by_peer_code({}, "1", "h1").has_value());
}

TEST(PeerLookup, MeshNodes) {
  const auto node = [](std::string id, std::string name) {
    MeshNodeSummary n;
    n.device_id = std::move(id);
    n.display_name = std::move(name);
    return n;
  };
  // The display names tell the two "d2" nodes apart, so the checks can see that the first in list
  // order is returned.
  const std::vector<MeshNodeSummary> nodes{node("d1", "first"), node("d2", "second"), node("d2", "third")};
  EXPECT_EQ(find_mesh_node_by_peer_code(nodes, derive_peer_code("d2"))->display_name, "second");
  // Here the code may also be a plain device id, as in the client search.
  EXPECT_EQ(find_mesh_node_by_peer_code(nodes, "d1")->display_name, "first");
  EXPECT_FALSE(find_mesh_node_by_peer_code(nodes, "d3").has_value());
}

}  // namespace
}  // namespace wevi_proto::cloud
