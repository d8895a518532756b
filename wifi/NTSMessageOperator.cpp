/*
 * Exchanges messages, mesh content and handshakes with nearby devices over streams obtained from a
 * published network service and a browser for the same service type. Publication starts the
 * browser; a found service or an accepted connection becomes a peer in connectedPeers_, and the
 * first space event on its streams begins the handshake. Received packets are handled on the
 * services loop, while message and mesh sends run on the global queue, so the peer list, loop and
 * service fields are guarded by mutex_. Results reach the delegate on the transmitter queue.
 * openTransactions must come first, because post drops work while there is no loop.
 */
#include "wifi/NTSMessageOperator.h"

#include <algorithm>
#include <cstdio>

#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/TWLogger.h"
#include "foundation/Uuid.h"
#include "security/TWEncryptionManager.h"
#include "transmitter/TWErrors.h"
#include "wifi/NTSPackets.h"

namespace tw {

namespace net = platform::net;

namespace {

constexpr int kWifi = 0;  // operator type of the event log

// What a mesh frame's result is reported for; never sent.
struct MeshTransactionId {
  // The user the content was addressed to, handed back together with it when the frame cannot be
  // sent.
  std::string uuid;
  Map content;
};

// Shifts the zero point from 1 January 1970 to 1 January 2001, UTC. A time 978307260 seconds after
// 1970 gives 60; a time before 2001 gives a negative number.
double secondsSince2001(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count() - 978307200.0;
}

// Comparing the parsed value's lowercase form with the input leaves one accepted spelling per
// user, so the plain string comparisons of uuids elsewhere are enough. Text with an uppercase
// digit fails even if the parser takes it.
bool isCanonicalUuid(const std::string& text) {
  auto parsed = Uuid::parse(text);
  return parsed && parsed->lowercaseString() == text;
}

}  // namespace

// Hands the object out already owned by a shared_ptr. self() and the weak_from_this() captures
// depend on that owner: without one, posted work and reports would find nothing to lock.
std::shared_ptr<NTSMessageOperator> NTSMessageOperator::create() {
  return std::shared_ptr<NTSMessageOperator>(new NTSMessageOperator());
}

NTSMessageOperator::NTSMessageOperator() : device_(platform::DeviceContext::current()) {}

// By now the weak pointers captured by posted work, reports and the timer can no longer be locked,
// so such work ends without touching the object. That also rules out post() and report() here:
// everything is undone by direct calls, and unsent transactions are not reported.
NTSMessageOperator::~NTSMessageOperator() {
  // Nothing may call into this object once it is gone: every source drops its delegate first.
  net::RunLoopPtr loop;
  std::vector<NTSPeerPtr> peers;
  net::NetServicePtr service;
  net::NetServiceBrowserPtr browser;
  net::RunLoopTimerPtr timer;
  {
    // Only the moves are done under the lock. The calls that stop and close things come after it,
    // so none of them runs while mutex_ is held.
    std::lock_guard lock(mutex_);
    loop = std::move(loop_);
    peers.swap(connectedPeers_);
    service = std::move(localService_);
    browser = std::move(browser_);
    timer = std::move(peerActivityTimer_);
  }
  if (timer) timer->invalidate();
  if (service) {
    service->setDelegate(nullptr);
    service->stop();
  }
  if (browser) {
    browser->setDelegate(nullptr);
    browser->stop();
  }
  for (const auto& peer : peers) {
    for (const net::StreamPtr& s : {net::StreamPtr(peer->inputStream()), net::StreamPtr(peer->outputStream())}) {
      s->setDelegate(nullptr);
      s->close();
    }
    peer->setRemoteService(nullptr);
  }
  if (loop) loop->stop();
}

// shared_from_this() belongs to the base type, hence the cast. It must not be called from the
// constructor or destructor, where no shared_ptr owns the object and it would throw.
std::shared_ptr<NTSMessageOperator> NTSMessageOperator::self() {
  return std::static_pointer_cast<NTSMessageOperator>(shared_from_this());
}

// Runs work later on the services loop. It is dropped silently when the loop has not been created,
// or when the operator is gone by the time its turn comes, since the queued block holds it only
// weakly. The loop is copied under the lock and used after it, so posting never happens with
// mutex_ held.
void NTSMessageOperator::post(std::function<void(NTSMessageOperator&)> work) {
  net::RunLoopPtr loop;
  {
    std::lock_guard lock(mutex_);
    loop = loop_;
  }
  if (!loop) return;
  std::weak_ptr<MessageOperator> weak = weak_from_this();
  loop->post([weak, work = std::move(work)] {
    if (auto op = weak.lock()) work(static_cast<NTSMessageOperator&>(*op));
  });
}

// Delivers a call to the delegate on the transmitter queue. The delegate is looked up when the
// block runs, not when it is queued, so a delegate replaced in between gets the call and a cleared
// one means no call. The strong pointer taken in the block keeps the operator alive until the call
// returns. Without a queue the report is lost.
void NTSMessageOperator::report(std::function<void(MessageOperatorDelegate&, const MessageOperatorPtr&)> call) {
  auto queue = transmitterQueue();
  if (!queue) return;
  std::weak_ptr<MessageOperator> weak = weak_from_this();
  queue->async([weak, call = std::move(call)] {
    auto op = weak.lock();
    if (!op) return;
    if (auto d = op->delegate()) call(*d, op);
  });
}

// --- Contract ---

void NTSMessageOperator::setBaseUUID(std::string uuid) {
  // Derived first, because the next line moves uuid away. A service that is already published
  // keeps the name built from the earlier group until setupService runs again.
  const std::string groupId = nts::serviceGroupIdForBaseUUID(uuid);
  MessageOperator::setBaseUUID(std::move(uuid));
  std::lock_guard lock(mutex_);
  serviceGroupId_ = groupId;
}

// A bit test, so a status that combines Wi-Fi with other options passes too.
bool NTSMessageOperator::worksUnderStatus(NetworkOptions status) { return (status & NetworkOptionWifi) != 0; }

Error NTSMessageOperator::enableInterfaceError() {
  return Error{kInterfaceErrorDomain, interface_error::kWifiNeedsEnabling, "The Wi-fi interface needs to be enabled."};
}

std::vector<std::string> NTSMessageOperator::availableContactsUUIDs() {
  std::vector<std::string> out;
  // The dereference relies on getPeersWithAvailableUUID leaving out peers without a uuid.
  for (const auto& peer : getPeersWithAvailableUUID()) out.push_back(*peer->uuid());
  return out;
}

// True means only that the message was handed over for a peer whose handshake was complete at that
// moment; encoding and writing happen later on the global queue, and the outcome comes through the
// delegate. False means there was no message, no receiver or no such peer, and error is left
// untouched.
bool NTSMessageOperator::sendMessage(const TWMessagePtr& message, std::optional<Error>& /*error*/) {
  if (!message || !message->receiver()) return false;
  NTSPeerPtr peer = connectedPeerForUUID(*message->receiver());
  if (!peer) return false;
  std::weak_ptr<MessageOperator> weak = weak_from_this();
  device_.globalQueue().async([weak, message, peer] {
    if (auto op = weak.lock()) static_cast<NTSMessageOperator&>(*op).sendMessagePacket(message, peer);
  });
  return true;
}

// The result is the number of peers listed at the time of the call, not the number of frames sent.
// With three peers listed and one still in its handshake, it returns 3 and the block sends to two.
std::int64_t NTSMessageOperator::forwardMeshContent(const Map& content) {
  std::int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = static_cast<std::int64_t>(connectedPeers_.size());
  }
  std::weak_ptr<MessageOperator> weak = weak_from_this();
  device_.globalQueue().async([weak, content] {
    auto op = weak.lock();
    if (!op) return;
    auto& self = static_cast<NTSMessageOperator&>(*op);
    for (const auto& peer : self.getPeersWithAvailableUUID()) self.sendMeshInfo(content, peer);
  });
  return count;
}

