/*
 * Renders printf-style formats from type-erased arguments, and describes errors, bytes and doubles
 * as text. formatArgs splits the format into pieces and lets each argument append itself under the
 * parsed spec. The append functions all write to the end of the same string: numbers, characters
 * and pointers go through appendC and snprintf, while text is copied and padded here.
 */
#include "foundation/Format.h"

#include <charconv>
#include <climits>
#include <cstdio>

namespace tw {

namespace fmt_detail {
namespace {

// Renders one value through snprintf with a conversion we rebuild ourselves from the parsed spec, so
// the C library only ever sees a format of our making with exactly one argument of the right type.
template <class V>
void appendC(std::string& out, const Spec& s, const char* length, char conversion, V v) {
  std::string f = "%";
  if (s.minus) f += '-';
  if (s.zero) f += '0';
  if (s.plus) f += '+';
  if (s.space) f += ' ';
  if (s.hash) f += '#';
  // A negative width or precision means that none was given; zero is a real precision and is kept.
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) {
    f += '.';
    f += std::to_string(s.precision);
  }
  f += length;
  f += conversion;
  char small[64];
  int n = std::snprintf(small, sizeof small, f.c_str(), v);
  if (n < 0) return;
  // n leaves out the terminating zero, so a result of exactly 64 characters does not fit. The
  // longer path formats again straight into out, with one extra byte for the terminator that is
  // then cut off.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + start, static_cast<std::size_t>(n) + 1, f.c_str(), v);
  out.resize(start + static_cast<std::size_t>(n));
}

void appendChar(std::string& out, const Spec& s, unsigned long long v) {
  Spec c = s;
  c.precision = -1;
  // Only the low byte is printed: 0x141 gives "A".
  appendC(out, c, "", 'c', static_cast<int>(static_cast<unsigned char>(v)));
}

}  // namespace

void appendSigned(std::string& out, const Spec& s, long long v, int bits) {
  switch (s.conversion) {
    case 'd':
    case 'i':
      appendC(out, s, "ll", 'd', v);
      return;
    case 'c':
      appendChar(out, s, static_cast<unsigned long long>(v));
      return;
    default: {
      // An unsigned view of a signed value: its two's complement at the argument's own width.
      unsigned long long u = static_cast<unsigned long long>(v);
      // With 'x', -1 from an 8-bit argument gives ff rather than sixteen f's. The guard is needed
      // because shifting a 64-bit value by 64 is undefined.
      if (bits < 64) u &= (1ULL << bits) - 1;
      appendUnsigned(out, s, u);
    }
  }
}

void appendUnsigned(std::string& out, const Spec& s, unsigned long long v) {
  switch (s.conversion) {
    case 'd':
    case 'i':
      // Values above LLONG_MAX are printed as unsigned, since the signed conversion would show
      // them as negative.
      if (v <= static_cast<unsigned long long>(LLONG_MAX)) {
        appendC(out, s, "ll", 'd', static_cast<long long>(v));
      } else {
        appendC(out, s, "ll", 'u', v);
      }
      return;
    case 'c':
      appendChar(out, s, v);
      return;
    default:
      appendC(out, s, "ll", s.conversion, v);
  }
}

void appendFloat(std::string& out, const Spec& s, double v) { appendC(out, s, "", s.conversion, v); }

void appendText(std::string& out, const Spec& s, std::string_view v) {
  // Precision limits the bytes taken: width 5 and precision 2 turn "abc" into three spaces and
  // "ab". A string_view need not end in a zero byte, so it is not handed to snprintf.
  if (s.precision >= 0 && static_cast<std::size_t>(s.precision) < v.size()) v = v.substr(0, static_cast<std::size_t>(s.precision));
  std::size_t start = out.size();
  out += v;
  pad(out, s, start);
}

void appendPointer(std::string& out, const Spec& s, const void* v) {
  Spec p = s;
  // C defines neither precision nor the zero flag for 'p', so both are cleared in a copy.
  p.precision = -1;
  p.zero = false;
  appendC(out, p, "", 'p', v);
}

// Expects the field to be the last thing in out, starting at startOfField. Width is a minimum, so
// longer text is never cut.
void pad(std::string& out, const Spec& s, std::size_t startOfField) {
  std::size_t len = out.size() - startOfField;
  if (s.width < 0 || static_cast<std::size_t>(s.width) <= len) return;
  std::size_t fill = static_cast<std::size_t>(s.width) - len;
  if (s.minus) {
    out.append(fill, ' ');
  } else {
    out.insert(startOfField, fill, ' ');
  }
}

std::string formatArgs(std::string_view f, const ArgRef* args, std::size_t count) {
  std::string out;
  out.reserve(f.size() + 16 * count);
  std::size_t pos = 0, arg = 0;
  while (pos < f.size()) {
    Piece p = nextPiece(f, pos);
    pos = p.next;
    out += p.literal;
    // Conversion 0 marks a piece with literal text only. Neither it nor "%%" may advance arg, or
    // later values would shift to the wrong conversion.
    if (p.spec.conversion == 0) continue;
    if (p.spec.conversion == '%') {
      out += '%';
      continue;
    }
    // The compile-time check guarantees a matching argument; stay safe anyway.
    if (!p.ok || arg >= count) break;
    args[arg].fn(out, args[arg].p, p.spec);
    ++arg;
  }
  return out;
}

}  // namespace fmt_detail

std::string describeError(const Error& e) {
  return "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" + e.localizedDescription + "\"";
}

std::string describeBytes(const std::uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + n * 2 + n / 4);
  out += '<';
  for (std::size_t i = 0; i < n; ++i) {
    // A space separates groups of four bytes: 01 to 05 give "<01020304 05>", and no bytes give
    // "<>".
    if (i > 0 && i % 4 == 0) out += ' ';
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0F];
  }
  out += '>';
  return out;
}

std::string describeDouble(double d) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // whatever the locale: 0.1 gives "0.1" and 1.0 gives "1". That fits well within 64 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace tw
