// Declarations for headers that define JSON records and enumerations.
//
// A record header declares its struct and then WEVI_JSON_RECORD(Type); the
// record's source file defines its field table once with
// WEVI_JSON_RECORD_IMPL (see record.hpp), which gives the type both readers
// (JSON text, in-memory value) and both writers (compact text in declaration
// order, value form with sorted keys) and its debug form. `json_read_as`
// reads the record as the params of a tagged message: object form only, and
// `expecting` is the text a value of another type is measured against
// ("struct variant WrpRpcRequest::StopTarget").
// An enumeration header declares WEVI_JSON_ENUM(Type) and its source file
// defines the name table with WEVI_JSON_ENUM_IMPL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace wevi_proto::json {

class Reader;
class Writer;
template <class T>
struct Tag {};

// Names of an enumeration. `accepted` lists every name the reader takes, in
// the order the unknown-variant fault lists them; `written[n]` is the name
// of the value numbered n.
template <class E>
struct EnumTable {
  std::span<const std::string_view> accepted;
  std::span<const E> accepted_values;  // parallel to `accepted`
  std::span<const std::string_view> written;
  // Content captured before its tag may also give the value's number
  // (0 <= i < written.size()).
  bool index_when_buffered = false;
};

// "ultra_low" -> "UltraLow": the display form of a JSON enumeration name.
std::string display_name(std::string_view json_name);

}  // namespace wevi_proto::json

#define WEVI_JSON_RECORD(T)                                                       \
  bool json_read(::wevi_proto::json::Reader&, T&);                                \
  bool json_read_as(::wevi_proto::json::Reader&, T&, std::string_view expecting); \
  void json_write(::wevi_proto::json::Writer&, const T&);                         \
  void json_value(::nlohmann::json&, const T&);                                   \
  void json_debug(std::string&, const T&)

#define WEVI_JSON_ENUM(E) const ::wevi_proto::json::EnumTable<E>& json_enum_table(::wevi_proto::json::Tag<E>)
