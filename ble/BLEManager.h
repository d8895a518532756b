#pragma once
// The shared core of the two Bluetooth link managers (BLEAutomaticManager, BLEOnDemandManager):
// one object through which a device takes part in the application's Bluetooth LE network. It
// publishes one service with one characteristic and advertises (peripheral role), scans and
// connects (central role), keeps one link record (BLEPeer) per remote, moves chunked transfers
// over the links and reports to its owner through BLEManagerDelegate.
//
// Threads: the platform managers' callbacks arrive on the device's main queue; the consistency
// timer and every delayed step run on the parent queue given at creation; the owner starts, stops
// and sends from any thread. One recursive lock guards every list, queue and flag of the manager
// and its records.
//
// Lifetime: made by the subclasses' create(); the owner holds it, delayed work holds it weakly
// and carries the start's generation, so work queued before a stop does nothing after it. Platform
// callbacks and the owner's calls that can report hold it while they run: the owner may let go of
// it inside any report.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLEManagerDelegate.h"
#include "ble/BLENearbyPeer.h"
#include "ble/BLEPeer.h"
#include "ble/BLETransaction.h"
#include "ble/BLETransferState.h"
#include "ble/BLETypes.h"
#include "foundation/Uuid.h"
#include "platform/Dispatch.h"
#include "platform/ble/CentralManager.h"
#include "platform/ble/PeripheralManager.h"

