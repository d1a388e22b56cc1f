// The target capabilities record (null versus left-out absent members) and
// the desktop host builder over every node kind.
#include "proto/target/capabilities.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using K = ZivaraNodeKind;
using wire::VideoFrameCodec;

constexpr std::string_view kMedia =
    R"({"codecs":["Png"],"supports_yuv444":false,"supports_audio_capture":false,"max_refresh_rate":0})";
constexpr std::string_view kInput =
    R"({"multitouch_slots":0,"hid_keyboard":true,"gamepad":false,"relative_mouse":true,"cursor_shape_sync":true})";
constexpr std::string_view kTransfer = R"({"clipboard_sync":true,"chunked_file_transfer":true})";

const Obj kBare = {{"node_kind", R"("android_device")"},
                   {"media", std::string(kMedia)},
                   {"input", std::string(kInput)},
                   {"transfer", std::string(kTransfer)},
                   {"android", "null"},
                   {"desktop", "null"}};

TEST(TargetCapabilities, AbsentAndroidAndDesktopAreNullTerminalAndMcpLeftOut) {
  auto bare = read_both<TargetCapabilities>(kBare.text());
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(json::write_text(*bare), kBare.text());
  expect_round_trips(*bare);
  EXPECT_EQ(read_both<TargetCapabilities>(kBare.drop("android").drop("desktop").text()), *bare);
  EXPECT_EQ(read_both<TargetCapabilities>(kBare.set("terminal", "null").set("mcp", "null").text()), *bare);
  EXPECT_EQ(read_both<TargetCapabilities>(kBare.array(6)), *bare);
  EXPECT_TRUE(json::debug_text(*bare).starts_with(
      "TargetCapabilities { node_kind: AndroidDevice, media: MediaCapabilities { codecs: [Png],"));
  EXPECT_NE(json::debug_text(*bare).find("android: None, desktop: None, terminal: None, mcp: None }"),
            std::string::npos);
}

TEST(TargetCapabilities, FullRecordWritesEightKeysInOrder) {
  TargetCapabilities c = TargetCapabilities::for_desktop_host(K::LinuxDesktop, 2, 75);
  c.android = AndroidTargetCapabilities{true, true, true, true, true, true, true};
  const std::string text = json::write_text(c);
  std::size_t at = 0;
  for (std::string_view key : {"node_kind", "media", "input", "transfer", "android", "desktop", "terminal", "mcp"}) {
    const std::size_t next = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  expect_round_trips(c);
}

TEST(TargetCapabilities, ReaderTable) {
  expect_outcomes<TargetCapabilities>({
      {kBare.drop("transfer").text(), "missing field `transfer`"},
      {kBare.drop("media").drop("input").text(), "missing field `media`"},
      {kBare.add("android", "null").text(), "duplicate field `android`"},
      {kBare.set("terminal", "null").add("terminal", "null").text(), "duplicate field `terminal`"},
      {kBare.set("surprise", R"({"a":[{}]})").text(), "ok"},
      {kBare.set("node_kind", R"({"linux_desktop":null})").text(), "ok"},
      {kBare.set("node_kind", R"("LinuxDesktop")").text(),
       "unknown variant `LinuxDesktop`, expected one of `wevi_vm_instance`, `android_device`, `windows_desktop`, "
       "`mac_os_desktop`, `linux_desktop`, `linux_server`, `harmony_os_mobile`, `harmony_os_desktop`"},
      {kBare.set("node_kind", "null").text(), "invalid type: null, expected string or map"},
      {kBare
           .set("media",
                R"({"codecs":["png"],"supports_yuv444":false,"supports_audio_capture":false,"max_refresh_rate":0})")
           .text(),
       "unknown variant `png`, expected one of `RawRgba`, `ZlibRgba`, `H264AnnexB`, `HevcAnnexB`, `Png`, "
       "`ZlibRgb565`, `ZlibRgb565Delta`"},
      {kBare.array(5), "invalid length 5, expected struct TargetCapabilities with 8 elements"},
      {"3", "invalid type: integer `3`, expected struct TargetCapabilities"},
      {"\"caps\"", "invalid type: string \"caps\", expected struct TargetCapabilities"},
  });
  auto kind = read_both<TargetCapabilities>(kBare.set("node_kind", R"({"linux_desktop":null})").text());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->node_kind, K::LinuxDesktop);
  // From an in-memory value, a node kind that is a number.
  nlohmann::json v = nlohmann::json::parse(kBare.text());
  v["node_kind"] = 4;
  auto from_value = json::read_value<TargetCapabilities>(v);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().to_string(), "invalid type: integer `4`, expected string or map");
}

