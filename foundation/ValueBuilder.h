#pragma once
// Internal to the decoders (MessagePack.cpp, Json.cpp): assembles a Value from a parser's events and
// enforces DecodeLimits while doing so. Every check runs before anything is allocated for a declared
// size. A failed call leaves the builder failed; the decoder stops its parser and reports error().
// Not thread-safe; one per decode.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace tw::detail {

class ValueBuilder {
 public:
  // inputSize: the length of the encoded input, an upper bound on any honest element count.
  ValueBuilder(const DecodeLimits& limits, std::size_t inputSize)
      : limits_(limits), inputSize_(inputSize), reserveBudget_(inputSize) {}

  // `declared`: the element count when the format states it up front (charged against the limits at
  // once and reserved, all reservations of one decode together no larger than the input), or
  // nothing when elements are counted as they arrive.
  bool startArray(std::optional<std::size_t> declared);
  bool startMap(std::optional<std::size_t> declared);
  bool end();                  // closes the innermost container
  bool key(std::string k);     // the key of the next value in the innermost map
  bool value(Value v);         // a scalar, or the next element of the innermost container

  bool fail(std::string why);  // records the first reason; always false
  const std::string& error() const { return error_; }
  bool complete() const { return root_.has_value() && error_.empty(); }
  Value take() { return std::move(*root_); }

 private:
  struct Frame {
    Value container;
    bool counted;                     // elements were charged up front
    std::optional<std::string> key;   // maps: the key awaiting its value
  };
  bool start(Value container, std::optional<std::size_t> declared);
  bool put(Value v);

  const DecodeLimits& limits_;
  std::size_t inputSize_;
  std::size_t reserveBudget_;  // bytes that declared counts may still reserve
  std::vector<Frame> stack_;  // open containers, innermost last
  std::optional<Value> root_;
  std::string error_;
  std::size_t elements_ = 0;
};

}  // namespace tw::detail
