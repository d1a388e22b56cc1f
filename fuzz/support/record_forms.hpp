// Checks shared by the record fuzz targets: a failed check aborts, so that
// libFuzzer keeps the input.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/record.hpp"

namespace wevi_fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Compact text and the value form of `v` both read back to an equal record,
// and the debug form can be made.
template <class T>
void writes_back(const T& v) {
  namespace json = wevi_proto::json;
  for (const std::string& form : {json::write_text(v), json::dump_value(json::write_value(v))}) {
    auto back = json::read_text<T>(form);
    check(back && *back == v);
  }
  (void)json::debug_text(v);
}

// Reads `text` with the text reader and the buffered reader: a failure has a
// message, whatever reads writes back, and the two readers agree on the
// record or the error, except where `BufferedMayDiffer` (buffered content may
// also give a video codec by its number) and where a positional array has
// too many values (the text reader stops at "trailing characters", the
// buffered one counts them). The text reader's record, if any.
// Buffered content is always a whole, checked JSON value (it was captured
// before its tag), so the two readers' errors are compared only for those.
inline bool whole_json(std::string_view text) { return nlohmann::json::accept(text); }

inline bool counted_instead(const wevi_proto::json::JsonError& text, const wevi_proto::json::JsonError& buffered) {
  const std::string_view m = buffered.message;
  return text.message == "trailing characters" && m.starts_with("invalid length ") &&
         (m.ends_with(" elements in sequence") || m.ends_with(" element in sequence"));
}

template <class T, bool BufferedMayDiffer = false>
std::optional<T> reads_alike(std::string_view text) {
  namespace json = wevi_proto::json;
  auto direct = json::read_text<T>(text);
  json::Reader r(text, json::Reader::Source::Buffered);
  T buffered{};
  const bool buffered_ok = json_read(r, buffered) && r.finish();
  if (direct) writes_back(*direct);
  if (buffered_ok) writes_back(buffered);
  if (!direct) check(!direct.error().message.empty());
  if (!BufferedMayDiffer) {
    check(direct.has_value() == buffered_ok);
    if (direct)
      check(*direct == buffered);
    else if (whole_json(text) && !counted_instead(direct.error(), r.error()))
      check(direct.error() == r.error());
  }
  if (!direct) return std::nullopt;
  return std::move(*direct);
}

}  // namespace wevi_fuzz
