#pragma once
// A private display, data directory and home for a test that runs our host: a
// test Xvfb, and DISPLAY, HOME and WEVI_ZIVARA_DATA_DIR set to them for the
// stage's life. `x` is empty when Xvfb did not start; then nothing is set.
#include <filesystem>
#include <memory>

#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/xvfb.hpp"

namespace wevi_test {

struct HostStage {
  HostStage() {
    x = Xvfb::start();
    std::filesystem::create_directory(tmp.path() / "data");
    std::filesystem::permissions(tmp.path() / "data", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(tmp.path() / "home");
    if (!x) return;
    env.set("DISPLAY", x->display());
    env.set("HOME", (tmp.path() / "home").string());
    env.set("WEVI_ZIVARA_DATA_DIR", (tmp.path() / "data").string());
  }
  std::unique_ptr<Xvfb> x;
  TempDir tmp;
  ScopedEnv env;
};

}  // namespace wevi_test