void NTSMessageOperator::forwardMeshContentToUUID(const Map& content, const std::string& uuid) {
  std::weak_ptr<MessageOperator> weak = weak_from_this();
  device_.globalQueue().async([weak, content, uuid] {
    auto op = weak.lock();
    if (!op) return;
    auto& self = static_cast<NTSMessageOperator&>(*op);
    // Looked up inside the block rather than before it, so a peer that joined or left while the
    // block was waiting is judged as it stands at sending time.
    NTSPeerPtr peer = self.connectedPeerForUUID(uuid);
    if (!peer) {
      // The forwarder has already counted this user: give the content back.
      self.report([content, uuid](MessageOperatorDelegate& d, const MessageOperatorPtr& o) {
        d.meshContentNotSent(content, uuid, o);
      });
      return;
    }
    self.sendMeshInfo(content, peer);
  });
}

// needsKey is set before the packet is chosen because the choice depends on it. A peer not yet
// identified is asked for its info, and needsKey then makes generateHandshakeRequestForPeer ask
// for the key. An identified peer without a key is asked for it directly. When the key is already
// confirmed nothing is left to ask, so the connection is reported as secure at once. A user with
// no listed peer is only logged.
void NTSMessageOperator::establishSecureConnectionWithUUID(const std::string& uuid) {
  LogCommunicationEvent(4, kWifi, crc32String(uuid), std::nullopt, "Starting secure connection with peer: %@", uuid);
  NTSPeerPtr peer = getPeerForUUID(uuid);
  if (!peer) return;
  peer->needsKey = true;
  if (!sendInitialHandshakePacketToPeer(peer)) notifyOfSecureConnection(uuid);
}

void NTSMessageOperator::openTransactions() {
  {
    // The loop must exist before the post below, which would otherwise be dropped. It is created
    // once: closeTransactions leaves it in place, so opening again reuses it.
    std::lock_guard lock(mutex_);
    if (!loop_) loop_ = net::RunLoop::create(device_, "tw.nts.services");
  }
  post([](NTSMessageOperator& op) { op.openTransactionsOnThread(); });
}

void NTSMessageOperator::closeTransactions() {
  post([](NTSMessageOperator& op) { op.closeTransactionsOnThread(); });
}

// Advertising and searching stop, but connected peers and the activity timer are left alone.
// serverStarted_ also stays true, which is what lets the return to the foreground set the service
// up again.
void NTSMessageOperator::applicationDidEnterBackground() {
  post([](NTSMessageOperator& op) {
    op.pauseServiceSearchAndAdvertising();
    std::lock_guard lock(op.mutex_);
    op.appDidEnterBackground_ = true;
  });
}

void NTSMessageOperator::applicationDidbecomeActive() {
  post([](NTSMessageOperator& op) {
    {
      // Only an activation that follows a recorded move to the background goes on, so the one at
      // launch does not replace a service just set up. The flag is tested and cleared in one
      // locked step, and the lock is released before resuming because setupService takes it again.
      std::lock_guard lock(op.mutex_);
      if (!op.appDidEnterBackground_) return;
      op.appDidEnterBackground_ = false;
    }
    op.resumeServiceSearchAndAdvertising();
  });
}

// --- State ---

std::string NTSMessageOperator::serviceGroupId() const {
  std::lock_guard lock(mutex_);
  return serviceGroupId_;
}

bool NTSMessageOperator::isServerStarted() const {
  std::lock_guard lock(mutex_);
  return serverStarted_;
}

bool NTSMessageOperator::appDidEnterBackground() const {
  std::lock_guard lock(mutex_);
  return appDidEnterBackground_;
}

std::optional<std::string> NTSMessageOperator::localServiceName() const {
  std::lock_guard lock(mutex_);
  if (!localService_) return std::nullopt;
  return localService_->name();
}

// Returns a copy, so callers can walk it and disconnect peers, which erases from the real list,
// without holding the lock or breaking their iteration.
std::vector<NTSPeerPtr> NTSMessageOperator::connectedPeers() const {
  std::lock_guard lock(mutex_);
  return connectedPeers_;
}

net::RunLoopPtr NTSMessageOperator::servicesLoop() const {
  std::lock_guard lock(mutex_);
  return loop_;
}

// Also finds a peer whose uuid is so far known only from its service name; connectedPeerForUUID
// asks for a completed info exchange as well. A peer without a uuid matches no string, since an
// empty optional never equals a value.
NTSPeerPtr NTSMessageOperator::getPeerForUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  for (const auto& peer : connectedPeers_) {
    if (peer->uuid() == uuid) return peer;
  }
  return nullptr;
}

NTSPeerPtr NTSMessageOperator::connectedPeerForUUID(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  for (const auto& peer : connectedPeers_) {
    if (peer->generalInfoReceived && peer->uuid() == uuid) return peer;
  }
  return nullptr;
}

std::vector<NTSPeerPtr> NTSMessageOperator::getPeersWithAvailableUUID() const {
  std::vector<NTSPeerPtr> out;
  std::lock_guard lock(mutex_);
  for (const auto& peer : connectedPeers_) {
    if (peer->uuid() && peer->generalInfoReceived) out.push_back(peer);
  }
  return out;
}

