#pragma once
// Name lookup through the system resolver (getaddrinfo) on the lookup pool,
// bounded by a time-out. An address literal is answered at once, without the
// pool, so a lookup stuck in the resolver never delays it.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/rt/blocking.hpp"
#include "zivara/rt/io_error.hpp"

namespace wevi_zivara::rt {

// Resolves "host:port" (split at the last ':'; the port must be a decimal
// u16) into TCP endpoints in the resolver's order. A text that does not split
// fails with kind invalid input ("invalid socket address"); a resolver
// failure gives its own text (kind other); the time-out gives kind timed out
// with "DNS lookup timed out". An empty answer is an empty list.
asio::awaitable<IoResult<std::vector<asio::ip::tcp::endpoint>>> resolve_host_port(
    std::string endpoint, std::chrono::steady_clock::duration timeout, BlockingPool& pool = lookup_pool());

// The blocking lookup itself.
IoResult<std::vector<asio::ip::tcp::endpoint>> resolve_host_port_blocking(std::string_view endpoint);

}  // namespace wevi_zivara::rt
