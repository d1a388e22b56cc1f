// host_fixture [--port N] [--no-lan-discovery] [--no-port-mapping] [--account USER]
//              [--cloud-base URL --cloud-token-file F [--wan-discovery]]
//
// Hosts this computer for tests. Prints the ready line (see fixture_host.hpp),
// then "controller connected <session> <name>" and "controller disconnected
// <session>" as sessions come and go, and "approval requested <request id>
// <name>" (followed by " (asks to be trusted)" when it asked for that) when a
// controller without a credential asks to be let in. SIGUSR1 allows the oldest
// pending request once, SIGQUIT allows it and trusts the controller from now on
// and SIGUSR2 refuses it, as the local user would ("approval approved <request
// id>", with " trusted" after SIGQUIT, "approval rejected <request id>", or
// "approval none").
// SIGHUP ends every session as the host's user does (each controller is told
// it was kicked) and prints "kicked". SIGINT or SIGTERM runs the emergency
// stop, prints "stopped" and exits 0.
//
// With --cloud-base and --cloud-token-file (the access token, trimmed) the
// cloud mesh agent runs beside the host, registered as this device with the
// listener's port. Its STUN and UDP WAN discovery are left out: a test sends
// no traffic beyond loopback. --wan-discovery keeps them, for a host that a
// test runs inside network namespaces of its own, with the STUN servers of
// the data directory's network profile. The cloud authority key the agent
// fetches is kept in the data directory, as the program keeps it. --account
// binds the host to that account, as the account of the program's stored
// lease does: its LAN beacon carries the account's hint, and (with a cloud)
// a lease of it admits a controller without a PIN.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_host/desktop.hpp"
#include "support/host_fixture/fixture_host.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/trust_stores/security_audit.hpp"

