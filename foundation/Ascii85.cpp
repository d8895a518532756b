/*
 * Converts bytes to base-85 text and back, four bytes against five characters. Encoding walks the
 * whole groups, then a short tail. Decoding works in stages over the whole text: UTF-8 to code
 * points, white space dropped, the place of each "z" checked, "z" expanded to digits, and only
 * then groups turned into bytes. Both directions hold a group as one 32-bit number, most
 * significant part first.
 */
#include "foundation/Ascii85.h"

#include "foundation/Utf8.h"

#include <algorithm>
#include <vector>

namespace tw {

namespace {

// Unicode white space and line breaks: category Z, U+0009..U+000D and U+0085.
bool isWhiteSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::uint32_t groupValue(const char* p) {
  std::uint32_t v = 0;
  for (int k = 0; k < 5; ++k) {
    // Unsigned arithmetic: characters outside the digit range simply wrap, as the format allows.
    v = v * 85u + (static_cast<std::uint32_t>(static_cast<unsigned char>(p[k])) - 33u);
  }
  return v;
}

void appendBigEndian(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::string encodeChunkWithValue(std::uint32_t value) {
  std::string out(5, '!');
  // The remainder yields the least significant digit first, so the string is filled from its end.
  // Five digits suffice for every value, since 85^5 = 4437053125 exceeds 2^32.
  for (int i = 4; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(33 + value % 85);
    value /= 85;
  }
  return out;
}

std::optional<Bytes> decodeChunkWithData(std::span<const std::uint8_t> chars) {
  if (chars.size() != 5) return std::nullopt;
  Bytes out;
  appendBigEndian(out, groupValue(reinterpret_cast<const char*>(chars.data())));
  return out;
}

std::optional<std::string> ascii85EncodedString(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 5 + 5);
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 24 | static_cast<std::uint32_t>(data[i + 1]) << 16 |
                            static_cast<std::uint32_t>(data[i + 2]) << 8 | static_cast<std::uint32_t>(data[i + 3]);
    if (v == 0) {
      out += 'z';
    } else {
      out += encodeChunkWithValue(v);
    }
  }
  const std::size_t r = data.size() - i;
  // The tail is padded with zero bytes and keeps r + 1 digits: the byte 0x01 becomes 0x01000000,
  // digits 0 27 27 9 1, written "!<". "z" stands for whole groups only, so a single zero byte
  // gives "!!".
  if (r > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | (k < r ? data[i + k] : 0u);
    out += encodeChunkWithValue(v).substr(0, r + 1);
  }
  return out;
}

std::optional<Bytes> dataWithAscii85String(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::u32string cps;
  if (!decodeUtf8(text, cps)) return std::nullopt;

  // The text as UTF-16 units without white space: the "z" rule counts groups in those units.
  std::vector<char32_t> units;
  units.reserve(cps.size());
  for (char32_t c : cps) {
    if (isWhiteSpaceOrNewline(c)) continue;
    if (c >= 0x10000) {
      // Two placeholders keep the group count right, and both lie above 0x7F, so the ASCII test
      // below still catches them.
      units.push_back(0xD800);
      units.push_back(0xDC00);
    } else {
      units.push_back(c);
    }
  }
  if (units.empty()) return std::nullopt;

  // This runs before the ASCII test, so a misplaced "z" gives none even where a non-ASCII
  // character would give empty bytes.
  for (std::size_t i = 0; i < units.size();) {
    if (units[i] == U'z') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(units.size(), i + 5);
    for (std::size_t k = i; k < end; ++k) {
      if (units[k] == U'z') return std::nullopt;
    }
    i = end;
  }

  std::string ascii;
  ascii.reserve(units.size());
  for (char32_t c : units) {
    if (c >= 0x80) return Bytes{};
    if (c == U'z') {
      ascii += "!!!!!";
    } else {
      ascii += static_cast<char>(c);
    }
  }

  Bytes out;
  out.reserve(ascii.size() / 5 * 4 + 4);
  std::size_t i = 0;
  for (; i + 5 <= ascii.size(); i += 5) appendBigEndian(out, groupValue(ascii.data() + i));
  const std::size_t r = ascii.size() - i;
  if (r > 0) {
    // Padding with the highest digit rounds up, so the missing digits cannot lower the bytes that
    // are kept. "!<" is read as "!<uuu" = 0x010661EB, whose first byte is 0x01; padding with "!"
    // would give 0x00. A lone character yields no byte.
    char group[5] = {'u', 'u', 'u', 'u', 'u'};
    for (std::size_t k = 0; k < r; ++k) group[k] = ascii[i + k];
    appendBigEndian(out, groupValue(group));
    out.resize(out.size() - (5 - r));
  }
  return out;
}

}  // namespace tw
