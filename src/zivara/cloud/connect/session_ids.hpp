#pragma once
// Random ids of the smart connect's requests and sessions.
#include <string>

namespace wevi_zivara::cloud {

// A fresh random version-4 UUID, lower-case, hyphenated (36 characters).
std::string new_hyphenated_uuid_v4();

}  // namespace wevi_zivara::cloud
