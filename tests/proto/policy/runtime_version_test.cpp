#include "proto/policy/runtime_version.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wevi_proto::policy {
namespace {

// The registry is process-wide: this test must run before any other in this
// file registers a version.
TEST(RuntimeVersions, NothingRegisteredGivesThePackageVersion) {
  EXPECT_EQ(native_build_version(), "0.1.8");
  EXPECT_EQ(app_display_version(), "0.1.8");
  EXPECT_EQ(active_ota_ui_version(), std::nullopt);
  set_active_ota_ui_version("0.1.9");
  EXPECT_EQ(app_display_version(), "0.1.9") << "newer than the stand-in 0.1.8";
  set_active_ota_ui_version(std::nullopt);
}

TEST(RuntimeVersions, RegisteringNormalisesAndIgnoresBlankTexts) {
  register_native_build_version(" v0.1.8.0065 ");
  EXPECT_EQ(native_build_version(), "0.1.8.0065");
  for (const char* blank : {"", "   ", "v", " vV "}) {
    register_native_build_version(blank);
    EXPECT_EQ(native_build_version(), "0.1.8.0065") << '"' << blank << '"';
  }
  register_native_build_version("vV1.2");
  EXPECT_EQ(native_build_version(), "1.2");
  register_native_build_version("\u3000V 2.0 ");
  EXPECT_EQ(native_build_version(), "2.0") << "trimmed again after the v";
}

TEST(RuntimeVersions, HotUiCountsOnlyWhenStrictlyNewer) {
  struct Case {
    const char* native;
    const char* ota;
    const char* shown;
    bool counts;
  };
  const Case cases[] = {
      {"0.1.8.0065", "0.1.9", "0.1.9", true},
      {"0.1.8.0065", "0.1.8.0065", "0.1.8.0065", false},
      {"0.1.8.0065", "0.1.8", "0.1.8.0065", false},
      {"0.1.8.0065", "0.1.8.66", "0.1.8.66", true},
      {"0.1.8.0065", "1.0-beta", "1.0-beta", true},
      {"0.1.8.0065", "abc", "0.1.8.0065", false},
      {"dev", "9.9", "dev", false},
      {"1.2.0.0", "1.2", "1.2.0.0", false},
      {"1.9", "1.10", "1.10", true},
  };
  for (const Case& c : cases) {
    register_native_build_version(c.native);
    set_active_ota_ui_version(c.ota);
    EXPECT_EQ(app_display_version(), c.shown) << c.native << " / " << c.ota;
    EXPECT_EQ(active_ota_ui_version().has_value(), c.counts) << c.native << " / " << c.ota;
    if (c.counts) {
      EXPECT_EQ(active_ota_ui_version(), std::optional<std::string>(c.shown));
    }
    EXPECT_EQ(native_build_version(), c.native);
  }
}

TEST(RuntimeVersions, ClearingTheHotUiVersion) {
  register_native_build_version("0.1.8.0065");
  for (const std::optional<std::string_view> clear :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"v"},
        std::optional<std::string_view>{"  "}}) {
    set_active_ota_ui_version(" v3.0 ");
    EXPECT_EQ(active_ota_ui_version(), std::optional<std::string>("3.0"));
    set_active_ota_ui_version(clear);
    EXPECT_EQ(active_ota_ui_version(), std::nullopt);
    EXPECT_EQ(app_display_version(), "0.1.8.0065");
  }
}

TEST(RuntimeVersions, ConcurrentReadersSeeWholeTexts) {
  register_native_build_version("0.1.8.0065");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) set_active_ota_ui_version(i % 2 ? std::optional<std::string_view>("0.2.0") : std::nullopt);
        const std::string v = app_display_version();
        EXPECT_TRUE(v == "0.2.0" || v == "0.1.8.0065") << v;
      }
    });
  }
  for (auto& th : threads) th.join();
  set_active_ota_ui_version(std::nullopt);
}

}  // namespace
}  // namespace wevi_proto::policy
