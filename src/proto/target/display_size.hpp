// A screen size in pixels, written as the JSON array [width,height] (a
// target's `resolution`, the current and original sizes of a display).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace wevi_proto {

namespace json {
class Reader;
class Writer;
}  // namespace json

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t area() const { return std::uint64_t{width} * height; }
  friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

// Exactly two unsigned 32-bit integers; shorter arrays fail with "invalid
// length n, expected a tuple of size 2", longer ones are refused. Debug form
// "(1920, 1080)".
bool json_read(json::Reader& r, DisplaySize& v);
void json_write(json::Writer& w, const DisplaySize& v);
void json_value(nlohmann::json& out, const DisplaySize& v);
void json_debug(std::string& out, const DisplaySize& v);

}  // namespace wevi_proto
