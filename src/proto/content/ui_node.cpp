#include "proto/content/ui_node.hpp"

#include <array>

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;

namespace {
constexpr std::string_view kBoundsExpected = "an array of length 4";

std::array<std::int32_t, 4> parts(const UiBounds& v) { return {v.x, v.y, v.width, v.height}; }
}  // namespace

bool json_read(Reader& r, UiBounds& v) {
  if (r.peek() != '[') return r.invalid_type(kBoundsExpected);
  if (!r.begin_array()) return false;
  std::int32_t* const out[] = {&v.x, &v.y, &v.width, &v.height};
  bool first = true;
  for (std::size_t i = 0; i < std::size(out); ++i) {
    switch (r.next_element(first)) {
      case Reader::Step::Fault:
        return false;
      case Reader::Step::End:
        return r.fail_here("invalid length " + std::to_string(i) + ", expected " + std::string(kBoundsExpected));
      case Reader::Step::Item:
        if (!json::json_read(r, *out[i])) return false;
    }
  }
  return r.end_array_early(std::size(out));
}

void json_write(Writer& w, const UiBounds& v) {
  w.begin_array();
  for (std::int32_t n : parts(v)) {
    w.element();
    w.signed_integer(n);
  }
  w.end_array();
}

void json_value(nlohmann::json& out, const UiBounds& v) {
  out = nlohmann::json::array();
  for (std::int32_t n : parts(v)) out.push_back(n);
}

void json_debug(std::string& out, const UiBounds& v) {
  out += '[';
  bool first = true;
  for (std::int32_t n : parts(v)) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(n);
  }
  out += ']';
}

using T = UiNodeSummary;
WEVI_JSON_RECORD_IMPL(UiNodeSummary, "UiNodeSummary", Positional::Yes, required("id", &T::id),
                      required("role", &T::role), defaulted("title", &T::title, std::string{}, Emit::OmitIfEmpty),
                      defaulted("value", &T::value, std::string{}, Emit::OmitIfEmpty), required("bounds", &T::bounds),
                      defaulted("enabled", &T::enabled, false), defaulted("focused", &T::focused, false),
                      defaulted("clickable", &T::clickable, false), defaulted("depth", &T::depth, std::uint8_t{0}))

}  // namespace wevi_proto
