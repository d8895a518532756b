#pragma once
// The transport operator contract: the one interface through which the transmitter and the mesh
// forwarder use a transport, and the three callback interfaces that run the other way.
//
// Ownership: the transmitter owns its operators (shared_ptr); an operator holds its delegate (the
// transmitter) and its transmitter queue weakly and the encryption manager as a plain pointer (the
// manager lives as long as its device). Calling order set by the transmitter: setDelegate,
// setEncryptionManager, setSessionUUID, setBaseUUID, setTransmitterQueue, setConnectionMode, then
// setEnabled with worksUnderStatus of the current network bits, then openTransactions only when
// enabled; sendMessage only while enabled; closeTransactions ends the operator's life.
//
// Abstract operations throw InternalInconsistencyException "You must override <name> in a subclass"
// on an operator that does not provide them; the base class cannot be built directly (protected
// constructor), only a subclass.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "platform/Dispatch.h"
#include "transmitter/TWMessage.h"

namespace tw {

class TWEncryptionManager;

// How links are made: by the transport itself, or only when the host asks. Any other value is
// accepted and stored; no transport operator is built for it.
enum ConnectionMode : std::uint64_t { ConnectionModeAutomatic = 0, ConnectionModeOnDemand = 1 };

// The device's network bits, computed by NetworkHandler. Every operator decides from them alone
// whether it can work.
using NetworkOptions = std::int64_t;
inline constexpr NetworkOptions NetworkOptionInternet = 1;
inline constexpr NetworkOptions NetworkOptionLocalNetwork = 2;
inline constexpr NetworkOptions NetworkOptionWifi = 4;
inline constexpr NetworkOptions NetworkOptionBluetooth = 8;

class MessageOperator;
using MessageOperatorPtr = std::shared_ptr<MessageOperator>;

// What operators report to the transmitter, from whatever thread their transport reports on. The
// transmitter's implementations accept any thread.
class MessageOperatorDelegate {
 public:
  virtual ~MessageOperatorDelegate() = default;
  virtual void messageReceived(const TWMessagePtr& message, const MessageOperatorPtr& op) = 0;
  virtual void messageHasBeenSent(const TWMessagePtr& message, const MessageOperatorPtr& op) = 0;
  virtual void messageSendingFailed(const TWMessagePtr& message, const MessageOperatorPtr& op,
                                    const std::optional<Error>& error) = 0;
  virtual void messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr& op) = 0;
  virtual void newNearbyUserDetected(const std::string& uuid, const MessageOperatorPtr& op) = 0;
  virtual void nearbyUserGotLost(const std::string& uuid, const MessageOperatorPtr& op) = 0;
  // `secure`: an end-to-end session with the user already exists.
  virtual void newConnectionEstablishedWithUUID(const std::string& uuid, bool secure,
                                                const MessageOperatorPtr& op) = 0;
  virtual void didFailConnectingToUser(const std::string& uuid) = 0;
  virtual void secureConnectionEstablishedWithUUID(const std::string& uuid, const MessageOperatorPtr& op) = 0;
  virtual void disconnectionWithUUID(const std::string& uuid, const MessageOperatorPtr& op) = 0;
  // `fromUser`: the user of the link the content came over (none when the link has no known user);
  // the mesh answers a dump to that user, never to a "sender" the content names.
  virtual void meshContenthasBeenReceived(const Map& content, const std::optional<std::string>& fromUser) = 0;
  virtual void meshReachConfirmationReceived(const Map& confirmation) = 0;
  virtual void meshContentNotSent(const Map& content, const std::string& uuid, const MessageOperatorPtr& op) = 0;
};

class MessageOperator : public std::enable_shared_from_this<MessageOperator> {
 public:
  virtual ~MessageOperator() = default;
  MessageOperator(const MessageOperator&) = delete;
  MessageOperator& operator=(const MessageOperator&) = delete;

  // --- Fields (any thread; `enabled` is read and written atomically). The setters are virtual so
  // that a subclass can follow them; an override calls the base. ---
  bool enabled() const { return enabled_.load(); }
  virtual void setEnabled(bool e) { enabled_.store(e); }
  bool broadcastEnabled() const { return broadcastEnabled_.load(); }
  virtual void setBroadcastEnabled(bool e) { broadcastEnabled_.store(e); }
  std::shared_ptr<MessageOperatorDelegate> delegate() const;
  virtual void setDelegate(std::weak_ptr<MessageOperatorDelegate> d);
  std::string sessionUUID() const;
  virtual void setSessionUUID(std::string uuid);
  TWEncryptionManager* encryptionManager() const { return encryptionManager_.load(); }
  virtual void setEncryptionManager(TWEncryptionManager* m) { encryptionManager_.store(m); }
  std::string baseUUID() const;
  virtual void setBaseUUID(std::string uuid);
  platform::QueuePtr transmitterQueue() const;  // null once the queue is gone
  virtual void setTransmitterQueue(const platform::QueuePtr& q);
  ConnectionMode connectionMode() const { return connectionMode_.load(); }
  virtual void setConnectionMode(ConnectionMode m) { connectionMode_.store(m); }