// Being listed is what makes a peer count as alive: packets, sends and disconnections test it. The
// comparison is by pointer, so a newer peer for the same user does not stand in for a removed one.
// The answer can be out of date as soon as the lock is released.
bool NTSMessageOperator::isListed(const NTSPeerPtr& peer) const {
  std::lock_guard lock(mutex_);
  return std::find(connectedPeers_.begin(), connectedPeers_.end(), peer) != connectedPeers_.end();
}

// Either stream of the pair identifies the peer. Null after the peer's removal, which is how
// handleEvent recognises events that arrive late.
NTSPeerPtr NTSMessageOperator::getPeerForStream(const net::Stream* stream) const {
  std::lock_guard lock(mutex_);
  for (const auto& peer : connectedPeers_) {
    if (peer->inputStream().get() == stream || peer->outputStream().get() == stream) return peer;
  }
  return nullptr;
}

// Limits only the connections still in their handshake; identified peers do not count. The
// comparison is strict: with a limit of 4, three unidentified peers leave room for one more and
// four leave none.
bool NTSMessageOperator::hasRoomForUnidentifiedPeer() const {
  std::lock_guard lock(mutex_);
  const auto unidentified = std::count_if(connectedPeers_.begin(), connectedPeers_.end(),
                                          [](const NTSPeerPtr& p) { return !p->generalInfoReceived; });
  return static_cast<std::size_t>(unidentified) < kMaxUnidentifiedPeers;
}

// Gives an empty text for a null peer or an unknown user, so log calls can use it without checking
// first.
std::string NTSMessageOperator::crcText(const NTSPeerPtr& peer) const {
  auto uuid = peer ? peer->uuid() : std::nullopt;
  return uuid ? crc32String(*uuid) : std::string();
}

// --- Lifecycle on the services thread ---

void NTSMessageOperator::openTransactionsOnThread() {
  LogInfo("NTS: Operator starts.");
  {
    std::lock_guard lock(mutex_);
    connectedPeers_.clear();
  }
  launchPeerActivityCheck();
  setupService();
}

// The service and browser go first, so no new peer joins through them while the existing ones are
// being closed. With serverStarted_ cleared, pause and resume do nothing until the service is set
// up again. Disconnecting the peers also reports what they had not sent.
void NTSMessageOperator::closeTransactionsOnThread() {
  LogInfo("NTS: Operator stops.");
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    started = serverStarted_;
  }
  if (started) dropServiceAndBrowser();
  {
    std::lock_guard lock(mutex_);
    serverStarted_ = false;
    listener_.reset();  // closes the port once the service has let go of it
  }
  disconnectFromAllPeers();
  cancelPeerActivityCheck();
}

// The delegates are cleared before stopping, so that stopping does not call back here. Moving the
// fields out leaves them null, which makes a second call harmless. listener_ is kept on purpose:
// setupService gives it to the next service.
void NTSMessageOperator::dropServiceAndBrowser() {
  net::NetServicePtr service;
  net::NetServiceBrowserPtr browser;
  net::RunLoopPtr loop;
  {
    std::lock_guard lock(mutex_);
    service = std::move(localService_);
    browser = std::move(browser_);
    loop = loop_;
  }
  if (service) {
    service->setDelegate(nullptr);
    service->stop();
    service->removeFromRunLoop(loop);
  }
  if (browser) {
    browser->setDelegate(nullptr);
    browser->stop();
    browser->removeFromRunLoop(loop);
  }
}

// Replaces the current service with a new one whose name is built afresh from the group, the
// session's user and the present time. The browser is not started here: that waits for
// netServiceDidPublish.
void NTSMessageOperator::setupService() {
  net::NetServicePtr previous;
  std::string groupId;
  net::RunLoopPtr loop;
  net::NetListenerPtr listener;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(localService_);
    groupId = serviceGroupId_;
    loop = loop_;
    listener = listener_;
  }
  if (previous) {
    previous->setDelegate(nullptr);
    previous->stop();
    previous->removeFromRunLoop(loop);
  }
  const std::string name = nts::makeServiceName(groupId, sessionUUID(), secondsSince2001(device_.clock().wallNow()));
  auto service = net::NetService::create(device_, nts::kServiceDomain, nts::kServiceType, name, 0);
  service->setIncludesPeerToPeer(true);
  service->setDelegate(this);
  service->scheduleInRunLoop(loop);
  // There is none on the first run. Later services are given the listener kept from the first
  // publication, so the port stays the same when the service is restarted.
  if (listener) service->setListener(listener);
  {
    // Stored before publishing, because the callbacks that follow depend on it: didFindService
    // ignores whatever it is given while localService_ is null.
    std::lock_guard lock(mutex_);
    localService_ = service;
    serverStarted_ = true;
  }
  service->publishWithOptions(net::netservice::kListenForConnections);
}

// Runs after each publication, so an earlier browser may still be searching. It is retired first;
// otherwise both would report the same services to this delegate.
void NTSMessageOperator::setupBrowser() {
  net::NetServiceBrowserPtr previous;
  net::RunLoopPtr loop;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(browser_);
    loop = loop_;
  }
  if (previous) {
    previous->setDelegate(nullptr);
    previous->stop();
    previous->removeFromRunLoop(loop);
  }
  auto browser = net::NetServiceBrowser::create(device_);
  browser->setIncludesPeerToPeer(true);
  browser->setDelegate(this);
  browser->scheduleInRunLoop(loop);
  {
    std::lock_guard lock(mutex_);
    browser_ = browser;
  }
  browser->searchForServicesOfType(nts::kServiceType, "local");
}

// Starts the search again on the same browser, which lets services that were reported before be
// reported anew. Does nothing while there is no browser, as before the first publication or during
// a pause.
void NTSMessageOperator::resetBrowser() {
  net::NetServiceBrowserPtr browser;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
  }
  if (!browser) return;
  browser->stop();
  browser->searchForServicesOfType(nts::kServiceType, "local");
}

void NTSMessageOperator::pauseServiceSearchAndAdvertising() {
  if (isServerStarted()) dropServiceAndBrowser();
}

// Sets up only the service; the browser follows once that is published. The check keeps a return
// to the foreground from publishing after closeTransactions.
void NTSMessageOperator::resumeServiceSearchAndAdvertising() {
  if (isServerStarted()) setupService();
}

// --- Activity timer ---

