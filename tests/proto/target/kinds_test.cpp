// Node kinds, Android flavours and stream quality presets: names, aliases,
// numbers, display names and the unknown-name fault.
#include "proto/target/kinds.hpp"

#include <optional>

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

template <class E>
std::string quoted_outcome(std::string_view name) {
  return outcome<E>("\"" + std::string(name) + "\"");
}

TEST(NodeKind, NamesNumbersAndDisplayNames) {
  struct Row {
    ZivaraNodeKind kind;
    int number;
    std::string_view name;
    std::string_view display;
  };
  const Row rows[] = {
      {ZivaraNodeKind::WeviVmInstance, 0, "wevi_vm_instance", "WeviVmInstance"},
      {ZivaraNodeKind::AndroidDevice, 1, "android_device", "AndroidDevice"},
      {ZivaraNodeKind::WindowsDesktop, 2, "windows_desktop", "WindowsDesktop"},
      {ZivaraNodeKind::MacOsDesktop, 3, "mac_os_desktop", "MacOsDesktop"},
      {ZivaraNodeKind::LinuxDesktop, 4, "linux_desktop", "LinuxDesktop"},
      {ZivaraNodeKind::LinuxServer, 5, "linux_server", "LinuxServer"},
      {ZivaraNodeKind::HarmonyOsMobile, 6, "harmony_os_mobile", "HarmonyOsMobile"},
      {ZivaraNodeKind::HarmonyOsDesktop, 7, "harmony_os_desktop", "HarmonyOsDesktop"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<int>(r.kind), r.number);
    EXPECT_EQ(json::write_text(r.kind), "\"" + std::string(r.name) + "\"");
    EXPECT_EQ(json::write_value(r.kind), r.name);
    EXPECT_EQ(json::debug_text(r.kind), r.display);
    EXPECT_EQ(read_both<ZivaraNodeKind>(json::write_text(r.kind)), r.kind);
  }
}

TEST(NodeKind, AcceptsOnlyExactNamesAndTheOneKeyObject) {
  const std::string kinds =
      "expected one of `wevi_vm_instance`, `android_device`, `windows_desktop`, `mac_os_desktop`, "
      "`linux_desktop`, `linux_server`, `harmony_os_mobile`, `harmony_os_desktop`";
  for (std::string_view bad : {"LinuxDesktop", "LINUX_DESKTOP", "linux-desktop", " linux_desktop", "linux_desktop "})
    EXPECT_EQ(quoted_outcome<ZivaraNodeKind>(bad), "unknown variant `" + std::string(bad) + "`, " + kinds);
  EXPECT_EQ(read_both<ZivaraNodeKind>(R"({"linux_desktop":null})"), ZivaraNodeKind::LinuxDesktop);
  // From an in-memory value, a number is neither of the two forms.
  auto from_value = json::read_value<ZivaraNodeKind>(nlohmann::json(4));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().to_string(), "invalid type: integer `4`, expected string or map");
}

TEST(AndroidApkFlavor, NamesAndOptionalDisplayForm) {
  EXPECT_EQ(json::write_text(AndroidApkFlavor::Full), R"("full")");
  EXPECT_EQ(read_both<AndroidApkFlavor>(R"("agent")"), AndroidApkFlavor::Agent);
  EXPECT_EQ(quoted_outcome<AndroidApkFlavor>("Full"),
            "unknown variant `Full`, expected one of `controller`, `agent`, `full`");
  EXPECT_EQ(json::debug_text(std::optional<AndroidApkFlavor>{}), "None");
  EXPECT_EQ(json::debug_text(std::optional(AndroidApkFlavor::Agent)), "Some(Agent)");
  EXPECT_EQ(json::debug_text(AndroidApkFlavor::Controller), "Controller");
  EXPECT_EQ(read_both<std::optional<AndroidApkFlavor>>("null"), std::nullopt);
}

TEST(StreamQualityPreset, AliasesReadAndWriteBackUnderTheOwnName) {
  using P = StreamQualityPreset;
  struct Row {
    std::string_view read;
    P value;
    std::string_view written;
  };
  const Row rows[] = {
      {"auto", P::Auto, "auto"},
      {"original", P::Original, "original"},
      {"native", P::Original, "original"},
      {"lossless", P::Original, "original"},
      {"ultra", P::Ultra, "ultra"},
      {"p2k", P::Ultra, "ultra"},
      {"p4k", P::Ultra, "ultra"},
      {"balanced", P::Balanced, "balanced"},
      {"p1080", P::Balanced, "balanced"},
      {"smooth", P::Smooth, "smooth"},
      {"p720", P::Smooth, "smooth"},
      {"low", P::Low, "low"},
      {"ultra_low", P::UltraLow, "ultra_low"},
  };
  for (const Row& r : rows) {
    auto v = read_both<P>("\"" + std::string(r.read) + "\"");
    ASSERT_TRUE(v) << r.read;
    EXPECT_EQ(*v, r.value) << r.read;
    EXPECT_EQ(json::write_text(*v), "\"" + std::string(r.written) + "\"");
  }
  EXPECT_EQ(static_cast<int>(P::UltraLow), 6);
  EXPECT_EQ(json::debug_text(P::UltraLow), "UltraLow");
  EXPECT_EQ(json::debug_text(P::Original), "Original");
}

TEST(StreamQualityPreset, UnknownNameListsAllThirteenNames) {
  const std::string expected =
      "unknown variant `Ultra`, expected one of `auto`, `lossless`, `native`, `original`, `p2k`, `p4k`, `ultra`, "
      "`balanced`, `p1080`, `p720`, `smooth`, `low`, `ultra_low`";
  EXPECT_EQ(quoted_outcome<StreamQualityPreset>("Ultra"), expected);
  for (std::string_view bad : {"P720", "ultra-low", "1080p", ""})
    EXPECT_NE(quoted_outcome<StreamQualityPreset>(bad), "ok") << bad;
}

}  // namespace
}  // namespace wevi_proto::test
