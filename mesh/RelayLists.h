#pragma once
// The two bounded lists of the mesh relay, as plain containers without locks, logging or I/O; the
// forwarder holds them under its list lock and reports what they answer.
//
// ForwardList: the packets this device holds to pass on, at most 48, in ascending order of packet id
// (plain byte-wise comparison), never two with the same id.
// ReceivedIds: the ids of the packets most recently delivered on this device, newest first, at most 50.
// SeenPackets: the ids of every packet this device has taken up (made, delivered, relayed), each
// until the packet's own expiration, so that one coming back after it left the short lists is
// neither delivered nor relayed again.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh/MeshObject.h"

namespace tw {

class ForwardList {
 public:
  static constexpr std::size_t kCapacity = 48;

  struct AddResult {
    bool inserted = false;
    bool duplicate = false;   // a packet with the same id is listed; nothing changed
    MeshObjectPtr evicted;    // the oldest packet, removed to make room for the new one
  };

  // Adds without testing validity (the forwarder sweeps first). With the list full, the packet
  // with the earliest `added` (the lowest id among equals) makes room when it is strictly older
  // than the new one; otherwise the new one is refused (inserted and duplicate both false).
  AddResult add(const MeshObjectPtr& object);

  // Removes and answers every packet that is not valid at `now`, in list order.
  std::vector<MeshObjectPtr> removeInvalid(WallTime now);

  MeshObjectPtr find(const std::string& id) const;
  // Removes the packet with this id; answers it (null when none is listed).
  MeshObjectPtr remove(const std::string& id);
  // Removes every packet made from one of these local messages (relayed packets have none).
  void removeLocalIDs(const std::vector<std::string>& localIDs);

  // Replaces the content by `objects`, sorted by id, the first of equal ids kept; when more than the
  // capacity remain, the newest by `added` stay.
  void assign(std::vector<MeshObjectPtr> objects);
  void clear() { items_.clear(); }

  const std::vector<MeshObjectPtr>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<MeshObjectPtr>::iterator lowerBound(const std::string& id);
  std::vector<MeshObjectPtr> items_;
};

class ReceivedIds {
 public:
  static constexpr std::size_t kCapacity = 50;

  bool contains(const std::string& id) const;
  // Puts the id first; the oldest beyond the capacity go.
  void add(const std::string& id);
  // Replaces the content by `ids` (newest first), the first of repeated ids kept, cut to capacity.
  void assign(const std::vector<std::string>& ids);
  void clear() { ids_.clear(); }
  const std::vector<std::string>& items() const { return ids_; }

 private:
  std::vector<std::string> ids_;
};

class SeenPackets {
 public:
  // Far more than the forward list holds: a busy mesh passes thousands of packets within their
  // lifetimes. When full, the entry that expires first makes room.
  static constexpr std::size_t kCapacity = 8192;

  struct Entry {
    std::string id;
    double expiresAt = 0;  // seconds since 1970: the packet's creation plus its lifetime
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  bool contains(const std::string& id) const { return byId_.count(id) > 0; }
  // Records the id until `expiresAt` (an id already recorded keeps the later of both times); the
  // entries expired at `now` go first.
  void add(const std::string& id, double expiresAt, double now);
  // Drops the entries whose packet has expired at `now`.
  void removeExpired(double now);
  // Replaces the content (repeated ids keep the later time; the capacity holds as for add).
  void assign(const std::vector<Entry>& entries);
  void clear();
  // In id order.
  std::vector<Entry> items() const;
  std::size_t size() const { return byId_.size(); }

 private:
  void insert(const std::string& id, double expiresAt);
  std::map<std::string, double> byId_;
  std::set<std::pair<double, std::string>> byExpiry_;
};

}  // namespace tw
