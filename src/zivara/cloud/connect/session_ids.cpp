#include "zivara/cloud/connect/session_ids.hpp"

#include "zivara/vault/os.hpp"

namespace wevi_zivara::cloud {

std::string new_hyphenated_uuid_v4() {
  const std::string hex = vault::random_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace wevi_zivara::cloud
