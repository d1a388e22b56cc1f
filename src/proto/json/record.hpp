// The JSON record kit: codecs for primitive values, lists, maps, optional
// values, enumerations and records declared by a field table.
//
// Include this only in source files that define records (it pulls in the
// whole of nlohmann/json); record headers include "proto/json/decl.hpp".
//
// Reading rules shared by every record:
// - keys in any order; unknown keys skipped with their whole value;
// - a known key seen twice fails at its second occurrence ("duplicate field"),
//   also when the first value was null;
// - a defaulted member takes its default only when its key is missing (null
//   fails like any value of the wrong type); an optional member reads as
//   absent when missing or null;
// - when the object ends, the first missing required member in declaration
//   order fails ("missing field `x`");
// - where the record allows it, the positional form: an array of the members
//   in declaration order, defaulted members may be left off the end;
// - unsigned and signed integers only from JSON integers within the width
//   (a fraction or exponent is "floating point", out of range is an invalid
//   value, beyond 64 bits a JSON number is floating point);
// - enumerations from a string, or from a one-key object {"name":null}.
//
// Writing: compact text in declaration order, or the value form
// (nlohmann::json, whose objects keep keys in byte order). Floats are the
// shortest text that reads back; f32 values are widened in the value form.
//
// Values read from an nlohmann::json value take the same path as text (the
// value is printed compactly and read back) and so give the same outcomes and
// fault texts, without the position suffix; only a positional array with too
// many values says so in its own words (see Reader).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/json/decl.hpp"
#include "proto/json/pretty.hpp"
#include "proto/json/reader.hpp"
#include "proto/json/writer.hpp"

namespace wevi_proto::json {

// ---------------------------------------------------------------- primitives

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

inline bool json_read(Reader& r, bool& v) { return r.read_bool(v); }
inline bool json_read(Reader& r, std::string& v) { return r.read_string(v); }
template <Integer T>
bool json_read(Reader& r, T& v) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t x = 0;
    if (!r.read_signed(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>()))
      return false;
    v = static_cast<T>(x);
  } else {
    std::uint64_t x = 0;
    if (!r.read_unsigned(x, std::numeric_limits<T>::max(), integer_name<T>())) return false;
    v = static_cast<T>(x);
  }
  return true;
}
inline bool json_read(Reader& r, double& v) { return r.read_double(v, "f64"); }
// Nearest single-precision value; beyond its range the value is infinite
// (done by hand: a plain conversion of such a double is undefined).
inline bool json_read(Reader& r, float& v) {
  double d = 0;
  if (!r.read_double(d, "f32")) return false;
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway past the largest float
  v = std::abs(d) >= kOverflow
          ? std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1))
          : static_cast<float>(d);
  return true;
}
bool json_read(Reader& r, nlohmann::json& v);  // any JSON value

inline void json_write(Writer& w, bool v) { w.boolean(v); }
inline void json_write(Writer& w, const std::string& v) { w.string(v); }
template <Integer T>
void json_write(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>)
    w.signed_integer(v);
  else
    w.unsigned_integer(v);
}
inline void json_write(Writer& w, double v) { w.f64(v); }
inline void json_write(Writer& w, float v) { w.f32(v); }
void json_write(Writer& w, const nlohmann::json& v);

inline void json_value(nlohmann::json& out, bool v) { out = v; }
inline void json_value(nlohmann::json& out, const std::string& v) { out = v; }
template <Integer T>
void json_value(nlohmann::json& out, T v) {
  out = v;
}
inline void json_value(nlohmann::json& out, double v) {
  if (std::isfinite(v))
    out = v;
  else
    out = nullptr;
}
inline void json_value(nlohmann::json& out, float v) { json_value(out, static_cast<double>(v)); }
inline void json_value(nlohmann::json& out, const nlohmann::json& v) { out = v; }

// Debug form (the text that error messages show for an unexpected value):
// strings quoted and escaped, optional values as None / Some(v), lists in
// brackets, records as `Name { key: value, ... }`.
void json_debug(std::string& out, bool v);
void json_debug(std::string& out, const std::string& v);
void json_debug(std::string& out, double v);
void json_debug(std::string& out, float v);
void json_debug(std::string& out, std::int64_t v);
void json_debug(std::string& out, std::uint64_t v);
void json_debug(std::string& out, const nlohmann::json& v);
template <Integer T>
void json_debug(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    json_debug(out, static_cast<std::int64_t>(v));
  else
    json_debug(out, static_cast<std::uint64_t>(v));
}

// ---------------------------------------------------------------- containers

