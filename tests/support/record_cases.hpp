// Helpers of the record tests: reading by every reader path, round trips
// through every writer, and object texts built one member at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/json/pretty.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::test {

// Reads T from content captured before its tag, as the event codec does.
template <class T>
std::expected<T, json::JsonError> read_buffered(std::string_view text) {
  json::Reader r(text, json::Reader::Source::Buffered);
  T v{};
  if (!json_read(r, v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

// Reads T straight from text and as buffered content; the two must agree,
// but for a positional array with too many values: there the text reader
// stops at "trailing characters" and the buffered one counts the values.
template <class T>
std::expected<T, json::JsonError> read_both(std::string_view text) {
  auto direct = json::read_text<T>(text);
  auto buffered = read_buffered<T>(text);
  EXPECT_EQ(direct.has_value(), buffered.has_value()) << text;
  if (direct && buffered) {
    EXPECT_EQ(*direct, *buffered) << text;
  } else if (!direct && !buffered) {
    const std::string_view counted = buffered.error().message;
    if (direct.error().message == "trailing characters" && counted.starts_with("invalid length "))
      EXPECT_TRUE(counted.ends_with(" elements in sequence") || counted.ends_with(" element in sequence")) << text;
    else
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

// Writes `v` in every form and reads each back: compact text (declaration
// order), its indented form (same order), the value form and the text
// printed from the value (sorted keys).
template <class T>
void expect_round_trips(const T& v) {
  const std::string text = json::write_text(v);
  auto from_text = read_both<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().to_string() << "\n" << text;
  EXPECT_EQ(*from_text, v) << text;
  const nlohmann::json value = json::write_value(v);
  auto from_value = json::read_value<T>(value);
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, v);
  for (const std::string& pretty : {json::indent_text(text), value.dump(2)}) {
    auto from_pretty = read_both<T>(pretty);
    ASSERT_TRUE(from_pretty) << from_pretty.error().to_string() << "\n" << pretty;
    EXPECT_EQ(*from_pretty, v);
  }
  // The value form holds the same members as the compact text.
  EXPECT_EQ(nlohmann::json::parse(text), value);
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
  // The values alone, as the positional form, cut to the first n.
  std::string array(std::size_t n) const {
    std::string out = "[";
    for (std::size_t i = 0; i < n && i < members_.size(); ++i) {
      if (i) out += ',';
      out += members_[i].second;
    }
    return out + ']';
  }
  std::size_t size() const { return members_.size(); }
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