const std::vector<VideoFrameCodec> kFive = {VideoFrameCodec::HevcAnnexB, VideoFrameCodec::H264AnnexB,
                                            VideoFrameCodec::ZlibRgb565, VideoFrameCodec::ZlibRgba,
                                            VideoFrameCodec::RawRgba};

TEST(ForDesktopHost, TableOverNodeKindsAndRates) {
  struct Row {
    K kind;
    std::uint32_t rate;
    bool codecs, audio, pointer, uac, virtual_display;
  };
  const Row rows[] = {
      {K::WindowsDesktop, 60, true, true, true, true, true},
      {K::WindowsDesktop, 0, true, true, true, true, true},
      {K::MacOsDesktop, 60, true, true, true, false, true},
      {K::MacOsDesktop, 0, true, true, true, false, true},
      {K::LinuxDesktop, 60, true, false, true, false, true},
      {K::LinuxDesktop, 0, false, false, false, false, true},
      {K::LinuxServer, 0, true, false, true, false, false},
      {K::WeviVmInstance, 60, true, false, true, false, false},
      {K::AndroidDevice, 60, true, false, true, false, false},
      {K::AndroidDevice, 0, true, false, true, false, false},
      {K::HarmonyOsMobile, 60, true, false, true, false, false},
      {K::HarmonyOsDesktop, 60, true, false, true, false, false},
  };
  for (const Row& r : rows) {
    const auto c = TargetCapabilities::for_desktop_host(r.kind, 1, r.rate);
    SCOPED_TRACE(json::write_text(c));
    EXPECT_EQ(c.node_kind, r.kind);
    EXPECT_EQ(c.media.codecs, r.codecs ? kFive : std::vector<VideoFrameCodec>{});
    EXPECT_FALSE(c.media.supports_yuv444);
    EXPECT_EQ(c.media.supports_audio_capture, r.audio);
    EXPECT_EQ(c.media.max_refresh_rate, r.rate);
    EXPECT_EQ(c.input, (InputCapabilities{0, r.pointer, false, r.pointer, r.pointer}));
    EXPECT_EQ(c.transfer, (TransferCapabilities{true, true}));
    EXPECT_FALSE(c.android);
    ASSERT_TRUE(c.desktop);
    EXPECT_EQ(*c.desktop, (DesktopTargetCapabilities{1, true, r.uac, false, r.virtual_display}));
    EXPECT_EQ(c.terminal, TerminalTargetCapabilities::for_node_kind(r.kind, "user_home"));
    ASSERT_TRUE(c.mcp);
    McpTargetCapabilities mcp;
    mcp.supports_input_ack = true;
    mcp.supports_system_lock = true;
    mcp.supports_action_sequence = true;
    EXPECT_EQ(*c.mcp, mcp);
    const std::string text = json::write_text(c);
    EXPECT_NE(text.find(R"("android":null,"desktop":{)"), std::string::npos);
    EXPECT_EQ(text.find("missing_permissions_hint"), std::string::npos);
    EXPECT_NE(text.find(R"(,"filesystem_scope":"user_home",)"), std::string::npos);
  }
}

TEST(ForDesktopHost, RefreshRateAndMonitorCountBounds) {
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {{0, 0},     {1, 30},    {30, 30},   {31, 31},
                                                           {143, 143}, {144, 144}, {240, 144}, {4294967295u, 144}};
  for (auto [in, out] : rates) {
    EXPECT_EQ(TargetCapabilities::for_desktop_host(K::WindowsDesktop, 1, in).media.max_refresh_rate, out) << in;
    if (in != 0) {
      EXPECT_EQ(TargetCapabilities::for_desktop_host(K::LinuxDesktop, 1, in).media.max_refresh_rate, out);
    }
  }
  const std::pair<std::uint8_t, std::uint8_t> counts[] = {{0, 1}, {1, 1}, {2, 2}, {255, 255}};
  for (auto [in, out] : counts)
    EXPECT_EQ(TargetCapabilities::for_desktop_host(K::LinuxDesktop, in, 60).desktop->monitor_count, out) << int{in};
}

}  // namespace
}  // namespace wevi_proto::test