void NTSMessageOperator::launchPeerActivityCheck() {
  net::RunLoopPtr loop;
  {
    std::lock_guard lock(mutex_);
    // An existing timer is kept, so opening twice does not lead to two checks per interval.
    // Setting lastServiceRestart_ to now puts the first periodic restart a full
    // kServiceRestartInterval away.
    if (peerActivityTimer_) return;
    lastServiceRestart_ = device_.clock().monotonicNow();
    loop = loop_;
  }
  // The callback holds the operator weakly. The operator owns the timer, so a strong pointer here
  // would form a cycle and neither would ever be released.
  std::weak_ptr<MessageOperator> weak = weak_from_this();
  auto timer = loop->addTimer(kPeerActivityInterval, true, [weak] {
    if (auto op = weak.lock()) static_cast<NTSMessageOperator&>(*op).checkPeerActivity();
  });
  std::lock_guard lock(mutex_);
  peerActivityTimer_ = std::move(timer);
}

void NTSMessageOperator::cancelPeerActivityCheck() {
  net::RunLoopTimerPtr timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(peerActivityTimer_);
    if (timer) lastServiceRestart_.reset();
  }
  if (timer) timer->invalidate();
}

// Sorts the peers into three groups: silent or stalled ones are dropped and the search is
// restarted, those past the handshake deadline are dropped without a new search, and the rest may
// be pinged. The time is read once, from the monotonic clock, so the peers are judged against the
// same moment and a change of the wall clock has no effect.
void NTSMessageOperator::checkPeerActivity() {
  const auto now = device_.clock().monotonicNow();
  std::vector<NTSPeerPtr> silent;
  std::vector<NTSPeerPtr> overdue;
  for (const auto& peer : connectedPeers()) {
    // Silence is measured on what was read; a peer that still pings but no longer reads is caught
    // by its frames making no progress.
    if (now - peer->lastReadActivity() > kPeerSilenceLimit || peer->isWriteStalled(now, kWriteProgressLimit)) {
      silent.push_back(peer);
    } else if (!peer->generalInfoReceived && now - peer->createdAt() > kHandshakeDeadline) {
      // Pings keep it active, but a peer that never tells its user is no device to look for again.
      overdue.push_back(peer);
    } else {
      peer->sendPingIfNeeded();
    }
  }
  if (!silent.empty()) resetBrowser();
  for (const auto* list : {&silent, &overdue})
    for (const auto& peer : *list) post([peer](NTSMessageOperator& op) { op.disconnectFromPeer(peer); });
  bool restart = false;
  {
    std::lock_guard lock(mutex_);
    // The service is renewed at intervals even when no peer is in trouble. The stamp moves to now,
    // not forward by one interval, so a late tick does not cause two restarts in a row: were the
    // interval 60 s, a restart at 75 s would put the next one after 135 s.
    if (lastServiceRestart_ && now - *lastServiceRestart_ > kServiceRestartInterval) {
      lastServiceRestart_ = now;
      restart = true;
    }
  }
  if (restart) {
    pauseServiceSearchAndAdvertising();
    resumeServiceSearchAndAdvertising();
  }
}

// --- Service and browser callbacks ---

void NTSMessageOperator::netServiceDidPublish(net::NetService& service) {
  {
    // Only the first publication's listener is kept. closeTransactionsOnThread drops it, and the
    // next publication then supplies a new one.
    std::lock_guard lock(mutex_);
    if (!listener_) listener_ = service.listener();
  }
  LogStatusEvent(0, kWifi, std::string(), "Service published, starting browser");
  setupBrowser();
}

void NTSMessageOperator::didNotPublish(net::NetService& /*service*/, const net::NetError& error) {
  // Nothing is retried here. serverStarted_ is still set, so the next periodic restart publishes
  // again.
  LogStatusErrorEvent(12, kWifi, std::string(), "Error publishing service %@",
                      makeMap({{"domain", error.domain}, {"code", error.code}, {"description", error.description}}));
}

void NTSMessageOperator::didNotSearch(net::NetServiceBrowser& /*browser*/, const net::NetError& error) {
  LogStatusErrorEvent(12, kWifi, std::string(), "Service didn't search %@",
                      makeMap({{"domain", error.domain}, {"code", error.code}, {"description", error.description}}));
}

void NTSMessageOperator::didFindService(net::NetServiceBrowser& /*browser*/, const net::NetServicePtr& service,
                                        bool /*moreComing*/) {
  std::string localName;
  std::string groupId;
  {
    // Without a local service there is no name to compare with, and the search also finds this
    // device's own publication, which is left out here. The names are copied so the rest runs
    // without the lock.
    std::lock_guard lock(mutex_);
    if (!localService_ || localService_->isEqual(*service)) return;
    localName = localService_->name();
    groupId = serviceGroupId_;
  }
  auto ids = nts::extractIdentifiersFromServiceName(service->name());
  if (!ids || ids->first != groupId || ids->second == sessionUUID()) return;
  const std::string& remoteUser = ids->second;
  const std::string crc = nts::extractCRCStringFromServiceName(service->name());
  // Two devices can find each other at the same time. shouldConnect decides from the two service
  // names whether this side opens the connection; if not, it waits for the other to arrive in
  // didAcceptConnectionWithInputStream.
  if (!nts::shouldConnect(localName, service->name())) {
    LogCommunicationEvent(5, kWifi, crc, std::nullopt, "Waiting connection from peer: %@", remoteUser);
    return;
  }
  NTSPeerPtr existing;
  for (const auto& peer : connectedPeers()) {
    auto remote = peer->remoteService();
    if (remote && nts::extractUUIDFromServiceName(remote->name()) == remoteUser) {
      existing = peer;
      break;
    }
  }
  if (existing) {
    if (existing->handshakeStarted) return;  // a later publication of a user already connected
    // handshakeStarted is set by the first space event, so this earlier attempt never got as far
    // as having room to write. It is given up for a new one to the service just found.
    disconnectFromPeer(existing);
    connectToService(service);
    return;
  }
  LogCommunicationEvent(4, kWifi, crc, std::nullopt, "Starting connection with peer: %@", remoteUser);
  connectToService(service);
}