// Enumerations (defined below) are declared before the containers: the value
// and debug forms of a list or optional of an enumeration look their item
// codec up from here, and their argument types (nlohmann::json, std::string)
// would not bring this namespace in later.
template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { json_enum_table(Tag<E>{}); };
template <JsonEnum E>
bool json_read(Reader& r, E& v);
template <JsonEnum E>
void json_write(Writer& w, E v);
template <JsonEnum E>
void json_value(nlohmann::json& out, E v);
template <JsonEnum E>
void json_debug(std::string& out, E v);

template <class T>
bool json_read(Reader& r, std::optional<T>& v);
template <class T>
bool json_read(Reader& r, std::vector<T>& v);
template <class T>
bool json_read(Reader& r, std::map<std::string, T>& v);
template <class T>
void json_write(Writer& w, const std::optional<T>& v);
template <class T>
void json_write(Writer& w, const std::vector<T>& v);
template <class T>
void json_write(Writer& w, const std::map<std::string, T>& v);
template <class T>
void json_value(nlohmann::json& out, const std::optional<T>& v);
template <class T>
void json_value(nlohmann::json& out, const std::vector<T>& v);
template <class T>
void json_value(nlohmann::json& out, const std::map<std::string, T>& v);
template <class T>
void json_debug(std::string& out, const std::optional<T>& v);
template <class T>
void json_debug(std::string& out, const std::vector<T>& v);
template <class T>
void json_debug(std::string& out, const std::map<std::string, T>& v);

template <class T>
bool json_read(Reader& r, std::optional<T>& v) {
  if (r.peek() == 'n') {
    v.reset();
    return r.read_null("unit");
  }
  return json_read(r, v.emplace());
}

template <class T>
bool json_read(Reader& r, std::vector<T>& v) {
  if (r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  v.clear();
  return read_elements(r, [&] { return json_read(r, v.emplace_back()); });
}

// A repeated key in a string map keeps its last value.
template <class T>
bool json_read(Reader& r, std::map<std::string, T>& v) {
  if (r.peek() != '{') return r.invalid_type("a map");
  if (!r.begin_object()) return false;
  v.clear();
  return read_members(r, [&](std::string_view key) {
    T item{};
    std::string k(key);
    if (!json_read(r, item)) return false;
    v.insert_or_assign(std::move(k), std::move(item));
    return true;
  });
}

template <class T>
void json_write(Writer& w, const std::optional<T>& v) {
  if (v)
    json_write(w, *v);
  else
    w.null();
}
template <class T>
void json_write(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& item : v) {
    w.element();
    json_write(w, item);
  }
  w.end_array();
}
template <class T>
void json_write(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, item] : v) {
    w.key(k);
    json_write(w, item);
  }
  w.end_object();
}

template <class T>
void json_value(nlohmann::json& out, const std::optional<T>& v) {
  if (v)
    json_value(out, *v);
  else
    out = nullptr;
}
template <class T>
void json_value(nlohmann::json& out, const std::vector<T>& v) {
  out = nlohmann::json::array();
  for (const auto& item : v) json_value(out.emplace_back(), item);
}
template <class T>
void json_value(nlohmann::json& out, const std::map<std::string, T>& v) {
  out = nlohmann::json::object();
  for (const auto& [k, item] : v) json_value(out[k], item);
}

template <class T>
void json_debug(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  json_debug(out, *v);
  out += ')';
}
template <class T>
void json_debug(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    json_debug(out, v[i]);
  }
  out += ']';
}
template <class T>
void json_debug(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, item] : v) {
    if (!first) out += ", ";
    first = false;
    json_debug(out, k);
    out += ": ";
    json_debug(out, item);
  }
  out += '}';
}

// ---------------------------------------------------------------- enumerations

// Reads an enumeration value: "name", {"name":null}, or (for tables that
// allow it, in buffered content) the value's number.
template <JsonEnum E>
bool json_read(Reader& r, E& v) {
  const EnumTable<E>& t = json_enum_table(Tag<E>{});
  auto lookup = [&](std::string_view name) {
    for (std::size_t i = 0; i < t.accepted.size(); ++i)
      if (t.accepted[i] == name) {
        v = t.accepted_values[i];
        return true;
      }
    return r.unknown_variant(name, t.accepted);
  };
  const int c = r.peek();
  if (c == '"') {
    std::string_view name;
    return r.read_string_view(name) && lookup(name);
  }
  if (c == '{') return read_unit_map(r, lookup);
  if (t.index_when_buffered && r.buffered() && c >= '0' && c <= '9') {
    std::uint64_t index = 0;
    const std::string expectation = "variant index 0 <= i < " + std::to_string(t.written.size());
    if (!r.read_unsigned(index, std::numeric_limits<std::uint64_t>::max(), expectation)) return false;
    if (index >= t.written.size()) return r.invalid_value(describe_unsigned(index), expectation);
    v = static_cast<E>(index);
    return true;
  }
  return r.invalid_type("string or map");
}

