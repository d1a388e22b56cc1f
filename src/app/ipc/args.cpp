#include "app/ipc/args.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

#include "core/input/domain_event.hpp"
#include "proto/account_feedback/feedback.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/json/record.hpp"
#include "proto/url/launch_uri.hpp"
#include "proto/url/shortcut_request.hpp"
#include "proto/wire/touch_slot.hpp"

namespace wevi_zivara_app_lib::ipc {
namespace {

namespace json = wevi_proto::json;

template <class V>
bool read_into(json::Reader& r, ArgValue& out) {
  V v{};
  if (!json_read(r, v)) return false;
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>> ||
                std::is_same_v<V, std::vector<std::uint8_t>> || std::is_same_v<V, bool>)
    out = std::move(v);
  else
    out = std::any(std::move(v));
  return true;
}

bool read_unsigned(json::Reader& r, std::uint64_t max, std::string_view name, ArgValue& out) {
  std::uint64_t v = 0;
  if (!r.read_unsigned(v, max, name)) return false;
  out = v;
  return true;
}

bool read_signed(json::Reader& r, std::int64_t min, std::int64_t max, std::string_view name, ArgValue& out) {
  std::int64_t v = 0;
  if (!r.read_signed(v, min, max, name)) return false;
  out = v;
  return true;
}

bool read_value(json::Reader& r, ArgType type, ArgValue& out) {
  using L = std::numeric_limits<std::int16_t>;
  using M = std::numeric_limits<std::int32_t>;
  switch (type) {
    case ArgType::String:
      return read_into<std::string>(r, out);
    case ArgType::Bool:
      return read_into<bool>(r, out);
    case ArgType::U8:
      return read_unsigned(r, 0xff, "u8", out);
    case ArgType::U16:
      return read_unsigned(r, 0xffff, "u16", out);
    case ArgType::U32:
      return read_unsigned(r, 0xffff'ffff, "u32", out);
    case ArgType::U64:
      return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64", out);
    case ArgType::Usize:
      return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "usize", out);
    case ArgType::I16:
      return read_signed(r, L::min(), L::max(), "i16", out);
    case ArgType::I32:
      return read_signed(r, M::min(), M::max(), "i32", out);
    case ArgType::F32: {
      float f = 0;
      if (!json::json_read(r, f)) return false;
      out = static_cast<double>(f);
      return true;
    }
    case ArgType::F64: {
      double d = 0;
      if (!r.read_double(d, "f64")) return false;
      out = d;
      return true;
    }
    case ArgType::StringList:
      return read_into<std::vector<std::string>>(r, out);
    case ArgType::U8List:
      return read_into<std::vector<std::uint8_t>>(r, out);
    case ArgType::TouchSlots:
      return read_into<std::vector<wevi_proto::wire::TouchSlotCommand>>(r, out);
    case ArgType::FeedbackTickets:
      return read_into<std::vector<wevi_proto::cloud::CloudFeedbackLookupTicket>>(r, out);
    case ArgType::LaunchUri:
      return read_into<wevi_proto::url::ZivaraAppLaunchUri>(r, out);
    case ArgType::DomainEvent:
      return read_into<wevi_core::input::InputDomainEvent>(r, out);
    case ArgType::MeshNode:
      return read_into<wevi_proto::cloud::MeshNodeSummary>(r, out);
    case ArgType::FeedbackRequest:
      return read_into<wevi_proto::cloud::CloudFeedbackSubmitRequest>(r, out);
    case ArgType::ShortcutRequest:
      return read_into<wevi_proto::url::ZivaraShortcutRequest>(r, out);
  }
  return r.fail_here("unknown argument type");
}

std::string invalid(const ArgDecl& arg, const CommandRow& row, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg.key, row.name, reason);
}

}  // namespace

// One pass over the payload object: each member whose key is an argument of
// the row is read at once into its place (a value that does not read is
// skipped and its fault kept), every other member is skipped. Faults are
// reported afterwards in the row's order, a malformed object first.
std::expected<Args, std::string> decode_args(const CommandRow& row, const Payload& payload) {
  const std::size_t n = row.args.size();
  if (n == 0) return Args(std::vector<ArgValue>{});
  if (payload.is_bytes) {
    const ArgDecl& arg = row.args.front();
    return std::unexpected(
        invalid(arg, row,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", row.name,
                            arg.key)));
  }
  struct Slot {
    bool seen = false;
    bool repeated = false;
    std::optional<std::string> fault;
  };
  constexpr std::size_t kMaxArgs = 16;
  if (n > kMaxArgs) return std::unexpected(invalid(row.args.front(), row, "too many arguments in the table row"));
  std::array<Slot, kMaxArgs> slots;
  std::vector<ArgValue> values(n);

  const std::string_view text = payload.json;
  json::Reader r(text);
  std::string malformed;
  if (r.peek() == '{') {
    if (!r.begin_object()) {
      malformed = r.error().message;
    } else {
      const bool ok = json::read_members(r, [&](std::string_view key) {
        std::size_t i = 0;
        while (i < n && row.args[i].key != key) ++i;
        if (i == n) return r.skip_value();
        Slot& slot = slots[i];
        if (slot.seen) {
          slot.repeated = true;
          return r.skip_value();
        }
        slot.seen = true;
        json::Reader v = r.nested(r.offset(), 1, json::Reader::Source::Text);
        const bool null_optional = row.args[i].optional && v.peek() == 'n';
        const bool read = null_optional ? v.read_null("null") : read_value(v, row.args[i].type, values[i]);
        if (!read) {
          slot.fault = v.error().message;
          return r.skip_value();
        }
        r.continue_after(v);
        return true;
      });
      if (!ok || !r.finish()) malformed = r.error().message;
    }
  }
  if (!malformed.empty()) return std::unexpected(invalid(row.args.front(), row, malformed));
  for (std::size_t i = 0; i < n; ++i) {
    const ArgDecl& arg = row.args[i];
    const Slot& slot = slots[i];
    if (!slot.seen) {
      if (!arg.optional)
        return std::unexpected(invalid(arg, row, fmt::format("command {} missing required key {}", row.name, arg.key)));
      continue;
    }
    if (slot.repeated) return std::unexpected(invalid(arg, row, fmt::format("duplicate field `{}`", arg.key)));
    if (slot.fault) return std::unexpected(invalid(arg, row, *slot.fault));
  }
  return Args(std::move(values));
}

}  // namespace wevi_zivara_app_lib::ipc
