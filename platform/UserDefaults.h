#pragma once
// Per-installation boolean flags (the platform's user defaults). A reinstall clears them.

#include <string>
#include <string_view>

namespace tw::platform {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // False when never set.
  virtual bool boolForKey(std::string_view key) const = 0;
  virtual void setBool(std::string_view key, bool value) = 0;
  // Makes what was set durable (the real backend writes its file).
  virtual void synchronize() = 0;
};

}  // namespace tw::platform
