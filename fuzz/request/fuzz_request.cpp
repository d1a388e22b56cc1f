// The request reader on arbitrary text: it never crashes, and whatever it
// accepts reads back the same from both writers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/request/request.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_request {

WEVI_FUZZ_TARGET(fuzz_request)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wevi_proto::scan_request_id(text);
  auto req = wevi_proto::WrpRpcRequest::deserialize_json(text);
  if (!req) {
    if (req.error().message.empty() || !req.error().position) std::abort();
    return 0;
  }
  for (const std::string& written : {req->to_text(), wevi_proto::serialize_call(*req, 1)}) {
    auto back = wevi_proto::WrpRpcRequest::deserialize_json(written);
    if (!back || !(*back == *req)) std::abort();
  }
  if (wevi_proto::scan_request_id(wevi_proto::serialize_call(*req, 77)) != 77u) std::abort();
  return 0;
}

}  // namespace fuzz_request
