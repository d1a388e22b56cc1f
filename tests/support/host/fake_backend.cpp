/*
 * Builds the fake: the trust vault and the host keys are opened in the temporary directory, then
 * the gmock methods that need an answer get a default action working on the fake's own state. A
 * test's EXPECT_CALL without an action still runs that default, so counting a call does not change
 * what the host does. Both destructors are defined here too.
 */
#include "support/host/fake_backend.hpp"

namespace wevi_test::host {

FakeHostBackend::FakeHostBackend(std::string host_id)
    : vault_(*wevi_zivara::e2ee::TrustedControllerVault::load_or_create(dir_.path())),
      keys_(*wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(dir_.path())) {
  identity_.host_id = std::move(host_id);
  identity_.host_name = "Test Host";
  identity_.host_platform = "linux";
  using testing::_;
  // Captures `this`, so the object must stay where it was built.
  ON_CALL(*this, verify_pin_channel_bound(_, _)).WillByDefault([this](auto t, auto proof) {
    return real_verify_pin_channel_bound(t, proof);
  });
  ON_CALL(*this, enqueue_manual_approval(_, _, _, _, _))
      .WillByDefault([this](auto id, auto name, auto platform, auto label, bool trust) {
        return real_enqueue(id, name, platform, label, trust);
      });
  ON_CALL(*this, cancel_manual_approval(_)).WillByDefault([this](auto id) { real_cancel(id); });
  ON_CALL(*this, on_security_event(_, _, _)).WillByDefault([this](auto e, auto s, auto d) {
    wevi_zivara::e2ee::append_security_audit_record(dir_.path(), e, s, d);
  });
  ON_CALL(*this, enroll_trusted_controller(_, _, _, _))
      .WillByDefault([this](auto id, auto key, auto name, auto platform) {
        // With `accept_trusted` off the enrolment ends here: neither the vault nor the audit log
        // is touched.
        if (!accept_trusted) return std::optional<wevi_proto::TrustedControllerEntry>();
        auto e = vault_.enroll(id, key, name, platform, scopes_for_enrolment, now_ms());
        if (e) wevi_zivara::e2ee::append_security_audit_record(dir_.path(), "trusted_controller_enrolled", "", id);
        return e;
      });
  ON_CALL(*this, list_targets()).WillByDefault([this] { return stored_targets(); });
  // Only echoes the file name and never opens the package: "/tmp/x/a.apk" gives "installed a.apk".
  ON_CALL(*this, install_staged_package(_, _, _)).WillByDefault([](auto, const std::filesystem::path& p, bool) {
    return srv::HostResult<srv::InstalledPackage>(
        srv::InstalledPackage{"com.example.app", "installed " + p.filename().string()});
  });
  ON_CALL(*this, verify_terminal_lock_credential(_, _, _)).WillByDefault([this](auto, auto c, bool) {
    return verify_pin_or_token(c);
  });
}

FakeHostBackend::~FakeHostBackend() = default;

NiceFakeHostBackend::NiceFakeHostBackend(std::string host_id) : NiceMock(std::move(host_id)) {}
NiceFakeHostBackend::~NiceFakeHostBackend() = default;

}  // namespace wevi_test::host