template <JsonEnum E>
std::string_view enum_name(E v) {
  return json_enum_table(Tag<E>{}).written[static_cast<std::size_t>(v)];
}
template <JsonEnum E>
void json_write(Writer& w, E v) {
  w.string(enum_name(v));
}
template <JsonEnum E>
void json_value(nlohmann::json& out, E v) {
  out = enum_name(v);
}
template <JsonEnum E>
void json_debug(std::string& out, E v) {
  out += display_name(enum_name(v));
}

template <class E, std::size_t N>
std::array<E, N> enum_sequence() {
  std::array<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<E>(i);
  return out;
}

// Defines the table of an enumeration declared with WEVI_JSON_ENUM whose
// values are numbered 0, 1, ... in the order of their one name each:
//   WEVI_JSON_ENUM_IMPL(ZivaraNodeKind, "wevi_vm_instance", "android_device", ...)
// An enumeration with more accepted names than values defines
// json_enum_table by hand (see EnumTable).
#define WEVI_JSON_ENUM_IMPL(E, ...)                                                        \
  const ::wevi_proto::json::EnumTable<E>& json_enum_table(::wevi_proto::json::Tag<E>) {    \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};                            \
    static const auto kValues = ::wevi_proto::json::enum_sequence<E, std::size(kNames)>(); \
    static const ::wevi_proto::json::EnumTable<E> table{kNames, kValues, kNames, false};   \
    return table;                                                                          \
  }

// ---------------------------------------------------------------- records

enum class Presence : std::uint8_t { Required, Default, Optional };
// Emit::OmitIfAbsent leaves out an absent optional member; Emit::OmitIfEmpty
// leaves out an empty list, map or text. Otherwise every member is written
// (an absent optional one as null).
enum class Emit : std::uint8_t { Always, OmitIfAbsent, OmitIfEmpty };
// Positional::Yes also reads the array form; a short array fails with the
// number of elements found. Positional::YesFieldIndex reads it too, but the
// fault names the position (from 0) of the first missing required member,
// as the cloud records report it. "with 1 element" for a one-member record.
enum class Positional : std::uint8_t { No, Yes, YesFieldIndex };

// A field table is data: each member is reached by its offset and coded
// through the codecs of its type, so the loops over the members (record.cpp)
// are compiled once for every record, and a record's source instantiates
// only the codecs of the member types it uses, once each.
namespace detail {

// The codecs of one member type, shared by every member of that type.
struct MemberCodec {
  bool (*read)(Reader&, void* member);
  void (*write)(Writer&, const void* member);
  void (*value)(nlohmann::json&, const void* member);
  void (*debug)(std::string&, const void* member);
  bool (*omitted)(const void* member, Emit emit);
  void (*assign)(void* member, const void* from);  // from == nullptr: T{}
};

template <class T>
bool read_member(Reader& r, void* m) {
  return json_read(r, *static_cast<T*>(m));
}
template <class T>
void write_member(Writer& w, const void* m) {
  json_write(w, *static_cast<const T*>(m));
}
template <class T>
void value_member(nlohmann::json& out, const void* m) {
  json_value(out, *static_cast<const T*>(m));
}
template <class T>
void debug_member(std::string& out, const void* m) {
  json_debug(out, *static_cast<const T*>(m));
}
template <class T>
bool omitted_member(const void* m, Emit emit) {
  const T& v = *static_cast<const T*>(m);
  if constexpr (requires { v.has_value(); })
    if (emit == Emit::OmitIfAbsent) return !v.has_value();
  if constexpr (requires { v.empty(); })
    if (emit == Emit::OmitIfEmpty) return v.empty();
  return false;
}
template <class T>
void assign_member(void* m, const void* from) {
  if (from)
    *static_cast<T*>(m) = *static_cast<const T*>(from);
  else
    *static_cast<T*>(m) = T{};
}
template <class T>
inline constexpr MemberCodec kMemberCodec{&read_member<T>,  &write_member<T>,   &value_member<T>,
                                          &debug_member<T>, &omitted_member<T>, &assign_member<T>};

// The offset of a member in its record: under the Itanium C++ ABI (g++ and
// clang on Linux) a pointer to a data member holds exactly that.
template <class R, class T>
std::ptrdiff_t offset_of(T R::* member) {
  static_assert(sizeof(member) == sizeof(std::ptrdiff_t));
  return std::bit_cast<std::ptrdiff_t>(member);
}

}  // namespace detail

