/*
 * Keeps keychain items in a list where each add, update or remove works on a copy that replaces
 * the list only after persist() accepts it, so a failed write leaves the old items in place. The
 * four keychain operations first take the lock and then ask admit(), whose refusal is returned
 * before any lookup. Changes end in commit(), which needs that lock to be held already.
 */
#include "platform/MemoryKeychain.h"

#include <algorithm>
#include <utility>

namespace tw::platform {
namespace {

// An item stored without an access group lives in the default group, which "" names.
std::string groupOf(const std::optional<std::string>& group) { return group.value_or(std::string()); }

}  // namespace

bool keychainQueryMatches(const KeychainQuery& query, const KeychainItem& item) {
  if (query.itemClass != item.itemClass) return false;
  if (query.service && *query.service != item.service) return false;
  if (query.account && *query.account != item.account) return false;
  // A query for group "" finds items stored without a group, while a query with no group at all
  // matches items of every group.
  if (query.accessGroup && *query.accessGroup != groupOf(item.accessGroup)) return false;
  if (query.generic && (!item.generic || *query.generic != *item.generic)) return false;
  return true;
}

// Neither the generic attribute nor the value is compared, so adding an item that differs only in
// those is a duplicate.
bool keychainSameIdentity(const KeychainItem& a, const KeychainItem& b) {
  return a.itemClass == b.itemClass && a.service == b.service && a.account == b.account &&
         groupOf(a.accessGroup) == groupOf(b.accessGroup);
}

OSStatus MemoryKeychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (const OSStatus s = admit(); s != kStatusSuccess) return s;
  if (std::any_of(items_.begin(), items_.end(), [&](const KeychainItem& i) { return keychainSameIdentity(i, item); }))
    return kStatusDuplicateItem;
  auto next = items_;
  next.push_back(item);
  return commit(std::move(next));
}

OSStatus MemoryKeychain::copyMatching(const KeychainQuery& query, MatchLimit limit, std::vector<KeychainItem>* out) {
  std::lock_guard lock(mutex_);
  if (const OSStatus s = admit(); s != kStatusSuccess) return s;
  std::vector<KeychainItem> found;
  for (const auto& item : items_) {
    if (!keychainQueryMatches(query, item)) continue;
    found.push_back(item);
    // Items are kept in insertion order, so a limit of One yields the earliest added match.
    if (limit == MatchLimit::One) break;
  }
  if (found.empty()) return kStatusItemNotFound;
  // The output is written only on success and keeps its old content otherwise; a null pointer
  // turns the call into a test for existence.
  if (out) *out = std::move(found);
  return kStatusSuccess;
}

OSStatus MemoryKeychain::update(const KeychainQuery& query, const std::vector<std::uint8_t>& value) {
  std::lock_guard lock(mutex_);
  if (const OSStatus s = admit(); s != kStatusSuccess) return s;
  auto next = items_;
  bool any = false;
  for (auto& item : next) {
    if (!keychainQueryMatches(query, item)) continue;
    item.value = value;
    any = true;
  }
  // Leaving here skips commit(), so persist() is not called when nothing matched.
  if (!any) return kStatusItemNotFound;
  return commit(std::move(next));
}

OSStatus MemoryKeychain::remove(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  if (const OSStatus s = admit(); s != kStatusSuccess) return s;
  auto next = items_;
  const auto removed = std::erase_if(next, [&](const KeychainItem& i) { return keychainQueryMatches(query, i); });
  if (removed == 0) return kStatusItemNotFound;
  return commit(std::move(next));
}

std::vector<KeychainItem> MemoryKeychain::allItems() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Neither admit() nor persist() is consulted, and the list is taken as given, without a check for
// duplicates.
void MemoryKeychain::replaceAll(std::vector<KeychainItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
}

OSStatus MemoryKeychain::commit(std::vector<KeychainItem> next) {
  // While persist() runs, its argument is the new list and currentItems() still the old one. The
  // mutex is recursive, so persist() may also call allItems().
  if (!persist(next)) return kStatusIO;
  items_ = std::move(next);
  return kStatusSuccess;
}

}  // namespace tw::platform
