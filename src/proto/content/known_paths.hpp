// The well-known directories of the user account a host runs under, carried
// in a target's terminal capabilities ("known_paths") and in stored mesh node
// lists. The paths are opaque texts in the host's own syntax: neither checked
// nor normalized, and an empty text is a valid value.
//
// JSON: keys in declaration order, "documents" left out when absent (null
// reads as absent); the other four are required. Also read as an array of
// exactly five elements.
#pragma once

#include <optional>
#include <string>

#include "proto/json/decl.hpp"

namespace wevi_proto {

struct KnownUserPaths {
  std::string home;
  std::string desktop;
  std::string downloads;
  std::optional<std::string> documents;  // absent is distinct from empty
  std::string temp;                      // the host's directory for temporary files
  friend bool operator==(const KnownUserPaths&, const KnownUserPaths&) = default;
};
WEVI_JSON_RECORD(KnownUserPaths);

}  // namespace wevi_proto
