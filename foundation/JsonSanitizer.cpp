#include "foundation/JsonSanitizer.h"

#include <cmath>

namespace tw {

namespace {

Map sanitizeMap(const Map& m, std::size_t depth);
Array sanitizeArray(const Array& a, std::size_t depth);

// `depth`: the level of the container that holds `v`.
Value sanitize(const Value& v, bool inMap, std::size_t depth) {
  switch (v.type()) {
    case Value::Type::Null:
      return inMap ? Value("") : Value();
    case Value::Type::Bytes:
      return Value("(binary)");
    case Value::Type::Double: {
      const double d = *v.toDouble();
      return std::isfinite(d) ? v : Value();
    }
    case Value::Type::Map:
      if (depth >= kMaxSanitizedDepth) return Value();
      return Value(sanitizeMap(*v.ifMap(), depth + 1));
    case Value::Type::Array:
      if (depth >= kMaxSanitizedDepth) return Value();
      return Value(sanitizeArray(*v.ifArray(), depth + 1));
    default:
      return v;
  }
}

Map sanitizeMap(const Map& m, std::size_t depth) {
  Map out;
  for (const auto& [k, v] : m) out.emplace_hint(out.end(), k, sanitize(v, true, depth));
  return out;
}

Array sanitizeArray(const Array& a, std::size_t depth) {
  Array out;
  out.reserve(a.size());
  for (const auto& v : a) out.push_back(sanitize(v, false, depth));
  return out;
}

}  // namespace

Map sanitizedDictionaryForJSON(const Map& dictionary) { return sanitizeMap(dictionary, 1); }

Array sanitizeArrayForJSON(const Array& array) { return sanitizeArray(array, 1); }

Value sanitizedValueForJSON(const Value& value) { return sanitize(value, false, 0); }

}  // namespace tw
