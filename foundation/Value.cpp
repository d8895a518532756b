/*
 * Implements the number conversions, map access, equality and text form of the variant held by
 * Value. The integer conversions give nothing when the number would change, and equality between
 * integers is built on them. Descriptions are made by one recursive walk that appends to a single
 * string.
 */
#include "foundation/Value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include "foundation/Error.h"
#include "foundation/Format.h"

namespace tw {

namespace {

// 2^63 and 2^64 are exact doubles; a double converts to an integer only strictly below them.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// The finite test is needed because trunc() of an infinity equals that infinity and would pass as
// integral.
bool integral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

void appendQuoted(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned matters here: as negative chars, UTF-8 bytes from 0x80 up would fall into the escape
  // branch instead of passing through. A control byte such as 0x1B becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Each case reads only the view that matches the type just switched on, so the dereferences always
// find a value.
void describeInto(std::string& out, const Value& v) {
  constexpr std::size_t kMaxBytesShown = 32;
  switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += *v.ifBool() ? "true" : "false"; break;
    case Value::Type::Int: out += std::to_string(*v.toInt64()); break;
    case Value::Type::UInt: out += std::to_string(*v.toUInt64()); break;
    case Value::Type::Double: {
      const double d = *v.toDouble();
      const std::string text = describeDouble(d);
      out += text;
      // Keep a double recognisable as one: 1.0 describes as "1.0", not as the integer 1.
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) out += ".0";
      break;
    }
    case Value::Type::String: appendQuoted(out, *v.ifString()); break;
    case Value::Type::Bytes: {
      // Long blocks show their start only: descriptions end up in log lines.
      const Bytes& b = *v.ifBytes();
      out += describeBytes(b.data(), std::min(b.size(), kMaxBytesShown));
      if (b.size() > kMaxBytesShown) out += "... (" + std::to_string(b.size()) + " bytes)";
      break;
    }
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.ifArray()) {
        if (!first) out += ", ";
        first = false;
        describeInto(out, e);
      }
      out += ']';
      break;
    }
    case Value::Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.ifMap()) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, k);
        out += ": ";
        describeInto(out, e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::optional<std::int64_t> Value::toInt64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    // Compared as unsigned, so 2^63 is the first value refused instead of wrapping to a negative
    // number.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
  }
  if (auto* d = std::get_if<double>(&v_)) {
    // The range is half open because -2^63 fits an int64 while 2^63 is one past its maximum, where
    // the cast would be undefined.
    if (integral(*d) && *d >= -kTwoPow63 && *d < kTwoPow63) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::toUInt64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (auto* d = std::get_if<double>(&v_)) {
    // -0.0 is integral and compares equal to 0, so it converts to 0.
    if (integral(*d) && *d >= 0 && *d < kTwoPow64) return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Value::toDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded: 2^53 + 1 becomes 2^53 under the usual
  // rounding mode.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Map* m = ifMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Converting null lets chained indexing build nested maps: v["a"]["b"] = 1 on a null value
  // creates both levels.
  if (isNull()) v_ = Map{};
  Map* m = ifMap();
  if (m == nullptr) {
    throw InternalInconsistencyException("Value::operator[] on a value that is no map: " + describe());
  }
  auto it = m->find(key);
  // A missing key is inserted with a null value, so even reading through this operator adds it;
  // find() does not. Map nodes stay put, so the returned reference survives later insertions.
  if (it == m->end()) it = m->emplace(std::string(key), Value{}).first;
  return it->second;
}

bool operator==(const Value& a, const Value& b) {
  // Int 5 and UInt 5 are different variant alternatives, which the comparison at the end would
  // call unequal, so integers are compared by value first.
  if (a.isInteger() && b.isInteger()) {
    auto ai = a.toInt64();
    auto bi = b.toInt64();
    if (ai && bi) return *ai == *bi;
    // At least one is a UInt above the Int range; equal only when both are that same UInt.
    auto au = a.toUInt64();
    auto bu = b.toUInt64();
    // For Int -1 against UInt 2^63, the negative side has no unsigned form, so the answer is
    // false.
    return au && bu && *au == *bu;
  }
  // The variant compares the alternative first, so Bool true never equals Int 1. Arrays and maps
  // come back to this operator for their elements.
  return a.v_ == b.v_;
}

std::string Value::describe() const {
  std::string out;
  describeInto(out, *this);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.describe(); }

}  // namespace tw
