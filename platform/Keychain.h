#pragma once
// The keychain substitute: generic-password items, unique on (class, service, account, access
// group). The generic attribute is stored with an item and can narrow a query, but is not part of
// the item's identity. Statuses are the platform's numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

using OSStatus = std::int32_t;
inline constexpr OSStatus kStatusSuccess = 0;
inline constexpr OSStatus kStatusDuplicateItem = -25299;
inline constexpr OSStatus kStatusItemNotFound = -25300;
inline constexpr OSStatus kStatusInteractionNotAllowed = -25308;  // e.g. the device is locked

enum class ItemClass { GenericPassword, InternetPassword, Certificate, Key, Identity };

struct KeychainItem {
  ItemClass itemClass = ItemClass::GenericPassword;
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;
  std::optional<std::vector<std::uint8_t>> generic;
  std::vector<std::uint8_t> value;
};

// Every present field must match; absent fields match anything.
struct KeychainQuery {
  ItemClass itemClass = ItemClass::GenericPassword;
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<std::string> accessGroup;
  std::optional<std::vector<std::uint8_t>> generic;
};

enum class MatchLimit { One, All };

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds the item; kStatusDuplicateItem when an item with the same identity exists.
  virtual OSStatus add(const KeychainItem& item) = 0;
  // Finds matching items (at most one with MatchLimit::One); kStatusItemNotFound when none.
  virtual OSStatus copyMatching(const KeychainQuery& query, MatchLimit limit, std::vector<KeychainItem>* out) = 0;
  // Sets the value of every matching item; kStatusItemNotFound when none.
  virtual OSStatus update(const KeychainQuery& query, const std::vector<std::uint8_t>& value) = 0;
  // Removes every matching item; kStatusItemNotFound when nothing matched.
  virtual OSStatus remove(const KeychainQuery& query) = 0;
};

}  // namespace tw::platform
