// The signaling URL of a base address, and the loopback cloud test.
#include "zivara/cloud/agent/mesh_agent.hpp"

#include <gtest/gtest.h>

namespace wevi_zivara::cloud {
namespace {

TEST(SignalUrl, SchemesBlanksAndTrailingSlashes) {
  const struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://h/", "wss://h/v1/signal"},   {"http://h:8080//", "ws://h:8080/v1/signal"},
      {"h:8080", "ws://h:8080/v1/signal"},   {"HTTPS://h", "wss://h/v1/signal"},
      {"Http://H:1", "ws://H:1/v1/signal"},  {"  https://cloud.example/api/ \t", "wss://cloud.example/api/v1/signal"},
      {"ftp://h", "ws://ftp://h/v1/signal"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_base_to_ws_signal(c.base), c.url) << c.base;
}

TEST(SignalUrl, LoopbackCloudIsAPlainSubstringTest) {
  EXPECT_TRUE(is_loopback_cloud_base("http://127.0.0.1:9"));
  EXPECT_TRUE(is_loopback_cloud_base("https://localhost"));
  EXPECT_TRUE(is_loopback_cloud_base("http://[::1]:80"));
  EXPECT_TRUE(is_loopback_cloud_base("https://x.localhost.example"));
  EXPECT_FALSE(is_loopback_cloud_base("http://127.0.0.2:9"));
  EXPECT_FALSE(is_loopback_cloud_base("https://cloud.example"));
}

}  // namespace
}  // namespace wevi_zivara::cloud
