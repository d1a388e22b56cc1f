// The application state over a temporary data directory and home (no display, no
// cloud agent), its state-only MCP host, and our host as a child process on
// 127.0.0.1 for the connects.
#pragma once

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "app/mcp_gui/gui_host.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/mcp_cloud.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/runtime.hpp"

namespace mcp_gui_test {

namespace fs = std::filesystem;
namespace mcp = wevi_zivara_app_lib::mcp;
using namespace wevi_zivara_app_lib;
using wevi_test::ChildHost;
using wevi_test::kFixturePin;

class GuiHostTest : public ::testing::Test {
 protected:
  GuiHostTest() {
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    fs::create_directories(tmp_.path() / "home");
    env_.set("WEVI_ZIVARA_DATA_DIR", data().string());
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.unset("DISPLAY");
    // Smart connect stays on loopback: no STUN, no hole punching.
    wevi_test::write_quiet_net_profile(data());
    AppStateOptions o;
    o.host_options.lan_discovery = false;
    o.host_options.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    state_ = ZivaraAppState::with_data_dir_opts(data(), false, o);
    host_ = mcp::GuiMcpBackendHost::state_only(state_);
  }
  ~GuiHostTest() override {
    (void)state_->clients->clients.with([](auto& registry) {
      for (auto& [id, c] : registry)
        if (c) c->disconnect();
      registry.clear();
    });
  }
  fs::path data() const { return tmp_.path() / "data"; }

  // Our host, started; fails the test when it does not come up.
  ChildHost& start_host() {
    hosts_.push_back(
        std::make_unique<ChildHost>(tmp_.path() / ("host" + std::to_string(hosts_.size())), HOST_FIXTURE_PATH));
    EXPECT_NE(hosts_.back()->start(), 0) << hosts_.back()->describe();
    return *hosts_.back();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return start(std::move(a)).get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [a = std::move(a), p]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(a)); },
        asio::detached);
    return fut;
  }
  mcp::GuiMcpBackendHost::ConnectResult connect(const std::string& id, bool ask_trust = false) {
    return run(host_->connect_authorized_device(id, ask_trust));
  }
  void add_bookmark(wevi_zivara::vault::SavedHostBookmark b) {
    (void)state_->bookmarks.with([&](auto& list) { list.push_back(std::move(b)); });
  }
  std::size_t registered() {
    return state_->clients->clients.read([](const auto& r) { return r.size(); }).value_or(0);
  }

  wevi_test::TempDir tmp_;
  wevi_test::ScopedEnv env_;
  wevi_zivara::rt::Runtime runtime_{2};
  std::shared_ptr<ZivaraAppState> state_;
  std::shared_ptr<mcp::GuiMcpBackendHost> host_;
  std::vector<std::unique_ptr<ChildHost>> hosts_;
};

}  // namespace mcp_gui_test
