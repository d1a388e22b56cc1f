// The argument digest computed the plain way — a canonical copy without
// "idem_key", its compact text, SHA-256 — as the reference that the streamed
// digest must equal (tests) and race (benchmark).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zivara/mcp_core/idem.hpp"

namespace wevi_test {

inline wevi_zivara::mcp_core::ArgsDigest literal_args_digest(std::string_view tool, const nlohmann::json& args) {
  const std::string text =
      std::string(tool) + ":" + wevi_zivara::mcp_core::canonicalize_json_without_idem_at_depth(args, 0).dump();
  wevi_zivara::mcp_core::ArgsDigest d{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

}  // namespace wevi_test
