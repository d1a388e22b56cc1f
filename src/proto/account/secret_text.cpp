#include "proto/account/secret_text.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

bool json_read(json::Reader& r, SecretText& v) { return r.read_string(v.value); }
void json_write(json::Writer& w, const SecretText& v) { w.string(v.value); }
void json_value(nlohmann::json& out, const SecretText& v) { out = v.value; }
void json_debug(std::string& out, const SecretText& v) { out += v.value.empty() ? "\"\"" : "<redacted>"; }

}  // namespace wevi_proto::cloud
