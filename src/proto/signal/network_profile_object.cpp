#include "proto/signal/network_profile_object.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud::signal {

bool json_read(json::Reader& r, NetworkProfileObject& v) {
  if (r.peek() != '{') return r.invalid_type("struct DynamicNetworkProfile");
  nlohmann::json object;
  if (!json::json_read(r, object)) return false;
  v.compact = json::dump_value(object);
  return true;
}

void json_write(json::Writer& w, const NetworkProfileObject& v) { w.raw(v.compact); }

void json_value(nlohmann::json& out, const NetworkProfileObject& v) {
  out = nlohmann::json::parse(v.compact, nullptr, /*allow_exceptions=*/false);
}

void json_debug(std::string& out, const NetworkProfileObject& v) {
  out += "DynamicNetworkProfile ";
  out += v.compact;
}

}  // namespace wevi_proto::cloud::signal
