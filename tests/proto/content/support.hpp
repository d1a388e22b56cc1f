// Helpers of the content record tests: reading by both reader paths and
// building object texts one member at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/json/record.hpp"

namespace wevi_proto::test {

// Reads T from content captured before its tag, as the event codec does.
template <class T>
std::expected<T, json::JsonError> read_buffered(std::string_view text) {
  json::Reader r(text, /*buffered=*/true);
  T v{};
  if (!json_read(r, v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

// Reads T straight from text and as buffered content; the two must agree.
template <class T>
std::expected<T, json::JsonError> read_both(std::string_view text) {
  auto direct = json::read_text<T>(text);
  auto buffered = read_buffered<T>(text);
  EXPECT_EQ(direct.has_value(), buffered.has_value()) << text;
  if (direct && buffered) {
    EXPECT_EQ(*direct, *buffered) << text;
  } else if (!direct && !buffered) {
    EXPECT_EQ(direct.error(), buffered.error()) << text;
  }
  return direct;
}

// "ok", or the fault text without its position.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read_both<T>(text);
  return r ? std::string("ok") : r.error().message;
}

// A JSON object written member by member, so that a case can change, drop or
// repeat one member of a valid record.
class Obj {
 public:
  Obj(std::initializer_list<std::pair<std::string, std::string>> members) : members_(members) {}

  // Replaces the member's value (raw JSON), or appends the member.
  Obj set(std::string_view key, std::string_view raw) const {
    Obj o = *this;
    for (auto& [k, v] : o.members_)
      if (k == key) {
        v = raw;
        return o;
      }
    o.members_.emplace_back(key, raw);
    return o;
  }
  // Appends a member even when the key is already there.
  Obj add(std::string_view key, std::string_view raw) const {
    Obj o = *this;
    o.members_.emplace_back(key, raw);
    return o;
  }
  Obj drop(std::string_view key) const {
    Obj o = *this;
    std::erase_if(o.members_, [&](const auto& m) { return m.first == key; });
    return o;
  }
  Obj reversed() const {
    Obj o = *this;
    std::reverse(o.members_.begin(), o.members_.end());
    return o;
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      if (out.size() > 1) out += ',';
      out += '"' + k + "\":" + v;
    }
    return out + '}';
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

struct Case {
  std::string text;
  std::string outcome;  // "ok" or the fault text
};

template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text), c.outcome) << c.text;
}

}  // namespace wevi_proto::test
