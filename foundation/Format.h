#pragma once
// Type-safe printf-style formatting for log lines and texts of our own:
//
//   tw::format("Peer %@ sent %lu bytes", peer, n)
//
// The format is always a compile-time constant: the number of conversions and the kind of each
// argument are checked when compiling, so a format mismatch is a build error, never a crash. Arguments
// are never read as formats. Conversions:
//   %@            any value: text, numbers, bool (1/0), enums (their number), tw::Value and anything
//                 with a describe() member or a describe(x) found by lookup, tw::Error, byte vectors
//                 "<01020304 05>", optionals, pointers and smart pointers (their target, "(null)" when
//                 empty), file-system paths (unquoted), else operator<<, else ranges "(a, b)"
//   %d %i %u %x %X %o %c   integers, bool and enums
//   %f %F %e %E %g %G %a   floating point
//   %s            text (const char*, std::string, std::string_view); a null char pointer is "(null)"
//   %p            a raw pointer
//   %%            a percent sign
// Flags (- 0 + blank #), width and precision work as in printf (no '*'). Length modifiers (hh h l ll q
// z j t L) are accepted and ignored: the argument's own type decides, so "%d" with a 64-bit value prints
// the whole value, and an unsigned conversion of a negative value shows it at the argument's own width.
// Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/Error.h"

namespace tw {

namespace fmt_detail {

enum class Kind : std::uint8_t { Object, Integer, Float, String, Pointer };

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, hash = false;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// One parsed piece of a format: literal text up to the next conversion, then the conversion (0 at the
// end of the format, '%' for a literal percent sign).
struct Piece {
  std::string_view literal;
  Spec spec;
  std::size_t next = 0;
  bool ok = true;
};

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr Piece nextPiece(std::string_view f, std::size_t pos) {
  Piece p;
  std::size_t start = pos;
  while (pos < f.size() && f[pos] != '%') ++pos;
  p.literal = f.substr(start, pos - start);
  if (pos == f.size()) {
    p.next = pos;
    return p;
  }
  ++pos;  // '%'
  for (;; ++pos) {
    if (pos >= f.size()) {
      p.ok = false;
      p.next = pos;
      return p;
    }
    char c = f[pos];
    if (c == '-') p.spec.minus = true;
    else if (c == '0') p.spec.zero = true;
    else if (c == '+') p.spec.plus = true;
    else if (c == ' ') p.spec.space = true;
    else if (c == '#') p.spec.hash = true;
    else break;
  }
  if (pos < f.size() && isDigit(f[pos])) {
    int w = 0;
    while (pos < f.size() && isDigit(f[pos]) && w < 10000) w = w * 10 + (f[pos++] - '0');
    p.spec.width = w;
  }
  if (pos < f.size() && f[pos] == '.') {
    ++pos;
    int pr = 0;
    while (pos < f.size() && isDigit(f[pos]) && pr < 10000) pr = pr * 10 + (f[pos++] - '0');
    p.spec.precision = pr;
  }
  while (pos < f.size() && (f[pos] == 'h' || f[pos] == 'l' || f[pos] == 'q' || f[pos] == 'z' ||
                            f[pos] == 'j' || f[pos] == 't' || f[pos] == 'L')) {
    ++pos;
  }
  if (pos >= f.size()) {
    p.ok = false;
    p.next = pos;
    return p;
  }
  p.spec.conversion = f[pos];
  p.next = pos + 1;
  switch (p.spec.conversion) {
    case '@': case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
    case 's': case 'p': case '%':
      break;
    default:
      p.ok = false;
  }
  return p;
}

constexpr bool accepts(char conversion, Kind k) {
  switch (conversion) {
    case '@': return true;
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': return k == Kind::Integer;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return k == Kind::Float;
    case 's': return k == Kind::String;
    case 'p': return k == Kind::Pointer;
    default: return false;
  }
}

template <class T>
constexpr bool isCharArray = std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <class T>
constexpr Kind kindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (isCharArray<U> || std::is_same_v<std::decay_t<U>, const char*> ||
                std::is_same_v<std::decay_t<U>, char*> || std::is_same_v<U, std::string> ||
                std::is_same_v<U, std::string_view>) {
    return Kind::String;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return Kind::Integer;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::Float;
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    return Kind::Pointer;
  } else {
    return Kind::Object;
  }
}

// Deliberately not constexpr: reaching one of these while checking a format at compile time makes
// the build fail with its name in the message.
void format_has_more_conversions_than_arguments();
void format_has_fewer_conversions_than_arguments();
void format_conversion_does_not_fit_argument_type();
void format_has_invalid_conversion();

template <class... Args>
consteval void check(std::string_view f) {
  constexpr Kind kinds[] = {kindOf<Args>()..., Kind::Object};
  std::size_t pos = 0, arg = 0;
  while (pos < f.size()) {
    Piece p = nextPiece(f, pos);
    pos = p.next;
    if (!p.ok) format_has_invalid_conversion();
    if (p.spec.conversion == 0 || p.spec.conversion == '%') continue;
    if (arg >= sizeof...(Args)) format_has_more_conversions_than_arguments();
    if (!accepts(p.spec.conversion, kinds[arg])) format_conversion_does_not_fit_argument_type();
    ++arg;
  }
  if (arg != sizeof...(Args)) format_has_fewer_conversions_than_arguments();
}

// Runtime pieces (Format.cpp).
void appendSigned(std::string& out, const Spec& s, long long v, int bits);
void appendUnsigned(std::string& out, const Spec& s, unsigned long long v);
void appendFloat(std::string& out, const Spec& s, double v);
void appendText(std::string& out, const Spec& s, std::string_view v);
void appendPointer(std::string& out, const Spec& s, const void* v);
void pad(std::string& out, const Spec& s, std::size_t startOfField);

}  // namespace fmt_detail

