#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "zivara/e2ee/media_lane.hpp"

using namespace wevi_zivara::e2ee;
using wevi_test::hex;
using wevi_test::transcript_of;

TEST(MediaLane, MaterialPerLaneAndEqualOnBothEnds) {
  const Transcript t = transcript_of(7);
  auto lane0 = derive_media_lane_ciphers(t, 0);
  auto lane0_again = derive_media_lane_ciphers(t, 0);
  auto lane1 = derive_media_lane_ciphers(t, 1);
  auto lane15 = derive_media_lane_ciphers(t, 15);
  ASSERT_TRUE(lane0 && lane0_again && lane1 && lane15);
  EXPECT_EQ(lane0->host_binding_frame, lane0_again->host_binding_frame);
  EXPECT_EQ(lane0->controller_binding_frame, lane0_again->controller_binding_frame);
  EXPECT_NE(lane0->host_binding_frame, lane1->host_binding_frame);
  EXPECT_NE(lane0->controller_binding_frame, lane1->controller_binding_frame);
  EXPECT_NE(lane0->host_binding_frame, lane0->controller_binding_frame);
  EXPECT_NE(lane1->host_binding_frame, lane15->host_binding_frame);
  for (const auto* m : {&*lane0, &*lane1, &*lane15}) {
    EXPECT_EQ(m->controller_binding_frame[0], 0x7E);
    EXPECT_EQ(m->controller_binding_frame[1], 0x11);
    EXPECT_EQ(m->host_binding_frame[0], 0x7E);
    EXPECT_EQ(m->host_binding_frame[1], 0x12);
    EXPECT_TRUE(constant_time_eq_34(m->host_binding_frame, m->host_binding_frame));
  }

  // The host seals with its lane cipher; the controller of the other end opens from 0.
  auto record = lane0->host_lane_cipher.seal(2, wevi_zivara::vault::as_bytes("frame"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)[1], 0);
  auto opened = lane0_again->controller_lane_cipher.open(*record);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string(opened->plaintext.begin(), opened->plaintext.end()), "frame");
  // Lane keys differ between lanes.
  auto other = lane1->controller_lane_cipher.open(*record);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "E2EE authentication tag mismatch (tampered relay packet)");
}

TEST(MediaLane, RefusedInputs) {
  auto sixteen = derive_media_lane_ciphers(transcript_of(1), 16);
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error(), "invalid E2EE media lane index 16 (max 15)");
  EXPECT_EQ(derive_media_lane_ciphers(transcript_of(1), 255).error(), "invalid E2EE media lane index 255 (max 15)");
  for (std::uint8_t lane : {0, 5, 15}) {
    auto zero = derive_media_lane_ciphers(Transcript{}, lane);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "refusing to derive media lane keys from all-zero transcript_id");
  }
}

TEST(MediaLane, RelayLaneAddresses) {
  struct Case {
    std::string url;
    std::uint8_t lane;
    std::optional<std::string> expected;
  };
  const std::string base = "wss://relay.example/v1/relay/s123";
  const Case cases[] = {
      {base + "?token=a&b=c", 0, base + "__media?token=a&b=c"},
      {base + "?token=a&b=c", 3, base + "__media_3?token=a&b=c"},
      {base + "?token=a", 15, base + "__media_15?token=a"},
      {base + "/", 0, base + "__media"},
      {base + "///?q=1", 1, base + "__media_1?q=1"},
      {"  " + base + "?  ", 0, base + "__media"},
      {base + "?", 0, base + "__media"},
      {"wss://r/x/v1/relay/a/v1/relay/last", 2, "wss://r/x/v1/relay/a/v1/relay/last__media_2"},
      {base, 16, std::nullopt},
      {"wss://relay.example/v1/relay/", 0, std::nullopt},
      {"wss://relay.example/v1/relay/a/b", 0, std::nullopt},
      {base + "__media", 0, std::nullopt},
      {base + "__media_4", 0, std::nullopt},
      {base + "__raw", 1, std::nullopt},
      {base + "__raw_+2", 1, std::nullopt},
      {"wss://relay.example/v2/relay/s123", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_media_relay_lane_ws_url(c.url, c.lane), c.expected) << c.url << " lane " << int(c.lane);
  }
}
