// Desktop and Android target capabilities: defaults only for missing keys,
// missing-field order and positional lengths.
#include "proto/target/platform_caps.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

const Obj kDesktop = {{"monitor_count", "2"},
                      {"supports_session_lock", "true"},
                      {"supports_uac_elevation", "false"},
                      {"is_virtual", "true"},
                      {"supports_virtual_display", "true"}};
const Obj kAndroid = {{"silent_apk_install", "true"},
                      {"split_apks_install", "false"},
                      {"launch_package", "true"},
                      {"supports_root_su", "false"},
                      {"supports_vm_lifecycle", "true"},
                      {"supports_vm_hardware_ctl", "false"},
                      {"supports_amoled_blackout_keepawake", "true"}};

TEST(DesktopTargetCapabilities, MissingDefaultsAreWrittenBack) {
  const Obj three = kDesktop.drop("is_virtual").drop("supports_virtual_display");
  auto d = read_both<DesktopTargetCapabilities>(three.text());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DesktopTargetCapabilities{2, true, false, false, false}));
  EXPECT_EQ(json::write_text(*d), R"({"monitor_count":2,"supports_session_lock":true,"supports_uac_elevation":false,)"
                                  R"("is_virtual":false,"supports_virtual_display":false})");
  EXPECT_EQ(read_both<DesktopTargetCapabilities>("[2,true,false]"), *d);
  EXPECT_EQ(read_both<DesktopTargetCapabilities>("[2,true,false,true]"),
            (DesktopTargetCapabilities{2, true, false, true, false}));
  expect_round_trips(DesktopTargetCapabilities{255, true, true, true, true});
  // Pretty text keeps the table order.
  EXPECT_EQ(json::indent_text(json::write_text(*d)),
            "{\n  \"monitor_count\": 2,\n  \"supports_session_lock\": true,\n  \"supports_uac_elevation\": false,\n"
            "  \"is_virtual\": false,\n  \"supports_virtual_display\": false\n}");
}

TEST(DesktopTargetCapabilities, ReaderTable) {
  expect_outcomes<DesktopTargetCapabilities>({
      {kDesktop.text(), "ok"},
      {kDesktop.drop("supports_uac_elevation").text(), "missing field `supports_uac_elevation`"},
      {kDesktop.drop("monitor_count").drop("supports_session_lock").text(), "missing field `monitor_count`"},
      {kDesktop.set("monitor_count", "0").text(), "ok"},
      {kDesktop.set("monitor_count", "255").text(), "ok"},
      {kDesktop.set("monitor_count", "256").text(), "invalid value: integer `256`, expected u8"},
      {kDesktop.set("monitor_count", "-1").text(), "invalid value: integer `-1`, expected u8"},
      {kDesktop.set("monitor_count", "1.5").text(), "invalid type: floating point `1.5`, expected u8"},
      {kDesktop.set("is_virtual", "null").text(), "invalid type: null, expected a boolean"},
      {kDesktop.set("supports_virtual_display", "null").text(), "invalid type: null, expected a boolean"},
      {"[2,true]", "invalid length 2, expected struct DesktopTargetCapabilities with 5 elements"},
      {"[2,true,false,false,false,true]", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct DesktopTargetCapabilities"},
  });
}

TEST(AndroidTargetCapabilities, ReaderTable) {
  expect_outcomes<AndroidTargetCapabilities>({
      {kAndroid.text(), "ok"},
      {kAndroid.set("unknown", "[1]").text(), "ok"},
      {kAndroid.drop("silent_apk_install").drop("supports_root_su").text(), "missing field `silent_apk_install`"},
      {kAndroid.drop("supports_amoled_blackout_keepawake").text(),
       "missing field `supports_amoled_blackout_keepawake`"},
      {kAndroid.set("launch_package", "null").text(), "invalid type: null, expected a boolean"},
      {kAndroid.array(7), "ok"},
      {kAndroid.array(6), "invalid length 6, expected struct AndroidTargetCapabilities with 7 elements"},
      {"[true,true,true,true,true,true,true,true]", "trailing characters"},
      {"[]", "invalid length 0, expected struct AndroidTargetCapabilities with 7 elements"},
  });
  const AndroidTargetCapabilities a{true, false, true, false, true, false, true};
  EXPECT_EQ(read_both<AndroidTargetCapabilities>(kAndroid.text()), a);
  EXPECT_EQ(json::write_text(a), kAndroid.text());
  expect_round_trips(a);
}

}  // namespace
}  // namespace wevi_proto::test
