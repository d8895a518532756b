#pragma once
// The error record every failure is reported with, and the exception that assertions raise.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tw {

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  friend bool operator==(const Error&, const Error&) = default;
};

// Raised where the original raises an internal-inconsistency exception (a programming error of the
// host or of a subclass, never outside input).
class InternalInconsistencyException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tw
