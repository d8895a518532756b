#pragma once
// The library's entry object: the host creates one with its application key, sets a delegate,
// starts it in a connection mode and mesh profile, and stops it.
//
// Threads. The transmitter belongs to the device that is current when it is created; every call
// into it from outside must run with that device current (its queues, or a DeviceScope).
// Construction, the identity operations generateSession, generateTarnwickSessionWithUUID and
// destroyTarnwickSession run on the caller's thread; start, stop, destroySession and saveState
// only record their arguments and continue on the transmitter queue. Network notices arrive on
// the device's main queue. Sends validate on the caller's thread and do the rest on the transmitter
// queue; a retry after an operator's later failure runs on the thread of that report.
//
// Locks. One lifecycle lock serialises start, stop and the notices that open, close, start or
// stop components; one list lock guards the operator list, gateway operator, mesh forwarder and
// peer lists and is held only while a list is read or changed. Neither is held during a
// synchronous call into the host. Queued work holds the transmitter weakly: once it is gone,
// nothing queued refers to it.
//
// Ownership: the host owns the transmitter (shared_ptr from create()); the transmitter owns its
// operators, gateway operator, mesh forwarder and network handler, and holds the delegate weakly.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Error.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "transmitter/MeshForwarderInterface.h"
#include "transmitter/MessageOperator.h"
#include "transmitter/NetworkHandler.h"
#include "transmitter/ProfileValues.h"
#include "transmitter/TWMessage.h"
#include "transmitter/TWPeer.h"
#include "transmitter/TWTransmitterDelegate.h"
#include "transmitter/TransmitterComponents.h"

