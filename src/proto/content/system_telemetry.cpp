#include "proto/content/system_telemetry.hpp"

#include <cmath>

#include "proto/json/record.hpp"

namespace wevi_proto {
namespace {
using namespace wevi_proto::json;
using Telemetry = ZivaraSystemTelemetry;

const auto& table() {
  static const auto s = record<Telemetry>(
      "ZivaraSystemTelemetry", Positional::Yes, required("os_name", &Telemetry::os_name),
      required("arch", &Telemetry::arch), required("hostname", &Telemetry::hostname),
      required("uptime_secs", &Telemetry::uptime_secs), required("cpu_cores", &Telemetry::cpu_cores),
      required("cpu_usage_pct", &Telemetry::cpu_usage_pct), required("mem_total_bytes", &Telemetry::mem_total_bytes),
      required("mem_used_bytes", &Telemetry::mem_used_bytes),
      required("disk_total_bytes", &Telemetry::disk_total_bytes),
      required("disk_free_bytes", &Telemetry::disk_free_bytes),
      required("active_terminals", &Telemetry::active_terminals),
      defaulted("screen_locked", &Telemetry::screen_locked, false));
  return s;
}

// The writers would put null for a load that is not finite, which no reader
// of this required field takes; 0 keeps the record readable.
template <class Fn>
void with_finite_load(const Telemetry& v, Fn&& fn) {
  if (std::isfinite(v.cpu_usage_pct)) return fn(v);
  Telemetry copy = v;
  copy.cpu_usage_pct = 0;
  fn(copy);
}

}  // namespace

bool json_read(Reader& r, Telemetry& v) { return read_record_as(r, v, table(), table().expecting, table().positional); }
bool json_read_as(Reader& r, Telemetry& v, std::string_view expecting) {
  return read_record_as(r, v, table(), expecting, Positional::No);
}
void json_write(Writer& w, const Telemetry& v) {
  with_finite_load(v, [&](const Telemetry& x) { write_record(w, x, table()); });
}
void json_value(nlohmann::json& out, const Telemetry& v) {
  with_finite_load(v, [&](const Telemetry& x) { value_record(out, x, table()); });
}
void json_debug(std::string& out, const Telemetry& v) { debug_record(out, v, table()); }

}  // namespace wevi_proto
