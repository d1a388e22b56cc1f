#pragma once
// A test certificate authority trusted the way the program trusts any: through the system's
// trust bundle, seen by the calling thread alone.
//
//   CloudFixture cloud({}, address, test_authority_dir().path().string());   serves https
//   netns::in_netns(ns, [&] { ASSERT_TRUE(trust_ca_in_this_thread(test_authority_file(), dir)); start(); });
//
// The calling thread gets a mount namespace of its own (the rest of the process keeps the
// machine's), and in it the bundle is this machine's bundle followed by `ca_pem`. Threads it
// starts from then on, and programs they run, see the same. The program's TLS settings are
// made once per process, on its first TLS connection: that connection must come from such a
// thread.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_files.hpp"
#include "zivara/ws/tls.hpp"

namespace wevi_test {

// The folder of the process's one test authority, for every TLS cloud fixture
// (CloudFixture's `tls_dir`): the program's TLS settings, made on the process's first TLS
// connection, keep the roots they read then, so later fixtures must be signed by the same.
inline const TempDir& test_authority_dir() {
  static const TempDir dir;
  return dir;
}
inline std::filesystem::path test_authority_file() { return test_authority_dir().path() / "ca.pem"; }

inline bool trust_ca_in_this_thread(const std::filesystem::path& ca_pem, const std::filesystem::path& scratch) {
  if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::stringstream bundle;
  bundle << std::ifstream(wevi_zivara::ws::kSystemTrustBundle).rdbuf() << "\n" << std::ifstream(ca_pem).rdbuf();
  const auto file = scratch / "trust-bundle.pem";
  std::ofstream(file) << bundle.str();
  return ::mount(file.c_str(), wevi_zivara::ws::kSystemTrustBundle, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace wevi_test
