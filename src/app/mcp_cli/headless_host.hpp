#pragma once
// The MCP engine's host when the engine runs inside the command line (no graphical
// application answers): the command line's own controller sessions, at most 8 hosts, the
// devices it knows from them, the saved host bookmarks and the cached mesh directory
// (refreshed from the stored cloud session and the standby private cloud), and connects
// for agents from what the data directory already holds (a live session, a bookmark with
// its PIN and pinned host key, the cloud's mesh node, the private cloud's peer or relay
// room, a plain address). What needs a person at this computer is refused with a text
// that points to the graphical application.
//
// Every operation may run on several threads at once; the session table is taken for
// short stretches only, never across a wait.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/mcp_cli/cloud_routes.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/file_watch.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace mc = wevi_zivara::mcp_core;

inline constexpr std::size_t kMaxCliSessions = 8;
inline constexpr std::uint16_t kDefaultHostPort = 17582;
inline constexpr std::string_view kDeviceIdFileName = "device-id.txt";
inline constexpr std::string_view kDeviceNameFileName = "device-name.txt";
inline constexpr std::string_view kSessionLimitText =
    "SESSION_LIMIT: maximum 8 concurrent remote host sessions reached";
inline constexpr std::string_view kNoGuiText =
    "Wevi Zivara GUI is not currently running; launch Wevi Zivara to complete interactive PIN pairing";

// "device-id.txt" of the data directory, trimmed, when it holds UTF-8 text; otherwise a
// new "wcremote-" id (12 lower-case hex digits of a random UUID) written atomically
// (a failed write is ignored and the new id still used).
std::string load_or_create_cli_device_id(const std::filesystem::path& data_dir);

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// The name this command line gives hosts: "device-name.txt" (trimmed), else
// COMPUTERNAME when set and UTF-8 (HOSTNAME is not consulted when it is set), else
// HOSTNAME, each followed by " (CLI)" when not blank; else "Wevi CLI (linux)".
std::string headless_device_name(const std::filesystem::path& data_dir, const EnvLookup& env);

// The address a connect may dial for an input that names no bookmark: a whole IP address
// (IPv4 gets ":17582"; IPv6 stays as typed) or "host:port" with a plain host name, an
// IPv4 address or a bracketed IPv6 address and a port of 1 to 65535. Never a text with a
// scheme ("wss://", "udp://", ...), a path, a user or a blank.
std::optional<std::string> direct_dial_address(std::string_view input);

// A PIN handed to this process for one host (the `--mcp` launcher's credential): taken,
// so each PIN is given out at most once; none when there is no PIN for that host id.
using PinSource = std::function<std::optional<std::string>(const std::string& host_id)>;

class HeadlessCliMcpHost final : public mc::McpBackendHost {
  struct Private {};

 public:
  using ConnectResult = std::expected<mc::ClientHandle, mc::McpStructuredError>;

  // Creates the data directory (0700, parents too; failure ignored), loads the network
  // profile, the controller identity and the pinned host keys process-wide, activates a
  // valid stored cloud lease, and reads or makes the device id. A bookmark without PIN asks `pin_source` (when given)
  // for its host id before it is dialled. Never fails.
  static std::shared_ptr<HeadlessCliMcpHost> create(std::filesystem::path data_dir, PinSource pin_source = {});
  HeadlessCliMcpHost(Private, std::filesystem::path data_dir, std::string device_id, PinSource pin_source);

  const std::string& device_id() const { return device_id_; }

  // Puts a freshly connected client into the session table: dead entries pruned first, a
  // ninth distinct host refused (SESSION_LIMIT, the client disconnected), an older client
  // of the same host id replaced and disconnected.
  ConnectResult insert_client_bounded(mc::ClientHandle client);

  std::filesystem::path data_dir() const override { return data_dir_; }
  // The cache, unless written in the last 30 s, from the stored cloud session's listing
  // and the standby private cloud's peers; calls at once share one refresh. Why the
  // cloud's listing failed, or why the stored session was refused.
  asio::awaitable<std::optional<std::string>> refresh_known_devices() override;
  std::vector<nlohmann::json> list_known_devices() override;
  mc::ClientHandle get_connected_client(const std::string& host_id) override;
  std::vector<mc::ClientHandle> list_connected_clients() override;
  std::expected<std::string, std::string> open_trusted_ui_panel(const std::string& panel,
                                                                const std::optional<std::string>& host_id) override;
  // Trims the host id; connects of one trimmed id running at once are merged: the later
  // ones take the first one's result (and try again themselves if it was abandoned).
  asio::awaitable<ConnectResult> connect_authorized_device(std::string host_id, bool ask_trust) override;
  std::expected<void, std::string> disconnect_device(const std::string& host_id) override;

 private:
  // The connect itself (connect_flow.cpp): live session, bookmark, the cloud's mesh
  // node, the private cloud's peer or room, address.
  asio::awaitable<ConnectResult> run_connect_flow(std::string input, bool ask_trust);
  asio::awaitable<void> refresh_from_sources();
  // Whether the table, pruned of dead sessions, already holds 8 hosts none of which is
  // `input` (false when the table is poisoned).
  bool session_limit_reached_for(const std::string& input);

  // The rows of the mesh directory cache, this device's own id left out; parsed again
  // only when the file may have changed.
  std::vector<nlohmann::json> mesh_cache_rows();

  using SessionTable = std::map<std::string, mc::ClientHandle>;
  // The result of a connect in progress, for the connects that wait on it.
  using PendingResult = std::optional<ConnectResult>;

  const std::filesystem::path data_dir_;
  const std::string device_id_;
  const PinSource pin_source_;
  wevi_zivara::rt::Guarded<SessionTable> clients_{"CLI session table"};
  struct MeshCacheRows {
    mc::FileChangeWatch watch;
    std::vector<nlohmann::json> rows;
  };
  wevi_zivara::rt::Guarded<MeshCacheRows> mesh_cache_;
  wevi_zivara::rt::Guarded<std::map<std::string, wevi_zivara::rt::WatchReceiver<PendingResult>>> pending_connects_{
      "CLI pending connects"};
  SharedRun refreshes_{"CLI mesh refresh"};
  // What the last refresh found wrong with the cloud's listing, for the calls it served.
  wevi_zivara::rt::Guarded<std::optional<std::string>> cloud_failure_{"CLI mesh refresh failure"};
};

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