// One member of a record's field table.
struct FieldInfo {
  std::string_view key;
  Presence presence = Presence::Required;
  Emit emit = Emit::Always;
  const detail::MemberCodec* codec = nullptr;
  std::ptrdiff_t offset = 0;
  std::shared_ptr<const void> fallback;  // Presence::Default; otherwise the type's T{}
  // Writes the member's value in the debug form instead of json_debug
  // (redactions: a secret, a long payload): `debug` called through
  // `debug_with`, which knows its type.
  void (*debug)() = nullptr;
  void (*debug_with)(void (*debug)(), std::string& out, const void* member) = nullptr;

  void* in(void* rec) const { return static_cast<char*>(rec) + offset; }
  const void* in(const void* rec) const { return static_cast<const char*>(rec) + offset; }
};

// A field of record R holding a T; record<R> takes only fields of R.
template <class R, class T>
struct Field {
  FieldInfo info;
};

// The field with its debug form written by `fn`.
template <class R, class T>
Field<R, T> debug_as(Field<R, T> f, void (*fn)(std::string& out, const T& v)) {
  f.info.debug = reinterpret_cast<void (*)()>(fn);
  f.info.debug_with = [](void (*debug)(), std::string& out, const void* m) {
    reinterpret_cast<void (*)(std::string&, const T&)>(debug)(out, *static_cast<const T*>(m));
  };
  return f;
}

template <class R, class T>
Field<R, T> required(std::string_view key, T R::* member, Emit emit = Emit::Always) {
  return {
      {key, Presence::Required, emit, &detail::kMemberCodec<T>, detail::offset_of(member), nullptr, nullptr, nullptr}};
}
template <class R, class T>
Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::* member, Emit emit = Emit::Always) {
  return {{key, Presence::Optional, emit, &detail::kMemberCodec<std::optional<T>>, detail::offset_of(member), nullptr,
           nullptr, nullptr}};
}
template <class R, class T, class D>
Field<R, T> defaulted(std::string_view key, T R::* member, D&& fallback, Emit emit = Emit::Always) {
  return {{key, Presence::Default, emit, &detail::kMemberCodec<T>, detail::offset_of(member),
           std::make_shared<const T>(std::forward<D>(fallback)), nullptr, nullptr}};
}

// The field table of a record, whatever its type.
struct RecordTable {
  std::string_view name;
  Positional positional = Positional::No;
  std::vector<FieldInfo> fields;    // in declaration order
  std::string expecting;            // "struct <name>"
  std::vector<std::size_t> by_key;  // field indices in key byte order (value form)
  std::vector<std::size_t> rank;    // each field's place in by_key
  // Each field's key as the writer writes it after a comma, quoted and with
  // its colon: a member is written without escaping its key again.
  std::vector<std::string> heads;
};
// Orders the keys of a table (record() checks that it has at most 64 members).
RecordTable make_record_table(std::string_view name, Positional positional, std::vector<FieldInfo> fields);

// The field table of record R.
template <class R>
struct RecordSpec : RecordTable {};

template <class R, class... T>
RecordSpec<R> record(std::string_view name, Positional positional, Field<R, T>... fields) {
  static_assert(sizeof...(T) <= 64, "a record has at most 64 members");
  return {make_record_table(name, positional, {std::move(fields.info)...})};
}

// The codecs of any record from its table (record.cpp).
namespace detail {
bool read_record_as(Reader& r, void* rec, const RecordTable& table, std::string_view expecting, Positional positional);
bool read_positional_rest(Reader& r, void* rec, const RecordTable& table, bool& first, std::size_t taken);
void write_record(Writer& w, const void* rec, const RecordTable& table);
void write_members(Writer& w, const void* rec, const RecordTable& table);
void value_record(nlohmann::json& out, const void* rec, const RecordTable& table);
void debug_record(std::string& out, const void* rec, const RecordTable& table);
}  // namespace detail

// The positional form from the array elements that follow the `taken` ones
// the caller read itself (`first` as Reader::next_element left it), then the
// array's end: for messages whose array form begins with their tag.
template <class R>
bool read_positional_rest(Reader& r, R& rec, const RecordSpec<R>& table, bool& first, std::size_t taken = 0) {
  return detail::read_positional_rest(r, &rec, table, first, taken);
}