void NTSMessageOperator::connectToService(const net::NetServicePtr& service) {
  // Checked before the streams are requested, so there is nothing to close when the limit is
  // reached.
  if (!hasRoomForUnidentifiedPeer()) {
    LogCommunicationErrorEvent(0, kWifi, nts::extractCRCStringFromServiceName(service->name()),
                               "Too many peers in their handshake, not connecting");
    return;
  }
  net::InputStreamPtr input;
  net::OutputStreamPtr output;
  if (!service->getInputStream(input, output) || !input || !output) {
    LogCommunicationErrorEvent(0, kWifi, nts::extractCRCStringFromServiceName(service->name()),
                               "Could not connect with device");
    return;
  }
  NTSPeerPtr peer = addPeerForInputStream(input, output);
  // The service name gives a uuid before the handshake does, and generateHandshakeRequestForPeer
  // later refuses a peer that announces a different one. generalInfoReceived is still false, so no
  // messages go to this peer yet.
  peer->setUuid(nts::extractUUIDFromServiceName(service->name()));
  peer->setRemoteService(service);
  // Comes last, because the events that follow look the peer up in the list and read what was set
  // above.
  openStreamsForPeer(peer);
}

void NTSMessageOperator::didAcceptConnectionWithInputStream(net::NetService& /*service*/,
                                                            const net::InputStreamPtr& input,
                                                            const net::OutputStreamPtr& output) {
  if (!input || !output) return;
  if (!hasRoomForUnidentifiedPeer()) {
    LogCommunicationErrorEvent(0, kWifi, std::string(), "Too many peers in their handshake, closing a new connection");
    // No peer is created to own these streams, so they have to be closed here.
    input->close();
    output->close();
    return;
  }
  NTSPeerPtr peer = addPeerForInputStream(input, output);
  // Marks the side that sends the first handshake packet. It must be set before the streams open,
  // since the first space event reads it.
  peer->masterDevice = true;
  LogCommunicationEvent(2, kWifi, crcText(peer), std::nullopt, "Did accept a connection from peer: %@", peer->uuid());
  openStreamsForPeer(peer);
}

NTSPeerPtr NTSMessageOperator::addPeerForInputStream(const net::InputStreamPtr& input,
                                                     const net::OutputStreamPtr& output) {
  // A stream that already has a peer gets that one back: two peers sharing a stream could not be
  // told apart by getPeerForStream. The delegate and budget are set before the new peer is listed,
  // because from then on other threads can reach it.
  if (NTSPeerPtr existing = getPeerForStream(input.get())) return existing;
  NTSPeerPtr peer = NTSPeer::create(input, output);
  peer->setDelegate(std::static_pointer_cast<NTSPeerDelegate>(self()));
  peer->setIncomingBudget(incomingBudget_);
  std::lock_guard lock(mutex_);
  connectedPeers_.push_back(peer);
  return peer;
}

// The delegate and the loop are in place before open, so the first events are not missed; the
// first space event is what starts the handshake.
void NTSMessageOperator::openStreamsForPeer(const NTSPeerPtr& peer) {
  auto loop = servicesLoop();
  for (const net::StreamPtr& s : {net::StreamPtr(peer->inputStream()), net::StreamPtr(peer->outputStream())}) {
    s->setDelegate(this);
    s->scheduleInRunLoop(loop);
    s->open();
  }
}

// The exchange on locked lets only the first caller close the pair. Delegates are cleared before
// closing, so closing raises no further event here. The peer stays in the list; taking it out is
// up to disconnectFromPeer.
void NTSMessageOperator::closeStreamsForPeer(const NTSPeerPtr& peer) {
  if (peer->locked.exchange(true)) return;
  auto loop = servicesLoop();
  for (const net::StreamPtr& s : {net::StreamPtr(peer->inputStream()), net::StreamPtr(peer->outputStream())}) {
    s->setDelegate(nullptr);
    s->removeFromRunLoop(loop);
    s->close();
  }
}

void NTSMessageOperator::disconnectFromPeer(const NTSPeerPtr& peer) {
  if (!isListed(peer)) return;  // a disconnection is reported at most once
  LogCommunicationEvent(3, kWifi, crcText(peer), std::nullopt, "Disconnecting from peer: %@", peer->uuid());
  closeStreamsForPeer(peer);
  // The found service was only asked for its streams (never resolved or scheduled by us), so
  // there is nothing of it to stop: it is let go.
  peer->setRemoteService(nullptr);
  removePeer(peer);
}

// The last bytes read may have left packets of the peer waiting on the loop: the disconnection
// goes behind them, so they are still handled.
void NTSMessageOperator::disconnectAfterReceivedPackets(const NTSPeerPtr& peer) {
  // Without a loop the post below would be dropped and the peer would stay listed.
  if (!servicesLoop()) return disconnectFromPeer(peer);
  post([peer](NTSMessageOperator& op) { op.disconnectFromPeer(peer); });
}

void NTSMessageOperator::disconnectFromAllPeers() {
  for (const auto& peer : connectedPeers()) disconnectFromPeer(peer);
}

// Only the caller that actually erases the peer goes on to the reports, so two removals at once
// still give one disconnection. Unsent transactions are reported before it, and the disconnection
// itself only if the delegate had been told of the connection.
void NTSMessageOperator::removePeer(const NTSPeerPtr& peer) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(connectedPeers_.begin(), connectedPeers_.end(), peer);
    if (it == connectedPeers_.end()) return;
    connectedPeers_.erase(it);
  }
  // Claimed after the removal, so a write failing at this moment cannot report them too.
  for (const auto& transaction : peer->takeUnreportedTransactions()) reportTransactionNotSent(transaction);
  if (peer->connectionReported) {
    const std::string uuid = peer->uuid().value_or(std::string());
    report([uuid](MessageOperatorDelegate& d, const MessageOperatorPtr& o) { d.disconnectionWithUUID(uuid, o); });
  }
}

// Keeps the given peer and drops the others with the same uuid. It is called just before the new
// connection is reported, so an old connection's disconnection is handed to the transmitter queue
// ahead of it.
void NTSMessageOperator::discardDuplicatesForPeer(const NTSPeerPtr& peer) {
  const auto uuid = peer->uuid();
  if (!uuid) return;
  std::vector<NTSPeerPtr> duplicates;
  for (const auto& other : connectedPeers()) {
    if (other != peer && other->uuid() == uuid) duplicates.push_back(other);
  }
  // Closed as well as removed: a duplicate left open would hold its connection until the other
  // side noticed the silence.
  for (const auto& other : duplicates) disconnectFromPeer(other);
}

// --- Stream events ---

