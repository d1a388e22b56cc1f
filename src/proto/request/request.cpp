#include "proto/request/request.hpp"

#include <array>

#include "proto/json/record.hpp"

namespace wevi_proto {
namespace {

using json::Reader;
using Params = WrpRpcRequest::Params;

constexpr std::string_view kEnvelope = "adjacently tagged enum WrpRpcRequest";

// Reader and writers of one method's params (no writers for unit methods).
struct MethodCodec {
  bool (*read)(Reader&, Params&, std::string_view expecting) = nullptr;
  void (*write)(json::Writer&, const Params&) = nullptr;
  void (*value)(nlohmann::json&, const Params&) = nullptr;
};

template <class P>
constexpr bool kIsUnit = std::is_empty_v<P>;

template <class P>
MethodCodec codec_for() {
  if constexpr (kIsUnit<P>) {
    return {[](Reader&, Params& out, std::string_view) {
              out = P{};
              return true;
            },
            nullptr, nullptr};
  } else {
    return {[](Reader& r, Params& out, std::string_view expecting) {
              P p{};
              if (!json_read_as(r, p, expecting)) return false;
              out = std::move(p);
              return true;
            },
            [](json::Writer& w, const Params& p) { json_write(w, std::get<P>(p)); },
            [](nlohmann::json& out, const Params& p) { json_value(out, std::get<P>(p)); }};
  }
}

// The variant holds one alternative per method, at the method's number.
template <class... P>
constexpr bool methods_in_order(std::variant<P...>*) {
  std::size_t i = 0;
  return sizeof...(P) == kWrpMethodCount && ((static_cast<std::size_t>(P::kMethod) == i++) && ...);
}
static_assert(methods_in_order(static_cast<Params*>(nullptr)));

template <class... P>
std::array<MethodCodec, kWrpMethodCount> make_codecs(std::variant<P...>*) {
  std::array<MethodCodec, kWrpMethodCount> t{};
  ((t[static_cast<std::size_t>(P::kMethod)] = codec_for<P>()), ...);
  return t;
}

const std::array<MethodCodec, kWrpMethodCount>& codecs() {
  static const auto t = make_codecs(static_cast<Params*>(nullptr));
  return t;
}

bool read_method(Reader& r, WrpMethod& out) {
  std::string_view name;
  if (!r.read_string_view(name, "variant identifier")) return false;
  if (auto m = find_method(name)) {
    out = *m;
    return true;
  }
  const auto& names = method_wire_names();
  return r.unknown_variant(name, names);
}

// What the params of each method are measured against in faults:
// "unit variant WrpRpcRequest::ListTargets", "struct variant WrpRpcRequest::StopTarget".
const std::string& expectation(WrpMethod m) {
  static const auto texts = [] {
    std::array<std::string, kWrpMethodCount> t;
    for (std::size_t i = 0; i < kWrpMethodCount; ++i) {
      const WrpMethodInfo& info = method_info(static_cast<WrpMethod>(i));
      t[i] = (info.unit ? "unit variant WrpRpcRequest::" : "struct variant WrpRpcRequest::") + std::string(info.variant);
    }
    return t;
  }();
  return texts[static_cast<std::size_t>(m)];
}

// Reads the params value of `m` at the reader's position.
bool read_params(Reader& r, WrpMethod m, Params& out) {
  const MethodCodec& c = codecs()[static_cast<std::size_t>(m)];
  const std::string& expecting = expectation(m);
  if (method_info(m).unit) return r.read_null(expecting) && c.read(r, out, {});
  return c.read(r, out, expecting);
}

bool read_object_form(Reader& r, Params& out) {
  if (!r.begin_object()) return false;
  std::optional<WrpMethod> method;
  bool have_params = false;
  std::optional<std::size_t> captured;  // offset of params that came before the method
  int captured_depth = 0;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step step = r.next_key(first, key);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    if (key == "method") {
      if (method) return r.duplicate_field("method");
      WrpMethod m{};
      if (!read_method(r, m)) return false;
      method = m;
      if (captured) {
        Reader again = r.nested(*captured, captured_depth, /*buffered=*/true);
        if (!read_params(again, m, out)) {
          r = std::move(again);  // keep the fault with its position
          return false;
        }
        have_params = true;
      }
    } else if (key == "params") {
      if (have_params || captured) return r.duplicate_field("params");
      if (method) {
        if (!read_params(r, *method, out)) return false;
        have_params = true;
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
  if (!method) return r.missing_field("method");
  if (!have_params) {
    if (!method_info(*method).unit) return r.missing_field("params");
    out = Params{};
    return codecs()[static_cast<std::size_t>(*method)].read(r, out, {});
  }
  return true;
}

bool read_array_form(Reader& r, Params& out) {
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
  WrpMethod m{};
  return element(0) && read_method(r, m) && element(1) && read_params(r, m, out) && r.end_array_early();
}

}  // namespace

WrpMethod WrpRpcRequest::method() const { return static_cast<WrpMethod>(params_.index()); }

void WrpRpcRequest::serialize_json(json::Writer& w) const {
  const WrpMethod m = method();
  w.raw("{\"method\":");
  w.string(method_info(m).wire);
  if (const auto& c = codecs()[static_cast<std::size_t>(m)]; c.write) {
    w.raw(",\"params\":");
    c.write(w, params_);
  }
  w.raw("}");
}

std::string WrpRpcRequest::to_text() const {
  std::string out;
  json::Writer w(out);
  serialize_json(w);
  return out;
}

nlohmann::json WrpRpcRequest::to_value() const {
  const WrpMethod m = method();
  nlohmann::json out = nlohmann::json::object();
  out["method"] = method_info(m).wire;
  if (const auto& c = codecs()[static_cast<std::size_t>(m)]; c.value) c.value(out["params"], params_);
  return out;
}

std::expected<WrpRpcRequest, json::JsonError> WrpRpcRequest::deserialize_json(std::string_view text) {
  Reader r(text);
  Params params;
  bool ok = false;
  switch (r.peek()) {
    case '{': ok = read_object_form(r, params); break;
    case '[': ok = read_array_form(r, params); break;
    default: ok = r.invalid_type(kEnvelope);
  }
  if (!ok || !r.finish()) return std::unexpected(r.error());
  return WrpRpcRequest(std::move(params));
}

std::string serialize_call(const WrpRpcRequest& request, std::uint64_t req_id) {
  nlohmann::json v = request.to_value();
  v["req_id"] = req_id;
  return json::dump_value(v);
}

std::optional<std::uint64_t> scan_request_id(std::string_view text) {
  Reader r(text);
  if (r.peek() != '{') return std::nullopt;  // not an object (or not JSON): no number
  if (!r.begin_object()) return std::nullopt;
  std::optional<std::uint64_t> id;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step step = r.next_key(first, key);
    if (step == Reader::Step::Fault) return std::nullopt;
    if (step == Reader::Step::End) break;
    if (key == "req_id") {
      const int c = r.peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        json::Number n;
        if (!r.read_number(n)) return std::nullopt;
        if (n.kind == json::Number::Kind::Unsigned) id = n.u;
        else id.reset();
        continue;
      }
      id.reset();
    }
    if (!r.skip_value()) return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return id;
}

}  // namespace wevi_proto
