#include "app/ipc/args.hpp"

#include "proto/url/launch_uri.hpp"
#include "proto/wire/touch_slot.hpp"

namespace ipc = wevi_zivara_app_lib::ipc;

namespace {

const ipc::CommandRow& row(std::string_view name) {
  const auto i = ipc::find_command(name);
  EXPECT_TRUE(i) << name;
  return ipc::command_table()[i.value_or(0)];
}

std::expected<ipc::Args, std::string> decode(std::string_view name, std::string json) {
  return ipc::decode_args(row(name), ipc::Payload::from_json(std::move(json)));
}

}  // namespace

TEST(DecodeArgs, FailureTexts) {
  struct Case {
    std::string_view command;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"send_zivara_text", R"({"text":"hi"})",
       "invalid args `hostId` for command `send_zivara_text`: command send_zivara_text missing required key hostId"},
      {"send_zivara_text", R"({"host_id":"h","text":"hi"})",
       "invalid args `hostId` for command `send_zivara_text`: command send_zivara_text missing required key hostId"},
      {"connect_zivara_host", R"({"addr":"a","securityPin":5,"remember":true})",
       "invalid args `securityPin` for command `connect_zivara_host`: invalid type: integer `5`, expected a string"},
      {"scan_lan_hosts", R"({"timeoutMs":-1})",
       "invalid args `timeoutMs` for command `scan_lan_hosts`: invalid value: integer `-1`, expected u64"},
      {"send_zivara_pointer", R"({"hostId":"h","relative":false,"buttons":256,"xOrDx":0,"yOrDy":0})",
       "invalid args `buttons` for command `send_zivara_pointer`: invalid value: integer `256`, expected u8"},
      {"send_zivara_gamepad", R"({"hostId":"h","buttons":0,"lx":-32769,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})",
       "invalid args `lx` for command `send_zivara_gamepad`: invalid value: integer `-32769`, expected i16"},
      {"set_zivara_display_resolution", R"({"hostId":"h","targetId":"t","width":1.5,"height":2})",
       "invalid args `width` for command `set_zivara_display_resolution`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"send_zivara_text", R"({"hostId":null,"text":"hi"})",
       "invalid args `hostId` for command `send_zivara_text`: invalid type: null, expected a string"},
      // Two bad arguments: only the first in decoding order.
      {"send_zivara_text", R"({"text":5,"hostId":7})",
       "invalid args `hostId` for command `send_zivara_text`: invalid type: integer `7`, expected a string"},
      {"send_zivara_text", R"({"hostId":"a","text":"x","hostId":"b"})",
       "invalid args `hostId` for command `send_zivara_text`: duplicate field `hostId`"},
      {"stage_local_package_chunk", R"({"uploadId":"u","fileName":"f","chunk":[1,256],"reset":false})",
       "invalid args `chunk` for command `stage_local_package_chunk`: invalid value: integer `256`, expected u8"},
      {"list_security_audit_logs", R"({"limit":-3})",
       "invalid args `limit` for command `list_security_audit_logs`: invalid value: integer `-3`, expected usize"},
      {"send_zivara_text", R"([1,2])",
       "invalid args `hostId` for command `send_zivara_text`: command send_zivara_text missing required key hostId"},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.command, c.payload);
    ASSERT_FALSE(got) << c.payload;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(DecodeArgs, OptionalMissingOrNullIsAbsentAndUnusedKeysAreIgnored) {
  for (std::string payload :
       {R"({"addr":"a","remember":true})", R"({"addr":"a","securityPin":null,"remember":true})"}) {
    const auto got = decode("connect_zivara_host", payload);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->present(1));
    EXPECT_EQ(*got->get<std::string>(0), "a");
    EXPECT_TRUE(*got->get<bool>(2));
  }
  const auto scan = decode("scan_lan_hosts", "{}");
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->present(0));
  const auto text = decode("send_zivara_text", R"({"hostId":"h","text":"t","extra":{"deep":[1,2,3]}})");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text->get<std::string>(1), "t");
  // A key given twice that the command does not use changes nothing.
  EXPECT_TRUE(decode("send_zivara_text", R"({"hostId":"h","text":"t","x":1,"x":2})"));
}

TEST(DecodeArgs, BytesPayload) {
  const auto bytes = ipc::Payload::from_bytes({1, 2, 3});
  EXPECT_TRUE(ipc::decode_args(row("list_saved_bookmarks"), bytes));
  const auto got = ipc::decode_args(row("send_zivara_text"), bytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `hostId` for command `send_zivara_text`: command send_zivara_text expected a value for key "
            "hostId but the IPC call used a bytes payload");
  EXPECT_TRUE(ipc::decode_args(row("list_saved_bookmarks"), ipc::Payload::from_json("")));
}

TEST(DecodeArgs, TypedValuesAndRecords) {
  const auto pointer = decode("send_zivara_pointer",
                              R"({"hostId":"h","relative":true,"buttons":255,"xOrDx":-2147483648,"yOrDy":2147483647})");
  ASSERT_TRUE(pointer) << pointer.error();
  EXPECT_EQ(*pointer->get<std::uint64_t>(2), 255u);
  EXPECT_EQ(*pointer->get<std::int64_t>(3), -2147483648LL);
  const auto wheel = decode("send_zivara_wheel", R"({"hostId":"h","lineUnits":false,"dx":0.1,"dy":-3})");
  ASSERT_TRUE(wheel) << wheel.error();
  EXPECT_EQ(*wheel->get<double>(2), static_cast<double>(0.1f));
  EXPECT_EQ(*wheel->get<double>(3), -3.0);

  const auto touch = decode(
      "send_zivara_multitouch",
      R"({"hostId":"h","slots":[{"slot":1,"tracking_id":-1,"x":2,"y":3,"pressure":0},[2,5,6,7,8]],"normalized":true})");
  ASSERT_TRUE(touch) << touch.error();
  const auto* slots = touch->get<std::vector<wevi_proto::wire::TouchSlotCommand>>(1);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[0].tracking_id, -1);
  EXPECT_EQ((*slots)[1].pressure, 8);

  const auto launch = decode("ensure_zivara_app_ready",
                             R"({"launch":{"host":"h","target":"t","package_name":"a.b","standalone":false}})");
  ASSERT_TRUE(launch) << launch.error();
  const auto* uri = launch->get<wevi_proto::url::ZivaraAppLaunchUri>(0);
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->package_name, "a.b");
  EXPECT_FALSE(uri->standalone);
  const auto bad = decode("ensure_zivara_app_ready", R"({"launch":{"host":"h"}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `launch` for command `ensure_zivara_app_ready`: missing field "))
      << bad.error();

  const auto addrs = decode("zivara_sign_out_desktop_device", R"({"targetDeviceId":"d","lanAddrs":["a","b"]})");
  ASSERT_TRUE(addrs) << addrs.error();
  EXPECT_EQ(*addrs->get<std::vector<std::string>>(1), (std::vector<std::string>{"a", "b"}));
  const auto chunk =
      decode("stage_local_package_chunk", R"({"uploadId":"u","fileName":"f","chunk":[0,255],"reset":true})");
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(*chunk->get<std::vector<std::uint8_t>>(2), (std::vector<std::uint8_t>{0, 255}));
}
