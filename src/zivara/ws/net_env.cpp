#include "zivara/ws/net_env.hpp"

#include "proto/diag/diag.hpp"
#include "zivara/rt/resolve.hpp"
#include "zivara/ws/dial.hpp"
#include "zivara/ws/physical_dns.hpp"

namespace wevi_zivara::ws {
namespace {

// The process's diagnostic log (and, for WARN and ERROR, the crash breadcrumbs).
void record_to_process_log(std::string_view level, std::string_view target, std::string_view message) {
  wevi_proto::diag::record_diag(wevi_proto::diag::parse_diag_level(level), target, message);
}

}  // namespace

NetEnv NetEnv::production() {
  return NetEnv{
      interface_queries(),
      &process_dns_cache(),
      &rt::system_clock(),
      record_to_process_log,
      [](std::string endpoint, std::chrono::steady_clock::duration timeout) {
        return rt::resolve_host_port(std::move(endpoint), timeout);
      },
      [](std::string host, std::uint16_t port, BindChoice bind, std::chrono::steady_clock::duration limit) {
        return resolve_real_ipv4_via_physical_dns(std::move(host), port, bind, limit);
      },
  };
}

}  // namespace wevi_zivara::ws