namespace tw {

class TWEncryptionManager;

// The keychain key of the working user UUID.
inline constexpr const char* kWorkingUUIDKeychainKey = "tw_uuid_jul";

class TWTransmitter final : public MessageOperatorDelegate,
                            public MeshForwarderSource,
                            public MeshForwarderDelegate,
                            public std::enable_shared_from_this<TWTransmitter> {
 public:
  // --- Construction and identity ---

  // The device's default key, used by create() without a key.
  static void setApiKey(std::optional<std::string> key);
  // With the device's default key and the main queue.
  static std::shared_ptr<TWTransmitter> create();
  // With the main queue.
  static std::shared_ptr<TWTransmitter> create(std::optional<std::string> apiKey);
  // The designated constructor. No (or an empty) key throws InternalInconsistencyException; no
  // queue means the device's main queue. Empty hooks of `components` fall back to the device's
  // defaults.
  static std::shared_ptr<TWTransmitter> create(std::optional<std::string> apiKey, platform::QueuePtr queue,
                                               TransmitterComponents components = {});
  ~TWTransmitter() override;
  TWTransmitter(const TWTransmitter&) = delete;
  TWTransmitter& operator=(const TWTransmitter&) = delete;

  // The local user UUID (lowercase UUID text), cached from the keychain item "tw_uuid_jul".
  std::optional<std::string> workingUUID();
  // Saves it as the keychain item (nothing deletes the item) and caches it.
  void setWorkingUUID(std::optional<std::string> uuid);
  // New session values and a new working UUID; a started transmitter restarts under it.
  void generateSession();
  // Adopts the given identity (lowercase form); false, and nothing changes, unless it is UUID text.
  bool generateTarnwickSessionWithUUID(const std::string& uuid);
  // On the transmitter queue: deletes the encryption manager's keychain items, resets the mesh
  // relay state, forgets the working UUID and stops.
  void destroySession();
  // The same on the caller's thread, keeping the keychain items.
  void destroyTarnwickSession();
  // On the transmitter queue: the mesh forwarder saves its state.
  void saveState();

  void setDelegate(const std::weak_ptr<TWTransmitterDelegate>& delegate);
  std::shared_ptr<TWTransmitterDelegate> delegate() const;
  std::shared_ptr<TWTransmitterPrivateDelegate> privateDelegate() const;

  // --- Start and stop ---
  void start();
  void startWithProfile(std::uint64_t profile);
  void startWithConnectionMode(ConnectionMode mode);
  // Records profile and mode at once, then continues on the transmitter queue.
  void startWithProfile(std::uint64_t profile, ConnectionMode mode);
  // On the transmitter queue (or a notice's thread): stores the values, observes the application
  // notices and starts the components.
  void startWithProfileValues(const ProfileValues& values);
  // On the transmitter queue: removes the application observers and stops the components.
  void stop();

  // --- State ---
  bool isStarted() const;
  bool hasSession();
  std::optional<std::string> currentUser() { return workingUUID(); }
  bool isAutomaticConnection() const { return connectionMode() == ConnectionModeAutomatic; }
  bool isOnDemandConnection() const { return !isAutomaticConnection(); }
  NetworkOptions networkStatus() const;
  std::uint64_t profile() const { return profile_.load(); }
  ConnectionMode connectionMode() const { return connectionMode_.load(); }
  ProfileValues profileValues() const;
  const std::string& appKey() const { return appKey_; }
  const platform::QueuePtr& transmitterQueue() const { return queue_; }
  bool isBackgroundModeEnabled() const { return backgroundModeEnabled_.load(); }
  // Keep running in the background. Turning it on requires the bundle's background modes
  // "bluetooth-central" and "bluetooth-peripheral" (else InternalInconsistencyException).
  void setBackgroundModeEnabled(bool enabled);
  bool isBroadcastReceptionEnabled() const { return broadcastReceptionEnabled_.load(); }
  void setBroadcastReceptionEnabled(bool enabled) { broadcastReceptionEnabled_.store(enabled); }
  NetworkHandler& networkHandler() { return *networkHandler_; }

  // Copies taken under the list lock.
  std::optional<std::vector<MessageOperatorPtr>> messageOperators() const;
  MeshForwarderPtr meshForwarder() const;
  std::optional<std::vector<std::string>> nearbyPeers() const;
  std::vector<std::string> activePeers() const;

  // --- Sending ---
  // Every send answers the packet identifier at once, or nothing with the refusal in `error` (domain
  // "Tarnwick transmitter"). The profile, where not given, is profile(). Later outcomes reach the
  // delegate: didSendDirectPacket, didFailForPacket, meshDidAddPacket, meshDidStartProcessForPacket.
  //
  // Dictionary sends validate on the caller's thread and continue on the transmitter queue: build
  // the message, encrypt it end to end (options bit 4), try the operators in list order, two
  // attempts each, and hand a failed message with the mesh bit to the mesh forwarder; mesh-only and
  // broadcast messages go to the forwarder at once.
  std::optional<std::string> sendDictionary(const std::optional<Map>& dictionary,
                                            const std::optional<std::string>& user, SendingOptions options,
                                            Error* error = nullptr);
  std::optional<std::string> sendDictionary(const std::optional<Map>& dictionary,
                                            const std::optional<std::string>& user, SendingOptions options,
                                            std::uint64_t profile, Error* error = nullptr);
  std::optional<std::string> sendDictionary(const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                                            const std::optional<std::string>& user, SendingOptions options,
                                            Error* error = nullptr);
  std::optional<std::string> sendDictionary(const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                                            const std::optional<std::string>& user, SendingOptions options,
                                            std::uint64_t profile, Error* error = nullptr);
  // Binary data alone, never encrypted end to end and never through the mesh (options with the mesh
  // or broadcast bit are refused with 50003; the encrypted bit is dropped). The attempts run on the
  // transmitter queue.
  std::optional<std::string> sendData(const Bytes& data, const std::optional<std::string>& user,
                                      SendingOptions options, Error* error = nullptr);
  std::optional<std::string> sendData(const Bytes& data, const std::optional<std::string>& user,
                                      SendingOptions options, std::uint64_t profile, Error* error = nullptr);
  // Through the internet gateway: the dictionary as JSON text, encrypted for the gateway's reserved
  // user, handed to the gateway operator on the transmitter queue. `options` is the gateway's
  // connectivity requirement.
  std::optional<std::string> sendDictionaryThroughGateway(const std::optional<Map>& dictionary,
                                                          std::uint64_t options, Error* error = nullptr);
  std::optional<std::string> sendDictionaryThroughGateway(const std::optional<Map>& dictionary,
                                                          std::uint64_t options, std::uint64_t profile,
                                                          Error* error = nullptr);
  // The size of gzip(MessagePack(dictionary)); with encryption rounded up to a multiple of 256.
  // 0 when the dictionary cannot be encoded.
  static std::uint64_t transmissionSizeFor(const Map& dictionary, bool encryption);

  // --- Utilities ---
  // One line: session, UUID, started, modes, peers and network bits.
  std::string description();
  static std::string boolToString(bool value) { return value ? "YES" : "NO"; }
  bool hasInternet() const { return (networkStatus() & NetworkOptionInternet) != 0; }
  static void setLogLevel(std::uint64_t level);
  static std::uint64_t logLevel();
  // For the host (the transmitter does not use them): the dictionary as JSON text encrypted for
  // the user; nothing when it is no JSON or there is no session with the user.
  std::optional<Bytes> encryptRawDictionary(const Map& dictionary, const std::string& uuid);
  // The same as Base64 text.
  std::optional<std::string> encryptDictionaryToB64(const Map& dictionary, const std::string& uuid);
  // Retained for older hosts: always nothing.
  std::optional<Map> decryptRawDictionaryData(const Bytes& data, const std::string& uuid);
  std::optional<Map> decryptDictionaryB64Data(const std::string& text);
  // Retained stubs with fixed results (the first ten print a marker line).
  std::string encryptText(const std::string& text, const std::string& uuid);
  std::string decryptText(const std::string& text);
  void deletePublicKeyForUUID(const std::string& uuid);
  std::uint64_t crc32ForUUID(const std::string& uuid);
  std::string crc32StringForUUID(const std::string& uuid);
  std::uint64_t crc32ForMasterKey();
  std::string crc32StringForMasterKey();
  std::string publicKey();
  void destroyAppKeys();
  void generateAppKeys();
  void savePublicKey(const std::string& key, const std::string& user);
  void savePrivateKey(const std::string& key, const std::string& user);
  bool existsKeyForUser(const std::string& user);
  bool existsSecretKeyForUser(const std::string& user);
  std::int64_t secureConnectionExpirationLimit() const { return 0; }
  void setSecureConnectionExpirationLimit(std::int64_t limit);
  void availableContactsHaveChanged();
  static std::int32_t currentEnvironment() { return 0; }
  // Never filled.
  std::optional<std::vector<std::string>> detectedPeers() const { return std::nullopt; }
  std::optional<std::string> localPublicKey() const { return std::nullopt; }

  // --- Peers (host requests, caller's thread) ---
  // On-demand mode only; nothing happens (and no error) while no operator exists.
  bool connectToUser(const std::string& uuid, Error* error = nullptr);
  bool disconnectFromUser(const std::string& uuid, Error* error = nullptr);
  // Asks every enabled operator for an end-to-end session with a connected user (on the
  // transmitter queue); an already secure peer is reported as such instead (at most once).
  bool establishSecureConnection(const std::string& uuid, Error* error = nullptr);
  bool isUserNearby(const std::string& uuid) const;
  bool isUserAvailable(const std::string& uuid) const;
  bool isSecureConnection(const std::string& uuid) const;

  // --- MessageOperatorDelegate (any thread) ---
  void messageReceived(const TWMessagePtr& message, const MessageOperatorPtr& op) override;
  void messageHasBeenSent(const TWMessagePtr& message, const MessageOperatorPtr& op) override;
  void messageSendingFailed(const TWMessagePtr& message, const MessageOperatorPtr& op,
                            const std::optional<Error>& error) override;
  void messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr& op) override;
  void newNearbyUserDetected(const std::string& uuid, const MessageOperatorPtr& op) override;
  void nearbyUserGotLost(const std::string& uuid, const MessageOperatorPtr& op) override;
  void newConnectionEstablishedWithUUID(const std::string& uuid, bool secure, const MessageOperatorPtr& op) override;
  void didFailConnectingToUser(const std::string& uuid) override;
  void secureConnectionEstablishedWithUUID(const std::string& uuid, const MessageOperatorPtr& op) override;
  void disconnectionWithUUID(const std::string& uuid, const MessageOperatorPtr& op) override;
  void meshContenthasBeenReceived(const Map& content, const std::optional<std::string>& fromUser) override;
  void meshReachConfirmationReceived(const Map& confirmation) override;
  void meshContentNotSent(const Map& content, const std::string& uuid, const MessageOperatorPtr& op) override;

