// A state over a temporary data directory and home (no display), with a
// manual clock, and bare clients (no transport) for the lease and binding tests.
#pragma once

#include <gtest/gtest.h>

#include "app/state/app_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/client_media/local_client.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_test::app_state {

namespace fs = std::filesystem;
using namespace wevi_zivara_app_lib;

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    fs::create_directories(tmp_.path() / "home");
    env_.set("WEVI_ZIVARA_DATA_DIR", data().string());
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.unset("DISPLAY");
  }
  fs::path data() const { return tmp_.path() / "data"; }
  std::shared_ptr<ZivaraAppState> make_state() {
    AppStateOptions o;
    o.clock = &clock_;
    o.host_options.lan_discovery = false;
    return ZivaraAppState::with_data_dir_opts(data(), false, o);
  }
  static wevi_zivara::client::ClientIdentity identity(std::string host_id, std::string url = "127.0.0.1:9000") {
    wevi_zivara::client::ClientIdentity id;
    id.endpoint_url = std::move(url);
    id.host_id = std::move(host_id);
    id.host_name = "Lab";
    id.host_platform = "linux";
    return id;
  }

  TempDir tmp_;
  ScopedEnv env_;
  wevi_zivara::rt::ManualClock clock_;
};

}  // namespace wevi_test::app_state