namespace {

// The shell side: the backend asks for a refresh after every session change;
// the main thread then compares the session book with what it printed. An
// approval request is handed over as the line that announces it.
struct Wakeups {
  std::mutex mutex;
  std::condition_variable cv;
  bool refresh = false;
  bool stop = false;
  bool kick = false;
  std::vector<wevi_zivara::server::ApprovalAnswer> decisions;  // the local user's answers, in signal order
  std::vector<std::string> lines;
};

struct PrintingHooks : wevi_zivara_app_lib::AgentHostHooks {
  explicit PrintingHooks(Wakeups& w) : wake(w) {}
  void refresh_desktop_tray_and_guard() override {
    {
      std::lock_guard lock(wake.mutex);
      wake.refresh = true;
    }
    wake.cv.notify_all();
  }
  void emit_ui_event(std::string_view event, const std::string& payload_json) override {
    if (event != "incoming-control-approval") return;
    const auto view = nlohmann::json::parse(payload_json, nullptr, false);
    if (!view.is_object()) return;
    {
      std::lock_guard lock(wake.mutex);
      wake.lines.push_back("approval requested " + view.value("request_id", "") + " " + view.value("client_name", "") +
                           (view.value("trust_asked", false) ? " (asks to be trusted)" : ""));
    }
    wake.cv.notify_all();
  }
  Wakeups& wake;
};

// The sessions the host's audit says were let in since `since_ms` (session id ->
// name); a data directory used before keeps the earlier runs' records. The host
// audits a session after entering it in its book and before telling the shell.
std::map<std::string, std::string> audited_sessions(const std::filesystem::path& data_dir, std::uint64_t since_ms) {
  std::map<std::string, std::string> sessions;
  for (const auto& r : wevi_zivara::e2ee::read_recent_security_audit_records(data_dir, 500)) {
    if (r.ts_ms < since_ms || r.event != "session_connected" || !r.detail || !r.detail->starts_with("client="))
      continue;
    const std::string_view detail = *r.detail;
    const auto end = detail.find(" platform=");
    sessions[r.session_id] = std::string(detail.substr(7, end == std::string_view::npos ? end : end - 7));
  }
  return sessions;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> read_token(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string t = text.str();
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(t.begin());
  if (t.empty()) return std::nullopt;
  return t;
}

wevi_zivara::cloud::CloudMeshHandle start_cloud_agent(const wevi_test::host_fixture::FixtureHost& host,
                                                      std::string base, std::string token, bool wan_discovery) {
  wevi_proto::cloud::MeshDeviceRegistration reg;
  reg.device_id = host.host_id;
  reg.display_name = wevi_test::host_fixture::load_device_name(host.data_dir);
  reg.os_platform = "linux";
  reg.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  reg.public_key_hex = host.backend->status_view().host_identity_pubkey_hex.value_or("");
  reg.wrp_port = host.port;
  wevi_zivara::cloud::MeshAgentEnv env;
  if (!wan_discovery) {
    env.addrs.stun = [](std::chrono::milliseconds) -> asio::awaitable<std::optional<asio::ip::address>> {
      co_return std::nullopt;
    };
    env.addrs.mux_wan = [](std::chrono::milliseconds) -> asio::awaitable<std::vector<std::string>> {
      co_return std::vector<std::string>{};
    };
  }
  return wevi_zivara::cloud::spawn_cloud_mesh_agent(std::move(base), std::move(token), std::move(reg), host.backend,
                                                    std::move(env));
}

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  wevi_test::host_fixture::FixtureOptions options;
  std::optional<std::string> cloud_base, cloud_token_file;
  bool wan_discovery = false;
  std::optional<std::string> account;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long p = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || p > 65535) {
        std::fprintf(stderr, "bad port %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(p);
    } else if (a == "--no-lan-discovery") {
      options.lan_discovery = false;
    } else if (a == "--no-port-mapping") {
      options.port_mapping = false;
    } else if (a == "--cloud-base" && i + 1 < argc) {
      cloud_base = argv[++i];
    } else if (a == "--cloud-token-file" && i + 1 < argc) {
      cloud_token_file = argv[++i];
    } else if (a == "--wan-discovery") {
      wan_discovery = true;
    } else if (a == "--account" && i + 1 < argc) {
      account = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: host_fixture [--port N] [--no-lan-discovery] [--no-port-mapping] [--account USER]"
                   " [--cloud-base URL --cloud-token-file F [--wan-discovery]]\n");
      return 2;
    }
  }
  if (cloud_base.has_value() != cloud_token_file.has_value()) {
    std::fprintf(stderr, "host_fixture: --cloud-base and --cloud-token-file go together\n");
    return 2;
  }
  if (wan_discovery && !cloud_base) {
    std::fprintf(stderr, "host_fixture: --wan-discovery goes with --cloud-base\n");
    return 2;
  }
  std::optional<std::string> cloud_token;
  if (cloud_token_file) {
    cloud_token = read_token(*cloud_token_file);
    if (!cloud_token) {
      std::fprintf(stderr, "host_fixture: no access token in %s; write the token into that file\n",
                   cloud_token_file->c_str());
      return 2;
    }
  }
  // The signals are taken by one thread; every other thread inherits the block.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The clipboard programs get generous limits: the tests run this host on busy machines.
  using namespace std::chrono_literals;
  namespace platform = wevi_zivara_app_lib::desktop_host::platform;
  platform::process_desktop().clipboard_times = {20s, 20s, platform::kClipboardExitWindow, 20s};
  const auto started_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto host = wevi_test::host_fixture::start_fixture_host(options);
  if (!host) {
    std::fprintf(stderr, "host_fixture: %s\n", host.error().c_str());
    return 1;
  }
  Wakeups wake;
  host->backend->attach_app_hooks(std::make_shared<PrintingHooks>(wake));
  // The STUN servers that WAN discovery asks come from the data directory's profile.
  if (wan_discovery) (void)wevi_zivara::net_profile::init_network_profile_cache(host->data_dir);
  std::optional<wevi_zivara::cloud::CloudMeshHandle> cloud;
  if (account) host->backend->set_bound_user_id(*account);
  if (cloud_base) {
    wevi_zivara::cloud::init_cloud_authority_cache_dir(host->data_dir);
    cloud.emplace(start_cloud_agent(*host, *cloud_base, std::move(*cloud_token), wan_discovery));
  }
  say(wevi_test::host_fixture::ready_line(*host));

  std::thread([&wake, signals] {
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      {
        std::lock_guard lock(wake.mutex);
        using Answer = wevi_zivara::server::ApprovalAnswer;
        if (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGQUIT)
          wake.decisions.push_back(sig == SIGUSR1   ? Answer::AllowOnce
                                   : sig == SIGQUIT ? Answer::AllowAndTrust
                                                    : Answer::Deny);
        else if (sig == SIGHUP)
          wake.kick = true;
        else
          wake.stop = true;
      }
      wake.cv.notify_all();
      if (sig == SIGINT || sig == SIGTERM) return;
    }
  }).detach();

  std::set<std::string> live, gone;  // session ids announced as connected, and those since announced gone
  const auto audit_path = host->data_dir / wevi_zivara::e2ee::kSecurityAuditFileName;
  std::uintmax_t audit_size = 0;  // what was read last (file_size gives -1 for a missing file)
  for (;;) {
    std::vector<wevi_zivara::server::ApprovalAnswer> decisions;
    bool kick = false;
    {
      std::unique_lock lock(wake.mutex);
      wake.cv.wait(lock, [&] {
        return wake.refresh || wake.stop || wake.kick || !wake.lines.empty() || !wake.decisions.empty();
      });
      if (wake.stop) break;
      wake.refresh = false;
      for (const auto& line : wake.lines) say(line);
      wake.lines.clear();
      decisions = std::exchange(wake.decisions, {});
      kick = std::exchange(wake.kick, false);
    }
    // Outside the lock: a decision calls the hooks, which take it.
    for (const auto answer : decisions) {
      using Answer = wevi_zivara::server::ApprovalAnswer;
      const auto pending = host->backend->current_pending_approval_view();
      if (pending && host->backend->resolve_manual_approval(pending->request_id, answer))
        say(std::string("approval ") + (answer == Answer::Deny ? "rejected " : "approved ") + pending->request_id +
            (answer == Answer::AllowAndTrust ? " trusted" : ""));
      else
        say("approval none");
    }
    if (kick) {
      // As the host's user ending every session from the tray.
      host->backend->disconnect_active_controllers("host fixture kick");
      say("kicked");
    }
    // The audit is read before the book: a session audited but not in the book
    // read after it has ended, even when it came and went between two wake-ups.
    // It is read again only once it has grown (benchmarks wake this loop often).
    std::map<std::string, std::string> audited;
    std::error_code size_error;
    if (const auto size = std::filesystem::file_size(audit_path, size_error); size != audit_size) {
      audit_size = size;
      audited = audited_sessions(host->data_dir, started_ms);
    }
    std::map<std::string, std::string> now;
    for (const auto& s : host->backend->status_view().active_controllers) now[s.session_id] = s.client_name;
    for (const auto* seen : {&std::as_const(now), &std::as_const(audited)})
      for (const auto& [id, name] : *seen)
        if (!live.contains(id) && !gone.contains(id)) {
          say("controller connected " + id + " " + name);
          live.insert(id);
        }
    for (auto it = live.begin(); it != live.end();) {
      if (now.contains(*it)) {
        ++it;
        continue;
      }
      say("controller disconnected " + *it);
      gone.insert(*it);
      it = live.erase(it);
    }
  }
  if (cloud) {
    cloud->stop_signal->send(true);
    // The agent counts itself offline once its Close is written (or its 2 s limit for that
    // ran out): the exit below must not cut its goodbye short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (cloud->online->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  host->backend->emergency_stop("host fixture stopped");
  say("stopped");
  // The process's platform threads never end by design; leave without running
  // static destructors under them.
  std::_Exit(0);
}
