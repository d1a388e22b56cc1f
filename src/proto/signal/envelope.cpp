#include "proto/signal/envelope.hpp"

#include <array>
#include <optional>

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {
namespace {

using json::Reader;
using Payload = SignalEnvelope::Payload;
constexpr std::size_t kCount = SignalEnvelope::kTypeCount;

constexpr std::string_view kEnvelope = "adjacently tagged enum SignalEnvelope";

// What each type's payload is read and written with, by type number.
struct TypeCodec {
  std::string_view name;
  std::string expecting;  // "struct variant SignalEnvelope::Error"
  bool (*read)(Reader&, Payload&, std::string_view expecting);
  void (*write)(json::Writer&, const Payload&);
};

template <class P>
TypeCodec codec_for() {
  return {P::kType, "struct variant SignalEnvelope::" + std::string(P::kVariant),
          [](Reader& r, Payload& out, std::string_view expecting) {
            P p{};
            if (!json_read_as(r, p, expecting)) return false;
            out = std::move(p);
            return true;
          },
          [](json::Writer& w, const Payload& p) { json_write(w, std::get<P>(p)); }};
}

template <class... P>
std::array<TypeCodec, kCount> make_codecs(std::variant<P...>*) {
  return {codec_for<P>()...};
}

const std::array<TypeCodec, kCount>& codecs() {
  static const auto t = make_codecs(static_cast<Payload*>(nullptr));
  return t;
}

const std::array<std::string_view, kCount>& names() {
  static const auto t = [] {
    std::array<std::string_view, kCount> n{};
    for (std::size_t i = 0; i < kCount; ++i) n[i] = codecs()[i].name;
    return n;
  }();
  return t;
}

bool read_type(Reader& r, std::size_t& out) {
  std::string_view name;
  if (!r.read_string_view(name, "variant identifier")) return false;
  for (std::size_t i = 0; i < kCount; ++i)
    if (names()[i] == name) {
      out = i;
      return true;
    }
  return r.unknown_variant(name, names());
}

bool read_payload(Reader& r, std::size_t type, Payload& out) {
  const TypeCodec& c = codecs()[type];
  return c.read(r, out, c.expecting);
}

bool read_object_form(Reader& r, Payload& out) {
  if (!r.begin_object()) return false;
  std::optional<std::size_t> type;
  bool have_payload = false;
  std::optional<std::size_t> captured;  // offset of a payload that came before its type
  int captured_depth = 0;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step step = r.next_key(first, key);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    if (key == "type") {
      if (type) return r.duplicate_field("type");
      std::size_t t = 0;
      if (!read_type(r, t)) return false;
      type = t;
      if (captured) {
        Reader again = r.nested(*captured, captured_depth, /*buffered=*/true);
        if (!read_payload(again, t, out)) {
          r = std::move(again);  // keep the fault with its position
          return false;
        }
        have_payload = true;
      }
    } else if (key == "payload") {
      if (have_payload || captured) return r.duplicate_field("payload");
      if (type) {
        if (!read_payload(r, *type, out)) return false;
        have_payload = true;
      } else {
        r.peek();
        captured = r.offset();
        captured_depth = r.depth();
        if (!r.skip_value()) return false;
      }
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (!type) return r.missing_field("type");
  if (!have_payload) return r.missing_field("payload");
  return true;
}

bool read_array_form(Reader& r, Payload& out) {
  if (!r.begin_array()) return false;
  bool first = true;
  auto element = [&](int n) {
    switch (r.next_element(first)) {
      case Reader::Step::Item: return true;
      case Reader::Step::Fault: return false;
      case Reader::Step::End: break;
    }
    return r.fail_here("invalid length " + std::to_string(n) + ", expected " + std::string(kEnvelope));
  };
  std::size_t type = 0;
  return element(0) && read_type(r, type) && element(1) && read_payload(r, type, out) && r.end_array_early();
}

}  // namespace

std::string_view SignalEnvelope::type_name() const { return names()[payload_.index()]; }

std::span<const std::string_view> SignalEnvelope::type_names() { return names(); }

std::string SignalEnvelope::serialize_json() const {
  std::string out;
  json::Writer w(out);
  w.raw("{\"type\":");
  w.string(type_name());
  w.raw(",\"payload\":");
  codecs()[payload_.index()].write(w, payload_);
  w.raw("}");
  return out;
}

std::expected<SignalEnvelope, json::JsonError> SignalEnvelope::deserialize_json(std::string_view text) {
  Reader r(text);
  Payload payload;
  bool ok = false;
  switch (r.peek()) {
    case '{': ok = read_object_form(r, payload); break;
    case '[': ok = read_array_form(r, payload); break;
    default: ok = r.invalid_type(kEnvelope);
  }
  if (!ok || !r.finish()) return std::unexpected(r.error());
  return SignalEnvelope(std::move(payload));
}

}  // namespace wevi_proto::cloud
