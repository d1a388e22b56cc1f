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
  // The text form writes record members in declaration order. The value
  // form writes the text of a record's in-memory JSON value: members sorted
  // by key in byte order at every depth, f32 values widened to f64; it is
  // what replies and numbered requests carry, made without building a tree.
  enum class Form : bool { Text, Value };
  explicit Writer(std::string& out, Form form = Form::Text) : out_(out), form_(form) {}
  bool value_form() const { return form_ == Form::Value; }

  void raw(std::string_view s) { out_.append(s); }
  void null() { out_.append("null"); }
  void boolean(bool v) { v ? out_.append("true", 4) : out_.append("false", 5); }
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
  // A key written once before (a comma, then `key` into the same buffer:
  // the text from the comma to the colon), for a member of the object; the
  // comma is left out before the first member.
  void head(std::string_view written) {
    out_.append(written.substr(first_ ? 1 : 0));
    first_ = false;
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
  Form form_;
  bool first_ = true;  // no member or element written yet at this level
};

}  // namespace wevi_proto::json
