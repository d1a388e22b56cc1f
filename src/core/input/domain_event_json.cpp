// JSON form of InputDomainEvent: an internally tagged enumeration. In the
// object form "kind" may come anywhere (an in-memory value prints its keys
// sorted), so the object is scanned for it first and then read again as the
// variant's fields; "kind" is skipped on that second pass.
#include <array>
#include <string>

#include "core/input/domain_event.hpp"
#include "proto/json/record.hpp"
#include "proto/json/tagged.hpp"

namespace wevi_core::input {
namespace {

namespace json = wevi_proto::json;
using json::Reader;
using json::required;
using Value = InputDomainEvent::Value;

constexpr std::string_view kKinds[] = {"tap",   "rapid_tap",   "auto_click", "joystick",
                                       "swipe", "camera_look", "aimed_skill"};
static_assert(std::size(kKinds) == std::variant_size_v<Value>);

template <class V, class... F>
auto variant_spec(std::string_view name, F... fields) {
  auto table = json::record<V>(name, json::Positional::No, std::move(fields)...);
  table.expecting = "struct variant InputDomainEvent::" + std::string(name);
  return table;
}

const auto& table(json::Tag<Tap>) {
  static const auto s = variant_spec<Tap>("Tap", required("slot", &Tap::slot), required("x_norm", &Tap::x_norm),
                                          required("y_norm", &Tap::y_norm), required("pressed", &Tap::pressed));
  return s;
}
const auto& table(json::Tag<RapidTap>) {
  static const auto s =
      variant_spec<RapidTap>("RapidTap", required("slot", &RapidTap::slot), required("x_norm", &RapidTap::x_norm),
                             required("y_norm", &RapidTap::y_norm), required("rate_hz", &RapidTap::rate_hz));
  return s;
}
const auto& table(json::Tag<AutoClick>) {
  static const auto s =
      variant_spec<AutoClick>("AutoClick", required("slot", &AutoClick::slot), required("x_norm", &AutoClick::x_norm),
                              required("y_norm", &AutoClick::y_norm), required("interval_ms", &AutoClick::interval_ms));
  return s;
}
const auto& table(json::Tag<Joystick>) {
  static const auto s = variant_spec<Joystick>(
      "Joystick", required("slot", &Joystick::slot), required("center_x_norm", &Joystick::center_x_norm),
      required("center_y_norm", &Joystick::center_y_norm), required("radius_norm", &Joystick::radius_norm),
      required("dx", &Joystick::dx), required("dy", &Joystick::dy));
  return s;
}
const auto& table(json::Tag<Swipe>) {
  static const auto s =
      variant_spec<Swipe>("Swipe", required("slot", &Swipe::slot), required("start_x_norm", &Swipe::start_x_norm),
                          required("start_y_norm", &Swipe::start_y_norm), required("end_x_norm", &Swipe::end_x_norm),
                          required("end_y_norm", &Swipe::end_y_norm), required("duration_ms", &Swipe::duration_ms));
  return s;
}
const auto& table(json::Tag<CameraLook>) {
  static const auto s = variant_spec<CameraLook>(
      "CameraLook", required("slot", &CameraLook::slot), required("anchor_x_norm", &CameraLook::anchor_x_norm),
      required("anchor_y_norm", &CameraLook::anchor_y_norm), required("sensitivity", &CameraLook::sensitivity),
      required("delta_x_norm", &CameraLook::delta_x_norm), required("delta_y_norm", &CameraLook::delta_y_norm));
  return s;
}
const auto& table(json::Tag<AimedSkill>) {
  static const auto s = variant_spec<AimedSkill>(
      "AimedSkill", required("slot", &AimedSkill::slot), required("origin_x_norm", &AimedSkill::origin_x_norm),
      required("origin_y_norm", &AimedSkill::origin_y_norm), required("range_norm", &AimedSkill::range_norm),
      required("aim_dx", &AimedSkill::aim_dx), required("aim_dy", &AimedSkill::aim_dy),
      required("active", &AimedSkill::active));
  return s;
}

// Readers of the fields of the variant at index I: object form (the whole
// object, "kind" skipped) and array form (after the kind).
struct FieldReaders {
  bool (*object)(Reader&, Value&);
  bool (*rest)(Reader&, Value&, bool& first);
};
template <std::size_t I>
FieldReaders readers_for() {
  using V = std::variant_alternative_t<I, Value>;
  return {[](Reader& r, Value& out) {
            V v{};
            const auto& s = table(json::Tag<V>{});
            if (!json::read_record_as(r, v, s, s.expecting, json::Positional::No)) return false;
            out = v;
            return true;
          },
          [](Reader& r, Value& out, bool& first) {
            V v{};
            if (!json::read_positional_rest(r, v, table(json::Tag<V>{}), first, 1)) return false;
            out = v;
            return true;
          }};
}
template <std::size_t... I>
std::array<FieldReaders, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {readers_for<I>()...};
}
const auto& field_readers() {
  static const auto t = make_readers(std::make_index_sequence<std::variant_size_v<Value>>{});
  return t;
}

bool read_object_form(Reader& r, Value& out) {
  r.peek();
  const std::size_t start = r.offset();
  const int depth = r.depth();
  if (!r.begin_object()) return false;
  std::optional<std::size_t> kind;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step step = r.next_key(first, key);
    if (step == Reader::Step::Fault) return false;
    if (step == Reader::Step::End) break;
    if (key == "kind") {
      if (kind) return r.duplicate_field("kind");
      std::size_t k = 0;
      if (!json::read_variant_name(r, kKinds, k)) return false;
      kind = k;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (!kind) return r.missing_field("kind");
  Reader again = r.nested(start, depth, r.source());
  if (!field_readers()[*kind].object(again, out)) {
    r = std::move(again);  // keep the fault with its position
    return false;
  }
  return true;
}

bool read_array_form(Reader& r, Value& out) {
  if (!r.begin_array()) return false;
  bool first = true;
  switch (r.next_element(first)) {
    case Reader::Step::Fault:
      return false;
    case Reader::Step::End:
      return r.missing_field("kind");
    case Reader::Step::Item:
      break;
  }
  std::size_t kind = 0;
  return json::read_variant_name(r, kKinds, kind) && field_readers()[kind].rest(r, out, first);
}

std::string_view kind_of(const Value& v) { return kKinds[v.index()]; }

}  // namespace

bool json_read(Reader& r, InputDomainEvent& v) {
  Value value;
  bool ok = false;
  switch (r.peek()) {
    case '{':
      ok = read_object_form(r, value);
      break;
    case '[':
      ok = read_array_form(r, value);
      break;
    default:
      return r.invalid_type("internally tagged enum InputDomainEvent");
  }
  if (ok) v = InputDomainEvent(std::move(value));
  return ok;
}

void json_write(json::Writer& w, const InputDomainEvent& v) {
  std::visit(
      [&](const auto& e) {
        w.begin_object();
        w.key("kind");
        w.string(kind_of(v.value()));
        json::write_members(w, e, table(json::Tag<std::decay_t<decltype(e)>>{}));
        w.end_object();
      },
      v.value());
}

void json_value(nlohmann::json& out, const InputDomainEvent& v) {
  std::visit(
      [&](const auto& e) {
        json::value_record(out, e, table(json::Tag<std::decay_t<decltype(e)>>{}));
        out["kind"] = kind_of(v.value());
      },
      v.value());
}

void json_debug(std::string& out, const InputDomainEvent& v) {
  std::visit([&](const auto& e) { json::debug_record(out, e, table(json::Tag<std::decay_t<decltype(e)>>{})); },
             v.value());
}

}  // namespace wevi_core::input