void NTSMessageOperator::handleEvent(const std::shared_ptr<net::Stream>& stream, net::StreamEvent event) {
  NTSPeerPtr peer = getPeerForStream(stream.get());
  switch (event) {
    case net::StreamEvent::OpenCompleted:
      LogInfo("NTS: Connection opened");
      return;
    case net::StreamEvent::HasBytesAvailable:
      // Both streams share this delegate, so the stream is compared with the peer's input before
      // reading. A peer already removed is null here, and the event is only logged.
      if (peer && peer->inputStream().get() == stream.get()) {
        peer->readInputStream();
      } else {
        LogCommunicationErrorEvent(0, kWifi, crcText(peer), "An stream different from the inputStream has received data.");
      }
      return;
    case net::StreamEvent::HasSpaceAvailable:
      if (!peer) return;
      // The first space event from either stream starts the handshake, and the exchange makes sure
      // that happens once. Later events on the output stream continue writing what is queued.
      if (!peer->handshakeStarted.exchange(true)) {
        processNewConnectionWithPeer(peer);
      } else if (peer->outputStream().get() == stream.get()) {
        peer->writeToOutputStream();
      }
      return;
    case net::StreamEvent::ErrorOccurred: {
      auto error = stream->streamError();
      LogError("Error occurred in stream: %@", error ? error->description : std::string());
      if (!peer) return;
      LogCommunicationErrorEvent(1, kWifi, crcText(peer), "An error occurred reading data from peer: %@", peer->uuid());
      disconnectAfterReceivedPackets(peer);
      return;
    }
    case net::StreamEvent::EndEncountered:
      if (peer) disconnectAfterReceivedPackets(peer);
      return;
    default:
      LogCommunicationErrorEvent(0, kWifi, crcText(peer), "Unknown NSStream event detected: %d", static_cast<int>(event));
      return;
  }
}

void NTSMessageOperator::processNewConnectionWithPeer(const NTSPeerPtr& peer) {
  LogCommunicationEvent(2, kWifi, crcText(peer), std::nullopt, "New connection established with peer: %@", peer->uuid());
  // Only the accepting side opens the handshake; the connecting side waits for that packet and
  // answers it, so the two do not both send an opening request.
  if (peer->masterDevice) startHandshakeWithPeer(peer);
}

// --- Peer callbacks ---

void NTSMessageOperator::didReceivePacket(NTSPeer& /*peer*/, const NTSIncomingPacketPtr& packet) {
  // Posted instead of handled at once, because handling may disconnect the peer that is delivering
  // the packet. disconnectAfterReceivedPackets counts on packets being posted this way, ahead of
  // its own work.
  post([packet](NTSMessageOperator& op) { op.processReceivedPacket(packet); });
}

void NTSMessageOperator::didDiscardTransaction(NTSPeer& /*peer*/, const NTSTransactionPtr& transaction) {
  post([transaction](NTSMessageOperator& op) {
    std::fputs("XX: Removing peer in thread\n", stderr);
    op.reportTransactionNotSent(transaction);
  });
}

void NTSMessageOperator::didFinishSendingTransaction(NTSPeer& /*peer*/, const NTSTransactionPtr& transaction) {
  // The pointer form of any_cast gives null when another type is stored, rather than throwing.
  // Handshake frames carry an empty std::any and end here as well.
  const auto* message = std::any_cast<TWMessagePtr>(&transaction->transaction_id());
  if (!message) return;  // mesh and handshake frames are not reported when sent
  TWMessagePtr m = *message;
  report([m](MessageOperatorDelegate& d, const MessageOperatorPtr& o) { d.messageHasBeenSent(m, o); });
}

void NTSMessageOperator::didDetectReadInconsistency(NTSPeer& peer) {
  NTSPeerPtr p = peer.shared_from_this();
  LogCommunicationErrorEvent(1, kWifi, crcText(p), "Inconsistency reading data from peer: %@", p->uuid());
  // The peer itself is making this call, so closing it is left to the loop; p keeps it alive until
  // then.
  post([p](NTSMessageOperator& op) { op.disconnectFromPeer(p); });
}

// --- Sending ---

NTSTransactionPtr NTSMessageOperator::sendDictionary(const Map& packet, std::any transactionId, const NTSPeerPtr& peer) {
  // Queues the frame and then tries to write it. Apart from the removed peer handled below,
  // failures are not reported here: the caller must look at serializationSuccess() and queued() on
  // the returned transaction.
  NTSTransactionPtr transaction = peer->addDictionaryToSend(packet, std::move(transactionId));
  // Tested after queueing, while removePeer erases the peer before it collects transactions. If
  // the erase comes first, this test sees the peer gone; if the queueing comes first, removePeer
  // finds the frame. Either way one of the two reports it.
  if (transaction->queued() && !isListed(peer)) {
    // The peer was removed while this send was on its way: its removal may have looked at the
    // queue before this frame joined it.
    for (const auto& t : peer->takeUnreportedTransactions()) reportTransactionNotSent(t);
    return transaction;
  }
  peer->writeToOutputStream();
  LogCommunicationEvent(0, kWifi, crcText(peer), packet, "Dictionary sent for: %@", peer->uuid());
  return transaction;
}

void NTSMessageOperator::sendMessagePacket(const TWMessagePtr& message, const NTSPeerPtr& peer) {
  const Map packet = nts::packet(nts::EntityTypeMessage, nts::messageContent(*message));
  NTSTransactionPtr transaction = sendDictionary(packet, message, peer);
  const std::string receiver = message->receiver().value_or(std::string());
  // Tested before queued(), so a message that cannot be encoded gets its own error and not the
  // general one for a failed transaction. A message that is sent is reported later by
  // didFinishSendingTransaction, which finds it as the transaction's id.
  if (!transaction->serializationSuccess()) {
    reportMessageAsUndeliverable(
        message, Error{kInterfaceErrorDomain, interface_error::kNotEncodable,
                       "The message won't be sent because was not possible to encode it. Just NSData objects or JSON "
                       "serializable types can be encoded to be sent."});
    return;
  }
  if (!transaction->queued()) {
    // Over the peer's queue cap: the peer is not keeping up.
    if (transaction->claimReport()) reportTransactionNotSent(transaction);
    return;
  }
  LogMessageEvent(0, kWifi, message->identifier(), receiver);
}

void NTSMessageOperator::sendMeshInfo(const Map& content, const NTSPeerPtr& peer) {
  const std::string uuid = peer->uuid().value_or(std::string());
  // The id carries the user and the content, because reportTransactionNotSent has only the
  // transaction to work from when it gives the content back.
  NTSTransactionPtr transaction =
      sendDictionary(nts::packet(nts::EntityTypeMeshWifi, content), MeshTransactionId{uuid, content}, peer);
  // Content that cannot go is given back: the forwarder has already marked it as passed to this user.
  if (!transaction->queued() && transaction->claimReport()) reportTransactionNotSent(transaction);
}

