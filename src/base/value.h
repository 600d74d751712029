// The base layer (src/base): the one type every layer exchanges, Value (this
// header); it needs nothing.
//
// Value: the dynamic value that variables, fields, keys and callables exchange.
//
// A Value is nil, a string (any bytes, explicit length), a number or a logical.
// A number is either whole (64-bit) or floating-point and carries the display
// width and decimals it was read or computed with: a value read from an N field
// carries the field's length and decimals, a whole-number literal or counter has
// width 10. Strings are values: operations never change their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tallix {

class Value {
 public:
  enum class Kind : uint8_t { Nil, String, Number, Logical };

  Value() = default;

  static Value string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = std::move(s);
    return v;
  }
  static Value string(std::string_view s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_.assign(s.data(), s.size());
    return v;
  }
  static Value string(const char* s) { return string(std::string(s)); }
  // A whole number; width 10 unless told otherwise.
  static Value integer(int64_t n, int width = 10) {
    Value v;
    v.kind_ = Kind::Number;
    v.int_ = true;
    v.i_ = n;
    v.d_ = static_cast<double>(n);
    v.width_ = width;
    return v;
  }
  // A floating-point number with its display width (digits before the point,
  // sign included) and decimals.
  static Value number(double d, int width, int decimals) {
    Value v;
    v.kind_ = Kind::Number;
    v.int_ = false;
    v.d_ = d;
    v.i_ = toInt(d);
    v.width_ = width;
    v.dec_ = decimals;
    return v;
  }
  static Value logical(bool b) {
    Value v;
    v.kind_ = Kind::Logical;
    v.b_ = b;
    return v;
  }

  Kind kind() const { return kind_; }
  bool isNil() const { return kind_ == Kind::Nil; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isLogical() const { return kind_ == Kind::Logical; }

  // String access; empty for a non-string.
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

  // Number access.
  bool isInteger() const { return int_; }
  // A floating-point number truncates toward zero, saturating at the 64-bit
  // range (NaN gives 0).
  int64_t asInt() const { return int_ ? i_ : toInt(d_); }
  double asDouble() const { return int_ ? static_cast<double>(i_) : d_; }
  int width() const { return width_; }
  int decimals() const { return dec_; }

  // Logical access; false for a non-logical.
  bool asLogical() const { return kind_ == Kind::Logical && b_; }

 private:
  static int64_t toInt(double d) {
    if (!(d == d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }

  Kind kind_ = Kind::Nil;
  bool int_ = true;
  bool b_ = false;
  int width_ = 0;
  int dec_ = 0;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

// Unary minus as the procedures' key "-nr" uses it: a whole number keeps width
// 10 while the result is at least -999,999,999, else width 20; a fractional
// number keeps its width and decimals.
inline Value negate(const Value& v) {
  if (!v.isNumber()) return v;
  if (v.isInteger()) {
    int64_t r = -v.asInt();
    return Value::integer(r, r >= -999999999 ? 10 : 20);
  }
  return Value::number(-v.asDouble(), v.width(), v.decimals());
}

}  // namespace tallix
