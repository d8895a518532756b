#pragma once
// The dynamic value the library sends and stores: what the original keeps as dictionaries, arrays,
// strings, data and numbers. Maps have text keys in a deterministic (sorted) order, so that encoding
// the same value always gives the same bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tw {

using Bytes = std::vector<std::uint8_t>;

class Value;
using Array = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type { Null, Bool, Int, UInt, Double, String, Bytes, Array, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Every integer type lands in Int (signed) or UInt (unsigned) by its signedness.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Map m) : v_(std::move(m)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Int || type() == Type::UInt; }
  bool isNumber() const { return isInteger() || type() == Type::Double; }
  bool isString() const { return type() == Type::String; }
  bool isBytes() const { return type() == Type::Bytes; }
  bool isArray() const { return type() == Type::Array; }
  bool isMap() const { return type() == Type::Map; }

  // Typed views: null when the value holds another type.
  const bool* ifBool() const { return std::get_if<bool>(&v_); }
  const std::string* ifString() const { return std::get_if<std::string>(&v_); }
  const Bytes* ifBytes() const { return std::get_if<Bytes>(&v_); }
  const Array* ifArray() const { return std::get_if<Array>(&v_); }
  const Map* ifMap() const { return std::get_if<Map>(&v_); }
  std::string* ifString() { return std::get_if<std::string>(&v_); }
  Bytes* ifBytes() { return std::get_if<Bytes>(&v_); }
  Array* ifArray() { return std::get_if<Array>(&v_); }
  Map* ifMap() { return std::get_if<Map>(&v_); }

  // Numeric views. An integer converts only when it fits; a double converts to an integer only
  // when it is integral and in range (NaN never does).
  std::optional<std::int64_t> toInt64() const;
  std::optional<std::uint64_t> toUInt64() const;
  std::optional<double> toDouble() const;  // any number

  // Map access: the member or nullptr (also when this is no map).
  const Value* find(std::string_view key) const;
  // Map access for building: turns a null value into an empty map first.
  Value& operator[](std::string_view key);

  // Structural equality. Integers compare by numeric value across Int and UInt (MessagePack
  // writes a non-negative Int as unsigned); a double never equals an integer.
  friend bool operator==(const Value& a, const Value& b);

  // A short human-readable description, for logs and test failures.
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Array, Map> v_;

  friend class ValueAccess;
};

// Map building shorthand: tw::makeMap({{"et", 1}, {"ct", content}}).
inline Map makeMap(std::initializer_list<std::pair<const std::string, Value>> items) { return Map(items); }

}  // namespace tw
