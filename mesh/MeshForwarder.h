#pragma once
// The store-and-forward relay of one device.
//
// The transmitter creates one at start with the working user UUID (it loads the relay files of the
// current device), makes itself source and delegate, sweeps invalid packets, and drops it at stop
// after saveState. The forwarder has no thread of its own: every operation runs on its caller's
// thread (transmitter queue, operators' receive and failure threads, connection reports, the gateway
// operator's completion queue).
//
// Locks (both recursive): the reception lock is held for the whole handling of one received mesh
// content; the list lock guards the forward list, the received ids and the mutable state of every
// listed packet. Order: reception before list, never the other way. Operators and the delegate are
// called with these locks held: their implementations hand work to other queues and return without
// waiting for the forwarder. The list lock is held across a send and the listing of its packet, so a
// failed send reported from another thread finds the packet listed.
//
// Contents handed to operators hold copies of the packets as they stand when the content is built.
// Source and delegate are held weakly; without them reports and questions are no-ops.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "mesh/MeshContent.h"
#include "mesh/MeshObject.h"
#include "mesh/RelayLists.h"
#include "platform/DeviceContext.h"
#include "transmitter/MeshForwarderInterface.h"
#include "transmitter/MessageOperator.h"

namespace tw {

class MeshForwarder final : public MeshForwarderInterface, public std::enable_shared_from_this<MeshForwarder> {
 public:
  // A forwarder for the current device (DeviceContext::current()), with both lists loaded from its
  // documents directory; also makes `userUUID` the device's local user for MeshObject.
  static std::shared_ptr<MeshForwarder> create(const std::string& userUUID);
  static std::shared_ptr<MeshForwarder> create(const std::string& userUUID, platform::DeviceContext& device);

  // Writes empty relay files (and an empty seen-packet record) into the device's documents directory: what a session change does when
  // no forwarder exists.
  static bool resetRelayFiles(platform::DeviceContext& device);

  // --- MeshForwarderInterface ---
  void setMeshDelegate(std::weak_ptr<MeshForwarderDelegate> delegate) override;
  void setMeshSource(std::weak_ptr<MeshForwarderSource> source) override;
  void setTransmitterProfile(std::uint64_t profile) override;
  void discardInvalidPackets() override;
  bool forwardMessage(const TWMessagePtr& message) override;
  void receiveForwardedContent(const Map& content, const std::optional<std::string>& fromUser) override;
  void notifyReachedContent(const Map& confirmation) override;
  void cancelContentTransfer(const Map& content, const std::string& uuid) override;
  bool checkForForwardCacheToUUID(const std::string& uuid) override;
  void saveState() override;
  void cancelUnacknowledgedSends() override;
  void resetForwardData() override;

  std::uint64_t transmitterProfile() const;
  const std::string& userUUID() const { return userUUID_; }

  // --- Lists ---
  // Lists a packet: an invalid one or one whose id is listed is ignored; with the list full the
  // oldest packet makes room or the new one is refused (both reported, see RelayLists.h).
  void addMeshObjectToList(const MeshObjectPtr& object);
  // Copies of the listed packets in list order, and the received ids newest first.
  std::vector<MeshObject> forwardListSnapshot() const;
  std::vector<std::string> receivedPacketIDs() const;
  std::optional<MeshObject> listMeshObjectWithID(const std::string& id) const;
  void discardPacketsWithLocalIDs(const std::vector<std::string>& localIDs);
  bool isDuplicatedMessageID(const std::string& id) const;
  void addReceivedMessageId(const std::string& id);
  // Whether this device has taken up the packet (made, delivered or relayed it) within its lifetime.
  bool hasSeenPacket(const std::string& id) const;
  std::vector<SeenPackets::Entry> seenPackets() const;
  void loadForwardData();

  // --- Dumps and reach confirmations ---
  // Sends the packets of the forward list this user has not had: the initial dump (initial true)
  // or the answer to one (false; nothing is sent when there is nothing new).
  void forwardCacheToUUID(const std::string& uuid, bool initialTransfer = false);
  // {"mesh_reach": id} to every direct neighbour through every available operator.
  void sendReachedContentNotificationForPackage(const Map& packet);

