// Media, input and transfer capabilities: every member required, strict codec
// names, integer widths and the positional form.
#include "proto/target/session_caps.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using wire::VideoFrameCodec;

const Obj kMediaCaps = {{"codecs", R"(["HevcAnnexB","RawRgba"])"},
                        {"supports_yuv444", "false"},
                        {"supports_audio_capture", "true"},
                        {"max_refresh_rate", "60"}};
const Obj kInputCaps = {{"multitouch_slots", "10"},
                        {"hid_keyboard", "true"},
                        {"gamepad", "false"},
                        {"relative_mouse", "true"},
                        {"cursor_shape_sync", "false"}};
const Obj kTransferCaps = {{"clipboard_sync", "true"}, {"chunked_file_transfer", "false"}};

TEST(MediaCapabilities, WritesEveryKeyInOrderAndRoundTrips) {
  MediaCapabilities empty;
  EXPECT_EQ(json::write_text(empty),
            R"({"codecs":[],"supports_yuv444":false,"supports_audio_capture":false,"max_refresh_rate":0})");
  expect_round_trips(empty);

  // Order and repeats survive.
  MediaCapabilities m{
      {VideoFrameCodec::RawRgba, VideoFrameCodec::Png, VideoFrameCodec::RawRgba, VideoFrameCodec::ZlibRgb565Delta},
      true,
      false,
      4294967295u};
  EXPECT_EQ(json::write_text(m), R"({"codecs":["RawRgba","Png","RawRgba","ZlibRgb565Delta"],"supports_yuv444":true,)"
                                 R"("supports_audio_capture":false,"max_refresh_rate":4294967295})");
  expect_round_trips(m);
  EXPECT_EQ(json::debug_text(m),
            "MediaCapabilities { codecs: [RawRgba, Png, RawRgba, ZlibRgb565Delta], supports_yuv444: true, "
            "supports_audio_capture: false, max_refresh_rate: 4294967295 }");
}

TEST(MediaCapabilities, ReaderTable) {
  const std::string codecs =
      "expected one of `RawRgba`, `ZlibRgba`, `H264AnnexB`, `HevcAnnexB`, `Png`, `ZlibRgb565`, `ZlibRgb565Delta`";
  expect_outcomes<MediaCapabilities>({
      {kMediaCaps.text(), "ok"},
      {kMediaCaps.set("extra", R"({"deep":[1,2,{"x":null}]})").text(), "ok"},
      {kMediaCaps.set("codecs", R"(["hevcannexb"])").text(), "unknown variant `hevcannexb`, " + codecs},
      {kMediaCaps.set("codecs", R"(["RawRgba","Vp9"])").text(), "unknown variant `Vp9`, " + codecs},
      {kMediaCaps.set("codecs", R"("RawRgba")").text(), "invalid type: string \"RawRgba\", expected a sequence"},
      {kMediaCaps.drop("codecs").drop("max_refresh_rate").text(), "missing field `codecs`"},
      {kMediaCaps.drop("max_refresh_rate").text(), "missing field `max_refresh_rate`"},
      {kMediaCaps.set("max_refresh_rate", "4294967296").text(), "invalid value: integer `4294967296`, expected u32"},
      {kMediaCaps.set("max_refresh_rate", "-1").text(), "invalid value: integer `-1`, expected u32"},
      {kMediaCaps.set("supports_yuv444", "null").text(), "invalid type: null, expected a boolean"},
      {kMediaCaps.add("supports_yuv444", "true").text(), "duplicate field `supports_yuv444`"},
      {kMediaCaps.array(4), "ok"},
      {kMediaCaps.array(3), "invalid length 3, expected struct MediaCapabilities with 4 elements"},
      {"5", "invalid type: integer `5`, expected struct MediaCapabilities"},
  });
}

TEST(InputCapabilities, ReaderTable) {
  expect_outcomes<InputCapabilities>({
      {kInputCaps.text(), "ok"},
      {kInputCaps.drop("cursor_shape_sync").text(), "missing field `cursor_shape_sync`"},
      {kInputCaps.set("multitouch_slots", "255").text(), "ok"},
      {kInputCaps.set("multitouch_slots", "256").text(), "invalid value: integer `256`, expected u8"},
      {kInputCaps.set("multitouch_slots", "-1").text(), "invalid value: integer `-1`, expected u8"},
      {kInputCaps.set("multitouch_slots", "2.5").text(), "invalid type: floating point `2.5`, expected u8"},
      {kInputCaps.set("multitouch_slots", "2.0").text(), "invalid type: floating point `2.0`, expected u8"},
      {kInputCaps.set("multitouch_slots", "2e0").text(), "invalid type: floating point `2.0`, expected u8"},
      {kInputCaps.set("gamepad", "1").text(), "invalid type: integer `1`, expected a boolean"},
      {kInputCaps.array(5), "ok"},
      {kInputCaps.array(4), "invalid length 4, expected struct InputCapabilities with 5 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct InputCapabilities"},
  });
  InputCapabilities i{10, true, false, true, false};
  EXPECT_EQ(read_both<InputCapabilities>(kInputCaps.text()), i);
  expect_round_trips(i);
}

TEST(TransferCapabilities, ReaderTable) {
  expect_outcomes<TransferCapabilities>({
      {kTransferCaps.text(), "ok"},
      {kTransferCaps.add("clipboard_sync", "false").text(), "duplicate field `clipboard_sync`"},
      {kTransferCaps.add("clipboard_sync", "null").text(), "duplicate field `clipboard_sync`"},
      {"[true]", "invalid length 1, expected struct TransferCapabilities with 2 elements"},
      {"[true,false,true]", "trailing characters"},
      {"{}", "missing field `clipboard_sync`"},
      {"null", "invalid type: null, expected struct TransferCapabilities"},
  });
  EXPECT_EQ(read_both<TransferCapabilities>("[true,false]"), (TransferCapabilities{true, false}));
  expect_round_trips(TransferCapabilities{true, false});
}

}  // namespace
}  // namespace wevi_proto::test
