// The cloud side of the staging and prefetch tests: the test cloud serving
// bundle archives, and a key made at run time that signs their records (handed
// to staging as the authority key override, as the update tests do).
#pragma once

#include <chrono>
#include <string>

#include "app/ota_hot_ui/bundle_support.hpp"
#include "proto/account_ota/ota_artifact.hpp"
#include "proto/cloud/support.hpp"
#include "proto/policy/runtime_version.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"

namespace hot_ui_test {

class HotUiCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wevi_proto::policy::register_native_build_version("0.1.8.0065"); }
  void SetUp() override {
    wevi_proto::policy::set_active_ota_ui_version(std::nullopt);
    ASSERT_TRUE(cloud.started());
    ASSERT_TRUE(authority.ready());
  }

  // The GNU tar archive of `tree`, served at /files/<name>, and its record,
  // signed by the test's key and valid for an hour.
  wevi_proto::cloud::SignedClientOtaArtifact offer(const Tree& tree, const std::string& name, std::string version,
                                                   std::uint32_t abi = 5) {
    const fs::path src = dir / ("src-" + name);
    write_tree(src, tree);
    const fs::path archive = gnu_tar(src, dir / (name + ".tar.gz"), "gnu");
    EXPECT_TRUE(cloud.script({{"cmd", "file"}, {"path", "/files/" + name}, {"source", archive.string()}}));
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    wevi_proto::cloud::SignedClientOtaArtifact a;
    a.id = "ui-" + name;
    a.product = "wevi-remote";
    a.kind = wevi_proto::cloud::OtaArtifactKind::UiBundle;
    a.platform = "linux-x64";
    a.channel = "stable";
    a.version = std::move(version);
    a.baseline_semver = "0.1.8";
    a.required_ipc_abi = abi;
    a.download_url = cloud.base_url() + "/files/" + name;
    a.sha256_hex = wevi_test::sha256sum_hex(archive.string());
    a.file_size_bytes = fs::file_size(archive);
    a.issued_at_ms = now - 1000;
    a.expires_at_ms = now + 3'600'000;
    a.signature_hex = authority.sign_hex(a.canonical_payload());
    return a;
  }

  std::size_t downloads(const std::string& name) { return cloud.requests_for("/files/" + name).size(); }

  wevi_test::TempDir dir;
  wevi_test::CloudFixture cloud;
  wevi_proto::cloud::test::OpensslAuthority authority;
};

}  // namespace hot_ui_test
