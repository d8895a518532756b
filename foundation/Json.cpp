/*
 * Converts Value trees to JSON text and back with nlohmann's library. Writing first copies the
 * whole tree into a library document, so one value JSON cannot carry refuses everything before any
 * text exists. Reading builds no such document: the parser's events pass through Sax into a
 * ValueBuilder, whose false return stops the parse, and decode takes the finished value from it.
 */
#include "foundation/Json.h"

#include "foundation/Utf8.h"

#include <cmath>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/ValueBuilder.h"

namespace tw::json {

namespace {

using nlohmann::json;

// False when the value holds something JSON cannot carry.
bool toNlohmann(const Value& v, json& out) {
  switch (v.type()) {
    case Value::Type::Null: out = nullptr; return true;
    case Value::Type::Bool: out = *v.ifBool(); return true;
    case Value::Type::Int: out = *v.toInt64(); return true;
    case Value::Type::UInt: out = *v.toUInt64(); return true;
    case Value::Type::Double: {
      const double d = *v.toDouble();
      // The library would write NaN or infinity as null, silently changing the value.
      if (!std::isfinite(d)) return false;
      out = d;
      return true;
    }
    case Value::Type::String: out = *v.ifString(); return true;
    case Value::Type::Bytes: return false;
    case Value::Type::Array: {
      // A fresh json is null, so an empty array needs this to come out as []; the map case does
      // the same for {}.
      out = json::array();
      for (const Value& e : *v.ifArray()) {
        json j;
        if (!toNlohmann(e, j)) return false;
        out.push_back(std::move(j));
      }
      return true;
    }
    case Value::Type::Map: {
      out = json::object();
      for (const auto& [k, e] : *v.ifMap()) {
        json j;
        if (!toNlohmann(e, j)) return false;
        out[k] = std::move(j);
      }
      return true;
    }
  }
  return false;
}

// SAX events of nlohmann's parser, fed to the shared builder. Returning false stops the parser.
class Sax {
 public:
  explicit Sax(detail::ValueBuilder& b) : b_(b) {}

  bool null() { return b_.value(Value{}); }
  bool boolean(bool v) { return b_.value(Value(v)); }
  // Only integers written with a minus sign arrive here: -7 does, 7 goes to number_unsigned.
  bool number_integer(json::number_integer_t v) { return b_.value(Value(static_cast<std::int64_t>(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return b_.value(Value(static_cast<std::uint64_t>(v))); }
  // Integers too large for 64 bits also arrive here, so 18446744073709551616 becomes a double.
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (!std::isfinite(v)) return b_.fail("number out of range");
    return b_.value(Value(static_cast<double>(v)));
  }
  bool string(json::string_t& s) { return b_.value(Value(std::move(s))); }
  bool binary(json::binary_t&) { return b_.fail("malformed input"); }
  bool start_object(std::size_t) { return b_.startMap(std::nullopt); }
  bool key(json::string_t& k) { return b_.key(std::move(k)); }
  bool end_object() { return b_.end(); }
  bool start_array(std::size_t) { return b_.startArray(std::nullopt); }
  bool end_array() { return b_.end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return b_.fail(std::string("malformed JSON text: ") + e.what());
  }

 private:
  detail::ValueBuilder& b_;
};

}  // namespace

std::optional<std::string> encode(const Value& value) {
  try {
    json j;
    if (!toNlohmann(value, j)) return std::nullopt;
    // Indent -1 means compact text, and false leaves non-ASCII characters unescaped. Without the
    // replace handler, bad UTF-8 would throw and the whole result would be lost.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {  // allocation failure
    return std::nullopt;
  }
}

std::optional<Value> decode(std::string_view text, const Limits& limits, std::string* error) {
  auto failWith = [&](std::string why) -> std::optional<Value> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (text.size() > limits.maxInputSize) return failWith("input larger than the limit");
  // Text from outside may carry invalid UTF-8: it reads as U+FFFD instead of failing the document.
  std::string repaired;
  // The string is declared outside this block because text views it until parsing ends.
  if (!isValidUtf8(text)) {
    repaired = repairUtf8(text);
    text = repaired;
  }
  detail::ValueBuilder builder(limits, text.size());
  Sax sax(builder);
  bool ok = false;
  try {
    // The true makes anything but white space after the first value an error; the false refuses
    // comments.
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return failWith(std::string("malformed JSON text: ") + e.what());
  }
  if (!ok || !builder.complete()) {
    return failWith(builder.error().empty() ? "malformed JSON text" : builder.error());
  }
  // Clears any reason left by an earlier call with the same string.
  if (error) error->clear();
  return builder.take();
}

}  // namespace tw::json
