#pragma once
// The command line's `mcp status` and `mcp config`: whether the graphical gateway is live
// and a ready-made MCP client configuration. Both print to standard output only and
// return 0.

#include <filesystem>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

// The status object (keys in output order) for a probe that found a gateway or none.
nlohmann::json mcp_status_object(const std::filesystem::path& data_dir, bool gui_running, std::uint16_t port);

// Probes the data directory's gateway (on `ex`, blocking the calling thread) and prints
// the status as six text lines (seven without a gateway: the "Gateway:" line says what
// the probe found) or, with `json`, as indented JSON.
int run_mcp_status_command(const std::filesystem::path& data_dir, bool json, const asio::any_io_executor& ex);

// The configuration document: a stdio entry starting this executable, or with `http` the
// loopback endpoint with its bearer token.
nlohmann::json mcp_config_document(const std::filesystem::path& data_dir, bool http);
int run_mcp_config_command(const std::filesystem::path& data_dir, bool http);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
