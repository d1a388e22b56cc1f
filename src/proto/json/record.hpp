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

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
  bool first = true;
  for (;;) {
    switch (r.next_element(first)) {
      case Reader::Step::End:
        return true;
      case Reader::Step::Fault:
        return false;
      case Reader::Step::Item:
        if (!json_read(r, v.emplace_back())) return false;
    }
  }
}

// A repeated key in a string map keeps its last value.
template <class T>
bool json_read(Reader& r, std::map<std::string, T>& v) {
  if (r.peek() != '{') return r.invalid_type("a map");
  if (!r.begin_object()) return false;
  v.clear();
  bool first = true;
  std::string_view key;
  for (;;) {
    switch (r.next_key(first, key)) {
      case Reader::Step::End:
        return true;
      case Reader::Step::Fault:
        return false;
      case Reader::Step::Item: {
        T item{};
        std::string k(key);
        if (!json_read(r, item)) return false;
        v.insert_or_assign(std::move(k), std::move(item));
      }
    }
  }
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
  if (c == '{') {
    if (!r.begin_object()) return false;
    bool first = true;
    std::string_view key;
    switch (r.next_key(first, key)) {
      case Reader::Step::Fault:
        return false;
      case Reader::Step::End:
        return r.invalid_value("map", "map with a single key");
      case Reader::Step::Item:
        break;
    }
    if (!lookup(key) || !r.read_null("unit")) return false;
    switch (r.next_key(first, key)) {
      case Reader::Step::Fault:
        return false;
      case Reader::Step::End:
        return true;
      case Reader::Step::Item:
        return r.invalid_value("map", "map with a single key");
    }
    return false;
  }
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

template <class R, class T>
struct Field {
  std::string_view key;
  T R::* member;
  Presence presence;
  Emit emit;
  T fallback;
  // Writes the member's value in the debug form instead of json_debug
  // (redactions: a secret, a long payload).
  void (*debug)(std::string& out, const T& v) = nullptr;
};

// The field with its debug form written by `fn`.
template <class R, class T>
Field<R, T> debug_as(Field<R, T> f, void (*fn)(std::string& out, const T& v)) {
  f.debug = fn;
  return f;
}

template <class R, class T>
Field<R, T> required(std::string_view key, T R::* member, Emit emit = Emit::Always) {
  return {key, member, Presence::Required, emit, T{}, nullptr};
}
template <class R, class T>
Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::* member, Emit emit = Emit::Always) {
  return {key, member, Presence::Optional, emit, std::nullopt, nullptr};
}
template <class R, class T, class D>
Field<R, T> defaulted(std::string_view key, T R::* member, D&& fallback, Emit emit = Emit::Always) {
  return {key, member, Presence::Default, emit, T(std::forward<D>(fallback)), nullptr};
}

template <class R, class... F>
struct RecordSpec {
  std::string_view name;
  Positional positional;
  std::tuple<F...> fields;
  std::string expecting;                         // "struct <name>"
  std::array<std::size_t, sizeof...(F)> by_key;  // field indices in key byte order (value form)
};

template <class R, class... F>
RecordSpec<R, F...> record(std::string_view name, Positional positional, F... fields) {
  static_assert(sizeof...(F) <= 64, "a record has at most 64 members");
  const std::array<std::string_view, sizeof...(F)> keys{fields.key...};
  std::array<std::size_t, sizeof...(F)> by_key{};
  for (std::size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return {name, positional, std::tuple<F...>(std::move(fields)...), "struct " + std::string(name), by_key};
}

namespace detail {

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}
template <class T>
bool is_absent(const T& v) {
  if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else
    return false;
}
template <class R, class T>
bool emitted(const Field<R, T>& f, const R& rec) {
  const T& v = rec.*f.member;
  if (f.emit == Emit::OmitIfAbsent) return !is_absent(v);
  if (f.emit == Emit::OmitIfEmpty) return !is_empty_value(v);
  return true;
}

// Calls fn(index, field) for each field until one returns true.
template <class Tuple, class Fn>
bool any_field(const Tuple& t, Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return (fn(i++, f) || ...);
      },
      t);
}

template <class R, class Table>
bool read_object(Reader& r, R& rec, const Table& table) {
  if (!r.begin_object()) return false;
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step step = r.next_key(first, key);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    bool ok = true;
    const bool known = any_field(table.fields, [&](std::size_t i, const auto& f) {
      if (f.key != key) return false;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit)
        ok = r.duplicate_field(key);
      else
        ok = json_read(r, rec.*f.member);
      seen |= bit;
      return true;
    });
    if (!known) ok = r.skip_value();
    if (!ok) return false;
  }
  bool ok = true;
  any_field(table.fields, [&](std::size_t i, const auto& f) {
    if (seen & (std::uint64_t{1} << i)) return false;
    if (f.presence == Presence::Required) {
      ok = r.missing_field(f.key);
      return true;
    }
    rec.*f.member = f.fallback;
    return false;
  });
  return ok;
}

}  // namespace detail

