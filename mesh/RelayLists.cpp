/*
 * Holds the bounded memories a relaying device needs: packets to pass on, ids received, and ids
 * seen with their expiry. ForwardList keeps its objects sorted by id so that lookups can use
 * binary search, and gives up the earliest added object when full. ReceivedIds is a plain list
 * with the newest first. SeenPackets keeps each entry in two indexes, by id and by expiry, which
 * must change together. No lock is taken here, so callers have to serialise access.
 */
#include "mesh/RelayLists.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace tw {

// --- ForwardList ---

std::vector<MeshObjectPtr>::iterator ForwardList::lowerBound(const std::string& id) {
  // Correct only while items_ is sorted by id, so the id of a listed object must not change.
  return std::lower_bound(items_.begin(), items_.end(), id,
                          [](const MeshObjectPtr& o, const std::string& key) { return o->meshID() < key; });
}

ForwardList::AddResult ForwardList::add(const MeshObjectPtr& object) {
  AddResult result;
  const std::string id = object->meshID();
  // Checked before capacity, so a duplicate arriving at a full list evicts nothing.
  if (find(id)) {
    result.duplicate = true;
    return result;
  }
  if (items_.size() >= kCapacity) {
    // The first of the earliest: min_element keeps the first of equal candidates, i.e. the lowest id.
    auto oldest = std::min_element(items_.begin(), items_.end(),
                                   [](const MeshObjectPtr& a, const MeshObjectPtr& b) { return a->added() < b->added(); });
    // An object no newer than the earliest is itself turned away, with neither flag set. If the
    // earliest was added at 100, a newcomer at 100 is refused and one at 101 replaces it.
    if (!((*oldest)->added() < object->added())) return result;
    result.evicted = *oldest;
    items_.erase(oldest);
  }
  // The position is looked up after the erase, which shifts elements and invalidates iterators.
  items_.insert(lowerBound(id), object);
  result.inserted = true;
  return result;
}

std::vector<MeshObjectPtr> ForwardList::removeInvalid(WallTime now) {
  std::vector<MeshObjectPtr> removed;
  // Survivors keep their relative order, so the list stays sorted without further work.
  std::erase_if(items_, [&](const MeshObjectPtr& o) {
    if (o->isValid(now)) return false;
    removed.push_back(o);
    return true;
  });
  return removed;
}

MeshObjectPtr ForwardList::find(const std::string& id) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), id,
                             [](const MeshObjectPtr& o, const std::string& key) { return o->meshID() < key; });
  return (it != items_.end() && (*it)->meshID() == id) ? *it : nullptr;
}

MeshObjectPtr ForwardList::remove(const std::string& id) {
  auto it = lowerBound(id);
  if (it == items_.end() || (*it)->meshID() != id) return nullptr;
  MeshObjectPtr removed = *it;
  items_.erase(it);
  return removed;
}

void ForwardList::removeLocalIDs(const std::vector<std::string>& localIDs) {
  std::unordered_set<std::string> wanted(localIDs.begin(), localIDs.end());
  std::erase_if(items_, [&](const MeshObjectPtr& o) { return o->localID() && wanted.count(*o->localID()) > 0; });
}

void ForwardList::assign(std::vector<MeshObjectPtr> objects) {
  // Ids are read once: a relay file may hold any number of entries.
  struct Keyed {
    std::string id;
    MeshObjectPtr object;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(objects.size());
  for (MeshObjectPtr& o : objects) {
    // The braces fix left-to-right evaluation: the id is read before the pointer is moved away.
    if (o) keyed.push_back({o->meshID(), std::move(o)});
  }
  // Stability decides which duplicate survives: unique keeps the first of each run, so of two
  // objects with one id the one given earlier stays.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.id < b.id; });
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.id == b.id; }),
              keyed.end());
  if (keyed.size() > kCapacity) {
    // The newest stay; among equally old ones the higher ids, as eviction takes the lowest id first.
    // One partition rather than one eviction at a time, which made a long file quadratic.
    const auto newerFirst = [](const Keyed& a, const Keyed& b) {
      if (a.object->added() != b.object->added()) return a.object->added() > b.object->added();
      return a.id > b.id;
    };
    // Leaves the kept objects in front but in no useful order, hence the second sort by id. Ids
    // are unique by now, so newerFirst has no ties and the selection is deterministic.
    std::nth_element(keyed.begin(), keyed.begin() + kCapacity, keyed.end(), newerFirst);
    keyed.resize(kCapacity);
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.id < b.id; });
  }
  items_.clear();
  items_.reserve(keyed.size());
  for (Keyed& k : keyed) items_.push_back(std::move(k.object));
}

// --- ReceivedIds ---

bool ReceivedIds::contains(const std::string& id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

void ReceivedIds::add(const std::string& id) {
  // No search for an existing copy: an id added twice takes two places, so ask contains first
  // where that matters.
  ids_.insert(ids_.begin(), id);
  if (ids_.size() > kCapacity) ids_.resize(kCapacity);
}

// Expects the newest id first, as add stores them; on overflow the tail is dropped, and of
// repeated ids the first stays.
void ReceivedIds::assign(const std::vector<std::string>& ids) {
  ids_.clear();
  for (const std::string& id : ids) {
    if (ids_.size() == kCapacity) break;
    if (!contains(id)) ids_.push_back(id);
  }
}

// --- SeenPackets ---

void SeenPackets::insert(const std::string& id, double expiresAt) {
  // NaN would break the ordering of byExpiry_, and an infinite time would never be purged.
  if (!std::isfinite(expiresAt)) return;
  auto it = byId_.find(id);
  if (it != byId_.end()) {
    // A known id can have its expiry extended but not shortened.
    if (!(expiresAt > it->second)) return;
    // Must precede the assignment below, since the old time is part of the key to erase.
    byExpiry_.erase({it->second, id});
    it->second = expiresAt;
    byExpiry_.emplace(expiresAt, id);
    return;
  }
  if (byId_.size() >= kCapacity) {
    // The entry that would leave first anyway; a packet expiring even sooner is not recorded.
    auto first = byExpiry_.begin();
    if (!(first->first < expiresAt)) return;
    // byId_ goes first because the id is read from the entry that the next line destroys.
    byId_.erase(first->second);
    byExpiry_.erase(first);
  }
  byId_.emplace(id, expiresAt);
  byExpiry_.emplace(expiresAt, id);
}

void SeenPackets::add(const std::string& id, double expiresAt, double now) {
  // Purging first frees places, so expired entries do not cause a live one to be evicted or the
  // new one refused.
  removeExpired(now);
  insert(id, expiresAt);
}

void SeenPackets::removeExpired(double now) {
  // The earliest expiry is in front, so the loop stops at the first live entry. One expiring
  // exactly now stays, matching MeshObject::isExpired.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    byId_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

void SeenPackets::assign(const std::vector<Entry>& entries) {
  clear();
  // Going through insert applies the capacity and duplicate rules to restored entries. Expired
  // ones may be loaded; the next add or removeExpired drops them.
  for (const Entry& e : entries) insert(e.id, e.expiresAt);
}

void SeenPackets::clear() {
  byId_.clear();
  byExpiry_.clear();
}

std::vector<SeenPackets::Entry> SeenPackets::items() const {
  std::vector<Entry> out;
  out.reserve(byId_.size());
  for (const auto& [id, expiresAt] : byId_) out.push_back({id, expiresAt});
  return out;
}

}  // namespace tw
