#include "foundation/JsonSanitizer.h"

#include <cmath>
#include <string>
#include <string_view>

#include "foundation/Utf8.h"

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

// The key with each byte that begins no well-formed UTF-8 sequence written as "\xHH". The JSON
// writer would turn every such byte into U+FFFD, so keys that differ only there would become one.
std::string escapedKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t i = 0;
  while (i < key.size()) {
    std::size_t len = 1;
    while (len <= 4 && i + len <= key.size() && !isValidUtf8(key.substr(i, len))) ++len;
    if (len <= 4 && i + len <= key.size()) {
      out.append(key.substr(i, len));
      i += len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(key[i++]);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

Map sanitizeMap(const Map& m, std::size_t depth) {
  Map out;
  std::vector<const Map::value_type*> invalid;
  for (const auto& entry : m) {
    if (isValidUtf8(entry.first)) {
      out.emplace_hint(out.end(), entry.first, sanitize(entry.second, true, depth));
    } else {
      invalid.push_back(&entry);
    }
  }
  // Escaped keys go in after the valid ones and never take a key already present.
  for (const auto* entry : invalid) {
    std::string key = escapedKey(entry->first);
    while (out.count(key) != 0) key += '~';
    out.emplace(std::move(key), sanitize(entry->second, true, depth));
  }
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
