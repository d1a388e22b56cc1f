#include "proto/content/crop_rect.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(CropRect, "CropRect", Positional::Yes, required("x", &CropRect::x), required("y", &CropRect::y),
                      required("width", &CropRect::width), required("height", &CropRect::height))

}  // namespace wevi_proto
