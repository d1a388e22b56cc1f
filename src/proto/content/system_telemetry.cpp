#include "proto/content/system_telemetry.hpp"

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

}  // namespace

bool json_read(Reader& r, Telemetry& v) { return read_record_as(r, v, table(), table().expecting, table().positional); }
bool json_read_as(Reader& r, Telemetry& v, std::string_view expecting) {
  return read_record_as(r, v, table(), expecting, Positional::No);
}
void json_write(Writer& w, const Telemetry& v) { write_record(w, v, table()); }
void json_value(nlohmann::json& out, const Telemetry& v) { value_record(out, v, table()); }
void json_debug(std::string& out, const Telemetry& v) { debug_record(out, v, table()); }

}  // namespace wevi_proto