// Reads a record whose expectation text and positional rule the caller gives
// (the params of a tagged message are read as "struct variant ...").
template <class R>
bool read_record_as(Reader& r, R& rec, const RecordSpec<R>& table, std::string_view expecting, Positional positional) {
  return detail::read_record_as(r, &rec, table, expecting, positional);
}

template <class R>
void write_record(Writer& w, const R& rec, const RecordSpec<R>& table) {
  detail::write_record(w, &rec, table);
}

// The members alone, in declaration order, every one written: for a caller
// that writes keys of its own around them in one object.
template <class R>
void write_members(Writer& w, const R& rec, const RecordSpec<R>& table) {
  detail::write_members(w, &rec, table);
}

template <class R>
void value_record(nlohmann::json& out, const R& rec, const RecordSpec<R>& table) {
  detail::value_record(out, &rec, table);
}

template <class R>
void debug_record(std::string& out, const R& rec, const RecordSpec<R>& table) {
  detail::debug_record(out, &rec, table);
}

// Defines the codecs of a record declared with WEVI_JSON_RECORD, from one
// field table:
//   WEVI_JSON_RECORD_IMPL(StopTarget, "StopTarget", json::Positional::No,
//                         json::required("target_id", &StopTarget::target_id))
#define WEVI_JSON_RECORD_IMPL(T, NAME, POSITIONAL, ...)                                                              \
  static const ::wevi_proto::json::RecordSpec<T>& json_table_of(::wevi_proto::json::Tag<T>) {                        \
    static const auto table = ::wevi_proto::json::record<T>(NAME, POSITIONAL, __VA_ARGS__);                          \
    return table;                                                                                                    \
  }                                                                                                                  \
  bool json_read_as(::wevi_proto::json::Reader& r, T& v, std::string_view expecting) {                               \
    return ::wevi_proto::json::detail::read_record_as(r, &v, json_table_of(::wevi_proto::json::Tag<T>{}), expecting, \
                                                      ::wevi_proto::json::Positional::No);                           \
  }                                                                                                                  \
  bool json_read(::wevi_proto::json::Reader& r, T& v) {                                                              \
    const auto& table = json_table_of(::wevi_proto::json::Tag<T>{});                                                 \
    return ::wevi_proto::json::detail::read_record_as(r, &v, table, table.expecting, table.positional);              \
  }                                                                                                                  \
  void json_write(::wevi_proto::json::Writer& w, const T& v) {                                                       \
    ::wevi_proto::json::detail::write_record(w, &v, json_table_of(::wevi_proto::json::Tag<T>{}));                    \
  }                                                                                                                  \
  void json_value(::nlohmann::json& out, const T& v) {                                                               \
    ::wevi_proto::json::detail::value_record(out, &v, json_table_of(::wevi_proto::json::Tag<T>{}));                  \
  }                                                                                                                  \
  void json_debug(std::string& out, const T& v) {                                                                    \
    ::wevi_proto::json::detail::debug_record(out, &v, json_table_of(::wevi_proto::json::Tag<T>{}));                  \
  }

// ---------------------------------------------------------------- entry points

// Prints a value compactly without throwing (invalid UTF-8 is replaced).
std::string dump_value(const nlohmann::json& v);

// One value of T is the whole text (blanks around it allowed).
template <class T>
std::expected<T, JsonError> read_text(std::string_view text) {
  Reader r(text);
  T v{};
  if (!json_read(r, v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

// T from an in-memory value; faults carry no position.
template <class T>
std::expected<T, JsonError> read_value(const nlohmann::json& value) {
  const std::string text = dump_value(value);
  Reader r(text, Reader::Source::Value);
  T v{};
  if (!json_read(r, v) || !r.finish()) {
    JsonError e = r.error();
    e.position.reset();
    return std::unexpected(std::move(e));
  }
  return v;
}

template <class T>
std::string write_text(const T& v) {
  std::string out;
  Writer w(out);
  json_write(w, v);
  return out;
}

// The text form indented two blanks per level, members in declaration order
// (the form of the files people may read and edit).
template <class T>
std::string write_pretty_text(const T& v) {
  return indent_text(write_text(v));
}

// The compact text of write_value(v), without building the value.
template <class T>
std::string write_value_text(const T& v) {
  std::string out;
  Writer w(out, Writer::Form::Value);
  json_write(w, v);
  return out;
}

template <class T>
nlohmann::json write_value(const T& v) {
  nlohmann::json out;
  json_value(out, v);
  return out;
}

template <class T>
std::string debug_text(const T& v) {
  std::string out;
  json_debug(out, v);
  return out;
}

}  // namespace wevi_proto::json
