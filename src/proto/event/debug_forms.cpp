#include "proto/event/debug_forms.hpp"

#include <string_view>

#include "proto/json/error.hpp"

namespace wevi_proto::event {

void debug_payload(std::string& out, const std::string& v) {
  if (v.size() <= kDebugPayloadBytes) {
    out += json::debug_quote(v);
    return;
  }
  std::size_t cut = kDebugPayloadBytes;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  out += json::debug_quote(std::string_view(v).substr(0, cut));
  out += "… (" + std::to_string(v.size()) + " bytes)";
}

}  // namespace wevi_proto::event
