#pragma once
// The program built for WebDriver (driven_app) on an Xvfb of its own, with a
// home and data directory of its own, for the benchmarks that drive the web UI.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/webdriver.hpp"
#include "support/xvfb.hpp"

namespace wevi_bench::ui_remote_screen {

namespace wt = wevi_test;
using Json = nlohmann::json;

// The program under WebDriver: its display, home and data directory of its own
// (WebKitWebDriver starts it, so they are in the driver's environment).
class DrivenApp {
 public:
  bool start(const std::string& screen = "1920x1080x24") {
    display_ = wt::Xvfb::start(screen);
    if (!display_) return fail("Xvfb did not start");
    port_ = wt::free_port();
    {
      wt::ScopedEnv env;
      for (const char* d : {"home", "cache", "data", "config", "run", "wevi"})
        std::filesystem::create_directories(tmp_.path() / d);
      env.set("HOME", (tmp_.path() / "home").string());
      env.set("XDG_CACHE_HOME", (tmp_.path() / "cache").string());
      env.set("XDG_DATA_HOME", (tmp_.path() / "data").string());
      env.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
      env.set("XDG_RUNTIME_DIR", (tmp_.path() / "run").string());
      env.set("WEVI_ZIVARA_DATA_DIR", (tmp_.path() / "wevi").string());
      env.set("DISPLAY", display_->display());
      env.unset("DBUS_SESSION_BUS_ADDRESS");
      driver_ =
          std::make_unique<wt::Peer>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)});
    }
    if (!wt::wait_until(
            [&] { return wt::loopback_http(port_, "GET", "/status", "", std::chrono::seconds(1)).has_value(); }))
      return fail("WebKitWebDriver did not listen: " + driver_->describe());
    session_ = std::make_unique<wt::WebDriverSession>(port_, std::chrono::seconds(90));
    const auto started =
        session_->start({{"webkitgtk:browserOptions", {{"binary", DRIVEN_APP_PATH}, {"args", Json::array()}}}});
    if (!started) return fail("no session: " + started.error() + "\n" + driver_->describe());
    return true;
  }
  ~DrivenApp() { session_.reset(); }
  const std::string& display() const { return display_->display(); }

  // The value of `script` (a function body) run in the current window.
  Json run(const std::string& script, Json args = Json::array()) {
    auto got = session_->on("POST", "/execute/sync", {{"script", script}, {"args", std::move(args)}});
    if (!got) {
      std::fprintf(stderr, "script failed: %s\n", got.error().c_str());
      return nullptr;
    }
    return *got;
  }
  // Polls `script` until it gives a value other than null or false, within `limit`.
  Json wait(const std::string& script, Json args = Json::array(),
            std::chrono::seconds limit = std::chrono::seconds(90)) {
    Json got;
    wt::wait_until(
        [&] {
          got = run(script, args);
          return !got.is_null() && got != false;
        },
        limit);
    return got;
  }
  // The program's windows: not a view whose page has not started (no address, or a blank
  // page). The session stays on the window it was on.
  std::vector<std::string> windows() {
    auto got = session_->on("GET", "/window/handles");
    if (!got) return {};
    const auto current = session_->on("GET", "/window");
    std::vector<std::string> out;
    for (const auto& h : got->get<std::vector<std::string>>()) {
      if (!switch_to(h)) continue;
      const auto url = session_->url();
      if (url && !url->empty() && *url != "about:blank") out.push_back(h);
    }
    if (current && current->is_string()) (void)switch_to(current->get<std::string>());
    return out;
  }
  bool switch_to(const std::string& handle) {
    return session_->on("POST", "/window", {{"handle", handle}}).has_value();
  }
  // Waits for `n` windows; false when they did not come.
  bool windows_become(std::size_t n) {
    return wt::wait_until([&] { return windows().size() == n; }, std::chrono::seconds(90));
  }
  // Switches to the window whose address holds `part`; its handle, or none.
  std::optional<std::string> switch_to_page(const std::string& part) {
    for (const auto& h : windows()) {
      if (!switch_to(h)) continue;
      const auto url = session_->url();
      if (url && url->find(part) != std::string::npos) return h;
    }
    return std::nullopt;
  }
  bool set_window_size(int width, int height) {
    return session_->on("POST", "/window/rect", {{"width", width}, {"height", height}}).has_value();
  }
  // Empties a field, as a person selecting its text and deleting it does.
  bool clear(const std::string& css) {
    auto el = session_->element(css);
    return el && session_->on("POST", "/element/" + *el + "/clear", Json::object()).has_value();
  }
  bool type(const std::string& css, const std::string& text) {
    auto el = session_->element(css);
    return el && session_->on("POST", "/element/" + *el + "/value", {{"text", text}}).has_value();
  }
  const std::string& failure() const { return failure_; }
  // The driver's log (the program's output) and each window's address and text, for a failure.
  std::string describe() {
    std::string out = driver_->describe() + "\n";
    for (const auto& h : windows()) {
      if (!switch_to(h)) continue;
      const auto url = session_->url();
      out += (url ? *url : url.error()) + "\n" + run("return document.body.innerText;").dump() + "\n";
    }
    return out;
  }

 private:
  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }
  wt::TempDir tmp_;
  std::unique_ptr<wt::Xvfb> display_;
  std::uint16_t port_ = 0;
  std::unique_ptr<wt::Peer> driver_;
  std::unique_ptr<wt::WebDriverSession> session_;
  std::string failure_;
};

}  // namespace wevi_bench::ui_remote_screen
