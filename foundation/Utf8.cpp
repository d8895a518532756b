/*
 * Each call of next() checks and decodes one sequence, and the three public functions loop over
 * it. They differ in what a malformed sequence does: decoding and validation stop there, while
 * repair substitutes a replacement and goes on.
 */
#include "foundation/Utf8.h"

namespace tw {

namespace {
// The code point at `i` and its length, or length 0 when malformed.
std::pair<char32_t, std::size_t> next(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (c < 0x80) return {c, 1};
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return {0, 0};
  }
  // Callers keep i below s.size(), so the subtraction cannot wrap; a cut sequence ends here before
  // the loop could read past the view.
  if (len > s.size() - i) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  // Smallest code point for each length: C0 80 decodes to 0, below 0x80, and is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}
}  // namespace

bool decodeUtf8(std::string_view text, std::u32string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = next(text, i);
    if (len == 0) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = next(text, i);
    (void)cp;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = next(text, i);
    (void)cp;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping one byte rather than the announced length keeps what follows: E2 41 gives U+FFFD,
      // then "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tw
