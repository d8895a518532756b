/*
 * Delivers named notices to registered handlers using two levels of locking. The centre's mutex
 * guards the list of entries, and each entry's own lock covers its running handler and its removed
 * flag. A post copies the matching entries under the first lock and calls them under the second,
 * so an entry taken off the list in between is still held by the post but skipped through its
 * flag.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

#include "platform/DeviceContext.h"

namespace tw::platform {

NotificationCenter& NotificationCenter::current() { return forDevice(DeviceContext::current()); }

NotificationCenter& NotificationCenter::forDevice(DeviceContext& device) {
  return device.state<NotificationCenter>();
}

void NotificationCenter::addObserver(const void* observer, std::string name, const void* sender, Handler handler) {
  auto e = std::make_shared<Entry>();
  e->observer = observer;
  e->name = std::move(name);
  e->sender = sender;
  e->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
}

template <class Pred>
void NotificationCenter::removeIf(Pred pred) {
  std::vector<std::shared_ptr<Entry>> removed;
  {
    std::lock_guard lock(mutex_);
    // Entries to remove move to the tail and the rest keep their registration order, on which
    // delivery order depends: removing A from A1 B A2 C leaves B C, with A1 A2 behind them.
    auto it = std::stable_partition(entries_.begin(), entries_.end(), [&](const auto& e) { return !pred(*e); });
    removed.assign(std::make_move_iterator(it), std::make_move_iterator(entries_.end()));
    entries_.erase(it, entries_.end());
  }
  // Waits for a delivery in progress on another thread (the lock is recursive, so a handler that
  // removes itself does not wait for itself).
  for (const auto& e : removed) {
    // The centre's mutex is already released here, because the handler being waited for may need
    // it to post, observe or remove.
    std::lock_guard running(e->running);
    e->removed = true;
  }
}

void NotificationCenter::removeObserver(const void* observer) {
  removeIf([&](const Entry& e) { return e.observer == observer; });
}

void NotificationCenter::removeObserver(const void* observer, std::string_view name) {
  removeIf([&](const Entry& e) { return e.observer == observer && e.name == name; });
}

void NotificationCenter::post(std::string name, const void* object, UserInfo userInfo) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e->name == name && (e->sender == nullptr || e->sender == object)) targets.push_back(e);
    }
  }
  const Notification n{std::move(name), object, std::move(userInfo)};
  for (const auto& e : targets) {
    std::lock_guard running(e->running);
    // The flag is read only once the entry's lock is held, so a removal by an earlier handler of
    // this same post also counts.
    if (!e->removed) e->handler(n);
  }
}

}  // namespace tw::platform
