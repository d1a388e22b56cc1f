#include "proto/request/request.hpp"

#include <array>

#include "proto/json/record.hpp"
#include "proto/json/tagged.hpp"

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

// The params are read in place and the alternative taken by its index (the
// method's number): a fifty-alternative variant assigned from each params
// type would weigh every alternative against it, for every method.
template <class P>
MethodCodec codec_for() {
  constexpr auto I = static_cast<std::size_t>(P::kMethod);
  if constexpr (kIsUnit<P>) {
    return {[](Reader&, Params& out, std::string_view) {
              out.emplace<I>();
              return true;
            },
            nullptr, nullptr};
  } else {
    return {
        [](Reader& r, Params& out, std::string_view expecting) { return json_read_as(r, out.emplace<I>(), expecting); },
        [](json::Writer& w, const Params& p) { json_write(w, std::get<I>(p)); },
        [](nlohmann::json& out, const Params& p) { json_value(out, std::get<I>(p)); }};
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

// What the params of each method are measured against in faults:
// "unit variant WrpRpcRequest::ListTargets", "struct variant WrpRpcRequest::StopTarget".
const std::string& expectation(WrpMethod m) {
  static const auto texts = [] {
    std::array<std::string, kWrpMethodCount> t;
    for (std::size_t i = 0; i < kWrpMethodCount; ++i) {
      const WrpMethodInfo& info = method_info(static_cast<WrpMethod>(i));
      t[i] =
          (info.unit ? "unit variant WrpRpcRequest::" : "struct variant WrpRpcRequest::") + std::string(info.variant);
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

class ParamsContent final : public json::TaggedContent {
 public:
  bool read(Reader& r, std::size_t variant) override { return read_params(r, static_cast<WrpMethod>(variant), params); }
  // Only a unit method may end without "params".
  bool missing(Reader& r, std::size_t variant) override {
    const auto m = static_cast<WrpMethod>(variant);
    if (!method_info(m).unit) return r.missing_field("params");
    return codecs()[variant].read(r, params, {});
  }
  Params params;
};

const json::TaggedSpec kRequestEnvelope{"method", "params", kEnvelope, method_wire_names(), false};

}  // namespace

static_assert(std::is_nothrow_move_constructible_v<WrpRpcRequest::Params> &&
              std::is_nothrow_move_assignable_v<WrpRpcRequest::Params>);
WrpRpcRequest::WrpRpcRequest(const WrpRpcRequest&) = default;
WrpRpcRequest::WrpRpcRequest(WrpRpcRequest&&) noexcept = default;
WrpRpcRequest& WrpRpcRequest::operator=(const WrpRpcRequest&) = default;
WrpRpcRequest& WrpRpcRequest::operator=(WrpRpcRequest&&) noexcept = default;
WrpRpcRequest::~WrpRpcRequest() = default;
bool operator==(const WrpRpcRequest&, const WrpRpcRequest&) = default;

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

std::expected<WrpRpcRequest, json::JsonError> WrpRpcRequest::deserialize_json(std::string_view text,
                                                                              std::optional<std::uint64_t>* req_id) {
  Reader r(text);
  ParamsContent content;
  std::optional<std::uint64_t> number;
  if (req_id) content.request_number = &number;
  if (!json::read_tagged(r, kRequestEnvelope, content)) {
    if (req_id) *req_id = scan_request_id(text);  // a number in a text that is no request
    return std::unexpected(r.error());
  }
  if (req_id) *req_id = number;
  return WrpRpcRequest(std::move(content.params));
}

// The value form printed: "method" < "params" < "req_id", params sorted by
// key; written directly instead of through a value tree.
std::string serialize_call(const WrpRpcRequest& request, std::uint64_t req_id) {
  std::string out;
  json::Writer w(out, json::Writer::Form::Value);
  request.serialize_json(w);
  out.pop_back();
  out += ",\"req_id\":";
  w.unsigned_integer(req_id);
  out.push_back('}');
  return out;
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
    if (!(key == "req_id" ? json::read_request_number(r, id) : r.skip_value())) return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return id;
}

}  // namespace wevi_proto
