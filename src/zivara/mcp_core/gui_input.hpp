#pragma once
// What every GUI input primitive shares: whether a target takes GUI input, the
// acknowledgement baseline read before the packet to confirm, and the wait for the
// host's acknowledgement of it. Within this module only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "proto/target/summary.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/idem.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
}

namespace wevi_zivara::mcp_core {

// Not a headless server and a display of non-zero width, then the "gui_input" scope.
std::expected<void, McpStructuredError> check_gui_input_capable(const wevi_proto::ZivaraTargetSummary& target);

// The number of the newest acknowledgement the client received; 0 when none.
std::uint64_t input_ack_baseline(const client::WrpZivaraClient& client);

// Waits 80 ms plus twice the round-trip time (kept within 20..670 ms), polling every
// 8 ms, for an acknowledgement numbered above `baseline`: applied "acked", not
// delivered "not_delivered", paused or blocked an error; none by then "delivered".
// With the milliseconds since `start`.
asio::awaitable<std::expected<std::pair<IdemDeliveryState, std::uint64_t>, McpStructuredError>>
await_optional_input_ack(std::chrono::steady_clock::time_point start, std::shared_ptr<client::WrpZivaraClient> client,
                         std::uint64_t baseline);

}  // namespace wevi_zivara::mcp_core
