#include "app/ipc/args.hpp"

#include <fmt/format.h>

#include <limits>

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

// The members of the payload object: key, where its value starts, and the
// duplicate fault of a key given twice.
struct Member {
  std::string key;
  std::size_t value_offset = 0;
  std::string duplicate;
};

struct Members {
  std::vector<Member> members;
  std::string fault;  // the object is malformed: the reader's text
};

Members scan_members(std::string_view text) {
  Members out;
  json::Reader r(text);
  if (r.peek() != '{') return out;
  if (!r.begin_object()) {
    out.fault = r.error().message;
    return out;
  }
  const bool ok = json::read_members(r, [&](std::string_view key) {
    const std::size_t at = r.offset();
    for (auto& m : out.members)
      if (m.key == key) {
        if (m.duplicate.empty()) m.duplicate = fmt::format("duplicate field `{}`", key);
        return r.skip_value();
      }
    out.members.push_back(Member{std::string(key), at, {}});
    return r.skip_value();
  });
  if (!ok || !r.finish()) out.fault = r.error().message;
  return out;
}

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

std::expected<Args, std::string> decode_args(const CommandRow& row, const Payload& payload) {
  std::vector<ArgValue> values;
  values.reserve(row.args.size());
  if (row.args.empty()) return Args(std::move(values));
  if (payload.is_bytes) {
    const ArgDecl& arg = row.args.front();
    return std::unexpected(
        invalid(arg, row,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", row.name,
                            arg.key)));
  }
  const Members members = scan_members(payload.json);
  if (!members.fault.empty()) return std::unexpected(invalid(row.args.front(), row, members.fault));
  for (const ArgDecl& arg : row.args) {
    const Member* m = nullptr;
    for (const auto& candidate : members.members)
      if (candidate.key == arg.key) m = &candidate;
    if (!m) {
      if (!arg.optional)
        return std::unexpected(invalid(arg, row, fmt::format("command {} missing required key {}", row.name, arg.key)));
      values.emplace_back();
      continue;
    }
    if (!m->duplicate.empty()) return std::unexpected(invalid(arg, row, m->duplicate));
    json::Reader r = json::Reader(payload.json).nested(m->value_offset, 1, json::Reader::Source::Text);
    ArgValue v;
    if (arg.optional && r.peek() == 'n') {
      if (!r.read_null("null")) return std::unexpected(invalid(arg, row, r.error().message));
      values.emplace_back();
      continue;
    }
    if (!read_value(r, arg.type, v)) return std::unexpected(invalid(arg, row, r.error().message));
    values.push_back(std::move(v));
  }
  return Args(std::move(values));
}

}  // namespace wevi_zivara_app_lib::ipc
