#pragma once
// Hex text <-> bytes for readable byte-exact test expectations. Blanks between digits are ignored:
// fromHex("cb 3f f0") == Bytes{0xcb, 0x3f, 0xf0}.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace tw::test {

inline Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("fromHex: bad digit");
  };
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int n = nibble(c);
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("fromHex: odd number of digits");
  return out;
}

// Lowercase, one blank between bytes: "cb 3f f0".
inline std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace tw::test
