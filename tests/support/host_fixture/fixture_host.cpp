#include "support/host_fixture/fixture_host.hpp"

#include <fstream>
#include <iterator>

#include "app/desktop_host/desktop.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/data_dir.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_test::host_fixture {

namespace ah = wevi_zivara_app_lib::agent_host;
namespace vault = wevi_zivara::vault;
namespace uni = wevi_proto::unicode;

namespace {
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

bool is_device_id(std::string_view text) {
  constexpr std::string_view prefix = "wcremote-";
  if (text.size() != prefix.size() + 12 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::string, std::string> load_or_create_device_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "device-id.txt";
  const std::string stored(uni::trim_white_space(read_text(path)));
  if (is_device_id(stored)) return stored;
  const std::string id = "wcremote-" + vault::random_uuid_hex().substr(0, 12);
  if (!vault::atomic_write_bytes(path, vault::as_bytes(id))) return std::unexpected("cannot write " + path.string());
  return id;
}

std::string load_device_name(const std::filesystem::path& data_dir) {
  const std::string stored(uni::trim_white_space(read_text(data_dir / "device-name.txt")));
  if (!stored.empty()) return uni::from_utf8_lossy(stored);
  return wevi_zivara_app_lib::detect_local_device_name();
}

std::expected<FixtureHost, std::string> start_fixture_host(FixtureOptions options) {
  auto dir = vault::resolve_zivara_data_dir();
  if (!dir) return std::unexpected(dir.error());
  FixtureHost host;
  host.data_dir = *dir;
  auto& desktop = options.backend.desktop ? *options.backend.desktop
                                          : wevi_zivara_app_lib::desktop_host::platform::process_desktop();
  if (!desktop.try_acquire_single_instance_or_signal_existing(host.data_dir, false, {}))
    return std::unexpected("another instance holds the data directory " + host.data_dir.string());
  auto id = load_or_create_device_id(host.data_dir);
  if (!id) return std::unexpected(id.error());
  host.host_id = *id;
  options.backend.lan_discovery = options.lan_discovery;
  if (!options.port_mapping) options.backend.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
  host.backend = ah::LocalAgentHostBackend::create(host.host_id, load_device_name(host.data_dir), "linux",
                                                   host.data_dir / "staging", std::nullopt, std::move(options.backend));
  host.backend->attach_app_hooks(std::make_shared<wevi_zivara_app_lib::AgentHostHooks>());
  host.port = host.backend->start_lan_listener(options.port);
  if (host.port == 0) return std::unexpected(std::string("no port could be bound"));
  return host;
}

std::string ready_line(const FixtureHost& host) {
  const auto v = host.backend->status_view();
  return "listening on 0.0.0.0:" + std::to_string(host.port) + " host_id=" + host.host_id +
         " fingerprint=" + wevi_zivara::e2ee::ed25519_pubkey_fingerprint(v.host_identity_pubkey_hex.value_or("")) +
         " code=" + v.dynamic_token.value_or("");
}

}  // namespace wevi_test::host_fixture
