/*
 * Turns values into MessagePack bytes and back. Encoding walks the value recursively and appends
 * each piece through one packer and its sink to a single byte vector. Decoding builds no library
 * object tree: the parser calls a visitor for each item it meets, the visitor passes it to a
 * builder, and the builder's result is released only once the parse has succeeded and used up the
 * whole input. Failures in decoding come back as nothing plus an optional reason, exceptions from
 * the parse included.
 */
#include "foundation/MessagePack.h"

#include <msgpack.hpp>

#include <bit>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/ValueBuilder.h"

namespace tw::msgpack {

namespace {

// Stream adaptor for ::msgpack::packer that appends to our byte vector.
struct ByteSink {
  Bytes& out;
  void write(const char* p, std::size_t n) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

using Packer = ::msgpack::packer<ByteSink>;

// The library's pack_double writes integral doubles as integers; the wire keeps them float64.
void writeFloat64(ByteSink& sink, double d) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  char buf[9];
  buf[0] = static_cast<char>(0xcb);
  for (int i = 8; i >= 1; --i) {
    buf[i] = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  sink.write(buf, sizeof buf);
}

void encodeInto(Packer& pk, ByteSink& sink, const Map& m);

// `sink` must be the one `pk` wraps: doubles bypass the packer and go straight to it. The order
// still holds because the packer buffers nothing.
void encodeInto(Packer& pk, ByteSink& sink, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: pk.pack_nil(); break;
    case Value::Type::Bool: *v.ifBool() ? pk.pack_true() : pk.pack_false(); break;
    case Value::Type::Int: {
      // The packer picks the shortest form, so an Int 5 and a UInt 5 both become the single byte
      // 05.
      const std::int64_t i = *v.toInt64();
      if (i >= 0) pk.pack_uint64(static_cast<std::uint64_t>(i));
      else pk.pack_int64(i);
      break;
    }
    case Value::Type::UInt: pk.pack_uint64(*v.toUInt64()); break;
    case Value::Type::Double: writeFloat64(sink, *v.toDouble()); break;
    case Value::Type::String: {
      const std::string& s = *v.ifString();
      pk.pack_str(static_cast<std::uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
      break;
    }
    case Value::Type::Bytes: {
      const Bytes& b = *v.ifBytes();
      pk.pack_bin(static_cast<std::uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
      break;
    }
    case Value::Type::Array: {
      const Array& a = *v.ifArray();
      pk.pack_array(static_cast<std::uint32_t>(a.size()));
      for (const Value& e : a) encodeInto(pk, sink, e);
      break;
    }
    case Value::Type::Map: encodeInto(pk, sink, *v.ifMap()); break;
  }
}

void encodeInto(Packer& pk, ByteSink& sink, const Map& m) {
  // The header carries the number of pairs, so it comes before them. {"a": 1} becomes 81 A1 61 01.
  pk.pack_map(static_cast<std::uint32_t>(m.size()));
  for (const auto& [k, e] : m) {
    pk.pack_str(static_cast<std::uint32_t>(k.size()));
    pk.pack_str_body(k.data(), static_cast<std::uint32_t>(k.size()));
    encodeInto(pk, sink, e);
  }
}

// Feeds the parser's events to the shared builder. Returning false stops the parser at once.
class Visitor {
 public:
  explicit Visitor(detail::ValueBuilder& b) : b_(b) {}

  bool visit_nil() { return scalar(Value{}); }
  bool visit_boolean(bool v) { return scalar(Value(v)); }
  bool visit_positive_integer(std::uint64_t v) { return scalar(Value(v)); }
  bool visit_negative_integer(std::int64_t v) { return scalar(Value(v)); }
  bool visit_float32(float v) { return scalar(Value(static_cast<double>(v))); }
  bool visit_float64(double v) { return scalar(Value(v)); }
  bool visit_str(const char* p, std::uint32_t n) {
    if (inKey_) return b_.key(std::string(p, n));
    return b_.value(Value(std::string(p, n)));
  }
  bool visit_bin(const char* p, std::uint32_t n) {
    const auto* u = reinterpret_cast<const std::uint8_t*>(p);
    return scalar(Value(Bytes(u, u + n)));
  }
  // Timestamps are an ext type too, so they are refused here.
  bool visit_ext(const char*, std::uint32_t) { return b_.fail("ext types are not accepted"); }

  bool start_array(std::uint32_t n) { return notKey() && b_.startArray(n); }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return b_.end(); }
  bool start_map(std::uint32_t n) { return notKey() && b_.startMap(n); }
  bool start_map_key() {
    inKey_ = true;
    return true;
  }
  bool end_map_key() {
    inKey_ = false;
    return true;
  }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() { return b_.end(); }

  void parse_error(std::size_t, std::size_t) { b_.fail("malformed input"); }
  void insufficient_bytes(std::size_t, std::size_t) { b_.fail("truncated input"); }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  // Lets only text be a key: 81 01 C3, a map from 1 to true, stops at the 01. As containers are
  // refused as keys too, no map can open inside a key, and one flag serves every nesting level.
  bool notKey() { return !inKey_ || b_.fail("map key is not text"); }
  bool scalar(Value v) { return notKey() && b_.value(std::move(v)); }

  detail::ValueBuilder& b_;
  bool inKey_ = false;
};

template <class T>
Bytes encodeValue(const T& value) {
  Bytes out;
  ByteSink sink{out};
  Packer pk(sink);
  encodeInto(pk, sink, value);
  return out;
}

}  // namespace

Bytes encode(const Value& value) { return encodeValue(value); }

Bytes encode(const Map& map) { return encodeValue(map); }

std::optional<Value> decode(std::span<const std::uint8_t> data, const Limits& limits, std::string* error) {
  auto failWith = [&](std::string why) -> std::optional<Value> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (data.empty()) return failWith("empty input");
  if (data.size() > limits.maxInputSize) return failWith("input larger than the limit");
  detail::ValueBuilder builder(limits, data.size());
  Visitor visitor(builder);
  std::size_t offset = 0;
  bool ok = false;
  try {
    ok = ::msgpack::parse(reinterpret_cast<const char*>(data.data()), data.size(), offset, visitor);
  } catch (const std::exception& e) {  // ext size overflow, allocation failure
    return failWith(std::string("malformed input: ") + e.what());
  }
  if (!ok || !builder.complete()) {
    return failWith(builder.error().empty() ? "malformed input" : builder.error());
  }
  // The parser reports success after one complete value even if input remains: 01 02 parses as 1
  // with offset 1, and is refused here because the size is 2.
  if (offset != data.size()) return failWith("trailing bytes after the value");
  if (error) error->clear();
  return builder.take();
}

}  // namespace tw::msgpack
