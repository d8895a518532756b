#pragma once
// User defaults held in memory under one lock; the file-backed store adds persistence on top.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/UserDefaults.h"

namespace tw::platform {

class MemoryUserDefaults : public UserDefaults {
 public:
  bool boolForKey(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : values_)
      if (k == key) return v;
    return false;
  }
  void setBool(std::string_view key, bool value) override {
    std::lock_guard lock(mutex_);
    dirty_ = true;
    for (auto& [k, v] : values_)
      if (k == key) {
        v = value;
        return;
      }
    values_.emplace_back(std::string(key), value);
  }
  void synchronize() override {}
  void clear() {
    std::lock_guard lock(mutex_);
    dirty_ = true;
    values_.clear();
  }

 protected:
  mutable std::mutex mutex_;  // guards the two fields below
  std::vector<std::pair<std::string, bool>> values_;
  bool dirty_ = false;  // changed since the last synchronize
};

}  // namespace tw::platform