  // --- Operations, in their declared order ---
  // Users reachable through this operator now (the mesh sends per user from it).
  virtual std::vector<std::string> availableContactsUUIDs();
  // Every user the transport has detected, reachable or not.
  virtual std::vector<std::string> allDetectedContactsUUIDs();
  // Whether the transport can work under these network bits.
  virtual bool worksUnderStatus(NetworkOptions status);
  // On-demand mode: start a link; the outcome arrives as newConnectionEstablishedWithUUID or
  // didFailConnectingToUser.
  virtual void connectToPeerWithUUID(const std::string& uuid);
  // On-demand mode: drop a link; reported later as disconnectionWithUUID.
  virtual void disconnectFromPeerWithUUID(const std::string& uuid);
  // Answers at once. True: accepted, the outcome follows as messageHasBeenSent or
  // messageSendingFailed. False: refused, with or without an error in `error`.
  virtual bool sendMessage(const TWMessagePtr& message, std::optional<Error>& error);
  // Whether the mesh may move its content through this operator (false in the base).
  virtual bool availableForMesh();
  // Hands the content to every reachable user without waiting; answers the number of users at the
  // call (0 and nothing sent in the base).
  virtual std::int64_t forwardMeshContent(const Map& content);
  // The error shown when the operator cannot be enabled (its code and text become a host event).
  virtual Error enableInterfaceError();
  // Hands the content to one user without waiting; a failure comes back as meshContentNotSent.
  // (Named apart from forwardMeshContent so that overriding one never hides the other.)
  virtual void forwardMeshContentToUUID(const Map& content, const std::string& uuid);
  // Starts the key exchange with a connected user.
  virtual void establishSecureConnectionWithUUID(const std::string& uuid);
  virtual void openTransactions() {}
  virtual void closeTransactions() {}
  virtual void applicationDidEnterBackground() {}
  virtual void applicationDidbecomeActive() {}
  // The largest mesh payload the transport carries, in bytes.
  virtual std::uint64_t maximumMeshPayloadSize();

 protected:
  MessageOperator() = default;  // a subclass starts enabled, broadcast off
  // Throws the "You must override ... in a subclass" exception for `operation`.
  [[noreturn]] static void mustOverride(const char* operation);

 private:
  std::atomic<bool> enabled_{true};
  std::atomic<bool> broadcastEnabled_{false};
  std::atomic<TWEncryptionManager*> encryptionManager_{nullptr};
  std::atomic<ConnectionMode> connectionMode_{ConnectionModeAutomatic};
  mutable std::mutex mutex_;  // guards the fields below
  std::weak_ptr<MessageOperatorDelegate> delegate_;
  std::string sessionUUID_;
  std::string baseUUID_;
  std::weak_ptr<platform::Queue> transmitterQueue_;
};

// How the mesh forwarder asks the transmitter for operators.
class MeshForwarderSource {
 public:
  virtual ~MeshForwarderSource() = default;
  // Enabled operators available for the mesh, in operator-list order; empty while stopped.
  virtual std::vector<MessageOperatorPtr> meshForwarderAvailableOpertators() = 0;
  // Operators available for the mesh that are not enabled; empty while stopped.
  virtual std::vector<MessageOperatorPtr> meshForwarderDisabledOpertators() = 0;
  // The gateway operator (present from the first start on).
  virtual MessageOperatorPtr gatewayOperator() = 0;
};

// How the mesh forwarder reports to the transmitter, from its own threads. The transmitter's
// implementations never call back into the forwarder: they queue their work and return.
class MeshForwarderDelegate {
 public:
  virtual ~MeshForwarderDelegate() = default;
  // Answers whether the message was taken for the host (an encrypted one decrypted); the forwarder
  // records the id and confirms the delivery only then.
  virtual bool meshDidReceiveMessage(const TWMessagePtr& message) = 0;
  virtual void meshDidDeliverMessage(const TWMessagePtr& message) = 0;
  virtual void meshDidNotForwardMeshIDs(const std::vector<std::string>& ids) = 0;
  virtual void meshDidRejectMessageBySize(const TWMessagePtr& message) = 0;
};

}  // namespace tw
