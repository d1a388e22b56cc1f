// Compact JSON text writer: appends to one growing buffer, no blanks between
// tokens. Strings are escaped as JSON requires and nothing more: quotation
// mark and reverse solidus with a reverse solidus, control bytes below 0x20
// as \b \t \n \f \r or \u00xx (lower-case hex); all other bytes, non-ASCII
// included, pass unchanged. Non-finite floats are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wevi_proto::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view s) { out_.append(s); }
  void null() { out_.append("null"); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);

  // Objects: begin, then key() before each member value, then end.
  void begin_object() {
    out_.push_back('{');
    first_ = true;
  }
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    string(k);
    out_.push_back(':');
  }
  void end_object() {
    out_.push_back('}');
    first_ = false;
  }
  // Arrays: begin, then element() before each value, then end.
  void begin_array() {
    out_.push_back('[');
    first_ = true;
  }
  void element() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }

  std::string& buffer() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;  // no member or element written yet at this level
};

}  // namespace wevi_proto::json