namespace tw::ble {

class BLEIncomingPacket;
class BLECentralCommand;
using BLEIncomingPacketPtr = std::shared_ptr<BLEIncomingPacket>;
using BLECentralCommandPtr = std::shared_ptr<BLECentralCommand>;

// Delays and limits of the link managers.
namespace bletiming {
inline constexpr std::chrono::seconds kConsistencyInterval{5};
inline constexpr std::chrono::seconds kConsistencyLeeway{1};
inline constexpr std::chrono::seconds kAdvertisingDelay{1};
inline constexpr std::chrono::milliseconds kResumeDelay{500};
inline constexpr std::chrono::seconds kSuspensionCandidateAge{3};
inline constexpr std::chrono::seconds kSuspendedExpiry{6};
inline constexpr std::chrono::seconds kPeripheralSuspensionDelay{2};
// A connect asked for by the owner (on demand) or a reactivation that has not completed by then
// is given up.
inline constexpr std::chrono::seconds kConnectTimeout{10};
// The ignored advertisement texts kept at most (oldest out).
inline constexpr std::size_t kIgnoredPeersLimit = 256;
}  // namespace bletiming

// Suspension request and disconnection request, as link commands.
inline constexpr int kBLECommandDisconnect = 5;
inline constexpr int kBLECommandSuspend = 6;
inline constexpr int kBLECommandRead = 7;

class BLEManager : public std::enable_shared_from_this<BLEManager>,
                   public platform::ble::CentralManagerDelegate,
                   public platform::ble::PeripheralManagerDelegate,
                   public platform::ble::PeripheralDelegate,
                   public BLENearbyPeerDelegate {
 public:
  ~BLEManager() override;
  BLEManager(const BLEManager&) = delete;
  BLEManager& operator=(const BLEManager&) = delete;

  virtual bool isAutomaticMode() const = 0;
  bool isOnDemandConnection() const { return !isAutomaticMode(); }

  // ---- properties, set before the start ----
  void setServiceUUID(std::optional<Uuid> uuid);
  std::optional<Uuid> serviceUUID() const;
  void setCharacteristicUUID(std::optional<Uuid> uuid);
  std::optional<Uuid> characteristicUUID() const;
  void setDeviceUUID(std::optional<std::string> uuid);
  std::optional<std::string> deviceUUID() const;
  std::shared_ptr<BLEManagerDelegate> delegate() const;
  // serviceUUID and its 16-bit form with the mode byte; made on first use, kept for life.
  std::vector<Uuid> listeningServiceUUIDs();

  // ---- lifecycle ----
  // True when the service starts; false (and 200 to the delegate) when a property is missing.
  bool startService();
  void stopService();
  bool isStarted() const;
  std::uint64_t startGeneration() const;

  // ---- sending (the transfer side) ----
  void sendDictionary(const Map& dictionary, const BLEPeerPtr& peer, BLETransactionID transID);
  void sendData(const std::optional<Bytes>& data, const Map& dictionary, const BLEPeerPtr& peer,
                BLETransactionID transID);

  // ---- state, snapshots taken under the lock ----
  std::vector<BLEPeerPtr> peers() const;
  std::vector<std::string> ignoredPeers() const;
  std::uint64_t localCRC() const;
  bool checkingConsistency() const;
  bool hasPlatformManagers() const;
  const platform::QueuePtr& parentQueue() const { return parentQueue_; }
  std::vector<BLETransactionPtr> peripheralWriteTransactions() const;
  std::vector<BLETransactionPtr> centralReadTransactions() const;
  std::recursive_mutex& lock() const { return lock_; }

  // ---- advertisement and discovery ----
  std::string createAdvertisingName() const;
  static Bytes createDataForCurrentVersion(const std::string& current, const std::string& lastCompatible);
  static std::optional<Bytes> createDataForUUID(const std::string& uuid);
  static bool validateVersion(const std::string& version);
  static BLENearbyPeerPtr decodeAdvertisementString(const std::optional<std::string>& text);
  static bool isNearbyPeerCompatibleWithLocalSDKVersions(const BLENearbyPeer& nearbyPeer);
  BLENearbyPeerPtr extractPeerInformationFrom(const platform::ble::PeripheralPtr& peripheral,
                                              const platform::ble::AdvertisementData& advertisement);

  // ---- records ----
  BLEPeerPtr getBLEPeerForCB(const platform::ble::Peer& cbPeer) const;
  BLEPeerPtr getBLEPeerForCBUUID(const Uuid& identifier, const std::optional<std::string>& uuid) const;
  BLEPeerPtr addDetectedBLEPeerForCBPeer(const platform::ble::PeerPtr& cbPeer,
                                         const std::optional<std::string>& uuid = std::nullopt);
  void removeBLEPeer(const BLEPeerPtr& peer, const std::optional<Error>& error = std::nullopt);
  // Removes the object's record and reports BLEFailedConnectingToPeer with `error`.
  void removeBLEPeerForCBPeer(const platform::ble::Peer& cbPeer, const std::optional<Error>& error);
  // Removes the object's record with no further report.
  void removeBLEPeerForCBPeer(const platform::ble::Peer& cbPeer);
  void processErrorInConnection(const BLEPeerPtr& peer, const std::optional<Error>& error);

  // ---- suspension and consistency ----
  void checkForGeneralConsistency();
  void checkForFreeActivePositions();
  void checkForSuspendConnections();
  void checkForSuspendConnectionsWithOffset(std::int64_t offset);
  void sendSuspensionRequestToPeer(const BLEPeerPtr& peer);
  void finishPeripheralSuspension(const platform::ble::PeripheralPtr& peripheral);
  // The remote asked (command 6): the link goes, the record and later sends stay.
  void suspendPeerByRequest(const BLEPeerPtr& peer);
  void checkSuspensionTimeouts();
  bool checkPeerReactivation(const platform::ble::PeripheralPtr& peripheral, const std::string& uuid);
  void markPeerAsReactivated(const BLEPeerPtr& peer);
  void resumeWritingForPeer(const BLEPeerPtr& peer);
  std::vector<BLEPeerPtr> activePeers() const;
  std::vector<BLEPeerPtr> expiredSuspendedPeers() const;
  std::vector<BLEPeerPtr> peersToReactivate() const;
  virtual std::int64_t maximumActivePeers() const = 0;
  virtual std::int64_t roomForNewPeer() const = 0;

  // ---- transfer side, implemented with the transfers (BLETransfers.cpp) ----
  void reportFailedTransaction(const BLETransactionPtr& transaction, std::int64_t code, const std::string& reason);
  void reportFailedTransaction(const BLETransactionPtr& transaction, const std::optional<Error>& error);
  void removeTransactionsForPeer(const BLEPeerPtr& peer, const std::optional<Error>& error);
  void removeIncomingPacketsForPeer(const BLEPeerPtr& peer);
  void checkWritingConsistency();
  void startWritingToPeripheral();
  void sendReadRequestToPeer(const BLEPeerPtr& peer);
  void sendRemainingReadRequests();
  bool sendCommand(int command, const platform::ble::CentralPtr& central);
  void sendCommand(int command, const platform::ble::PeripheralPtr& peripheral);
  // At stop: every queued and waiting transfer leaves the manager; failTransfersAtStop reports them.
  std::vector<BLETransactionPtr> takeTransfersAtStop();
  void failTransfersAtStop(const std::vector<BLETransactionPtr>& transactions);

  // ---- platform callbacks (main queue) ----
  void peripheralManagerDidUpdateState(platform::ble::PeripheralManager& manager) override;
  void didSubscribeToCharacteristic(platform::ble::PeripheralManager& manager, const platform::ble::CentralPtr& central,
                                    const platform::ble::MutableCharacteristicPtr& characteristic) override;
  void didUnsubscribeFromCharacteristic(platform::ble::PeripheralManager& manager,
                                        const platform::ble::CentralPtr& central,
                                        const platform::ble::MutableCharacteristicPtr& characteristic) override;
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;
  void didDiscoverPeripheral(platform::ble::CentralManager& central, const platform::ble::PeripheralPtr& peripheral,
                             const platform::ble::AdvertisementData& advertisement, int rssi) override;
  void didConnectPeripheral(platform::ble::CentralManager& central,
                            const platform::ble::PeripheralPtr& peripheral) override;
  void didFailToConnectPeripheral(platform::ble::CentralManager& central, const platform::ble::PeripheralPtr& peripheral,
                                  const std::optional<platform::ble::BleError>& error) override;
  void didDisconnectPeripheral(platform::ble::CentralManager& central, const platform::ble::PeripheralPtr& peripheral,
                               const std::optional<platform::ble::BleError>& error) override;
  void didDiscoverServices(platform::ble::Peripheral& peripheral,
                           const std::optional<platform::ble::BleError>& error) override;
  void didDiscoverCharacteristicsForService(platform::ble::Peripheral& peripheral,
                                            const platform::ble::ServicePtr& service,
                                            const std::optional<platform::ble::BleError>& error) override;
  void didUpdateNotificationStateForCharacteristic(platform::ble::Peripheral& peripheral,
                                                   const platform::ble::CharacteristicPtr& characteristic,
                                                   const std::optional<platform::ble::BleError>& error) override;
  void didModifyServices(platform::ble::Peripheral& peripheral,
                         const std::vector<platform::ble::ServicePtr>& invalidated) override;
  // Transfer side (BLETransfers.cpp).
  void didReceiveReadRequest(platform::ble::PeripheralManager& manager,
                             const platform::ble::AttRequestPtr& request) override;
  void didReceiveWriteRequests(platform::ble::PeripheralManager& manager,
                               const std::vector<platform::ble::AttRequestPtr>& requests) override;
  void peripheralManagerIsReadyToUpdateSubscribers(platform::ble::PeripheralManager& manager) override;
  void didUpdateValueForCharacteristic(platform::ble::Peripheral& peripheral,
                                       const platform::ble::CharacteristicPtr& characteristic,
                                       const std::optional<platform::ble::BleError>& error) override;
  void didWriteValueForCharacteristic(platform::ble::Peripheral& peripheral,
                                      const platform::ble::CharacteristicPtr& characteristic,
                                      const std::optional<platform::ble::BleError>& error) override;

  // BLENearbyPeerDelegate.
  void didLoseConnectionWithNearbyPeer(const BLENearbyPeerPtr& nearbyPeer) override;

  // The platform's error as the owner sees it.
  static Error errorFromPlatform(const platform::ble::BleError& error);

 protected:
  explicit BLEManager(platform::QueuePtr parentQueue);
  // Construction steps that need shared_from_this (the timer).
  void initialize();

  void setDelegateBase(std::weak_ptr<BLEManagerDelegate> delegate);

  // Mode points.
  virtual std::uint8_t modeByte() const = 0;
  virtual void handleConnectionWith(const BLENearbyPeerPtr& nearbyPeer) = 0;
  virtual bool canEstablishNewConnectionWithPeripheral(const platform::ble::PeripheralPtr& peripheral,
                                                       const std::string& uuid) = 0;
  // Characteristic filter of the discovery (none: all).
  virtual std::optional<std::vector<Uuid>> characteristicsToDiscover() const = 0;
  virtual void afterPeerRemoved() = 0;
  virtual void makeRecordLists() = 0;
  virtual void didLoseNearbyPeer(const BLENearbyPeerPtr& nearbyPeer) = 0;
  virtual void onStop() {}

  // Shared steps of the subclasses.
  void checkForKnownPeer(const BLEPeerPtr& peer, const platform::ble::PeripheralPtr& peripheral,
                         const std::string& receivedUUID);
  void connectAsCentral(const BLEPeerPtr& peer, const platform::ble::PeripheralPtr& peripheral);
  void checkToReportBackgroundActivity();
  void startConsistencyTimerIfNeeded();
  // Stops and starts again, posted to the main queue (never inside a platform callback); the
  // records dropped are reported removed. Nothing when the start it belongs to has ended.
  void requestRestart();
  std::vector<platform::ble::PeripheralPtr> connectedPeripherals() const;
  BLEPeer::Time now() const;
  platform::DeviceContext& device() const { return device_; }
  platform::Queue& mainQueue() const;

  void reportConnectionError(std::int64_t code, const std::string& reason);
  void startAdvertising();

  mutable std::recursive_mutex lock_;
  platform::DeviceContext& device_;
  const platform::QueuePtr parentQueue_;
  std::weak_ptr<BLEManagerDelegate> delegate_;

  std::optional<Uuid> serviceUUID_;
  std::optional<Uuid> characteristicUUID_;
  std::optional<std::string> deviceUUID_;
  std::vector<Uuid> listeningServiceUUIDs_;

  bool started_ = false;
  bool advertisingRequested_ = false;  // the advertising delay of this start has passed
  std::uint64_t generation_ = 0;
  std::int64_t authorizationStatus_ = 0;
  bool checkingConsistency_ = false;
  platform::TimerPtr consistencyCheckTimer_;
  std::uint64_t localCRC_ = 0;

  std::vector<BLEPeerPtr> peers_;
  std::vector<BLENearbyPeerPtr> nearbyPeers_;
  std::vector<std::string> ignoredPeers_;

  std::unique_ptr<platform::ble::PeripheralManager> peripheralManager_;
  std::unique_ptr<platform::ble::CentralManager> centralManager_;
  platform::ble::MutableCharacteristicPtr peripheralCharacteristic_;

  // Transfer side.
  bool peripheralWriting_ = false;
  bool centralReading_ = false;
  std::weak_ptr<BLEPeer> lastPeripheralWritingPeer_;
  std::optional<BLEPeer::Time> lastPeripheralWritingDate_;
  std::vector<BLETransactionPtr> peripheralWriteTransactions_;
  std::vector<BLETransactionPtr> centralReadTransactions_;
  std::vector<BLEIncomingPacketPtr> incomingPackets_;
  std::vector<BLECentralCommandPtr> pendingCommands_;
  BLETransferState transferState_;

 private:
  friend struct BLETransfers;
  void removeRecordLocked(const BLEPeerPtr& peer, const std::optional<Error>& error, bool restartWhenEmpty);
  void publishService();
  void scheduleConnectTimeout(const BLEPeerPtr& peer);
  void restartNow(std::uint64_t generation);
  bool isCurrentStart(std::uint64_t generation) const;
  void addIgnoredPeer(const std::string& text);
  BLEPeerPtr recordForPeripheral(const platform::ble::Peripheral& peripheral) const;
};

}  // namespace tw::ble
