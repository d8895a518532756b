#pragma once
// The Bluetooth transport as the transmitter sees it: one operator per connection mode
// (BLEAutomaticMessageOperator, BLEOnDemandMessageOperator), each owning a link manager of its mode
// while open and one BLEUser per link whose connection the manager reported. It turns sends and mesh
// forwards into transport packets (ble/BLEPackets.h), runs the handshake on every new link
// (ble/BLEHandshake.h) and turns the manager's callbacks into operator reports.
//
// Threads: opening, closing, the manager's connection reports, received packets, sends, mesh
// forwards and secure-connection requests all run in call order on one serial queue of the operator,
// with its device current. So a quick close and open never leaves two managers, and the packets of a
// link are processed in the order they arrived: a message never overtakes the handshake that makes it
// readable. The manager's other callbacks are passed on on the thread they arrive on (nearby users,
// send outcomes, failed connects, background sightings). The user list is changed only on the queue,
// under a lock that readers on other threads take too; no lock is held across a call into the
// manager or the delegate.
//
// Only users that a compatible handshake identified receive or deliver anything: messages and mesh
// content from a link without one are dropped, never delivered without a sender or relayed.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLEManagerDelegate.h"
#include "ble/BLEPackets.h"
#include "ble/BLEUser.h"
#include "foundation/Uuid.h"
#include "platform/Dispatch.h"
#include "transmitter/MessageOperator.h"

namespace tw::ble {

// What an operator needs of its link manager. Production wraps BLEAutomaticManager or
// BLEOnDemandManager; tests give a fake.
class BLELinkManagerPort {
 public:
  virtual ~BLELinkManagerPort() = default;
  virtual void setServiceUUID(const Uuid& uuid) = 0;
  virtual void setCharacteristicUUID(const Uuid& uuid) = 0;
  virtual void setDeviceUUID(const std::string& uuid) = 0;
  // The manager holds its delegate weakly; it is the operator itself.
  virtual void setDelegate(const std::shared_ptr<BLEManagerDelegate>& delegate) = 0;
  virtual bool startService() = 0;
  virtual void stopService() = 0;
  virtual void sendDictionary(const Map& dictionary, const BLEPeerPtr& peer, BLETransactionID transID) = 0;
  virtual void sendData(const std::optional<Bytes>& data, const Map& dictionary, const BLEPeerPtr& peer,
                        BLETransactionID transID) = 0;
  // The same transfer with its parts encoded already (encodeTransfer of `dictionary` and `data`).
  virtual void sendEncoded(const EncodedTransfer&, const std::optional<Bytes>& data, const Map& dictionary,
                           const BLEPeerPtr& peer, BLETransactionID transID) {
    sendData(data, dictionary, peer, std::move(transID));
  }
  virtual void connectToPeerWithUUID(const std::string& uuid) = 0;
  virtual void disconnectFromPeerWithUUID(const std::string& uuid) = 0;
  // The lock that serialises the fields of the manager's link records.
  virtual std::recursive_mutex& recordLock() = 0;
};

// Makes the link manager of an opening, given the queue for its timers and delayed steps.
using BLELinkManagerFactory = std::function<std::shared_ptr<BLELinkManagerPort>(const platform::QueuePtr&)>;

// The two production factories.
BLELinkManagerFactory automaticLinkManagerFactory();
BLELinkManagerFactory onDemandLinkManagerFactory();

// The errors of the Bluetooth operators ("TWTransmitter").
Error bluetoothInterfaceError();   // 7 "The bluetooth interface needs to be enabled."
Error receiverNotAvailableError();  // 10 "The receiver user is not available."

// The design both operators share; `Protocol` is the manager delegate protocol of the mode.
template <class Protocol>
class BLEMessageOperator : public MessageOperator, public Protocol {
 public:
  ~BLEMessageOperator() override;

  // --- The operator contract ---
  void openTransactions() override;
  void closeTransactions() override;
  bool worksUnderStatus(NetworkOptions status) override;
  Error enableInterfaceError() override;
  bool availableForMesh() override { return true; }
  std::uint64_t maximumMeshPayloadSize() override { return 65536; }
  std::vector<std::string> availableContactsUUIDs() override;
  std::vector<std::string> allDetectedContactsUUIDs() override;
  bool sendMessage(const TWMessagePtr& message, std::optional<Error>& error) override;
  std::int64_t forwardMeshContent(const Map& content) override;
  void forwardMeshContentToUUID(const Map& content, const std::string& uuid) override;
  void establishSecureConnectionWithUUID(const std::string& uuid) override;

