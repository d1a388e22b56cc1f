#include "proto/policy/app_scheme.hpp"

namespace wevi_proto::policy {

const std::array<std::string, 3>& app_origins() {
  static const std::array<std::string, 3> origins = {
      std::string(kAppScheme) + "://localhost",
      "http://" + std::string(kAppScheme) + ".localhost",
      "https://" + std::string(kAppScheme) + ".localhost",
  };
  return origins;
}

}  // namespace wevi_proto::policy
