// Our host as the tests use it: the data directory resolved, the
// single-instance lock taken, the device id and name read (or the id
// created), and hosting started through the local backend. The program
// `host_fixture` runs this; tests may run it in their own process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/agent_host/backend.hpp"

namespace wevi_test::host_fixture {

struct FixtureOptions {
  std::uint16_t port = 0;  // 0: any free port
  bool lan_discovery = true;
  bool port_mapping = true;
  wevi_zivara_app_lib::agent_host::AgentHostOptions backend;  // its hosting switches are set from the above
};

struct FixtureHost {
  std::shared_ptr<wevi_zivara_app_lib::agent_host::LocalAgentHostBackend> backend;
  std::filesystem::path data_dir;
  std::string host_id;
  std::uint16_t port = 0;
};

// "wcremote-" and 12 lower-case hexadecimal digits.
bool is_device_id(std::string_view text);
// "device-id.txt" of the data directory, created with a fresh id when missing or malformed.
std::expected<std::string, std::string> load_or_create_device_id(const std::filesystem::path& data_dir);
// "device-name.txt" (trimmed) when it names something, else the host name.
std::string load_device_name(const std::filesystem::path& data_dir);

// Fails when the data directory cannot be used, another instance holds it,
// or no port could be bound.
std::expected<FixtureHost, std::string> start_fixture_host(FixtureOptions options);

// "listening on 0.0.0.0:<port> host_id=<id> fingerprint=<fp> code=<access code>".
std::string ready_line(const FixtureHost& host);

}  // namespace wevi_test::host_fixture
