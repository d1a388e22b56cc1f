#include "zivara/ws/net_env.hpp"

#include <memory>
#include <mutex>

#include "zivara/rt/resolve.hpp"
#include "zivara/ws/dial.hpp"
#include "zivara/ws/physical_dns.hpp"

namespace wevi_zivara::ws {

namespace {
std::mutex g_sink_mutex;
DiagSink& sink_slot() {
  static auto* s = new DiagSink([](std::string_view, std::string_view, std::string_view) {});
  return *s;
}
}  // namespace

void install_diag_sink(DiagSink sink) {
  std::lock_guard lock(g_sink_mutex);
  sink_slot() = std::move(sink);
}

DiagSink installed_diag_sink() {
  std::lock_guard lock(g_sink_mutex);
  return sink_slot();
}

NetEnv NetEnv::production() {
  return NetEnv{
      interface_queries(),
      &process_dns_cache(),
      &rt::system_clock(),
      installed_diag_sink(),
      [](std::string endpoint, std::chrono::steady_clock::duration timeout) {
        return rt::resolve_host_port(std::move(endpoint), timeout);
      },
      [](std::string host, std::uint16_t port, BindChoice bind, std::chrono::steady_clock::duration limit) {
        return resolve_real_ipv4_via_physical_dns(std::move(host), port, bind, limit);
      },
  };
}

}  // namespace wevi_zivara::ws
