#include "proto/content/known_paths.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;
using Paths = KnownUserPaths;

WEVI_JSON_RECORD_IMPL(KnownUserPaths, "KnownUserPaths", Positional::Yes, required("home", &Paths::home),
                      required("desktop", &Paths::desktop), required("downloads", &Paths::downloads),
                      optional("documents", &Paths::documents, Emit::OmitIfAbsent), required("temp", &Paths::temp))

}  // namespace wevi_proto
