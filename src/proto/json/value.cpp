// Codecs of the kit that are not templates: any JSON value, the debug forms
// of primitive values, display names and the non-throwing dump.
#include <cctype>

#include "proto/json/record.hpp"

namespace wevi_proto::json {

bool json_read(Reader& r, nlohmann::json& v) {
  const int c = r.peek();
  switch (c) {
    case '{': {
      if (!r.begin_object()) return false;
      v = nlohmann::json::object();
      // A repeated key keeps its last value.
      return read_members(r, [&](std::string_view key) { return json_read(r, v[std::string(key)]); });
    }
    case '[': {
      if (!r.begin_array()) return false;
      v = nlohmann::json::array();
      return read_elements(r, [&] { return json_read(r, v.emplace_back()); });
    }
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      v = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      v = b;
      return true;
    }
    case 'n':
      v = nullptr;
      return r.read_null("unit");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::Unsigned:
            v = n.u;
            break;
          case Number::Kind::Signed:
            v = n.i;
            break;
          case Number::Kind::Float:
            v = n.f;
            break;
        }
        return true;
      }
      return r.invalid_type("any valid JSON value");
  }
}

std::string dump_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void json_write(Writer& w, const nlohmann::json& v) { w.raw(dump_value(v)); }

void json_debug(std::string& out, bool v) { out += v ? "true" : "false"; }
void json_debug(std::string& out, const std::string& v) { out += debug_quote(v); }
void json_debug(std::string& out, double v) { out += format_double(v); }
void json_debug(std::string& out, float v) { out += format_float(v); }
void json_debug(std::string& out, std::int64_t v) { out += std::to_string(v); }
void json_debug(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void json_debug(std::string& out, const nlohmann::json& v) { out += dump_value(v); }

std::string display_name(std::string_view json_name) {
  std::string out;
  bool upper = true;
  for (char c : json_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

}  // namespace wevi_proto::json
