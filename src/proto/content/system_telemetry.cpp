#include "proto/content/system_telemetry.hpp"

#include <cmath>

#include "proto/json/record.hpp"

namespace wevi_proto {
namespace {
using namespace wevi_proto::json;
using T = ZivaraSystemTelemetry;

const auto& table() {
  static const auto s = record<T>(
      "ZivaraSystemTelemetry", Positional::Yes, required("os_name", &T::os_name), required("arch", &T::arch),
      required("hostname", &T::hostname), required("uptime_secs", &T::uptime_secs),
      required("cpu_cores", &T::cpu_cores), required("cpu_usage_pct", &T::cpu_usage_pct),
      required("mem_total_bytes", &T::mem_total_bytes), required("mem_used_bytes", &T::mem_used_bytes),
      required("disk_total_bytes", &T::disk_total_bytes), required("disk_free_bytes", &T::disk_free_bytes),
      required("active_terminals", &T::active_terminals), defaulted("screen_locked", &T::screen_locked, false));
  return s;
}

// The writers would put null for a load that is not finite, which no reader
// of this required field takes; 0 keeps the record readable.
template <class Fn>
void with_finite_load(const T& v, Fn&& fn) {
  if (std::isfinite(v.cpu_usage_pct)) return fn(v);
  T copy = v;
  copy.cpu_usage_pct = 0;
  fn(copy);
}

}  // namespace

bool json_read(Reader& r, T& v) { return read_record_as(r, v, table(), table().expecting, table().positional); }
bool json_read_as(Reader& r, T& v, std::string_view expecting) {
  return read_record_as(r, v, table(), expecting, Positional::No);
}
void json_write(Writer& w, const T& v) {
  with_finite_load(v, [&](const T& x) { write_record(w, x, table()); });
}
void json_value(nlohmann::json& out, const T& v) {
  with_finite_load(v, [&](const T& x) { value_record(out, x, table()); });
}
void json_debug(std::string& out, const T& v) { debug_record(out, v, table()); }

}  // namespace wevi_proto
