#pragma once
// The transport operator of the local Wi-Fi network: publishes a local-network service named after
// its group and user, browses for the services of other devices, connects by the CRC-32 rule (the
// larger CRC connects), keeps one NTSPeer per stream pair, runs the handshake with the pre-key
// exchange, carries the transmitter's direct messages and the mesh forwarder's content, pings idle
// peers every 2 s and drops peers silent for more than 6 s.
//
// Threads: the service, the browser, every stream, the activity timer and all packet handling run on
// the services run loop (one thread, made by the first open and kept until the operator goes); sends
// run on the device's global queue; each peer reads and writes on its own two queues. The peer list is
// guarded by one lock and iterated over copies. Calls to the transmitter are queued on its queue.
//
// Everything a peer sends is checked: message and mesh packets count only after the peer's general
// information was accepted, every field is type-checked, and anything else drops the packet and
// disconnects the peer. What peers can make the operator hold is bounded whatever their number: at
// most kMaxUnidentifiedPeers peers that have not told their user, each for at most
// kHandshakeDeadline, and kMaxIncomingFrameBytes in incomplete frames across all peers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/net/NetService.h"
#include "platform/net/RunLoop.h"
#include "transmitter/MessageOperator.h"
#include "wifi/NTSPeer.h"

namespace tw {

inline constexpr std::chrono::seconds kPeerActivityInterval{2};
inline constexpr std::chrono::seconds kPeerSilenceLimit{6};
inline constexpr std::chrono::seconds kServiceRestartInterval{10};
// Frames that wait this long without a byte of them being written mark a peer that no longer reads.
inline constexpr std::chrono::seconds kWriteProgressLimit{6};
// Key responses one peer gets; each costs a one-time pre-key.
inline constexpr int kMaxKeyResponsesPerPeer = 8;
// A peer whose general information has not arrived this long after its streams were made is dropped,
// however much it pings.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
// Peers without accepted general information, accepted and connected together; a connection over
// this is closed at once, and peers that have told their user are never pushed out by them.
inline constexpr std::size_t kMaxUnidentifiedPeers = 32;

class NTSMessageOperator final : public MessageOperator,
                                 public NTSPeerDelegate,
                                 public platform::net::NetServiceDelegate,
                                 public platform::net::NetServiceBrowserDelegate,
                                 public platform::net::StreamDelegate {
 public:
  // An operator of the current device.
  static std::shared_ptr<NTSMessageOperator> create();
  ~NTSMessageOperator() override;

  // --- The operator contract ---
  void setBaseUUID(std::string uuid) override;
  bool worksUnderStatus(NetworkOptions status) override;
  Error enableInterfaceError() override;
  bool availableForMesh() override { return true; }
  std::uint64_t maximumMeshPayloadSize() override { return 65536; }
  std::vector<std::string> availableContactsUUIDs() override;
  std::vector<std::string> allDetectedContactsUUIDs() override { return {}; }
  bool sendMessage(const TWMessagePtr& message, std::optional<Error>& error) override;
  std::int64_t forwardMeshContent(const Map& content) override;
  void forwardMeshContentToUUID(const Map& content, const std::string& uuid) override;
  void establishSecureConnectionWithUUID(const std::string& uuid) override;
  void openTransactions() override;
  void closeTransactions() override;
  void applicationDidEnterBackground() override;
  void applicationDidbecomeActive() override;

  // --- State, for the host and tests (any thread) ---
  std::string serviceGroupId() const;
  bool isServerStarted() const;
  bool appDidEnterBackground() const;
  // The name of the service this device publishes now, if any.
  std::optional<std::string> localServiceName() const;
  std::vector<NTSPeerPtr> connectedPeers() const;
  // The services run loop (none before the first open).
  platform::net::RunLoopPtr servicesLoop() const;

  // --- Peer lookups (any thread) ---
  NTSPeerPtr getPeerForUUID(const std::string& uuid) const;
  // Peers whose user is known and whose general information was accepted, in list order.
  std::vector<NTSPeerPtr> getPeersWithAvailableUUID() const;

  // --- Callbacks of the platform and the peers ---
  void netServiceDidPublish(platform::net::NetService& service) override;
  void didNotPublish(platform::net::NetService& service, const platform::net::NetError& error) override;
  void didAcceptConnectionWithInputStream(platform::net::NetService& service,
                                          const platform::net::InputStreamPtr& input,
                                          const platform::net::OutputStreamPtr& output) override;
  void didFindService(platform::net::NetServiceBrowser& browser, const platform::net::NetServicePtr& service,
                      bool moreComing) override;
  void didNotSearch(platform::net::NetServiceBrowser& browser, const platform::net::NetError& error) override;
  void handleEvent(const std::shared_ptr<platform::net::Stream>& stream, platform::net::StreamEvent event) override;
  void didReceivePacket(NTSPeer& peer, const NTSIncomingPacketPtr& packet) override;
  void didDiscardTransaction(NTSPeer& peer, const NTSTransactionPtr& transaction) override;
  void didFinishSendingTransaction(NTSPeer& peer, const NTSTransactionPtr& transaction) override;
  void didDetectReadInconsistency(NTSPeer& peer) override;

 private:
  NTSMessageOperator();
  std::shared_ptr<NTSMessageOperator> self();
  void post(std::function<void(NTSMessageOperator&)> work);
  void report(std::function<void(MessageOperatorDelegate&, const MessageOperatorPtr&)> call);

  // Services thread.
  void openTransactionsOnThread();
  void closeTransactionsOnThread();
  void setupService();
  void setupBrowser();
  void resetBrowser();
  void dropServiceAndBrowser();
  void pauseServiceSearchAndAdvertising();
  void resumeServiceSearchAndAdvertising();
  void launchPeerActivityCheck();
  void cancelPeerActivityCheck();
  void checkPeerActivity();
  void connectToService(const platform::net::NetServicePtr& service);
  NTSPeerPtr addPeerForInputStream(const platform::net::InputStreamPtr& input,
                                   const platform::net::OutputStreamPtr& output);
  void openStreamsForPeer(const NTSPeerPtr& peer);
  void closeStreamsForPeer(const NTSPeerPtr& peer);
  void disconnectFromPeer(const NTSPeerPtr& peer);
  void disconnectAfterReceivedPackets(const NTSPeerPtr& peer);
  void disconnectFromAllPeers();
  void removePeer(const NTSPeerPtr& peer);
  void discardDuplicatesForPeer(const NTSPeerPtr& peer);
  void processNewConnectionWithPeer(const NTSPeerPtr& peer);
  void processReceivedPacket(const NTSIncomingPacketPtr& packet);
  void processClientContent(const Value& content, const NTSPeerPtr& peer);
  void processHandshakePacket(const Value& content, const NTSPeerPtr& peer);
  std::optional<std::int64_t> generateHandshakeRequestForPeer(const NTSPeerPtr& peer, const Map& response);
  std::optional<Map> generateHandshakeResponseForPeer(const NTSPeerPtr& peer, std::int64_t request);
  void startHandshakeWithPeer(const NTSPeerPtr& peer);

  // Any thread.
  bool sendInitialHandshakePacketToPeer(const NTSPeerPtr& peer);
  NTSTransactionPtr sendDictionary(const Map& packet, std::any transactionId, const NTSPeerPtr& peer);
  void sendMessagePacket(const TWMessagePtr& message, const NTSPeerPtr& peer);
  void sendMeshInfo(const Map& content, const NTSPeerPtr& peer);
  void reportTransactionNotSent(const NTSTransactionPtr& transaction);
  void reportMessageAsUndeliverable(const TWMessagePtr& message, const Error& error);
  void notifyOfSecureConnection(const std::string& uuid);
  bool isListed(const NTSPeerPtr& peer) const;
  // The peer of the user whose handshake has told its user: frames sent before that would be
  // refused by the other side.
  NTSPeerPtr connectedPeerForUUID(const std::string& uuid) const;
  NTSPeerPtr getPeerForStream(const platform::net::Stream* stream) const;
  std::string crcText(const NTSPeerPtr& peer) const;
  // Whether another peer that has not told its user may be added.
  bool hasRoomForUnidentifiedPeer() const;

  platform::DeviceContext& device_;
  const std::shared_ptr<IncomingFrameBudget> incomingBudget_ =
      std::make_shared<IncomingFrameBudget>(kMaxIncomingFrameBytes);
  mutable std::mutex mutex_;  // guards the fields below
  std::string serviceGroupId_;
  platform::net::RunLoopPtr loop_;
  std::vector<NTSPeerPtr> connectedPeers_;
  platform::net::NetServicePtr localService_;
  // The listening socket of this open: every publication until the close uses it, so the port a
  // peer resolved stays valid across the restarts.
  platform::net::NetListenerPtr listener_;
  platform::net::NetServiceBrowserPtr browser_;
  platform::net::RunLoopTimerPtr peerActivityTimer_;
  std::optional<platform::Clock::MonoTime> lastServiceRestart_;
  bool serverStarted_ = false;
  bool appDidEnterBackground_ = false;
};

}  // namespace tw
