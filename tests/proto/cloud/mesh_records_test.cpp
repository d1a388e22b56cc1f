// Mesh registration, mesh node summaries and a self-hosted relay's peer
// listing: object and array forms, defaults, writers and list failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/self_hosted_peers.hpp"
#include "support.hpp"

namespace wevi_proto::cloud {
namespace {

// Reads each record from JSON text and compares a one-line outcome, either the compact text
// written back or the error message, with a fixed expectation. The tables cover object and array
// forms, left-out fields, nulls, duplicates and wrong types; separate tests send built records
// through the writers and back. Object keys may come in any order, but array values follow the
// field order, so the array cases depend on that order staying put. The target built first is
// shared by the round-trip tests, which use it to cover nested records.
ZivaraTargetSummary sample_target() {
  ZivaraTargetSummary t;
  t.id = "display-0";
  t.name = "Main";
  t.status = "online";
  t.refresh_rate = 60;
  t.capabilities = TargetCapabilities::for_desktop_host(ZivaraNodeKind::LinuxDesktop, 1, 60);
  return t;
}

// An outcome table case: input text and "ok <compact text>" or the fault.
using Cases = std::vector<std::pair<std::string, std::string>>;

// Pins down both input forms of a registration and the exact error texts. The expected strings
// carry no line or column, so the cases can be edited without recounting positions.
TEST(MeshRegistration, CaseTable) {
  // Shows how empty fields are written: the absent apk_flavor disappears from the output, while an
  // empty public_key_hex stays as "" and empty lists stay as [].
  const std::string minimal_out =
      R"({"device_id":"d","display_name":"n","os_platform":"linux","node_kind":"linux_desktop","public_key_hex":"","wrp_port":0,"lan_addrs":[],"wan_addrs":[],"requires_pin":true,"targets":[]})";
  // Doubles as input and expected output, so its keys must stand in the order in which the writer
  // emits them. The port 65535 is the largest a u16 holds.
  const std::string with_flavor =
      R"({"device_id":"d","display_name":"n","os_platform":"linux","node_kind":"linux_desktop","apk_flavor":"full","public_key_hex":"ab","wrp_port":65535,"lan_addrs":["10.0.0.2:17580"],"wan_addrs":["udp://[2001:db8::1]:17580"],"requires_pin":false,"targets":[]})";
  // Lists the keys in reverse of the output order and leaves out apk_flavor, public_key_hex and
  // the three lists. Matching minimal_out therefore proves that key order is free and that those
  // five fields have defaults.
  const std::string minimal_in =
      R"({"requires_pin":true,"wrp_port":0,"node_kind":"linux_desktop","os_platform":"linux","display_name":"n","device_id":"d"})";
  // Array form of with_flavor: eleven values placed by position, with the empty target list last.
  const std::string eleven =
      R"(["d","n","linux","linux_desktop","full","ab",65535,["10.0.0.2:17580"],["udp://[2001:db8::1]:17580"],false,[]])";
  // Stops one value short. The missing eleventh is the target list, which defaults to empty, so
  // the text still reads. The null at index 5 is how the array form says that there is no flavor.
  const std::string ten = R"(["d","n","linux","linux_desktop",null,"",0,[],[],true])";
  const std::string invalid = "invalid length ";
  const std::string expect11 = ", expected struct MeshDeviceRegistration with 11 elements";
  // The number after "invalid length" is the index of the first absent field that has no default,
  // not the count of values given. Four values leave indexes 4 and 5 to their defaults and fail at
  // 6, the port; seven values default the two address lists and fail at 9, requires_pin. In object
  // form a bad value or a repeated key is reported ahead of missing fields, and of several missing
  // fields the first in field order is named. Key names are case-sensitive, so "Device_Id" is
  // skipped as unknown.
  const Cases cases = {
      {minimal_in, "ok " + minimal_out},
      {with_flavor, "ok " + with_flavor},
      {eleven, "ok " + with_flavor},
      {ten, "ok " + minimal_out},
      {R"({"apk_flavor":null,"x":{"deep":[{"a":1}]},"y":[[]],)" + minimal_in.substr(1), "ok " + minimal_out},
      {"[]", invalid + "0" + expect11 + ""},
      {R"(["d","n","linux","linux_desktop"])", invalid + "6" + expect11 + ""},
      {R"(["d","n","linux","linux_desktop",null,""])", invalid + "6" + expect11 + ""},
      {R"(["d","n","linux","linux_desktop",null,"",1])", invalid + "9" + expect11 + ""},
      {R"(["d","n","linux","linux_desktop",null,"",1,[],[]])", invalid + "9" + expect11 + ""},
      {eleven.substr(0, eleven.size() - 1) + ",1]", "trailing characters"},
      {R"({"apk_flavor":null,"apk_flavor":"full"})", "duplicate field `apk_flavor`"},
      {R"({"wrp_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"wrp_port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"wrp_port":443.0})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"wrp_port":"443"})", "invalid type: string \"443\", expected u16"},
      {R"({"lan_addrs":null})", "invalid type: null, expected a sequence"},
      {R"({"public_key_hex":null})", "invalid type: null, expected a string"},
      {R"({"Device_Id":"d","display_name":"n","os_platform":"l","node_kind":"linux_desktop","wrp_port":1,"requires_pin":true})",
       "missing field `device_id`"},
      {R"({"display_name":"n","os_platform":"l","node_kind":"linux_desktop","wrp_port":1})",
       "missing field `device_id`"},
      {R"({"device_id":"d","display_name":"n","os_platform":"l","node_kind":"linux_desktop","requires_pin":true})",
       "missing field `wrp_port`"},
      {R"({"node_kind":"LinuxDesktop"})",
       "unknown variant `LinuxDesktop`, expected one of `wevi_vm_instance`, `android_device`, `windows_desktop`, "
       "`mac_os_desktop`, `linux_desktop`, `linux_server`, `harmony_os_mobile`, `harmony_os_desktop`"},
      {R"({"node_kind":{"linux_desktop":null},"device_id":"d","display_name":"n","os_platform":"linux","wrp_port":0,"requires_pin":true})",
       "ok " + minimal_out},
      {"null", "invalid type: null, expected struct MeshDeviceRegistration"},
      {"7", "invalid type: integer `7`, expected struct MeshDeviceRegistration"},
      {R"("d")", "invalid type: string \"d\", expected struct MeshDeviceRegistration"},
  };
  // The input is streamed as the failure message because the table rows have no names of their
  // own.
  for (const auto& [text, want] : cases) EXPECT_EQ(test::message_outcome<MeshDeviceRegistration>(text), want) << text;
}

// Covers a registration with a nested target, and checks that a copy shares no state with its
// source.
TEST(MeshRegistration, TargetsRoundTripAndCopiesAreIndependent) {
  // Positional initialisation follows the field order, so adding or moving a field means editing
  // this list too. The two address lists have the same type and the compiler would not notice them
  // swapped; one is filled and the other empty to keep them distinct.
  MeshDeviceRegistration r{"d",
                           "n",
                           "linux",
                           ZivaraNodeKind::LinuxDesktop,
                           AndroidApkFlavor::Full,
                           "ab",
                           17580,
                           {"192.168.1.2:17580"},
                           {},
                           true,
                           {sample_target()}};
  // Taken before the copy is changed, so that it can later serve as the snapshot of the untouched
  // original.
  const std::string text = json::write_text(r);
  EXPECT_EQ(*json::read_text<MeshDeviceRegistration>(text), r);
  // Changes one nested string and one list in the copy. If either were shared, the text written
  // from the original would no longer equal the snapshot.
  MeshDeviceRegistration copy = r;
  copy.targets[0].name = "changed";
  copy.lan_addrs.push_back("x");
  EXPECT_EQ(json::write_text(r), text);
  // A target that fails to read fails the registration.
  const std::string bad =
      text.substr(0, text.find("\"display-0\"")) + "5" + text.substr(text.find("\"display-0\"") + 11);
  // The edit above cuts the quoted id, 11 characters including both quotes, and puts the number 5
  // there. The JSON remains well formed, so the failure comes from the type of the nested id and
  // not from the syntax.
  EXPECT_FALSE(json::read_text<MeshDeviceRegistration>(bad).has_value());
}

// Same scheme as the registration table, with 14 fields and two optional ones side by side,
// followed by checks of how other input sources treat the array form.
TEST(MeshNode, CaseTable) {
  // Carries the largest u64, 18446744073709551615, which a detour through a double would round.
  // Reading it and writing it back must keep all the digits.
  const std::string required_only =
      R"({"device_id":"d","user_id":"u","display_name":"n","os_platform":"android","node_kind":"android_device","online":true,"wrp_port":0,"requires_pin":false,"last_seen_ms":18446744073709551615})";
  // Both optional fields are left out when they hold nothing, while the three lists appear as []
  // even though the input never named them.
  const std::string required_out =
      R"({"device_id":"d","user_id":"u","display_name":"n","os_platform":"android","node_kind":"android_device","online":true,"wrp_port":0,"lan_addrs":[],"wan_addrs":[],"requires_pin":false,"targets":[],"last_seen_ms":18446744073709551615})";
  // An empty public_key_hex is a present value here and must be written back as "", unlike an
  // absent one. The repeated "a" shows that address lists are not deduplicated.
  const std::string full =
      R"({"device_id":"d","user_id":"u","display_name":"n","os_platform":"android","node_kind":"android_device","apk_flavor":"agent","public_key_hex":"","online":false,"wrp_port":65535,"lan_addrs":["a","a"],"wan_addrs":["b"],"requires_pin":true,"targets":[],"last_seen_ms":7})";
  // Positional twin of full, and the base from which the overlong inputs are cut: dropping the
  // final bracket and adding ",1]" gives fifteen values.
  const std::string array14 =
      R"(["d","u","n","android","android_device","agent","",false,65535,["a","a"],["b"],true,[],7])";
  const std::string invalid = "invalid length ";
  const std::string expect14 = ", expected struct MeshNodeSummary with 14 elements";
  // Deliberately left without its closing bracket, so that each case can append more values before
  // closing the array.
  const std::string five = R"(["d","u","n","android","android_device")";
  // Five values fail at index 7: flavor and key at 5 and 6 may be absent, but online may not. Nine
  // values skip the two lists and fail at 11, requires_pin; twelve skip the targets and fail at
  // 13, last_seen_ms. An explicit null is accepted for flavor and key, yet naming apk_flavor twice
  // is a duplicate even when both values are null. A null list is refused, since its default
  // applies only when the field is absent.
  const Cases cases = {
      {required_only, "ok " + required_out},
      {full, "ok " + full},
      {array14, "ok " + full},
      {R"({"apk_flavor":null,"public_key_hex":null,"extra":{"x":[1,2,{"y":"z"}]},)" + required_only.substr(1),
       "ok " + required_out},
      {"[]", invalid + "0" + expect14 + ""},
      {R"(["d","u","n","android"])", invalid + "4" + expect14 + ""},
      {five + "]", invalid + "7" + expect14 + ""},
      {five + ",null,null]", invalid + "7" + expect14 + ""},
      {five + ",null,null,true]", invalid + "8" + expect14 + ""},
      {five + ",null,null,true,1]", invalid + "11" + expect14 + ""},
      {five + ",null,null,true,1,[],[],true]", invalid + "13" + expect14 + ""},
      {array14.substr(0, array14.size() - 1) + ",1]", "trailing characters"},
      {R"({"user_id":"u","user_id":"v"})", "duplicate field `user_id`"},
      {R"({"apk_flavor":null,"apk_flavor":null})", "duplicate field `apk_flavor`"},
      {R"({"deviceId":"d","user_id":"u","display_name":"n","os_platform":"a","node_kind":"android_device","online":true,"wrp_port":0,"requires_pin":false,"last_seen_ms":1})",
       "missing field `device_id`"},
      {R"({"device_id":"d","user_id":"u","display_name":"n","os_platform":"a","node_kind":"android_device","wrp_port":0,"requires_pin":false})",
       "missing field `online`"},
      {R"({"last_seen_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"last_seen_ms":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"online":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"wrp_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"lan_addrs":null})", "invalid type: null, expected a sequence"},
      {R"("node")", "invalid type: string \"node\", expected struct MeshNodeSummary"},
      {"3", "invalid type: integer `3`, expected struct MeshNodeSummary"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(test::message_outcome<MeshNodeSummary>(text), want) << text;
  // The IPC argument path (an already parsed value) reads the array form alike.
  EXPECT_EQ(test::value_outcome<MeshNodeSummary>(array14), "ok " + full);
  // The index of the first missing required field must be the same here as when reading from text.
  EXPECT_EQ(test::value_outcome<MeshNodeSummary>(five + "]"), invalid + "7" + expect14);
  // Fifteen values: only here do the three sources differ.
  const std::string fifteen = array14.substr(0, array14.size() - 1) + ",1]";
  // The text reader stops after the fourteenth value and calls the rest trailing characters. A
  // parsed value already knows its length, so the message reports 15 instead.
  EXPECT_EQ(test::value_outcome<MeshNodeSummary>(fifteen), "invalid length 15, expected fewer elements in array");
  EXPECT_EQ(test::buffered_outcome<MeshNodeSummary>(fifteen), "invalid length 15, expected 14 elements in sequence");
  EXPECT_EQ(test::buffered_outcome<MeshNodeSummary>(array14), "ok " + full);
}

// Checks the compact and the pretty writer against the same two nodes, then that one bad node
// leaves no partial list.
TEST(MeshNode, ListsFailWholeAndWritersReadBack) {
  // Has a key and a target but no flavor; the second node is the reverse, so between them each
  // optional field is seen both filled and empty.
  MeshNodeSummary a{"d1",
                    "u",
                    "one",
                    "linux",
                    ZivaraNodeKind::LinuxDesktop,
                    std::nullopt,
                    "ab",
                    true,
                    17580,
                    {"10.0.0.1:17580"},
                    {},
                    false,
                    {sample_target()},
                    42};
  // The quotes in the name force the writers to escape and the reader to undo it. The space
  // between its two words is the one that the compact count below expects.
  MeshNodeSummary b{"d2",
                    "u",
                    "two \"quoted\"",
                    "android",
                    ZivaraNodeKind::AndroidDevice,
                    AndroidApkFlavor::Agent,
                    std::nullopt,
                    false,
                    0,
                    {},
                    {},
                    true,
                    {},
                    0};
  const std::vector<MeshNodeSummary> list{a, b};
  const std::string compact = json::write_text(list);
  const std::string pretty = write_mesh_nodes_pretty(list);
  // Dereferencing relies on the read having succeeded; what is compared is the whole list,
  // including order and the nested target.
  EXPECT_EQ(*json::read_text<std::vector<MeshNodeSummary>>(compact), list);
  EXPECT_EQ(*json::read_text<std::vector<MeshNodeSummary>>(pretty), list);
  EXPECT_EQ(*json::read_text<MeshNodeSummary>(write_mesh_node_pretty(b)), b);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // Depends on the sample data: a space added to any text in either node or in the shared target
  // would raise this count without the writer having changed.
  EXPECT_EQ(std::count(compact.begin(), compact.end(), ' '), 1);  // the one inside a text
  // Fixes the indentation at two spaces per level: nodes inside the list start at two, their
  // fields at four.
  EXPECT_NE(pretty.find("\n  {\n    \"device_id\": \"d1\",\n    \"user_id\": \"u\","), std::string::npos);
  EXPECT_NE(pretty.find("\"wan_addrs\": [],"), std::string::npos);
  // Looks at the second node alone because the first does have a key and would contain the name.
  EXPECT_EQ(json::write_text(b).find("public_key_hex"), std::string::npos);
  // One node with an unknown kind fails the whole list.
  std::string bad = compact;
  // Old and new kind are both 14 characters long, and the first match lies in the second node, so
  // a good node comes before the bad one.
  bad.replace(bad.find("android_device"), 14, "android_tablet");
  const auto failed = json::read_text<std::vector<MeshNodeSummary>>(bad);
  // Must stop the test here, because error() may be called only on a result that holds no value.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("unknown variant `android_tablet`"));
}

// Third record with the same reading rules, now with 13 fields: peer_code takes the second place
// and there is no public key.
TEST(SelfHostedPeers, PeerCaseTable) {
  const std::string required_only =
      R"({"device_id":"d","peer_code":"123456789","display_name":"n","os_platform":"linux","node_kind":"linux_server","online":true,"wrp_port":0,"requires_pin":false,"last_seen_ms":5})";
  const std::string required_out =
      R"({"device_id":"d","peer_code":"123456789","display_name":"n","os_platform":"linux","node_kind":"linux_server","online":true,"wrp_port":0,"lan_addrs":[],"wan_addrs":[],"requires_pin":false,"targets":[],"last_seen_ms":5})";
  // Index 5 holds null for the flavor; unlike a trailing default, it cannot be left out when later
  // values follow.
  const std::string array13 = R"(["d","123456789","n","linux","linux_server",null,true,0,[],[],false,[],5])";
  const std::string five = R"(["d","p","n","linux","linux_server")";
  const std::string invalid = "invalid length ";
  const std::string expect13 = ", expected struct SelfHostedPeerSummary with 13 elements";
  // Five values fail at 6 (online), since one optional field precedes it rather than two. Eight
  // values fail at 10 and eleven at 12. Keys known from the mesh node record, user_id and
  // public_key_hex, are unknown here and skipped, so user_id cannot stand in for a missing
  // peer_code.
  const Cases cases = {
      {required_only, "ok " + required_out},
      {array13, "ok " + required_out},
      {R"({"user_id":"u","public_key_hex":"k","apk_flavor":null,)" + required_only.substr(1), "ok " + required_out},
      {five + "]", invalid + "6" + expect13 + ""},
      {five + ",null,true,1]", invalid + "10" + expect13 + ""},
      {five + ",null,true,1,[],[],true]", invalid + "12" + expect13 + ""},
      {array13.substr(0, array13.size() - 1) + ",1]", "trailing characters"},
      {R"({"apk_flavor":null,"apk_flavor":"full"})", "duplicate field `apk_flavor`"},
      {R"({"device_id":"d","user_id":"u","display_name":"n","os_platform":"l","node_kind":"linux_server","online":true,"wrp_port":0,"requires_pin":false,"last_seen_ms":5})",
       "missing field `peer_code`"},
      {R"({"device_id":"d","peer_code":"p","display_name":"n","os_platform":"l","node_kind":"linux_server","wrp_port":0,"requires_pin":false})",
       "missing field `online`"},
      {R"({"wrp_port":443.0})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"node_kind":null})", "invalid type: null, expected string or map"},
      {R"({"lan_addrs":null})", "invalid type: null, expected a sequence"},
      {"false", "invalid type: boolean `false`, expected struct SelfHostedPeerSummary"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(test::message_outcome<SelfHostedPeerSummary>(text), want) << text;
}

// Covers the wrapper around the peer list, whose single field has no default.
TEST(SelfHostedPeers, ResponseCaseTable) {
  const std::string peer =
      R"({"device_id":"d","peer_code":"p","display_name":"n","os_platform":"l","node_kind":"linux_server","online":true,"wrp_port":0,"requires_pin":false,"last_seen_ms":5})";
  // Differs from the good peer in node_kind alone, so a failure can be traced to that value.
  const std::string bad_peer =
      R"({"device_id":"d","peer_code":"p","display_name":"n","os_platform":"l","node_kind":"toaster","online":true,"wrp_port":0,"requires_pin":false,"last_seen_ms":5})";
  // Reduces a response to its peer count or its error message, which lets success and failure
  // share one table of strings.
  const auto peers_of = [](const std::string& body) {
    const auto r = json::read_text<SelfHostedPeersResponse>(body);
    return r ? "ok " + std::to_string(r->peers.size()) : r.error().message;
  };
  // In array form the outer brackets are the response and the inner ones its list, so [[peer]]
  // holds one peer while [] lacks the field altogether. Blanks and line ends around the object are
  // accepted, but any other text after it is an error. An empty list is a valid answer, whereas a
  // missing or null one is not.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"peers":[]})", "ok 0"},
      {"\n {\"peers\":[" + peer + "," + peer + "],\"relay\":\"x\"}\r\n", "ok 2"},
      {"[[" + peer + "]]", "ok 1"},
      {"{}", "missing field `peers`"},
      {R"({"peers":null})", "invalid type: null, expected a sequence"},
      {R"({"peers":[],"peers":[]})", "duplicate field `peers`"},
      {"[]", "invalid length 0, expected struct SelfHostedPeersResponse with 1 element"},
      {"[[],[]]", "trailing characters"},
      {R"({"peers":[]} x)", "trailing characters"},
      {R"("peers")", "invalid type: string \"peers\", expected struct SelfHostedPeersResponse"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(peers_of(text), want) << text;
  // The good peer comes first, so the test shows that peers already read are not returned when a
  // later one fails.
  const auto failed = json::read_text<SelfHostedPeersResponse>("{\"peers\":[" + peer + "," + bad_peer + "]}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("unknown variant `toaster`"));
}

}  // namespace
}  // namespace wevi_proto::cloud