  // --- MeshForwarderSource ---
  std::vector<MessageOperatorPtr> meshForwarderAvailableOpertators() override;
  std::vector<MessageOperatorPtr> meshForwarderDisabledOpertators() override;
  MessageOperatorPtr gatewayOperator() override;

  // --- MeshForwarderDelegate ---
  bool meshDidReceiveMessage(const TWMessagePtr& message) override;
  void meshDidDeliverMessage(const TWMessagePtr& message) override;
  void meshDidNotForwardMeshIDs(const std::vector<std::string>& ids) override;
  void meshDidRejectMessageBySize(const TWMessagePtr& message) override;

  // --- Notices ---
  // "netstatechangednotification": only while started, enables or disables each operator by
  // worksUnderStatus and passes the bits to the gateway operator.
  void networkSatusChanged(const platform::Notification& notice);
  // Application notices (observed from a start on). Entering the background stops the components
  // unless background mode is on; becoming active restarts what that stopped; termination stops.
  void appDidEnterBackground();
  void appDidEnterForeground();
  void appWillTerminate();

 private:
  struct Passkey {};

 public:
  TWTransmitter(Passkey, std::string appKey, platform::QueuePtr queue, TransmitterComponents components);

 private:
  // Host calls collected under the lifecycle lock and made after it is released.
  struct SyncHostCalls {
    bool anotherInterfaceStarted = false;
    bool needsInterfaceActivation = false;
  };
  // What a teardown took out of the lists, for its reports.
  struct Dropped {
    std::vector<std::string> connected;
    std::vector<std::string> nearby;
  };

