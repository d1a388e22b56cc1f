#include <gtest/gtest.h>

#include "proto/json/record.hpp"
#include "proto/wire/touch_slot.hpp"
#include "proto/wire/video_codec.hpp"

namespace {

using namespace wevi_proto;
using wire::VideoFrameCodec;

// Reads a codec as a tagged message re-reads content captured before its tag.
std::expected<VideoFrameCodec, json::JsonError> read_buffered(std::string_view text) {
  json::Reader r(text, json::Reader::Source::Buffered);
  VideoFrameCodec c{};
  if (!json_read(r, c) || !r.finish()) return std::unexpected(r.error());
  return c;
}

TEST(VideoFrameCodecJson, NamesBothWays) {
  const std::pair<VideoFrameCodec, const char*> names[] = {
      {VideoFrameCodec::RawRgba, "RawRgba"},
      {VideoFrameCodec::ZlibRgba, "ZlibRgba"},
      {VideoFrameCodec::H264AnnexB, "H264AnnexB"},
      {VideoFrameCodec::HevcAnnexB, "HevcAnnexB"},
      {VideoFrameCodec::Png, "Png"},
      {VideoFrameCodec::ZlibRgb565, "ZlibRgb565"},
      {VideoFrameCodec::ZlibRgb565Delta, "ZlibRgb565Delta"},
  };
  for (const auto& [codec, name] : names) {
    const std::string quoted = std::string("\"") + name + "\"";
    EXPECT_EQ(json::write_text(codec), quoted);
    EXPECT_EQ(json::write_value(codec), nlohmann::json(name));
    EXPECT_EQ(json::read_text<VideoFrameCodec>(quoted), codec);
  }
  EXPECT_EQ(wire::wire_byte(VideoFrameCodec::ZlibRgb565Delta), 7);
  EXPECT_EQ(json::read_text<VideoFrameCodec>(R"({"Png":null})"), VideoFrameCodec::Png);
}

TEST(VideoFrameCodecJson, Faults) {
  EXPECT_EQ(json::read_text<VideoFrameCodec>(R"("zlibrgba")").error().message,
            "unknown variant `zlibrgba`, expected one of `RawRgba`, `ZlibRgba`, `H264AnnexB`, `HevcAnnexB`, `Png`, "
            "`ZlibRgb565`, `ZlibRgb565Delta`");
  EXPECT_EQ(json::read_text<VideoFrameCodec>("true").error().message,
            "invalid type: boolean `true`, expected string or map");
  // A number is a variant index only in buffered content.
  EXPECT_EQ(json::read_text<VideoFrameCodec>("3").error().message, "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(read_buffered("0"), VideoFrameCodec::RawRgba);
  EXPECT_EQ(read_buffered("6"), VideoFrameCodec::ZlibRgb565Delta);
  EXPECT_EQ(read_buffered("7").error().message, "invalid value: integer `7`, expected variant index 0 <= i < 7");
}

TEST(TouchSlotCommandJson, KeysInOrderAndBothForms) {
  const wire::TouchSlotCommand s{.slot = 1, .tracking_id = -1, .x = 2, .y = 3, .pressure = 0};
  EXPECT_EQ(json::write_text(s), R"({"slot":1,"tracking_id":-1,"x":2,"y":3,"pressure":0})");
  EXPECT_EQ(json::read_text<wire::TouchSlotCommand>("[1,-1,2,3,0]"), s);
  EXPECT_EQ(json::read_text<wire::TouchSlotCommand>(R"({"slot":1,"x":2,"y":3,"pressure":70000,"tracking_id":0})")
                .error()
                .message,
            "invalid value: integer `70000`, expected u16");
}

}  // namespace
