#pragma once
// A 16-byte UUID value: bytes in text order (most significant first), text in the usual
// 8-4-4-4-12 hexadecimal form. Plain value type; any thread. Everything but random() is header-only,
// so the platform layer below the foundation library can use the type without linking it.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tw {

class Uuid {
 public:
  using Storage = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID, all zero
  constexpr explicit Uuid(const Storage& bytes) : bytes_(bytes) {}

  // Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" with hex digits of either case; nothing else (no
  // braces, no blanks, no missing dashes).
  static constexpr std::optional<Uuid> parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Storage b{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36;) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
        ++i;
        continue;
      }
      const int hi = hexValue(text[i]);
      const int lo = hexValue(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
      i += 2;
    }
    return Uuid(b);
  }

  // A random (version 4) UUID: from the current device's identifier source when it has one (a
  // simulated device, so runs repeat), else from OpenSSL's generator.
  static Uuid random();
  // A random (version 4) UUID from a supplied generator, e.g. a simulation's seeded engine.
  template <std::uniform_random_bit_generator G>
  static Uuid random(G& gen) {
    Storage b{};
    std::uniform_int_distribution<unsigned> byte(0, 255);
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(gen));
    return fromRandomBytes(b);
  }
  // Sets the version 4 and variant bits on 16 random bytes.
  static constexpr Uuid fromRandomBytes(Storage bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
  }

  const Storage& bytes() const { return bytes_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  bool isNil() const { return *this == Uuid(); }

  std::string uuidString() const { return toText("0123456789ABCDEF"); }
  std::string lowercaseString() const { return toText("0123456789abcdef"); }
  std::string describe() const { return uuidString(); }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  static constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::string toText(const char* digits) const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += digits[bytes_[i] >> 4];
      out += digits[bytes_[i] & 0x0F];
    }
    return out;
  }

  Storage bytes_{};
};

}  // namespace tw

template <>
struct std::hash<tw::Uuid> {
  std::size_t operator()(const tw::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ULL;
    for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ULL;
    return h;
  }
};
