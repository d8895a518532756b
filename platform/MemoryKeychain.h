#pragma once
// The item store both keychain backends share: items in insertion order under one lock. A backend
// persists through persist(), which is called after every change with the lock held; a failed
// persist undoes the change and the call answers kStatusIO.

#include <mutex>
#include <vector>

#include "platform/Keychain.h"

namespace tw::platform {

inline constexpr OSStatus kStatusIO = -36;  // the store could not be written

bool keychainQueryMatches(const KeychainQuery& query, const KeychainItem& item);
bool keychainSameIdentity(const KeychainItem& a, const KeychainItem& b);

class MemoryKeychain : public Keychain {
 public:
  OSStatus add(const KeychainItem& item) override;
  OSStatus copyMatching(const KeychainQuery& query, MatchLimit limit, std::vector<KeychainItem>* out) override;
  OSStatus update(const KeychainQuery& query, const std::vector<std::uint8_t>& value) override;
  OSStatus remove(const KeychainQuery& query) override;

  std::vector<KeychainItem> allItems() const;

 protected:
  // Answers a status other than success to refuse the call before it touches the store.
  virtual OSStatus admit() { return kStatusSuccess; }
  virtual bool persist(const std::vector<KeychainItem>& /*items*/) { return true; }
  void replaceAll(std::vector<KeychainItem> items);
  // The items before the change being persisted; only for persist(), which runs with the lock held.
  const std::vector<KeychainItem>& currentItems() const { return items_; }

 private:
  OSStatus commit(std::vector<KeychainItem> next);
  mutable std::recursive_mutex mutex_;
  std::vector<KeychainItem> items_;
};

}  // namespace tw::platform