// A format checked against the argument types at compile time (see above).
template <class... Args>
class FormatString {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s) : text_(s) {  // NOLINT(google-explicit-constructor)
    fmt_detail::check<Args...>(text_);
  }
  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

template <class... Args>
using FormatFor = FormatString<std::type_identity_t<Args>...>;

// Text forms used by %@ for the types that have no describe() of their own.
std::string describeError(const Error& e);    // Error Domain=<domain> Code=<code> "<text>"
std::string describeBytes(const std::uint8_t* p, std::size_t n);  // <01020304 05>
std::string describeDouble(double d);         // shortest text that reads back the same

namespace fmt_detail {

template <class T>
concept HasMemberDescribe = requires(const T& t) {
  { t.describe() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFreeDescribe = requires(const T& t) {
  { describe(t) } -> std::convertible_to<std::string>;
};
// A file-system path: its plain text (its operator<< would quote it).
template <class T>
concept PathLike = requires(const T& t) {
  { t.native() };
  { t.string() } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };
template <class T>
concept PointerLike = requires(const T& t) {
  { t.get() };
  { static_cast<bool>(t) };
} && std::is_pointer_v<decltype(std::declval<const T&>().get())>;
template <class T>
concept Range = requires(const T& t) {
  std::begin(t);
  std::end(t);
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void appendObject(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (kindOf<U>() == Kind::String) {
    if constexpr (std::is_array_v<U>) {
      std::string_view sv(v, std::extent_v<U>);
      out += sv.substr(0, sv.find('\0'));
    } else if constexpr (std::is_pointer_v<U>) {
      out += v ? std::string_view(v) : std::string_view("(null)");
    } else {
      out += v;
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? '1' : '0';
  } else if constexpr (std::is_enum_v<U>) {
    appendObject(out, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    out += describeDouble(static_cast<double>(v));
  } else if constexpr (HasMemberDescribe<U>) {
    out += v.describe();
  } else if constexpr (HasFreeDescribe<U>) {
    out += describe(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    out += describeError(v);
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    out += describeBytes(v.data(), v.size());
  } else if constexpr (IsOptional<U>::value) {
    if (v) appendObject(out, *v);
    else out += "(null)";
  } else if constexpr (std::is_null_pointer_v<U>) {
    out += "(null)";
  } else if constexpr (std::is_pointer_v<U>) {
    if (!v) out += "(null)";
    else if constexpr (std::is_void_v<std::remove_cv_t<std::remove_pointer_t<U>>>) appendPointer(out, Spec{}, v);
    else appendObject(out, *v);
  } else if constexpr (PointerLike<U>) {
    appendObject(out, v.get());
  } else if constexpr (PathLike<U>) {
    out += v.string();
  } else if constexpr (Streamable<U>) {
    std::ostringstream os;
    os << v;
    out += os.str();
  } else if constexpr (Range<U>) {
    out += '(';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      appendObject(out, e);
    }
    out += ')';
  } else {
    static_assert(sizeof(U) == 0, "tw::format: %@ has no text form for this type");
  }
}

template <class T>
void appendArg(std::string& out, const void* p, const Spec& s) {
  const T& v = *static_cast<const T*>(p);
  if (s.conversion == '@') {
    std::size_t start = out.size();
    appendObject(out, v);
    pad(out, s, start);
    return;
  }
  if constexpr (kindOf<T>() == Kind::Integer) {
    if constexpr (std::is_enum_v<T>) {
      const auto u = static_cast<std::underlying_type_t<T>>(v);
      appendArg<std::underlying_type_t<T>>(out, &u, s);
    } else if constexpr (std::is_signed_v<T>) {
      appendSigned(out, s, static_cast<long long>(v), static_cast<int>(sizeof(T) * 8));
    } else {
      appendUnsigned(out, s, static_cast<unsigned long long>(v));
    }
  } else if constexpr (kindOf<T>() == Kind::Float) {
    appendFloat(out, s, static_cast<double>(v));
  } else if constexpr (kindOf<T>() == Kind::String) {
    if constexpr (std::is_pointer_v<T>) {
      appendText(out, s, v ? std::string_view(v) : std::string_view("(null)"));
    } else if constexpr (std::is_array_v<T>) {
      std::string_view sv(v, std::extent_v<T>);
      appendText(out, s, sv.substr(0, sv.find('\0')));
    } else {
      appendText(out, s, std::string_view(v));
    }
  } else if constexpr (kindOf<T>() == Kind::Pointer) {
    if constexpr (std::is_null_pointer_v<T>) {
      appendPointer(out, s, nullptr);
    } else {
      appendPointer(out, s, static_cast<const void*>(v));
    }
  }
}

struct ArgRef {
  const void* p;
  void (*fn)(std::string&, const void*, const Spec&);
};

std::string formatArgs(std::string_view f, const ArgRef* args, std::size_t count);

}  // namespace fmt_detail

template <class... Args>
std::string format(FormatFor<Args...> f, const Args&... args) {
  const fmt_detail::ArgRef refs[] = {
      {static_cast<const void*>(std::addressof(args)), &fmt_detail::appendArg<std::remove_cvref_t<Args>>}...,
      {nullptr, nullptr}};
  return fmt_detail::formatArgs(f.get(), refs, sizeof...(Args));
}

}  // namespace tw
