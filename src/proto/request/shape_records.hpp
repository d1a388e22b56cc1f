// Field tables of the shared params shapes (see shapes.hpp), for the source
// files that define the methods' codecs. The record name is the method's
// variant name, as the debug form shows it.
#pragma once

#include "proto/json/record.hpp"
#include "proto/request/shapes.hpp"

#define WEVI_TARGET_ONLY_RECORD(T)                                 \
  WEVI_JSON_RECORD_IMPL(T, #T, ::wevi_proto::json::Positional::No, \
                        ::wevi_proto::json::required("target_id", &T::target_id))

#define WEVI_TERMINAL_REF_RECORD(T)                                               \
  WEVI_JSON_RECORD_IMPL(T, #T, ::wevi_proto::json::Positional::No,                \
                        ::wevi_proto::json::required("target_id", &T::target_id), \
                        ::wevi_proto::json::required("term_id", &T::term_id))

#define WEVI_PATH_ON_TARGET_RECORD(T)                                             \
  WEVI_JSON_RECORD_IMPL(T, #T, ::wevi_proto::json::Positional::No,                \
                        ::wevi_proto::json::required("target_id", &T::target_id), \
                        ::wevi_proto::json::required("path", &T::path),           \
                        ::wevi_proto::json::defaulted("mcp_origin", &T::mcp_origin, false))