  // --- The link manager's callbacks ---
  void BLENewNearbyPeerDetected(const BLENearbyPeerPtr& nearbyPeer) override;
  void BLENearbyPeerGotLost(const BLENearbyPeerPtr& nearbyPeer) override;
  void BLEnewPeerDetected(const BLEPeerPtr& peer) override;
  void BLEconnectionStateChanged(std::int32_t state, const BLEPeerPtr& peer) override;
  void BLEdidSendDataSuccessfullyToPeer(const BLEPeerPtr& peer, const BLETransactionID& transID) override;
  void BLEfailedSendingDataToPeer(const BLEPeerPtr& peer, const BLETransactionID& transID,
                                  const std::optional<Error>& error) override;
  void BLEFailedConnectingToPeer(const BLEPeerPtr& peer, const std::optional<Error>& error) override;
  void BLEServiceFailedWithError(const Error& error) override;
  void BLEdidReceiveDictionary(Map dictionary, std::optional<Bytes> data, const BLEPeerPtr& peer) override;
  void BLEdidDetectBackgroundAdvertising() override;

  // --- State, for diagnostics and tests (any thread) ---
  bool isOpen() const;
  // Snapshot of the users in list order.
  std::vector<BLEUserPtr> bleUsers() const;
  BLEUserPtr bleUserForUUID(const std::optional<std::string>& uuid) const;
  std::vector<BLEUserPtr> getPeersWithAvailableUUID() const;
  const platform::QueuePtr& operatorQueue() const { return queue_; }
  // Mesh contents (and reach confirmations) handed to the link manager so far, one per transfer.
  std::uint64_t meshTransfersSent() const { return meshTransfers_.load(); }
  // The protocol versions this operator's handshake speaks and accepts (tests play older and newer
  // peers with them).
  void setHandshakeVersions(std::string version, std::string lastCompatible);

 protected:
  // `mode`: the operation mode of the service identifiers (0 automatic, 1 on demand).
  BLEMessageOperator(std::int64_t mode, BLELinkManagerFactory factory);

  std::shared_ptr<BLELinkManagerPort> manager() const;
  virtual void afterFailedConnect(const BLEPeerPtr& /*peer*/) {}

 private:
  std::shared_ptr<BLEMessageOperator> self();
  std::weak_ptr<BLEMessageOperator> weakSelf();
  // Runs `work` on the operator's queue while the operator lives.
  void onQueue(std::function<void(BLEMessageOperator&)> work);

  // The steps, on the operator's queue.
  void open();
  void close();
  void processNewConnectionWithPeer(const BLEPeerPtr& peer);
  void removeBLEUser(const BLEUserPtr& user);
  bool sendInitialHandshakePacketToPeer(const BLEUserPtr& user);
  void sendStep(const TWMessagePtr& message);
  // Sends the transfers of one content to `user`; `last` lets their contents go into its records.
  void sendMeshInfo(std::vector<MeshTransfer>& transfers, const BLEUserPtr& user, bool last);
  void receive(Map packet, const std::optional<Bytes>& data, const BLEPeerPtr& peer);
  void processHandshakePacket(const Map& content, const BLEUserPtr& user);
  void reportMessageAsUndeliverable(const TWMessagePtr& message, const Error& error);
  void notifyOfSecureConnection(const std::string& uuid);
  HandshakeContext handshakeContext() const;
  // The user of a link record, when it is one of this opening's.
  BLEUserPtr userForPeer(const BLEPeerPtr& peer) const;

  const std::int64_t mode_;
  const BLELinkManagerFactory factory_;
  const platform::QueuePtr queue_;
  mutable std::mutex mutex_;  // guards the manager, the list and every user's handshake state
  std::shared_ptr<BLELinkManagerPort> manager_;
  std::optional<std::vector<BLEUserPtr>> users_;  // present exactly while open
  std::atomic<std::uint64_t> meshTransfers_{0};
  std::string version_ = kHandshakeVersion;
  std::string lastCompatibleVersion_ = kHandshakeLastCompatibleVersion;
};

class BLEAutomaticMessageOperator final : public BLEMessageOperator<BLEAutomaticManagerDelegate> {
 public:
  // On the current device; without a factory, the production link manager of the mode.
  static std::shared_ptr<BLEAutomaticMessageOperator> create(BLELinkManagerFactory factory = {});
  explicit BLEAutomaticMessageOperator(BLELinkManagerFactory factory);
};

class BLEOnDemandMessageOperator final : public BLEMessageOperator<BLEOnDemandManagerDelegate> {
 public:
  static std::shared_ptr<BLEOnDemandMessageOperator> create(BLELinkManagerFactory factory = {});
  explicit BLEOnDemandMessageOperator(BLELinkManagerFactory factory);

  // Passed on at once to the link manager.
  void connectToPeerWithUUID(const std::string& uuid) override;
  void disconnectFromPeerWithUUID(const std::string& uuid) override;

 protected:
  void afterFailedConnect(const BLEPeerPtr& peer) override;
};

// The Bluetooth operator of a connection mode (none for any other mode), on the current device.
std::vector<MessageOperatorPtr> makeBluetoothOperators(ConnectionMode mode);

// Installs makeBluetoothOperators as the current device's operator set (keeping its other hooks).
void installBluetoothComponents();

}  // namespace tw::ble
