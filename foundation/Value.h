#pragma once
// The dynamic value the library sends and stores: what the original keeps as dictionaries, arrays,
// strings, data and numbers. Maps have text keys in a deterministic (sorted) order, so that encoding
// the same value always gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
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
  // Scoped enumerators live in Type's scope and hide nothing, but GCC's -Wshadow still flags them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Type { Null, Bool, Int, UInt, Double, String, Bytes, Array, Map };
#pragma GCC diagnostic pop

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
  // Map access for building: turns a null value into an empty map first; on any other non-map
  // value it throws InternalInconsistencyException (a programming error, never outside input).
  Value& operator[](std::string_view key);

  // Structural equality. Integers compare by numeric value across Int and UInt (MessagePack
  // writes a non-negative Int as unsigned); a double never equals an integer.
  // Doubles compare as IEEE numbers (NaN never equals itself, 0.0 equals -0.0).
  friend bool operator==(const Value& a, const Value& b);

  // A short human-readable description, for logs and test failures.
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Array, Map> v_;

  friend class ValueAccess;
};

// Bounds for decoding values from outside bytes (MessagePack, JSON). Anything over a bound is refused
// as a whole. The defaults suit every payload the library exchanges and keep the memory a hostile
// input can claim to some tens of MiB.
struct DecodeLimits {
  std::size_t maxInputSize = 16u << 20;     // bytes of encoded input
  std::size_t maxDepth = 32;                // nested arrays/maps (a scalar alone has depth 0)
  std::size_t maxElements = 1u << 17;       // array items plus map entries, summed over the whole value
  std::size_t maxStringLength = 16u << 20;  // bytes of one text (or map key)
  std::size_t maxBytesLength = 16u << 20;   // bytes of one binary block
};

// Writes describe(); lets test frameworks print values.
std::ostream& operator<<(std::ostream& os, const Value& v);

// Map building shorthand: tw::makeMap({{"et", 1}, {"ct", content}}).
inline Map makeMap(std::initializer_list<std::pair<const std::string, Value>> items) { return Map(items); }

}  // namespace tw
