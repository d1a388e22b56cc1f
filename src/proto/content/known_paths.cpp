#include "proto/content/known_paths.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;
using T = KnownUserPaths;

WEVI_JSON_RECORD_IMPL(KnownUserPaths, "KnownUserPaths", Positional::Yes, required("home", &T::home),
                      required("desktop", &T::desktop), required("downloads", &T::downloads),
                      optional("documents", &T::documents, Emit::OmitIfAbsent), required("temp", &T::temp))

}  // namespace wevi_proto
