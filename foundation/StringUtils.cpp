/*
 * Computes checksums, hex digests and Base64, and reads numbers from text, keeping no state
 * between calls. The digest functions share one OpenSSL helper, and the Base64 functions for text
 * wrap the ones for bytes, with a UTF-8 check added when decoding. Number reading first checks the
 * shape of the whole text by hand, then converts it as an integer while it fits 64 bits and as a
 * double otherwise.
 */
#include "foundation/StringUtils.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <charconv>
#include <limits>

#include "foundation/Utf8.h"

namespace tw {

namespace {

// Gives the empty string when OpenSSL reports a failure; a real digest is never empty, so callers
// can tell the two apart.
std::string hexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, and both halves are written even when zero: the byte 0x0a gives "0a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of a Base64 character, or -1 for anything else, '=' included. 'b' gives 98 -
// 97 + 26 = 27.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Independent of the locale and fine with negative char values, which std::isdigit does not
// accept.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint32_t crc32(std::string_view text) {
  // zlib takes at most uInt bytes per call.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    // Each call carries on from the checksum so far, so the pieces give the same result as one
    // pass over the whole text.
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string crc32String(std::string_view text) { return std::to_string(crc32(text)); }

std::string md5(std::string_view text) { return hexDigest(EVP_md5(), text); }
std::string sha1(std::string_view text) { return hexDigest(EVP_sha1(), text); }
std::string sha224(std::string_view text) { return hexDigest(EVP_sha224(), text); }
std::string sha256(std::string_view text) { return hexDigest(EVP_sha256(), text); }
std::string sha384(std::string_view text) { return hexDigest(EVP_sha384(), text); }
std::string sha512(std::string_view text) { return hexDigest(EVP_sha512(), text); }

std::string base64StringWithData(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four six-bit indexes from the top: "Man" is 0x4d616e and
    // gives "TWFu".
    const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16 | static_cast<std::uint32_t>(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t r = data.size() - i;
  if (r > 0) {
    // One or two bytes are left, and the missing low bits count as zero. "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (r == 2) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += r == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> decodedbase64Data(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counts at most two closing '='. A third one stays in the part to decode, where base64Value
  // refuses it.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  // acc holds the bits not yet written and bits their number. For "TQ==" the values 19 and 16 give
  // 1232 in 12 bits; shifted right by 4 that is 77, the letter "M", and the four bits left over
  // are dropped.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;  // also a '=' before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written, so acc never holds more than 12 bits, however long the text
      // is.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string base64String(std::string_view text) {
  return base64StringWithData({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<std::string> decodedbase64String(std::string_view text) {
  auto bytes = decodedbase64Data(text);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

// Differs from numberValue on the empty text, which passes here but is no number there.
bool isNumber(std::string_view text) {
  for (char c : text) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

std::optional<Value> numberValue(std::string_view text) {
  // Validate the shape first: from_chars alone would accept "inf", "nan" and hex forms.
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // The sign is left out of the range read below, since from_chars takes none for an unsigned
  // type.
  const std::size_t digitsStart = i;
  std::size_t digits = 0;
  while (i < text.size() && isAsciiDigit(text[i])) ++i, ++digits;
  const std::size_t intEnd = i;
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    integral = false;
    ++i;
    while (i < text.size() && isAsciiDigit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while ".", "-"
  // and the empty text do not.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    integral = false;
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < text.size() && isAsciiDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  if (integral) {
    const char* first = text.data() + digitsStart;
    const char* last = text.data() + intEnd;
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(first, last, magnitude);
    if (r.ec == std::errc() && r.ptr == last) {
      if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Value(static_cast<std::int64_t>(magnitude));
        }
        return Value(magnitude);
      }
      // The negative range reaches one further than the positive one. "-9223372036854775808" has
      // the magnitude 2^63, and the unsigned subtraction wraps to the bit pattern of the smallest
      // int64. One lower falls through to the double.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return Value(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    // Too large for 64 bits: read it as a double below.
  }
  // from_chars takes no leading '+'.
  std::string_view body = text;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  // "1e999", for example, has a valid shape but lies outside the double range, so it gives no
  // value rather than infinity.
  if (r.ec == std::errc::result_out_of_range) return std::nullopt;
  if (r.ec != std::errc()) return std::nullopt;
  return Value(d);
}

}  // namespace tw