  // --- Relaying ---
  // Relays received packets: those not yet listed lose a hop, go to the neighbours that have not
  // had them and are listed. A packet larger than every mesh operator carries is dropped.
  void forwardPackages(const Array& packets);

  // --- Helpers (pure or on given objects; the caller holds the list lock for listed objects) ---
  // The first list, then the entries of the second not yet present.
  static std::vector<std::string> mergeArray(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second);
  static std::vector<MeshObjectPtr> createMeshObjectsFromPackages(const Array& packets, WallTime now);
  // The objects, in order, whose track lacks the user and whose payload fits `sizeLimit` (none: no
  // limit); each selected one gets the user's track point and one more propagation.
  static std::vector<MeshObjectPtr> resolveMeshMessages(const std::vector<MeshObjectPtr>& objects,
                                                        const std::string& uuid,
                                                        std::optional<std::uint64_t> sizeLimit);

  // --- Content over Bluetooth (see MeshContent.h) ---
  static MeshSplit splitBinariesFrom(const Map& content) { return tw::splitBinariesFrom(content); }
  static std::vector<MeshSplit> splitBinariesFrom(const Map& content, std::size_t limit) {
    return tw::splitBinariesFrom(content, limit);
  }
  static std::optional<Map> joinBinaries(const std::optional<Bytes>& binary, const Map& content) {
    return tw::joinBinaries(binary, content);
  }

  MeshForwarder(const MeshForwarder&) = delete;
  MeshForwarder& operator=(const MeshForwarder&) = delete;

 private:
  MeshForwarder(std::string userUUID, platform::DeviceContext& device);

  WallTime now() const;
  std::shared_ptr<MeshForwarderSource> source() const;
  std::shared_ptr<MeshForwarderDelegate> delegate() const;
  std::vector<MessageOperatorPtr> availableOperators() const;
  // The largest payload any mesh operator, enabled or not, carries (0 without operators).
  std::uint64_t largestCarriableSize() const;
  void reportNotForwarded(const std::vector<std::string>& ids) const;

  // Sends a new packet through one operator to its reachable users not excluded and not in the
  // track; answers those reachable users, the skipped ones included.
  std::vector<std::string> forwardMeshObject(const MeshObjectPtr& object, const std::vector<std::string>& exclude,
                                             const MessageOperatorPtr& op);
  // Sends relayed packets through one operator, per user; answers the users that got any.
  std::vector<std::string> forwardMeshObjects(const std::vector<MeshObjectPtr>& objects,
                                              const std::vector<std::string>& exclude, const MessageOperatorPtr& op);
  void receiveForwardedContentInternal(const Map& content, const std::optional<std::string>& fromUser);
  void handToGateway(const std::vector<Map>& packets, Array& relay);
  void saveStateLocked();
  // Records a packet as seen until its own expiration; under the list lock.
  void markSeen(const Map& packet);
  double nowSeconds() const;

  platform::DeviceContext& device_;
  const std::string userUUID_;

  mutable std::mutex refsMutex_;  // guards the two weak references and the profile
  std::weak_ptr<MeshForwarderSource> source_;
  std::weak_ptr<MeshForwarderDelegate> delegate_;
  std::uint64_t transmitterProfile_ = 0;

  mutable std::recursive_mutex receptionLock_;
  mutable std::recursive_mutex listLock_;
  ForwardList forwardList_;
  ReceivedIds receivedIds_;
  SeenPackets seen_;
  // Users this device handed listed packets to in this session (its own and relayed ones), by packet
  // id; taken back at stop (cancelUnacknowledgedSends). Under the list lock.
  std::map<std::string, std::set<std::string>> sessionSends_;
  void recordSend(const MeshObjectPtr& object, const std::string& user);
  // Before an operation's sends: once the record outgrows the list, packets no longer listed go.
  void pruneSessionSends();
};

// Makes MeshForwarder the current device's default mesh component for transmitters (forwarder of
// every start, reset of the relay files for a session change without one); the other default
// components stay as they are. Call while setting the device up, before transmitters start. Hosts
// call installDefaultComponents() (defaults/DefaultComponents.h), which installs this with the
// other layers' defaults.
void installMeshComponents();

}  // namespace tw