// The type stored as the transaction's id decides the report: a message becomes a sending failure,
// mesh content is given back, and a handshake frame, whose id is empty, is passed over in silence.
// Callers claim the transaction first, so it is not reported twice.
void NTSMessageOperator::reportTransactionNotSent(const NTSTransactionPtr& transaction) {
  if (const auto* message = std::any_cast<TWMessagePtr>(&transaction->transaction_id())) {
    reportMessageAsUndeliverable(*message, Error{kWifiErrorDomain, kWifiTransactionFailed, "Transaction could not be completed/"});
  } else if (const auto* mesh = std::any_cast<MeshTransactionId>(&transaction->transaction_id())) {
    MeshTransactionId id = *mesh;
    report([id](MessageOperatorDelegate& d, const MessageOperatorPtr& o) { d.meshContentNotSent(id.content, id.uuid, o); });
  }
}

void NTSMessageOperator::reportMessageAsUndeliverable(const TWMessagePtr& message, const Error& error) {
  LogMessageErrorEvent(0, kWifi, message->identifier(), message->receiver(), error.localizedDescription);
  report([message, error](MessageOperatorDelegate& d, const MessageOperatorPtr& o) {
    d.messageSendingFailed(message, o, error);
  });
}

// --- Receiving ---

void NTSMessageOperator::processReceivedPacket(const NTSIncomingPacketPtr& packet) {
  if (!packet) {
    LogCommunicationErrorEvent(0, kWifi, std::string(), "Null packet received");
    return;
  }
  const NTSPeerPtr& peer = packet->peer();
  if (!isListed(peer)) return;  // what a removed peer had sent is not handled
  const auto& dictionary = packet->readDictionary();
  if (!dictionary) {
    LogCommunicationErrorEvent(1, kWifi, crcText(peer), "Error decoding the received packet from peer: %@", peer->uuid());
    disconnectFromPeer(peer);
    return;
  }
  LogCommunicationEvent(0, kWifi, crcText(peer), *dictionary, "Received packet from peer %@", peer->uuid());
  auto received = nts::readPacket(*dictionary);
  const std::int64_t type = received ? received->entityType : -1;
  // In this switch return means the packet was dealt with, while break leads to the disconnection
  // at the end. A packet that readPacket cannot read has type -1 and takes the default branch.
  // Mesh content and messages are taken only after the peer has identified itself; handshake
  // packets are taken at any time.
  switch (type) {
    case nts::EntityTypeMeshWifi: {
      const nts::MeshKind kind = nts::classifyMeshContent(received->content);
      if (!peer->generalInfoReceived || kind == nts::MeshKind::Refuse) break;
      const auto uuid = peer->uuid();
      ChangeLastMeshLogPeer(uuid);
      // The dereference relies on classifyMeshContent refusing content that is not a map.
      Map content = *received->content.ifMap();
      if (kind == nts::MeshKind::Content) {
        report([content, uuid](MessageOperatorDelegate& d, const MessageOperatorPtr&) {
          d.meshContenthasBeenReceived(content, uuid);
        });
      } else {
        report([content](MessageOperatorDelegate& d, const MessageOperatorPtr&) { d.meshReachConfirmationReceived(content); });
      }
      return;
    }
    case nts::EntityTypeMessage:
      if (!peer->generalInfoReceived) break;
      processClientContent(received->content, peer);
      return;
    case nts::EntityTypeHandshake:
      processHandshakePacket(received->content, peer);
      return;
    default:
      LogCommunicationErrorEvent(1, kWifi, crcText(peer), "Unknown type for received packet");
      break;
  }
  disconnectFromPeer(peer);
}

void NTSMessageOperator::processClientContent(const Value& content, const NTSPeerPtr& peer) {
  const auto uuid = peer->uuid();
  if (!uuid) {
    disconnectFromPeer(peer);
    return;
  }
  // The sender's uuid comes from the connection, not from a lookup in the content here. Of the
  // verdicts, Ignore drops the content and keeps the connection, while Refuse ends it.
  nts::ReceivedMessage received = nts::readMessageContent(content, *uuid);
  switch (received.verdict) {
    case nts::ContentVerdict::Ignore:
      return;
    case nts::ContentVerdict::Refuse:
      disconnectFromPeer(peer);
      return;
    case nts::ContentVerdict::Message: {
      TWMessagePtr message = received.message;
      report([message](MessageOperatorDelegate& d, const MessageOperatorPtr& o) { d.messageReceived(message, o); });
      return;
    }
  }
}

// --- Handshake ---

void NTSMessageOperator::startHandshakeWithPeer(const NTSPeerPtr& peer) {
  LogCommunicationEvent(4, kWifi, crcText(peer), std::nullopt, "Starting handshake with peer: %@", peer->uuid());
  sendInitialHandshakePacketToPeer(peer);
}

// Picks the packet from the peer's state. Before the info exchange it asks for the peer's info and
// attaches this device's own, so one packet serves both directions. After it, a key is requested
// if one is needed and not confirmed. False means there was nothing left to ask and nothing was
// sent.
bool NTSMessageOperator::sendInitialHandshakePacketToPeer(const NTSPeerPtr& peer) {
  Map content;
  if (!peer->generalInfoReceived) {
    content = makeMap({{"rq", static_cast<std::int64_t>(nts::HandshakeRequestInfo)},
                       {"rp", nts::infoResponse(sessionUUID(), serviceGroupId())}});
  } else if (peer->needsKey && !peer->confirmedKey) {
    // Set before the packet goes out, because a key answer is accepted only while this flag is
    // set.
    peer->keyRequested = true;
    content = makeMap({{"rq", static_cast<std::int64_t>(nts::HandshakeRequestKey)}});
  } else {
    return false;
  }
  sendDictionary(nts::packet(nts::EntityTypeHandshake, content), {}, peer);
  return true;
}