  void init();
  bool hasIdentity();
  // Whether construction may make a new identity: only when what is stored is confirmed missing,
  // never while the keychain does not answer.
  bool storedSessionConfirmedMissing();
  TWEncryptionManager& encryption();

  // --- Sending ---
  std::optional<Error> validateSendingMessageOptions(SendingOptions options, const std::optional<Map>& dictionary,
                                                     const std::optional<Bytes>& data,
                                                     const std::optional<std::string>& user);
  std::optional<Error> validateSendingGatewayMessageOptions(std::uint64_t options,
                                                            const std::optional<Map>& dictionary);
  void sendDictionaryInternal(const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                              const std::string& messageId, const std::optional<std::string>& user,
                              SendingOptions options, std::uint64_t profile);
  void sendGatewayDictionaryInternal(const Map& dictionary, const std::string& messageId, std::uint64_t options,
                                     std::uint64_t profile);
  // The attempt loop: true when an operator accepted the message (its outcome follows later).
  bool sendMessageInternal(const TWMessagePtr& message, bool reset);
  bool sendMessage(const TWMessagePtr& message, const MessageOperatorPtr& op, std::optional<Error>& error);
  std::int64_t maxRetriesPerMessage() const;
  // The position of the operator in the current list, or -1.
  std::int64_t operatorIndex(const MessageOperatorPtr& op) const;
  // True when the host was told.
  bool reportFailSendingMessage(const TWMessagePtr& message, const std::optional<Error>& error,
                                const MessageOperatorPtr& op);
  void reportFailSendingGatewayMessage(const TWMessagePtr& message, const std::optional<Error>& error);
  // The mesh hand-off after the direct attempts (mesh and gateway messages only). When nothing
  // takes the message the host hears so, unless a failure was reported for it already.
  void addMessagetoMesh(const TWMessagePtr& message, bool failureReported = false);
  enum class MeshHandOff { Taken, NotTaken, RejectedBySize };
  // The forwarder takes the message; not taken when none exists or it makes no packet of it; a
  // message too large for the mesh has had its own report.
  MeshHandOff forwardToMesh(const TWMessagePtr& message);
  // At a stop or restart, while the components are still in place: every send an operator accepted
  // and has not reported on goes to the mesh (mesh bit) or is reported failed.
  void endSendsInFlight();
  // Whether a report from `op` counts: a transport operator of the current start that is open.
  bool isCurrentOperator(const MessageOperatorPtr& op) const;
  bool isCurrentOperatorLocked(const MessageOperatorPtr& op) const;
  static bool isGatewayOperator(const MessageOperatorPtr& op);
  // Online through an operator that is current and open (list lock held).
  bool peerOnlineLocked(const TWPeer& peer) const;
  void checkForBinaryDiscardedInMesh(const TWMessagePtr& message);
  void notifyAboutMessageForward(const TWMessagePtr& message);
  // didFailForPacket at once (refusals found on the transmitter queue).
  void failNow(const std::string& messageId, const Error& error);
  // didFailForPacket queued on the transmitter queue (reports of later failures).
  void failLater(const std::string& messageId, const Error& error);
  std::optional<Bytes> encryptDictionary(const Map& dictionary, const std::string& uuid);
  std::optional<Bytes> encryptGatewayDictionary(const Map& dictionary, const std::string& uuid);
  std::vector<MessageOperatorPtr> instantiateOperators();
  void registerForBackgroundEvents();
  void unregisterForBackgroundEvents();
  // Both run with the lifecycle lock held by the caller.
  SyncHostCalls startTransmissionComponentsLocked();
  Dropped tearDownComponentsLocked();
  void startTransmissionComponents();
  void stopTransmissionComponents();
  void makeSyncHostCalls(const SyncHostCalls& calls);
  // The host calls that end a start: the synchronous ones, then event 1.
  void finishStart(const SyncHostCalls& calls);
  void reportDropped(const Dropped& dropped);
  void restart();
  // Takes this process's hold on the data directory for a start; false (reported as event
  // kDataDirectoryInUse) when another process holds it.
  bool holdDataDirectory();
  void resetMeshRelayState();
  // Drops the operator from every peer; peers left offline leave the list (reported), and every
  // nearby user is reported lost.
  void invalidateOperator(const MessageOperatorPtr& op);
  void notifyAboutDisabledOperator(const MessageOperatorPtr& op);
  void notifyAboutEvent(std::uint64_t code, const std::string& description);
  void notifiyAboutSecureConnectionWithPeer(const TWPeerPtr& peer);
  TWPeerPtr getPeerWithUUIDLocked(const std::string& uuid) const;
  // The first operator of the list (the Bluetooth operator), or null; under the list lock.
  MessageOperatorPtr firstOperatorLocked() const;
  // The reverse of the end-to-end encoding: decryption with the user's session, gunzip,
  // MessagePack; nothing when any step fails or the result is no dictionary.
  std::optional<Map> decryptDictionaryData(const Bytes& data, const std::string& uuid);
  // Hands a mesh message to the host: the private delegate when there is one, else the delegate.
  void clientReceivesMessage(const TWMessagePtr& message);
  // Queues `f(transmitter, delegate)` on the transmitter queue; skipped when either is gone then.
  template <class F>
  void queueToDelegate(F&& f);

