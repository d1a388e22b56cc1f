#pragma once
// The ".mcp_port" of a data directory handed to a stdio server or the `mcp` commands.
//
//   wevi_test::write_mcp_port(data);          a port nothing listens on: no gateway
//   wevi_test::write_mcp_port(data, port);    the test's own gateway
//
// Without the file they take it that no gateway serves the directory.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/ports.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {

// Writes `port` (0: a free port, reserved for this process so no other test listens
// there) to the existing `data_dir`'s ".mcp_port"; the port written.
inline std::uint16_t write_mcp_port(const std::filesystem::path& data_dir, std::uint16_t port = 0) {
  if (port == 0) port = free_port();
  write_file(data_dir / ".mcp_port", std::to_string(port));
  return port;
}

}  // namespace wevi_test
