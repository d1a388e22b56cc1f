#include "zivara/mcp_core/arg_schema.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/catalogue.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

// Named, so that the names below stay apart from those of the module's other sources
// (which a unity build compiles together).
namespace arg_schema {
namespace {

enum class Kind : std::uint8_t { Any, Object, Array, String, Integer, Number, Boolean, Null };

// One schema, compiled: the words the catalogue uses, ready to apply.
struct Schema {
  Kind kind = Kind::Any;
  std::vector<std::string> names;  // of "properties", sorted, with their schemas beside
  std::vector<Schema> properties;
  std::vector<std::string> required;
  bool closed = false;           // "additionalProperties": false
  std::unique_ptr<Schema> rest;  // "additionalProperties" as a schema
  std::optional<double> minimum, maximum;
  std::string minimum_text, maximum_text;  // the bounds as the catalogue writes them
  std::vector<json> one_of;                // "enum"
  std::unique_ptr<Schema> items;
  std::optional<std::uint64_t> min_items, max_items;
};

Kind kind_of(const std::string& name) {
  if (name == "object") return Kind::Object;
  if (name == "array") return Kind::Array;
  if (name == "string") return Kind::String;
  if (name == "integer") return Kind::Integer;
  if (name == "number") return Kind::Number;
  if (name == "boolean") return Kind::Boolean;
  if (name == "null") return Kind::Null;
  return Kind::Any;
}

Schema compile(const json& s) {
  Schema out;
  if (!s.is_object()) return out;
  if (auto it = s.find("type"); it != s.end() && it->is_string()) out.kind = kind_of(it->get<std::string>());
  if (auto it = s.find("properties"); it != s.end() && it->is_object())
    for (const auto& [name, sub] : it->items()) {  // members come sorted
      out.names.push_back(name);
      out.properties.push_back(compile(sub));
    }
  if (auto it = s.find("required"); it != s.end() && it->is_array())
    for (const auto& r : *it)
      if (r.is_string()) out.required.push_back(r.get<std::string>());
  if (auto it = s.find("additionalProperties"); it != s.end()) {
    if (it->is_boolean())
      out.closed = !it->get<bool>();
    else
      out.rest = std::make_unique<Schema>(compile(*it));
  }
  if (auto it = s.find("minimum"); it != s.end() && it->is_number()) {
    out.minimum = it->get<double>();
    out.minimum_text = it->dump();
  }
  if (auto it = s.find("maximum"); it != s.end() && it->is_number()) {
    out.maximum = it->get<double>();
    out.maximum_text = it->dump();
  }
  if (auto it = s.find("enum"); it != s.end() && it->is_array()) out.one_of.assign(it->begin(), it->end());
  if (auto it = s.find("items"); it != s.end()) out.items = std::make_unique<Schema>(compile(*it));
  if (auto it = s.find("minItems"); it != s.end() && it->is_number_integer())
    out.min_items = static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  if (auto it = s.find("maxItems"); it != s.end() && it->is_number_integer())
    out.max_items = static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  return out;
}

struct Catalogue {
  std::vector<std::string> tools;
  std::vector<Schema> schemas;
};

const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue out;
    for (const json& def : build_mcp_tool_definitions()) {
      out.tools.push_back(def.at("name").get<std::string>());
      out.schemas.push_back(compile(def.at("inputSchema")));
    }
    return out;
  }();
  return c;
}

bool is_integral(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool has_kind(Kind k, const json& v) {
  switch (k) {
    case Kind::Any:
      return true;
    case Kind::Object:
      return v.is_object();
    case Kind::Array:
      return v.is_array();
    case Kind::String:
      return v.is_string();
    case Kind::Integer:
      return is_integral(v);
    case Kind::Number:
      return v.is_number();
    case Kind::Boolean:
      return v.is_boolean();
    case Kind::Null:
      return v.is_null();
  }
  return false;
}

std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::Any:
      return "any value";
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::String:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Number:
      return "a number";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Null:
      return "null";
  }
  return "";
}