// Handles the response part first, since it may identify the peer and lead to a new request, then
// the request part, and sends both results in one reply. In a plain exchange the accepting side
// sends "rq" and "rp" with its info; the connecting side checks "rp", answers "rq" with its own
// info and reports the connection; the accepting side then checks that answer and does the same. A
// packet with neither part gets no reply, and a part of the wrong type ends the connection.
void NTSMessageOperator::processHandshakePacket(const Value& content, const NTSPeerPtr& peer) {
  const Value* rp = content.find("rp");
  const Value* rq = content.find("rq");
  if (!content.isMap() || (rp && !rp->isMap()) || (rq && !rq->isInteger())) {
    disconnectFromPeer(peer);
    return;
  }
  std::optional<std::int64_t> requestPart;
  std::optional<Map> responsePart;
  if (rp) {
    requestPart = generateHandshakeRequestForPeer(peer, *rp->ifMap());
    if (!isListed(peer)) return;  // that step disconnected it
  }
  if (rq) {
    const auto q = rq->toInt64();
    if (q) responsePart = generateHandshakeResponseForPeer(peer, *q);
    if (!isListed(peer)) return;
  }
  if (requestPart || responsePart) {
    Map reply;
    if (requestPart) reply["rq"] = *requestPart;
    if (responsePart) reply["rp"] = *responsePart;
    sendDictionary(nts::packet(nts::EntityTypeHandshake, reply), {}, peer);
  }
  const auto uuid = peer->uuid();
  // The first test keeps later handshake packets, such as those with keys, from looking for
  // duplicates again. The exchange below then decides who makes the single report. confirmedKey is
  // read when that report runs, so it may be newer than this moment.
  if (peer->generalInfoReceived && uuid && !peer->connectionReported) {
    discardDuplicatesForPeer(peer);
    LogCommunicationEvent(8, kWifi, crcText(peer), std::nullopt, "Handshake completed for peer: %@", uuid);
    if (!peer->connectionReported.exchange(true)) {
      const std::string user = *uuid;
      report([user, peer](MessageOperatorDelegate& d, const MessageOperatorPtr& o) {
        d.newConnectionEstablishedWithUUID(user, peer->confirmedKey, o);
      });
    }
  }
  // Also reached by a later key packet, long after the connection was reported. Placed after that
  // report so the delegate hears of the connection before it hears that it is secure.
  if (peer->confirmedKey && uuid && !peer->secureConnectionReported.exchange(true)) notifyOfSecureConnection(*uuid);
}

// Takes in what the peer answered and returns what to ask it next, or none. An answer without
// "type" counts as info; one whose type is not a usable integer is ignored. It may disconnect the
// peer, which is why the caller checks isListed afterwards.
std::optional<std::int64_t> NTSMessageOperator::generateHandshakeRequestForPeer(const NTSPeerPtr& peer, const Map& r) {
  const Value response(r);
  std::int64_t type = nts::HandshakeResponseInfo;
  if (const Value* t = response.find("type")) {
    auto n = t->isInteger() ? t->toInt64() : std::nullopt;
    if (!n) return std::nullopt;
    type = *n;
  }
  TWEncryptionManager* encryption = encryptionManager();
  switch (type) {
    case nts::HandshakeResponseInfo: {
      const Value* uuidValue = response.find("uuid");
      const std::string* uuid = uuidValue ? uuidValue->ifString() : nullptr;
      const Value* gid = response.find("gid");
      const auto known = peer->uuid();
      // The user a peer announces must be a canonical UUID, not this device's own, and the same as
      // the one its service name (or an earlier handshake) gave.
      const bool ok = nts::isLocalSDKVersionCompatibleWithVersion(response.find("v"), response.find("lcv")) &&
                      gid && gid->isString() && *gid->ifString() == serviceGroupId() && uuid &&
                      isCanonicalUuid(*uuid) && *uuid != sessionUUID() && (!known || *known == *uuid);
      if (!ok) {
        disconnectFromPeer(peer);
        // This value is not sent: the caller finds the peer no longer listed and stops.
        return nts::HandshakeRequestRefused;
      }
      peer->setUuid(*uuid);
      // The uuid and the key state are set before generalInfoReceived, because that flag makes the
      // peer eligible for sends from other threads, which then expect the uuid to be there.
      peer->confirmedKey = encryption && encryption->existsSessionForUUID(*uuid);
      peer->generalInfoReceived = true;
      // The key is requested only if establishSecureConnectionWithUUID asked for it earlier, and
      // the exchange keeps a second request from going out while one is pending.
      if (!peer->confirmedKey && peer->needsKey && !peer->keyRequested.exchange(true)) return nts::HandshakeRequestKey;
      return std::nullopt;
    }
    case nts::HandshakeResponseKey: {
      // Only the answer to a key request of ours, from a peer whose user is known.
      const auto uuid = peer->uuid();
      if (!peer->generalInfoReceived || !uuid || !peer->keyRequested.exchange(false)) return std::nullopt;
      const Value* key = response.find("key");
      if (encryption && key && key->isString()) encryption->processReceivedSerializedPreKeyBundle(*key->ifString(), *uuid);
      // Read back from the session store rather than assumed from the call above, so a missing or
      // unusable bundle leaves the key unconfirmed and the connection in place.
      peer->confirmedKey = encryption && encryption->existsSessionForUUID(*uuid);
      return std::nullopt;
    }
    case nts::HandshakeRequestRefused:
      return nts::HandshakeRequestInfo;
    default:
      return std::nullopt;
  }
}

std::optional<Map> NTSMessageOperator::generateHandshakeResponseForPeer(const NTSPeerPtr& peer, std::int64_t request) {
  switch (request) {
    case nts::HandshakeRequestInfo:
      return nts::infoResponse(sessionUUID(), serviceGroupId());
    case nts::HandshakeRequestKey: {
      // fetch_add returns the count before this request, so exactly kMaxKeyResponsesPerPeer
      // requests get through: with a limit of 3, the counts 0, 1 and 2 pass and 3 does not. A
      // request counts even when no bundle can be made. Past the limit the peer stays connected
      // but gets no key.
      if (peer->keyResponsesSent.fetch_add(1) >= kMaxKeyResponsesPerPeer) return std::nullopt;
      TWEncryptionManager* encryption = encryptionManager();
      auto bundle = encryption ? encryption->generatePreKeyBundle() : std::nullopt;
      if (!bundle) return std::nullopt;
      return nts::keyResponse(*bundle);
    }
    case nts::HandshakeRequestRefused:
      // The other side has turned this device down. The caller sees that the peer is no longer
      // listed and sends no reply.
      disconnectFromPeer(peer);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Reached from the handshake once a key is confirmed, or directly from
// establishSecureConnectionWithUUID when the peer already has one.
void NTSMessageOperator::notifyOfSecureConnection(const std::string& uuid) {
  LogCommunicationEvent(8, kWifi, crc32String(uuid), std::nullopt, "Secure handshake completed for peer: %@", uuid);
  report([uuid](MessageOperatorDelegate& d, const MessageOperatorPtr& o) { d.secureConnectionEstablishedWithUUID(uuid, o); });
}

}  // namespace tw