// The positional form from the array elements that follow the `taken` ones
// the caller read itself (`first` as Reader::next_element left it), then the
// array's end: for messages whose array form begins with their tag.
template <class R, class Table>
bool read_positional_rest(Reader& r, R& rec, const Table& table, bool& first, std::size_t taken = 0) {
  constexpr std::size_t count = std::tuple_size_v<decltype(table.fields)>;
  bool ended = false;
  bool ok = true;
  std::size_t found = 0;
  detail::any_field(table.fields, [&](std::size_t i, const auto& f) {
    if (!ended) {
      const Reader::Step step = r.next_element(first);
      if (step == Reader::Step::Fault) return !(ok = false);
      if (step == Reader::Step::Item) {
        ++found;
        return !(ok = json_read(r, rec.*f.member));
      }
      ended = true;
    }
    if (f.presence != Presence::Default) {
      const std::size_t n = table.positional == Positional::YesFieldIndex ? i : found;
      ok = r.fail_here("invalid length " + std::to_string(n) + ", expected " + table.expecting + " with " +
                       std::to_string(count) + (count == 1 ? " element" : " elements"));
      return true;
    }
    rec.*f.member = f.fallback;
    return false;
  });
  if (!ok) return false;
  return ended || r.end_array_early(taken + found);
}

// Reads a record whose expectation text and positional rule the caller gives
// (the params of a tagged message are read as "struct variant ...").
template <class R, class Table>
bool read_record_as(Reader& r, R& rec, const Table& table, std::string_view expecting, Positional positional) {
  const int c = r.peek();
  if (c == '{') return detail::read_object(r, rec, table);
  if (c == '[' && positional != Positional::No) {
    if (!r.begin_array()) return false;
    bool first = true;
    return read_positional_rest(r, rec, table, first);
  }
  return r.invalid_type(expecting);
}

namespace detail {
// Calls fn(field) for the field at run-time index i.
template <class Tuple, class Fn, std::size_t... I>
void with_field(const Tuple& t, std::size_t i, Fn&& fn, std::index_sequence<I...>) {
  ((I == i ? (fn(std::get<I>(t)), 0) : 0), ...);
}
}  // namespace detail

template <class R, class Table>
void write_record(Writer& w, const R& rec, const Table& table) {
  auto member = [&](const auto& f) {
    if (!detail::emitted(f, rec)) return;
    w.key(f.key);
    json_write(w, rec.*f.member);
  };
  w.begin_object();
  if (w.value_form()) {
    constexpr std::size_t n = std::tuple_size_v<decltype(table.fields)>;
    for (std::size_t i : table.by_key) detail::with_field(table.fields, i, member, std::make_index_sequence<n>{});
  } else {
    std::apply([&](const auto&... f) { (member(f), ...); }, table.fields);
  }
  w.end_object();
}

template <class R, class Table>
void value_record(nlohmann::json& out, const R& rec, const Table& table) {
  out = nlohmann::json::object();
  std::apply(
      [&](const auto&... f) {
        ((detail::emitted(f, rec) ? (json_value(out[std::string(f.key)], rec.*f.member), 0) : 0), ...);
      },
      table.fields);
}

template <class R, class Table>
void debug_record(std::string& out, const R& rec, const Table& table) {
  out += table.name;
  if constexpr (std::tuple_size_v<decltype(table.fields)> > 0) {
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? " { " : ", ", first = false, out += f.key, out += ": ",
            f.debug ? f.debug(out, rec.*f.member) : json_debug(out, rec.*f.member)),
           ...);
        },
        table.fields);
    out += " }";
  }
}

// Defines the codecs of a record declared with WEVI_JSON_RECORD, from one
// field table:
//   WEVI_JSON_RECORD_IMPL(StopTarget, "StopTarget", json::Positional::No,
//                         json::required("target_id", &StopTarget::target_id))
#define WEVI_JSON_RECORD_IMPL(T, NAME, POSITIONAL, ...)                                                     \
  static const auto& json_table_of(::wevi_proto::json::Tag<T>) {                                            \
    static const auto table = ::wevi_proto::json::record<T>(NAME, POSITIONAL, __VA_ARGS__);                 \
    return table;                                                                                           \
  }                                                                                                         \
  bool json_read_as(::wevi_proto::json::Reader& r, T& v, std::string_view expecting) {                      \
    return ::wevi_proto::json::read_record_as(r, v, json_table_of(::wevi_proto::json::Tag<T>{}), expecting, \
                                              ::wevi_proto::json::Positional::No);                          \
  }                                                                                                         \
  bool json_read(::wevi_proto::json::Reader& r, T& v) {                                                     \
    const auto& table = json_table_of(::wevi_proto::json::Tag<T>{});                                        \
    return ::wevi_proto::json::read_record_as(r, v, table, table.expecting, table.positional);              \
  }                                                                                                         \
  void json_write(::wevi_proto::json::Writer& w, const T& v) {                                              \
    ::wevi_proto::json::write_record(w, v, json_table_of(::wevi_proto::json::Tag<T>{}));                    \
  }                                                                                                         \
  void json_value(::nlohmann::json& out, const T& v) {                                                      \
    ::wevi_proto::json::value_record(out, v, json_table_of(::wevi_proto::json::Tag<T>{}));                  \
  }                                                                                                         \
  void json_debug(std::string& out, const T& v) {                                                           \
    ::wevi_proto::json::debug_record(out, v, json_table_of(::wevi_proto::json::Tag<T>{}));                  \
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