std::string_view value_kind_text(const json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  return is_integral(v) ? "an integer" : "a number with a fraction";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

McpStructuredError refusal(const std::string& field, std::string message) {
  return invalid_argument(std::move(message)).with_details(json{{"field", field}});
}

using Check = std::expected<void, McpStructuredError>;

Check check(const Schema& s, json& v, const std::string& path);

Check check_object(const Schema& s, json& v, const std::string& path) {
  const auto below = [&](std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  };
  for (const auto& r : s.required)
    if (!v.contains(r)) return std::unexpected(refusal(below(r), "missing required argument '" + below(r) + "'"));
  for (const auto& [key, value] : v.items()) {
    const auto at = std::ranges::lower_bound(s.names, key);
    const Schema* sub = at != s.names.end() && *at == key ? &s.properties[at - s.names.begin()] : s.rest.get();
    if (sub) {
      if (auto ok = check(*sub, value, below(key)); !ok) return ok;
    } else if (s.closed) {
      return std::unexpected(
          refusal(below(key), "unknown argument '" + below(key) + "'; the arguments are " + joined(s.names)));
    }
  }
  return {};
}

// An integer written with a fraction (7.0) becomes the integer, so the tool reads it as one.
void as_integer(json& v) {
  const double d = v.get<double>();
  if (d >= -9.2e18 && d <= 9.2e18)
    v = static_cast<std::int64_t>(d);
  else if (d >= 0 && d <= 1.8e19)
    v = static_cast<std::uint64_t>(d);
}

Check check(const Schema& s, json& v, const std::string& path) {
  const auto named = [&] { return "argument '" + path + "'"; };
  if (!has_kind(s.kind, v))
    return std::unexpected(refusal(path, path.empty()
                                             ? "arguments must be an object, not " + std::string(value_kind_text(v))
                                             : named() + " must be " + std::string(kind_text(s.kind)) + ", not " +
                                                   std::string(value_kind_text(v))));
  if (!s.one_of.empty() && std::ranges::find(s.one_of, v) == s.one_of.end()) {
    std::string allowed;
    for (const auto& e : s.one_of) allowed += (allowed.empty() ? "" : ", ") + e.dump();
    return std::unexpected(refusal(path, named() + " must be one of " + allowed + ", got " + v.dump()));
  }
  if (s.kind == Kind::Integer && v.is_number_float()) as_integer(v);
  if (v.is_number()) {
    const double x = v.get<double>();
    if (s.minimum && x < *s.minimum)
      return std::unexpected(refusal(path, named() + " must be at least " + s.minimum_text + ", got " + v.dump()));
    if (s.maximum && x > *s.maximum)
      return std::unexpected(refusal(path, named() + " must be at most " + s.maximum_text + ", got " + v.dump()));
  }
  if (v.is_array()) {
    if (s.min_items && v.size() < *s.min_items)
      return std::unexpected(refusal(path, named() + " must hold at least " + std::to_string(*s.min_items) +
                                               " items, got " + std::to_string(v.size())));
    if (s.max_items && v.size() > *s.max_items)
      return std::unexpected(refusal(path, named() + " must hold at most " + std::to_string(*s.max_items) +
                                               " items, got " + std::to_string(v.size())));
    if (s.items)
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto ok = check(*s.items, v[i], path + "[" + std::to_string(i) + "]"); !ok) return ok;
  }
  if (v.is_object()) return check_object(s, v, path);
  return {};
}

}  // namespace
}  // namespace arg_schema

std::expected<void, McpStructuredError> check_tool_arguments(std::string_view tool, json& args) {
  const arg_schema::Catalogue& c = arg_schema::catalogue();
  const auto at = std::ranges::find(c.tools, tool);
  if (at == c.tools.end()) return {};
  return arg_schema::check(c.schemas[static_cast<std::size_t>(at - c.tools.begin())], args, std::string());
}

}  // namespace wevi_zivara::mcp_core
