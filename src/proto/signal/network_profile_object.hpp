// The network and media tuning profile as the signaling channel carries it
// ("registered", "network_profile_updated"), held as the JSON object the
// cloud sent until the typed profile record of the network profile module
// takes its place here.
//
// Reading takes a JSON object only (anything else fails with "invalid type:
// ..., expected struct DynamicNetworkProfile"); its members are kept as
// they are, a repeated key keeping its last value. It is held as compact
// text, keys in byte order, and written back as such.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace wevi_proto::json {
class Reader;
class Writer;
}  // namespace wevi_proto::json

namespace wevi_proto::cloud::signal {

struct NetworkProfileObject {
  std::string compact = "{}";
  friend bool operator==(const NetworkProfileObject&, const NetworkProfileObject&) = default;
};

bool json_read(json::Reader& r, NetworkProfileObject& v);
void json_write(json::Writer& w, const NetworkProfileObject& v);
void json_value(nlohmann::json& out, const NetworkProfileObject& v);
void json_debug(std::string& out, const NetworkProfileObject& v);

}  // namespace wevi_proto::cloud::signal
