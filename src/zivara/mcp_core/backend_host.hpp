#pragma once
// How the MCP engine reaches the application that hosts it (the graphical application or
// the headless command line). The engine holds one implementor, shared, for its whole
// life; every operation may be called from several tasks and threads at once, so an
// implementor guards its own registry and never holds a lock across an await.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zivara/mcp_core/errors.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
struct ClientIdentity;
}  // namespace wevi_zivara::client

namespace wevi_zivara::mcp_core {

using ClientHandle = std::shared_ptr<client::WrpZivaraClient>;

// How a client's session travels, as device rows and connect results name it:
// "direct_p2p", "official_relay" or "self_hosted_relay".
std::string_view transport_kind(const client::ClientIdentity& id);

class McpBackendHost {
 public:
  virtual ~McpBackendHost() = default;

  // The application's data directory; empty when it has none. Never fails.
  virtual std::filesystem::path data_dir() const = 0;
  // Brings the known devices up to date, bounding its own network work; a failure leaves
  // the previous list. Why the cloud's device listing failed (none when it answered or
  // was not asked), so that the listing can say its cloud part is missing.
  virtual asio::awaitable<std::optional<std::string>> refresh_known_devices() = 0;
  // One JSON value per known device, in the implementor's order.
  virtual std::vector<nlohmann::json> list_known_devices() = 0;
  // The live session of exactly this host id, only while it is connected.
  virtual ClientHandle get_connected_client(const std::string& host_id) = 0;
  // Every registered session, connected or not.
  virtual std::vector<ClientHandle> list_connected_clients() = 0;
  // Asks the human in the application's own trusted interface; the text is shown to the
  // agent, a failure text becomes UI_UNAVAILABLE.
  virtual std::expected<std::string, std::string> open_trusted_ui_panel(const std::string& panel,
                                                                        const std::optional<std::string>& host_id) = 0;
  // Connects a device the human already authorized and registers its client. With
  // `ask_trust` the hello asks the host to trust this device from now on (its person
  // decides); otherwise it asks nothing.
  virtual asio::awaitable<std::expected<ClientHandle, McpStructuredError>> connect_authorized_device(
      std::string host_id, bool ask_trust) = 0;
  // Removes and closes the host's session; an unknown host id is not an error.
  virtual std::expected<void, std::string> disconnect_device(const std::string& host_id) = 0;
};

}  // namespace wevi_zivara::mcp_core