  platform::DeviceContext& device_;
  const platform::QueuePtr queue_;
  const std::string appKey_;
  TransmitterComponents components_;

  std::atomic<bool> backgroundModeEnabled_{false};
  std::atomic<bool> broadcastReceptionEnabled_{true};
  std::atomic<bool> wasStarted_{false};
  std::atomic<std::uint64_t> profile_{0};
  std::atomic<ConnectionMode> connectionMode_{ConnectionModeAutomatic};

  mutable std::mutex identityMutex_;
  std::optional<std::string> workingUUID_;  // guarded by identityMutex_

  mutable std::mutex delegateMutex_;
  std::weak_ptr<TWTransmitterDelegate> delegate_;
  std::weak_ptr<TWTransmitterPrivateDelegate> privateDelegate_;

  // The lifecycle lock; it knows whether the calling thread holds it, so that a host call an
  // operator triggers from inside start or stop is queued instead of made under it.
  class LifecycleMutex {
   public:
    void lock() {
      mutex_.lock();
      owner_.store(std::this_thread::get_id());
      ++depth_;
    }
    void unlock() {
      if (--depth_ == 0) owner_.store(std::thread::id());
      mutex_.unlock();
    }
    bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

   private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // guarded by mutex_
  };
  LifecycleMutex lifecycleMutex_;
  // This process's hold on the device's data directory, from a start until stop (guarded by
  // lifecycleMutex_).
  std::shared_ptr<void> dataDirectoryHold_;
  mutable std::mutex listMutex_;  // guards everything below
  ProfileValues profileValues_;
  std::optional<std::vector<MessageOperatorPtr>> messageOperators_;
  GatewayOperatorPtr gatewayOperator_;
  MeshForwarderPtr meshForwarder_;
  std::optional<std::vector<std::string>> nearbyPeers_;
  std::vector<TWPeerPtr> connectedPeers_;
  // The operators of a start while they get their setters and open, before they are published.
  std::vector<MessageOperatorPtr> openingOperators_;
  // Sends an operator accepted whose outcome has not come back, by message id.
  std::map<std::string, TWMessagePtr> sendsInFlight_;
  // Messages the forwarder refused by size during a hand-off that is still running.
  std::vector<std::string> rejectedBySize_;

  std::shared_ptr<NetworkHandler> networkHandler_;
};

}  // namespace tw
