#include "proto/target/display_size.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {

namespace {
constexpr std::string_view kExpecting = "a tuple of size 2";
}

bool json_read(json::Reader& r, DisplaySize& v) {
  if (r.peek() != '[') return r.invalid_type(kExpecting);
  if (!r.begin_array()) return false;
  bool first = true;
  std::uint32_t* parts[] = {&v.width, &v.height};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    switch (r.next_element(first)) {
      case json::Reader::Step::Fault:
        return false;
      case json::Reader::Step::End:
        return r.fail_here("invalid length " + std::to_string(i) + ", expected " + std::string(kExpecting));
      case json::Reader::Step::Item:
        if (!json::json_read(r, *parts[i])) return false;
    }
  }
  return r.end_array_early(std::size(parts));
}

void json_write(json::Writer& w, const DisplaySize& v) {
  w.begin_array();
  w.element();
  w.unsigned_integer(v.width);
  w.element();
  w.unsigned_integer(v.height);
  w.end_array();
}

void json_value(nlohmann::json& out, const DisplaySize& v) { out = nlohmann::json::array({v.width, v.height}); }

void json_debug(std::string& out, const DisplaySize& v) {
  out += '(';
  out += std::to_string(v.width);
  out += ", ";
  out += std::to_string(v.height);
  out += ')';
}

}  // namespace wevi_proto
