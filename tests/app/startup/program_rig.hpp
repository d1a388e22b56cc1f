// The whole program under test: a private Xvfb, a temporary HOME and data
// directory, and a network namespace of the test's own (loopback only, or one
// the test has built, such as a LAN behind a router) in which every instance
// runs, so that nothing the program sends leaves it.
// Readiness comes from the program's diagnostic log (the page's own lines),
// never from a sleep.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/xvfb.hpp"

namespace frame_test {

using namespace std::chrono_literals;
namespace netns = wevi_test::netns;

class ProgramRig {
 public:
  // What is missing for a whole-program test ("" when all is there).
  static std::string unavailable() {
    const std::string why = netns::unavailable_reason({"xdotool", "import", "/usr/bin/python3"});
    if (!why.empty()) return why;
    if (!netns::run_quiet("/usr/bin/python3 -c 'import Xlib'")) return "python3-xlib is not installed";
    return "";
  }

  // `lan`: a namespace of the caller's to run in instead of a loopback-only one.
  explicit ProgramRig(std::string lan = {}) : ns_name_(std::move(lan)) {
    if (ns_name_.empty()) {
      own_ns_.emplace("frame");
      ns_name_ = own_ns_->name();
    }
    x_ = wevi_test::Xvfb::start();
    for (const char* sub : {"home", "data", "runtime"}) {
      std::filesystem::create_directories(tmp_.path() / sub);
      std::filesystem::permissions(tmp_.path() / sub, std::filesystem::perms::owner_all);
    }
    if (!x_) return;
    env_.set("DISPLAY", x_->display());
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    env_.set("XDG_RUNTIME_DIR", (tmp_.path() / "runtime").string());
    env_.set("WEVI_ZIVARA_DATA_DIR", data().string());
    env_.set("NO_AT_BRIDGE", "1");
    env_.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");  // without a GPU the renderer shows nothing
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    ok_ = !own_ns_ || (own_ns_->ok() && own_ns_->lo_up());
  }

  bool ok() const { return ok_ && x_; }
  // "" while the rig's X server is up and is the one its programs reach, else what is wrong.
  std::string trouble() const {
    if (!x_) return "the test's Xvfb did not come up: " + wevi_test::Xvfb::why();
    if (!ok_) return "no network namespace";
    return x_->trouble();
  }

  // Host settings as the program will read them, written by the real backend.
  void with_host_settings(const std::function<void(wevi_zivara_app_lib::agent_host::LocalAgentHostBackend&)>& edit) {
    auto state = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(data(), false);
    edit(*state->agent_host);
    state->agent_host->persist_security_settings();
  }
  // Hosting remembered as on, so that the program resumes it at start, guarded by `pin` alone.
  void remember_hosting(const std::string& pin) {
    with_host_settings([&](auto& host) {
      host.set_security_pin(pin);
      host.set_security_options(false, false, false);
      host.hosting_remembered = true;
      host.remember_hosting_state = true;
    });
  }
  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path data() const { return tmp_.path() / "data"; }
  const std::string& ns() const { return ns_name_; }
  const char* display() const { return x_ ? x_->display().c_str() : ""; }

  // An instance of `program` inside the namespace.
  std::unique_ptr<wevi_test::Peer> start(const std::string& program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), program);
    return std::make_unique<wevi_test::Peer>(std::move(args), ns_name_);
  }

  std::string log() const { return wevi_test::file_text(data() / "diagnostics" / "wevi-diag.log"); }
  // False at once when the rig's X server is gone or pushed aside (trouble() says so), which is
  // asked every half second (each ask connects to the server).
  bool wait_log(std::string_view text, std::chrono::milliseconds limit = wevi_test::kReadyLimit) const {
    bool lost = false;
    auto next_ask = std::chrono::steady_clock::now();
    return wevi_test::wait_until(
               [&] {
                 if (std::chrono::steady_clock::now() >= next_ask) {
                   lost = !trouble().empty();
                   next_ask = std::chrono::steady_clock::now() + 500ms;
                 }
                 return lost || log().find(text) != std::string::npos;
               },
               limit) &&
           !lost;
  }
  std::size_t count_in_log(std::string_view text) const {
    const std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

  // xdotool's answer, on the rig's display.
  std::string xdotool(const std::string& args) const { return netns::capture("xdotool " + args + " 2>/dev/null"); }
  // The visible windows whose name matches the pattern.
  std::vector<std::string> visible_windows(const std::string& name_pattern) const {
    std::vector<std::string> ids;
    std::istringstream in(xdotool("search --onlyvisible --name '" + name_pattern + "'"));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
  // The (visible) windows of one process.
  std::vector<std::string> visible_windows_of(pid_t pid, bool visible = true) const {
    std::vector<std::string> ids;
    std::istringstream in(
        xdotool(std::string("search ") + (visible ? "--onlyvisible " : "") + "--pid " + std::to_string(pid)));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }
  std::string window_name(const std::string& id) const {
    std::string name = xdotool("getwindowname " + id);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  // The window manager's close request (WM_DELETE_WINDOW) to a window.
  bool send_close_request(const std::string& window_id) const {
    const std::string script =
        "import sys\n"
        "from Xlib import display, X, protocol\n"
        "d = display.Display()\n"
        "w = d.create_resource_object('window', int(sys.argv[1]))\n"
        "protos = d.intern_atom('WM_PROTOCOLS')\n"
        "delete = d.intern_atom('WM_DELETE_WINDOW')\n"
        "ev = protocol.event.ClientMessage(window=w, client_type=protos, data=(32, [delete, X.CurrentTime, 0, 0, "
        "0]))\n"
        "w.send_event(ev)\n"
        "d.sync()\n";
    wevi_test::write_file(tmp_.path() / "close.py", script);
    return netns::run_quiet("/usr/bin/python3 " + (tmp_.path() / "close.py").string() + " " + window_id);
  }

  wevi_test::TempDir& tmp() { return tmp_; }

 private:
  std::unique_ptr<wevi_test::Xvfb> x_;
  wevi_test::TempDir tmp_;
  wevi_test::ScopedEnv env_;
  std::optional<netns::Namespace> own_ns_;
  std::string ns_name_;
  bool ok_ = false;
};

}  // namespace frame_test
