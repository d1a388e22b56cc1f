#include "proto/signal/envelope.hpp"

#include <array>

#include "proto/json/record.hpp"
#include "proto/json/tagged.hpp"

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

// The payload is read in place and the alternative taken by its index.
template <std::size_t I>
TypeCodec codec_for() {
  using P = std::variant_alternative_t<I, Payload>;
  return {
      P::kType, "struct variant SignalEnvelope::" + std::string(P::kVariant),
      [](Reader& r, Payload& out, std::string_view expecting) { return json_read_as(r, out.emplace<I>(), expecting); },
      [](json::Writer& w, const Payload& p) { json_write(w, std::get<I>(p)); }};
}

template <std::size_t... I>
std::array<TypeCodec, kCount> make_codecs(std::index_sequence<I...>) {
  return {codec_for<I>()...};
}

const std::array<TypeCodec, kCount>& codecs() {
  static const auto t = make_codecs(std::make_index_sequence<kCount>{});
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

// The payload of the type that "type" names; every type has one.
class PayloadContent final : public json::TaggedContent {
 public:
  bool read(Reader& r, std::size_t type) override {
    const TypeCodec& c = codecs()[type];
    return c.read(r, payload, c.expecting);
  }
  bool missing(Reader& r, std::size_t) override { return r.missing_field("payload"); }
  Payload payload;
};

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
  static const json::TaggedSpec table{"type", "payload", kEnvelope, names()};
  Reader r(text);
  PayloadContent content;
  if (!json::read_tagged(r, table, content)) return std::unexpected(r.error());
  return SignalEnvelope(std::move(content.payload));
}

}  // namespace wevi_proto::cloud
