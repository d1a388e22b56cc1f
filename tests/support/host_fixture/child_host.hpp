#pragma once
// Our host as a child process for tests: the host fixture on 127.0.0.1 with a data
// directory and home of its own, whose settings give the PIN `kFixturePin` and allow
// MCP (terminal exec and file reads). Its identity key exists before it starts.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_test {

inline constexpr const char* kFixturePin = "739251";

// What a test changes of the child host's defaults.
struct ChildHostOptions {
  // The X display the host shows (":N", e.g. a test's Xvfb); empty: none, the limited desktop.
  std::string display;
  // Members of "host_security.json" set over the defaults (further MCP switches, say).
  nlohmann::json settings = nlohmann::json::object();
  // A test namespace to run it in (started under "ip netns exec"); empty: this process's.
  std::string netns{};  // (an initializer, so that the positional forms may leave it out)
  // Further arguments of host_fixture (e.g. "--cloud-base", URL, "--cloud-token-file", F).
  std::vector<std::string> extra_args{};
  // Environment variables set for it over this process's (e.g. a PATH with stub programs).
  std::vector<std::pair<std::string, std::string>> env{};
  // Whether its LAN discovery responder runs (for tests of the LAN scan, inside a namespace).
  bool lan_discovery = false;
};

// Our host in a child process on its own data directory.
class ChildHost {
 public:
  ChildHost(const std::filesystem::path& root, std::string fixture_path, ChildHostOptions options = {})
      : data_(root / "host-data"),
        home_(root / "host-home"),
        fixture_path_(std::move(fixture_path)),
        display_(std::move(options.display)),
        netns_(std::move(options.netns)),
        extra_args_(std::move(options.extra_args)),
        env_(std::move(options.env)),
        lan_discovery_(options.lan_discovery) {
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home_);
    // The host's identity exists before it starts, so the tests know its key.
    key_hex = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(data_)->public_key_hex();
    // A plain PIN is sealed by the host when it starts.
    nlohmann::json settings{{"security_pin", kFixturePin},
                            {"allow_zivara_terminal", true},
                            {"mcp_allowed", true},
                            {"mcp_allow_terminal_exec", true},
                            {"mcp_allow_file_read", true}};
    settings.update(options.settings);
    write_file(data_ / "host_security.json", settings.dump(2));
  }
  // Starts it (again) and waits for its ready line; the port it listens on, 0 on failure.
  std::uint16_t start() {
    ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    env.set("HOME", home_.string());
    // A user session: terminals open; without a display the desktop stays the limited one.
    env.set("XDG_SESSION_ID", "wevi-test");
    if (display_.empty())
      env.unset("DISPLAY");
    else
      env.set("DISPLAY", display_);
    for (const auto& [name, value] : env_) env.set(name.c_str(), value);
    std::vector<std::string> argv{fixture_path_, "--port", "0", "--no-port-mapping"};
    if (!lan_discovery_) argv.push_back("--no-lan-discovery");
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    peer_ = std::make_unique<Peer>(std::move(argv), netns_);
    const auto line = peer_->wait_line("listening on ");
    if (!line) return 0;
    // "0.0.0.0:<port> host_id=<id> fingerprint=<fp> code=<code>"
    std::istringstream in(*line);
    std::string addr, id, fingerprint, access;
    in >> addr >> id >> fingerprint >> access;
    if (!addr.starts_with("0.0.0.0:") || !id.starts_with("host_id=")) return 0;
    host_id = id.substr(8);
    code = access.starts_with("code=") ? access.substr(5) : std::string();
    port = static_cast<std::uint16_t>(std::stoi(addr.substr(8)));
    return port;
  }
  // SIGHUP: the host's user ends every session (each controller is told it was
  // kicked); true once the host printed "kicked".
  bool kick() {
    if (!peer_->signal(SIGHUP)) return false;
    return peer_->wait_line("kicked").has_value();
  }
  // SIGTERM: the host's emergency stop; true once it exited with 0.
  bool stop() {
    if (!peer_->signal(SIGTERM)) return false;
    return peer_->wait_exit() == 0;
  }
  // The local user's answer to the oldest approval request (an Allow lets the controller in
  // once); true once the host printed it.
  bool answer_approval(bool approve) { return answer_with(approve ? SIGUSR1 : SIGUSR2); }
  // The local user's "Allow and trust": in now, and trusted from now on if it asked.
  bool allow_and_trust() { return answer_with(SIGQUIT); }
  // This host as a controller's bookmark: its address, the fixture PIN and its pinned key.
  wevi_zivara::vault::SavedHostBookmark bookmark() const {
    return {host_id, "Fixture", address(), kFixturePin, key_hex};
  }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_dir() const { return data_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string describe() const { return peer_ ? peer_->describe() : "not started"; }
  Peer& peer() { return *peer_; }
  // Lines "controller connected <session> <name>" printed so far.
  std::vector<std::string> connected_names() const {
    std::vector<std::string> names;
    std::istringstream in(peer_->log());
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("controller connected ")) names.push_back(line.substr(line.find(' ', 21) + 1));
    return names;
  }

  // The same, once at least `n` are printed or the wait's deadline has passed: the host
  // prints them as its status changes, which may come after the controller was let in.
  std::vector<std::string> connected_names_once(std::size_t n) const {
    wait_until([&] { return connected_names().size() >= n; });
    return connected_names();
  }

  std::size_t disconnected_lines() const { return count_lines("controller disconnected "); }
  // Output lines that start with `prefix`.
  std::size_t count_lines(std::string_view prefix) const {
    std::istringstream in(peer_->log());
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) n += line.starts_with(prefix);
    return n;
  }

  std::string key_hex, host_id;
  // The dynamic access code of the ready line ("ABCD-EFGH"), a credential like the PIN.
  std::string code;
  std::uint16_t port = 0;

 private:
  bool answer_with(int sig) {
    const std::string seen = sig == SIGUSR2 ? "approval rejected " : "approval approved ";
    const auto before = count_lines(seen);
    if (!peer_->signal(sig)) return false;
    return wait_until([&] { return count_lines(seen) > before || !peer_->running(); }) && count_lines(seen) > before;
  }

  std::filesystem::path data_, home_;
  std::string fixture_path_;
  std::string display_;
  std::string netns_;
  std::vector<std::string> extra_args_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool lan_discovery_ = false;
  std::unique_ptr<Peer> peer_;
};

}  // namespace wevi_test
