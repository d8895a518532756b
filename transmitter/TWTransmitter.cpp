/*
 * Runs a device's transmitter: it builds, opens and closes the message operators, the mesh
 * forwarder and the gateway operator, and turns what they report into delegate calls. A start is
 * posted to queue_, takes hold of the data directory, checks the identity and then builds the
 * components under lifecycleMutex_. Reports from operators count only while the operator belongs
 * to the running start; they change the peer lists under listMutex_ and then reach the host,
 * mostly through queueToDelegate. Where both locks are needed, lifecycleMutex_ is taken first, and
 * operators and the forwarder are called with listMutex_ released. The transmitter counts as
 * started exactly while messageOperators_ holds a value, even an empty list.
 */
#include "transmitter/TWTransmitter.h"

#include "transmitter/TransmitterInternal.h"

#include <algorithm>
#include <any>
#include <cstdio>

#include "foundation/Format.h"
#include "foundation/Gzip.h"
#include "foundation/Json.h"
#include "foundation/MessagePack.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "platform/DataDirectoryLock.h"
#include "platform/DeviceContext.h"
#include "security/KeychainUtil.h"
#include "security/TWEncryptionManager.h"
#include "foundation/TWLogger.h"

namespace tw {

using namespace transmitter_detail;

namespace {

// Compared only in connectToUser: with five users in connectedPeers_ a sixth request is refused.
// Connections that operators report are recorded whatever the count.
constexpr std::size_t kMaxConnections = 5;

// Device-wide state of the transmitters of one device.
struct TransmitterDeviceState {
  std::mutex mutex;
  std::optional<std::string> defaultApiKey;  // guarded by mutex
  // Set from the end of any start until a started transmitter stops its components.
  std::atomic<bool> anyTransmitterStated{false};
};

TransmitterDeviceState& deviceState(platform::DeviceContext& device) { return device.state<TransmitterDeviceState>(); }


}  // namespace

// --- Construction --------------------------------------------------------------------------------

void TWTransmitter::setApiKey(std::optional<std::string> key) {
  // The key serves later create() calls that name none; a transmitter already built keeps its own
  // copy in appKey_.
  auto& s = deviceState(platform::DeviceContext::current());
  std::lock_guard lock(s.mutex);
  s.defaultApiKey = std::move(key);
}

std::shared_ptr<TWTransmitter> TWTransmitter::create() {
  auto& s = deviceState(platform::DeviceContext::current());
  std::optional<std::string> key;
  {
    // The key is copied out under the lock and the lock released before anything is built. With no
    // default set, the nullopt goes on to the overload below, which throws.
    std::lock_guard lock(s.mutex);
    key = s.defaultApiKey;
  }
  return create(std::move(key));
}

std::shared_ptr<TWTransmitter> TWTransmitter::create(std::optional<std::string> apiKey) {
  return create(std::move(apiKey), nullptr);
}

std::shared_ptr<TWTransmitter> TWTransmitter::create(std::optional<std::string> apiKey, platform::QueuePtr queue,
                                                     TransmitterComponents components) {
  // A missing key and an empty one are refused alike, before any object exists, so there is
  // nothing to undo.
  if (!apiKey || apiKey->empty()) {
    throw InternalInconsistencyException("TWTransmitter: an API key must be provided.");
  }
  auto& device = platform::DeviceContext::current();
  if (!queue) {
    // The device owns its main queue and outlives its transmitters; the handle owns nothing.
    queue = platform::QueuePtr(&device.mainQueue(), [](platform::Queue*) {});
  }
  // Construction and init() are separate steps because init() calls weak_from_this(), which gives
  // a usable pointer only once a shared_ptr owns the object.
  auto t = std::make_shared<TWTransmitter>(Passkey{}, std::move(*apiKey), std::move(queue), std::move(components));
  t->init();
  return t;
}

TWTransmitter::TWTransmitter(Passkey, std::string appKey, platform::QueuePtr queue, TransmitterComponents components)
    : device_(platform::DeviceContext::current()),
      queue_(std::move(queue)),
      appKey_(std::move(appKey)),
      components_(std::move(components)) {}

void TWTransmitter::init() {
  UpdateUUIDForLog(workingUUID());
  TWLogger::recoverLoggingState();
  // The handler first, so that a notice (from another transmitter's handler) never finds it unset;
  // its own first notice comes 1.5 s after a change at the earliest.
  networkHandler_ = NetworkHandler::create();
  // The observer holds only a weak pointer, so the registration does not keep the transmitter
  // alive, and a notice that comes too late finds nothing to call.
  std::weak_ptr<TWTransmitter> weak = weak_from_this();
  platform::NotificationCenter::forDevice(device_).addObserver(
      this, kNetworkStateChangedNotification, nullptr, [weak](const platform::Notification& n) {
        if (auto t = weak.lock()) t->networkSatusChanged(n);
      });
  // A new session replaces the stored identity, so one is made only when the old one is known to
  // be absent. A keychain that merely failed to answer leaves the transmitter without a session
  // for now.
  if (!hasSession()) {
    if (storedSessionConfirmedMissing()) {
      generateSession();
    } else {
      LogError("The stored session could not be read (the keychain did not answer); it is kept and no new one is made.");
    }
  }
}

// Meant to be asked after hasSession() said no. A status other than success or not-found gives
// false, since nothing is then known. A missing or empty UUID gives true without looking at the
// keys. With a UUID present, the answer is true unless the session values are Unavailable.
bool TWTransmitter::storedSessionConfirmedMissing() {
  platform::OSStatus status = platform::kStatusSuccess;
  std::optional<std::string> uuid;
  {
    // The keychain call takes no device argument, so the scope makes device_ the current one for
    // it; the calling thread may be working for another device.
    platform::DeviceScope scope(device_);
    uuid = TWKeychainStorage::stringForKey(kWorkingUUIDKeychainKey, &status);
  }
  if (status != platform::kStatusSuccess && status != platform::kStatusItemNotFound) return false;
  if (!uuid || uuid->empty()) return true;
  return encryption().sessionValuesState() != TWEncryptionManager::SessionValuesState::Unavailable;
}

TWEncryptionManager& TWTransmitter::encryption() {
  platform::DeviceScope scope(device_);
  return TWEncryptionManager::shared();
}

TWTransmitter::~TWTransmitter() {
  // The observers go first so that no new notice is directed here during the teardown. The result
  // of the teardown is dropped on purpose, unlike in stopTransmissionComponents().
  platform::NotificationCenter::forDevice(device_).removeObserver(this);
  // Nothing may be queued that refers to this transmitter any more, so the peers it drops here
  // are not reported.
  std::lock_guard life(lifecycleMutex_);
  if (isStarted()) {
    deviceState(device_).anyTransmitterStated.store(false);
    tearDownComponentsLocked();
  }
}

// --- Identity --------------------------------------------------------------------------------------

std::optional<std::string> TWTransmitter::workingUUID() {
  // The keychain is read only while the cache is empty. An absent value is not remembered as
  // absent, so each later call reads again and can pick up a UUID that an earlier read did not
  // get.
  std::lock_guard lock(identityMutex_);
  if (!workingUUID_) {
    platform::DeviceScope scope(device_);
    workingUUID_ = TWKeychainStorage::stringForKey(kWorkingUUIDKeychainKey);
  }
  return workingUUID_;
}

void TWTransmitter::setWorkingUUID(std::optional<std::string> uuid) {
  // Storage and cache change under one lock, so workingUUID() cannot refill the cache from the
  // keychain between the two. The save comes first because the move on the last line gives the
  // argument away.
  std::lock_guard lock(identityMutex_);
  platform::DeviceScope scope(device_);
  TWKeychainStorage::saveString(uuid, kWorkingUUIDKeychainKey);
  workingUUID_ = std::move(uuid);
}

bool TWTransmitter::hasIdentity() {
  // An empty UUID counts as no identity, just as a missing one does.
  const auto uuid = workingUUID();
  return uuid && !uuid->empty();
}

bool TWTransmitter::hasSession() {
  platform::DeviceScope scope(device_);
  // Both halves are needed: keys without a UUID, or a UUID without keys, are not a session.
  return TWEncryptionManager::shared().hasSessionValues() && hasIdentity();
}

// The new keys and the new UUID are in place, and the relay state of the old identity is gone,
// before a restart is posted, so the restarted components read only new values. A transmitter that
// is not started stays so.
void TWTransmitter::generateSession() {
  {
    platform::DeviceScope scope(device_);
    TWEncryptionManager::shared().createSessionValues();
  }
  const std::string uuid = Uuid::random().lowercaseString();
  setWorkingUUID(uuid);
  UpdateUUIDForLog(uuid);
  resetMeshRelayState();
  if (isStarted()) restart();
  LogTransmitterEvent(2);
}

bool TWTransmitter::generateTarnwickSessionWithUUID(const std::string& uuid) {
  printMarker(__PRETTY_FUNCTION__);
  // Parsing comes before any change, so refused text leaves identity, relay state and components
  // untouched. Accepted text is stored in lower case, so the same UUID typed in capitals gives the
  // same identity. Unlike generateSession(), this creates no session keys.
  const auto parsed = Uuid::parse(uuid);
  if (!parsed) {
    LogError("Refused to adopt \"%@\" as the working user UUID: it is not UUID text.", uuid);
    return false;
  }
  const std::string lower = parsed->lowercaseString();
  setWorkingUUID(lower);
  UpdateUUIDForLog(lower);
  resetMeshRelayState();
  if (isStarted()) restart();
  LogTransmitterEvent(2);
  return true;
}

void TWTransmitter::destroySession() {
  // The keys, the relay state and the UUID go in one work item. stop() then posts an item of its
  // own, so the components are closed only when that later item runs.
  platform::asyncWeak(*queue_, shared_from_this(), [](TWTransmitter& t) {
    LogTransmitterEvent(3);
    {
      platform::DeviceScope scope(t.device_);
      TWEncryptionManager::shared().deleteAllKeychainEntries();
    }
    t.resetMeshRelayState();
    t.setWorkingUUID(std::nullopt);
    t.stop();
  });
}

void TWTransmitter::destroyTarnwickSession() {
  // Works on the caller's thread except for the posted stop, and, unlike destroySession(), does
  // not delete the encryption manager's keychain entries.
  LogTransmitterEvent(3);
  resetMeshRelayState();
  setWorkingUUID(std::nullopt);
  stop();
}

void TWTransmitter::saveState() {
  platform::asyncWeak(*queue_, shared_from_this(), [](TWTransmitter& t) {
    if (auto mesh = t.meshForwarder()) mesh->saveState();
  });
}

// A running forwarder holds the relay lists itself, so it is told to reset them. Without one, the
// reset function from components_ clears the files, or the default one if none was given; if
// neither exists, nothing is done.
void TWTransmitter::resetMeshRelayState() {
  if (auto mesh = meshForwarder()) {
    mesh->resetForwardData();
    return;
  }
  // No forwarder runs: the next one would load the old identity's relay lists from the files.
  auto reset = components_.resetMeshRelayFiles;
  platform::DeviceScope scope(device_);
  if (!reset) reset = defaultTransmitterComponents().resetMeshRelayFiles;
  if (reset) reset();
}

// One work item that stops and starts again, so the transmitter ends started under the current
// identity.
void TWTransmitter::restart() {
  // The data directory stays held throughout, unlike in stop(), so no other process can take it
  // between the two halves. The start reuses the profile values of the last start and still
  // refuses if the identity has been cleared meanwhile.
  platform::asyncWeak(*queue_, shared_from_this(), [](TWTransmitter& t) {
    t.unregisterForBackgroundEvents();
    t.stopTransmissionComponents();
    t.startWithProfileValues(t.profileValues());
  });
}

void TWTransmitter::setDelegate(const std::weak_ptr<TWTransmitterDelegate>& delegate) {
  // Both pointers are set under one lock so that they refer to the same object. privateDelegate_
  // stays empty unless that object also implements the private interface; when it does,
  // clientReceivesMessage() prefers it.
  std::lock_guard lock(delegateMutex_);
  delegate_ = delegate;
  privateDelegate_ = std::dynamic_pointer_cast<TWTransmitterPrivateDelegate>(delegate.lock());
}

std::shared_ptr<TWTransmitterDelegate> TWTransmitter::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

std::shared_ptr<TWTransmitterPrivateDelegate> TWTransmitter::privateDelegate() const {
  std::lock_guard lock(delegateMutex_);
  return privateDelegate_.lock();
}

// --- Start and stop --------------------------------------------------------------------------------

void TWTransmitter::start() { startWithProfile(0); }

// Naming no mode means automatic, so a plain start() after an on-demand start returns the
// transmitter to automatic mode.
void TWTransmitter::startWithProfile(std::uint64_t profile) { startWithProfile(profile, ConnectionModeAutomatic); }

void TWTransmitter::startWithConnectionMode(ConnectionMode mode) { startWithProfile(0, mode); }

void TWTransmitter::startWithProfile(std::uint64_t profile, ConnectionMode mode) {
  // Profile and mode are stored at once, on the caller's thread, while the start itself waits on
  // queue_. connectionMode() can therefore answer the new mode before any operator works under it.
  profile_.store(profile);
  connectionMode_.store(mode);
  platform::asyncWeak(*queue_, shared_from_this(),
                      [profile](TWTransmitter& t) { t.startWithProfileValues(createProfileValues(profile)); });
}

void TWTransmitter::startWithProfileValues(const ProfileValues& values) {
  // Before anything else, so that a refused start writes nothing into a directory another process uses.
  if (!holdDataDirectory()) return;
  if (!hasIdentity()) {
    LogError("The transmitter can't start without a session: generate one first.");
    return;
  }
  {
    std::lock_guard lock(listMutex_);
    // Kept because restart() passes this copy to the next start.
    profileValues_ = values;
  }
  registerForBackgroundEvents();
  startTransmissionComponents();
}

void TWTransmitter::stop() {
  platform::asyncWeak(*queue_, shared_from_this(), [](TWTransmitter& t) {
    t.unregisterForBackgroundEvents();
    t.stopTransmissionComponents();
    std::lock_guard life(t.lifecycleMutex_);
    // Let go last: the teardown before it has the mesh save its state, and the directory must
    // still belong to this process then.
    t.dataDirectoryHold_.reset();
  });
}

bool TWTransmitter::holdDataDirectory() {
  std::lock_guard life(lifecycleMutex_);
  // A repeated start finds the hold already taken and does not ask for a second lock. On failure
  // the reason from the platform goes both to the log and, as event 50025, to the delegate.
  if (dataDirectoryHold_) return true;
  std::string why;
  dataDirectoryHold_ = platform::lockDataDirectory(device_, &why);
  if (dataDirectoryHold_) return true;
  why += " The transmitter did not start.";
  LogError("%@", why);
  notifyAboutEvent(static_cast<std::uint64_t>(transmitter_error::kDataDirectoryInUse), why);
  return false;
}

std::vector<MessageOperatorPtr> TWTransmitter::instantiateOperators() {
  const ConnectionMode mode = connectionMode();
  // A mode other than these two gets no operators. The start still goes through with an empty
  // list, and the host is then told that an interface needs activating.
  if (mode != ConnectionModeAutomatic && mode != ConnectionModeOnDemand) return {};
  auto make = components_.makeOperators;
  if (!make) {
    platform::DeviceScope scope(device_);
    make = defaultTransmitterComponents().makeOperators;
  }
  if (!make) return {};
  auto ops = make(mode);
  // Null entries are removed here because the loops over the list call each operator without
  // testing it.
  std::erase(ops, nullptr);
  return ops;
}

void TWTransmitter::startTransmissionComponents() {
  SyncHostCalls calls;
  {
    std::lock_guard life(lifecycleMutex_);
    // Asked again under the lock, since the UUID may have been cleared after the first check, and
    // appDidEnterForeground() reaches the locked part by another way with its own check.
    if (!hasIdentity()) {
      LogError("The transmitter can't start without a session: generate one first.");
      return;
    }
    calls = startTransmissionComponentsLocked();
  }
  // Outside the lock, because finishStart() calls the host directly and the host may call back
  // into the transmitter.
  finishStart(calls);
}

TWTransmitter::SyncHostCalls TWTransmitter::startTransmissionComponentsLocked() {
  // The caller must hold lifecycleMutex_ and have checked the identity, and must pass the result
  // to finishStart() after releasing the lock.
  if (!delegate()) LogError("A delegate must be setted to notify Tranmitter events and errors");
  if (isStarted()) {
    notifyAboutEvent(3, "The transmitter was already started.");
    // The old components end as a stop ends them, so no link, unsaved relay state or unreported
    // peer is left behind.
    reportDropped(tearDownComponentsLocked());
  }
  SyncHostCalls calls;
  // Read before this start sets the flag further down; read later, it would be true for every
  // start.
  calls.anotherInterfaceStarted = deviceState(device_).anyTransmitterStated.load();

  auto ops = instantiateOperators();
  {
    std::lock_guard lock(listMutex_);
    // The list is published only once its operators are set up and open; until then their reports
    // count through openingOperators_. The new peer lists exist before any operator opens, so a
    // report that an opened operator makes from its own thread while this start runs is kept.
    openingOperators_ = ops;
    // Only an on-demand start creates the nearby list, which is why the code that searches or
    // changes it first tests that it exists.
    if (connectionMode() == ConnectionModeOnDemand) nearbyPeers_.emplace();
    connectedPeers_.clear();
  }
  const NetworkOptions bits = networkStatus();
  const std::string uuid = workingUUID().value_or("");
  TWEncryptionManager* encryption = nullptr;
  {
    platform::DeviceScope scope(device_);
    encryption = &TWEncryptionManager::shared();
  }
  const std::weak_ptr<TWTransmitter> self = weak_from_this();
  bool anyEnabled = false;
  for (const auto& op : ops) {
    // Everything an operator needs is set before it is opened, as it may report or send from its
    // own thread straight away.
    op->setDelegate(self);
    op->setEncryptionManager(encryption);
    op->setSessionUUID(uuid);
    op->setBaseUUID(appKey_);
    op->setTransmitterQueue(queue_);
    op->setConnectionMode(connectionMode());
    const bool works = op->worksUnderStatus(bits);
    // Enabled before opening, because isCurrentOperatorLocked() ignores an operator that is not
    // enabled, and a report made while opening would be lost.
    op->setEnabled(works);
    if (works) {
      op->openTransactions();
      anyEnabled = true;
    } else {
      notifyAboutDisabledOperator(op);
    }
  }
  {
    std::lock_guard lock(listMutex_);
    // One lock covers both changes, so an operator is always found in one of the two lists and no
    // report falls into a gap.
    messageOperators_ = ops;
    openingOperators_.clear();
  }

  TransmitterComponents defaults;
  // The defaults are built only when at least one maker is missing from components_, and each
  // maker given there still wins over its default.
  if (!components_.makeGatewayOperator || !components_.makeMeshForwarder) {
    platform::DeviceScope scope(device_);
    defaults = defaultTransmitterComponents();
  }
  const auto& makeGateway = components_.makeGatewayOperator ? components_.makeGatewayOperator : defaults.makeGatewayOperator;
  const auto& makeMesh = components_.makeMeshForwarder ? components_.makeMeshForwarder : defaults.makeMeshForwarder;

  GatewayOperatorPtr gateway = makeGateway ? makeGateway() : nullptr;
  if (gateway) {
    gateway->setUserId(uuid);
    gateway->setAppKey(appKey_);
    gateway->setDelegate(self);
    gateway->setNetworkStatus(bits);
  }
  MeshForwarderPtr mesh = makeMesh ? makeMesh(uuid) : nullptr;
  if (mesh) {
    mesh->setMeshDelegate(self);
    mesh->setMeshSource(self);
    mesh->setTransmitterProfile(profile());
    mesh->discardInvalidPackets();
  }
  {
    std::lock_guard lock(listMutex_);
    // The old gateway operator stays if no new one was made, as it outlives a stop. The forwarder
    // is replaced in either case, even by null.
    if (gateway) gatewayOperator_ = std::move(gateway);
    meshForwarder_ = std::move(mesh);
  }
  LogTransmitterEvent(0);
  deviceState(device_).anyTransmitterStated.store(true);
  // True when no operator works under the present bits, and so also when the list is empty.
  calls.needsInterfaceActivation = !anyEnabled;
  return calls;
}

// Call with lifecycleMutex_ released. The direct host calls are made here and now, while the event
// that the start is complete goes through the delegate queue.
void TWTransmitter::finishStart(const SyncHostCalls& calls) {
  makeSyncHostCalls(calls);
  notifyAboutEvent(1, "The transmitter was started.");
  LogDebug("The transmitter was started");
}

void TWTransmitter::makeSyncHostCalls(const SyncHostCalls& calls) {
  auto d = delegate();
  // Both calls are optional for a delegate, hence the respondsTo() tests; with no delegate the
  // results of the start are simply dropped.
  if (!d) return;
  if (calls.anotherInterfaceStarted && d->respondsTo(TWTransmitterDelegate::kTransmitterDidDetectAnotherInterfaceStarted)) {
    d->transmitterDidDetectAnotherInterfaceStarted(*this);
  }
  if (calls.needsInterfaceActivation && d->respondsTo(TWTransmitterDelegate::kTransmitterNeedsInterfaceActivation)) {
    d->transmitterNeedsInterfaceActivation(*this);
  }
}

// The caller must hold lifecycleMutex_. The dropped users are returned rather than reported, so
// that each caller decides: a stop reports them, the destructor does not.
TWTransmitter::Dropped TWTransmitter::tearDownComponentsLocked() {
  // While the operators and the forwarder are still in place, so the mesh can take what it should.
  endSendsInFlight();
  std::optional<std::vector<MessageOperatorPtr>> ops;
  MeshForwarderPtr mesh;
  {
    std::lock_guard lock(listMutex_);
    ops = std::move(messageOperators_);
    // A moved-from optional still holds a value, so without this reset isStarted() would go on
    // answering true. The reset also makes later reports from these operators count as out of
    // date.
    messageOperators_.reset();
    mesh = std::move(meshForwarder_);
    meshForwarder_.reset();
  }
  if (ops) {
    // Closed without listMutex_, since an operator may report while closing and its report takes
    // that lock.
    for (const auto& op : *ops) op->closeTransactions();
  }
  if (mesh) {
    // Cancelled before saving, so that the saved state already takes the cancelled sends into
    // account.
    mesh->cancelUnacknowledgedSends();
    mesh->saveState();
  }
  Dropped dropped;
  std::lock_guard lock(listMutex_);
  // The closed operators are no longer current, so their disconnection reports were ignored and
  // the users are still listed here. That way each is reported once, by the caller.
  for (const auto& p : connectedPeers_) dropped.connected.push_back(p->uuid());
  connectedPeers_.clear();
  if (nearbyPeers_) {
    dropped.nearby = std::move(*nearbyPeers_);
    nearbyPeers_->clear();
  }
  return dropped;
}

void TWTransmitter::stopTransmissionComponents() {
  std::lock_guard life(lifecycleMutex_);
  // The flag is shared by the device's transmitters, so a stop of one that never started must not
  // clear it. lifecycleMutex_ can be taken again by the thread that holds it;
  // appDidEnterBackground() relies on this when it calls here.
  if (isStarted()) deviceState(device_).anyTransmitterStated.store(false);
  const Dropped dropped = tearDownComponentsLocked();
  LogDebug("The transmitter was stopped.");
  LogTransmitterEvent(1);
  reportDropped(dropped);
}

void TWTransmitter::reportDropped(const Dropped& dropped) {
  // The UUIDs are copied into the work items because the peer records have already left the lists.
  // Each user gets an item of its own, connected users before nearby ones.
  if (!delegate()) return;
  for (const auto& uuid : dropped.connected) {
    queueToDelegate([uuid](TWTransmitter& t, TWTransmitterDelegate& d) {
      d.didDetectDisconnectionWithUser(t, uuid);
      LogTransmitterEvent(5, std::nullopt, std::nullopt, uuid);
    });
  }
  for (const auto& uuid : dropped.nearby) {
    queueToDelegate([uuid](TWTransmitter& t, TWTransmitterDelegate& d) { d.userIsNotAvailable(t, uuid); });
  }
}


// --- Application state and network notices --------------------------------------------------------

void TWTransmitter::registerForBackgroundEvents() {
  auto& center = platform::NotificationCenter::forDevice(device_);
  // A start while started registers again; one observation of each notice is enough.
  unregisterForBackgroundEvents();
  std::weak_ptr<TWTransmitter> weak = weak_from_this();
  center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                     [weak](const platform::Notification&) {
                       if (auto t = weak.lock()) t->appDidEnterBackground();
                     });
  center.addObserver(this, platform::kApplicationDidBecomeActiveNotification, nullptr,
                     [weak](const platform::Notification&) {
                       if (auto t = weak.lock()) t->appDidEnterForeground();
                     });
  center.addObserver(this, platform::kApplicationWillTerminateNotification, nullptr,
                     [weak](const platform::Notification&) {
                       if (auto t = weak.lock()) t->appWillTerminate();
                     });
}

void TWTransmitter::unregisterForBackgroundEvents() {
  auto& center = platform::NotificationCenter::forDevice(device_);
  center.removeObserver(this, platform::kApplicationDidEnterBackgroundNotification);
  center.removeObserver(this, platform::kApplicationDidBecomeActiveNotification);
  center.removeObserver(this, platform::kApplicationWillTerminateNotification);
}

void TWTransmitter::setBackgroundModeEnabled(bool enabled) {
  // Setting the present value returns before the check, and switching off needs no check.
  // Switching on requires both strings in the bundle's list; with only one of them it throws
  // before the flag is stored, so the old setting stays.
  if (enabled == backgroundModeEnabled_.load()) return;
  if (enabled) {
    const auto& modes = device_.bundle().backgroundModes;
    const auto has = [&](const char* m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
    if (!has("bluetooth-central") || !has("bluetooth-peripheral")) {
      throw InternalInconsistencyException(
          "To TWTransmitter be able to enable background mode you must add the key 'UIBackgroundModes' to your "
          "Info.plist, additionally you must set the value to an array with the following strings: "
          "'bluetooth-central' and 'bluetooth-peripheral'.");
    }
  }
  backgroundModeEnabled_.store(enabled);
}

void TWTransmitter::appDidEnterBackground() {
  std::lock_guard life(lifecycleMutex_);
  // Remembered for the return to the foreground. Example: started with background mode off, this
  // becomes true, the components stop, and appDidEnterForeground() starts them again. The
  // observers and the data directory hold are kept, unlike in stop(), because that return needs
  // both.
  wasStarted_.store(isStarted());
  if (wasStarted_.load() && !isBackgroundModeEnabled()) {
    if (auto ops = messageOperators()) {
      for (const auto& op : *ops) invalidateOperator(op);
    }
    stopTransmissionComponents();
  }
  // After the stop above there is no list and nothing is told; this serves a transmitter that goes
  // on running in background mode.
  if (auto ops = messageOperators()) {
    for (const auto& op : *ops) op->applicationDidEnterBackground();
  }
}

void TWTransmitter::appDidEnterForeground() {
  std::optional<SyncHostCalls> started;
  {
    std::lock_guard life(lifecycleMutex_);
    if (wasStarted_.load() && !isBackgroundModeEnabled()) {
      // Cleared so that a second activation without a background phase in between does not start
      // the components again.
      wasStarted_.store(false);
      if (hasIdentity()) started = startTransmissionComponentsLocked();
    }
    // Freshly started operators are told as well as those that ran on through the background.
    if (auto ops = messageOperators()) {
      for (const auto& op : *ops) op->applicationDidbecomeActive();
    }
  }
  if (started) finishStart(*started);
}

void TWTransmitter::appWillTerminate() {
  // Removes every observation of this transmitter, the network notice included, so nothing wakes
  // it again once the stop is queued.
  platform::NotificationCenter::forDevice(device_).removeObserver(this);
  if (isStarted()) stop();
}

void TWTransmitter::networkSatusChanged(const platform::Notification& notice) {
  // The notice carries the bits that were current when it was posted; the operators are judged
  // by the bits current now.
  if (auto it = notice.userInfo.find(kNetworkStateKey); it != notice.userInfo.end()) {
    if (const auto* bits = std::any_cast<NetworkOptions>(&it->second)) LogDebug("Network state changed: %@", *bits);
  }
  SyncHostCalls calls;
  {
    std::lock_guard life(lifecycleMutex_);
    const auto ops = messageOperators();
    // Not started, so there are no operators to judge; the next start reads the bits itself.
    if (!ops) return;
    const NetworkOptions bits = networkStatus();
    bool anyWorks = false;
    for (const auto& op : *ops) {
      const bool works = op->worksUnderStatus(bits);
      // Only a change is acted on. Example: an enabled operator whose bits disappear is closed,
      // its users are dropped and an event is queued; at the next notice with the same bits works
      // and enabled() agree, and it is left alone.
      if (works != op->enabled()) {
        if (!works) {
          op->closeTransactions();
          invalidateOperator(op);
          notifyAboutDisabledOperator(op);
        } else {
          op->openTransactions();
        }
        op->setEnabled(works);
      }
      anyWorks = anyWorks || works;
    }
    GatewayOperatorPtr gateway;
    {
      std::lock_guard lock(listMutex_);
      gateway = gatewayOperator_;
    }
    if (gateway) gateway->setNetworkStatus(bits);
    // Decided by the present state, not by a change, so the host is asked again at each notice
    // that finds no working operator.
    calls.needsInterfaceActivation = !anyWorks;
  }
  makeSyncHostCalls(calls);
}

// --- State -----------------------------------------------------------------------------------------

bool TWTransmitter::isStarted() const {
  std::lock_guard lock(listMutex_);
  // Tests for the list, not for its contents: a start that made no operators is still a start.
  return messageOperators_.has_value();
}

// The 0 covers the time before init() has created the handler.
NetworkOptions TWTransmitter::networkStatus() const { return networkHandler_ ? networkHandler_->networkOptions() : 0; }

ProfileValues TWTransmitter::profileValues() const {
  std::lock_guard lock(listMutex_);
  return profileValues_;
}

std::optional<std::vector<MessageOperatorPtr>> TWTransmitter::messageOperators() const {
  std::lock_guard lock(listMutex_);
  // A copy, so that callers can go through the operators without holding listMutex_, which the
  // operators' own reports need.
  return messageOperators_;
}

MeshForwarderPtr TWTransmitter::meshForwarder() const {
  std::lock_guard lock(listMutex_);
  return meshForwarder_;
}

std::optional<std::vector<std::string>> TWTransmitter::nearbyPeers() const {
  std::lock_guard lock(listMutex_);
  return nearbyPeers_;
}

std::vector<std::string> TWTransmitter::activePeers() const {
  std::lock_guard lock(listMutex_);
  std::vector<std::string> out;
  for (const auto& p : connectedPeers_) out.push_back(p->uuid());
  return out;
}

TWPeerPtr TWTransmitter::getPeerWithUUIDLocked(const std::string& uuid) const {
  // The caller must hold listMutex_, as for the other methods whose names end in Locked.
  for (const auto& p : connectedPeers_) {
    if (p->uuid() == uuid) return p;
  }
  return nullptr;
}

MessageOperatorPtr TWTransmitter::firstOperatorLocked() const {
  // Null when stopped or when the list is empty. On-demand connecting and disconnecting go through
  // this one operator, whichever others are listed.
  return messageOperators_ && !messageOperators_->empty() ? messageOperators_->front() : nullptr;
}

// --- Peers -----------------------------------------------------------------------------------------

bool TWTransmitter::connectToUser(const std::string& uuid, Error* error) {
  if (isAutomaticConnection()) {
    setError(error, transmitterError(transmitter_error::kOnDemandOnly, "This function is only available in OnDemand mode."));
    return false;
  }
  MessageOperatorPtr first;
  {
    std::lock_guard lock(listMutex_);
    // Tested before the nearby check, so at the limit even a user who is not nearby gets the limit
    // error.
    if (connectedPeers_.size() >= kMaxConnections) {
      setError(error, transmitterError(transmitter_error::kConnectionNotMade, "Maximum number of connections has been reached."));
      return false;
    }
    if (!nearbyPeers_ || std::find(nearbyPeers_->begin(), nearbyPeers_->end(), uuid) == nearbyPeers_->end()) {
      setError(error, transmitterError(transmitter_error::kConnectionNotMade, format("User %@ is not nearby.", uuid)));
      return false;
    }
    first = firstOperatorLocked();
  }
  if (!first) return false;
  // Called with the lock released, since the operator may report at once. True means only that the
  // request was passed on; the outcome comes later as a connection report or as
  // didFailConnectingToUser().
  first->connectToPeerWithUUID(uuid);
  return true;
}

bool TWTransmitter::disconnectFromUser(const std::string& uuid, Error* error) {
  if (isAutomaticConnection()) {
    setError(error, transmitterError(transmitter_error::kOnDemandOnly, "This function is only available in OnDemand mode."));
    return false;
  }
  MessageOperatorPtr first;
  {
    std::lock_guard lock(listMutex_);
    first = firstOperatorLocked();
  }
  if (!first) return false;
  // The user stays in connectedPeers_ until the operator reports the disconnection.
  first->disconnectFromPeerWithUUID(uuid);
  return true;
}

bool TWTransmitter::establishSecureConnection(const std::string& uuid, Error* error) {
  {
    // Checked here so that the caller gets an error at once, and again in the work item, because
    // the user may have gone before it runs.
    std::lock_guard lock(listMutex_);
    if (!getPeerWithUUIDLocked(uuid)) {
      setError(error, transmitterError(transmitter_error::kNotAvailable, "The indicated user is not available, so a secure connection can't be established."));
      return false;
    }
  }
  platform::asyncWeak(*queue_, shared_from_this(), [uuid](TWTransmitter& t) {
    TWPeerPtr peer;
    bool secure = false;
    std::vector<MessageOperatorPtr> ops;
    {
      std::lock_guard lock(t.listMutex_);
      peer = t.getPeerWithUUIDLocked(uuid);
      if (!peer) return;  // gone meanwhile
      secure = peer->secure;
      ops = t.messageOperators_.value_or(std::vector<MessageOperatorPtr>{});
    }
    if (secure) {
      // Already secure, so no new handshake is asked for; the host hears of it unless it was told
      // before.
      t.notifiyAboutSecureConnectionWithPeer(peer);
      return;
    }
    for (const auto& op : ops) {
      if (op->enabled()) op->establishSecureConnectionWithUUID(uuid);
    }
  });
  return true;
}

bool TWTransmitter::isUserNearby(const std::string& uuid) const {
  std::lock_guard lock(listMutex_);
  return nearbyPeers_ && std::find(nearbyPeers_->begin(), nearbyPeers_->end(), uuid) != nearbyPeers_->end();
}

bool TWTransmitter::isUserAvailable(const std::string& uuid) const {
  std::lock_guard lock(listMutex_);
  auto p = getPeerWithUUIDLocked(uuid);
  // Being listed is not enough: one of the user's operators must also be enabled and belong to the
  // running start.
  return p && peerOnlineLocked(*p);
}

bool TWTransmitter::isCurrentOperatorLocked(const MessageOperatorPtr& op) const {
  // Operators are matched by object, so one left over from an earlier start is refused even while
  // it is still enabled. Those being opened count too, through openingOperators_.
  if (!op || !op->enabled()) return false;
  const auto in = [&](const std::vector<MessageOperatorPtr>& list) {
    return std::find(list.begin(), list.end(), op) != list.end();
  };
  return (messageOperators_ && in(*messageOperators_)) || in(openingOperators_);
}

bool TWTransmitter::isGatewayOperator(const MessageOperatorPtr& op) {
  // Any start's: the gateway operator outlives a stop and is never in the operator list.
  return std::dynamic_pointer_cast<GatewayOperatorInterface>(op) != nullptr;
}

bool TWTransmitter::isCurrentOperator(const MessageOperatorPtr& op) const {
  std::lock_guard lock(listMutex_);
  return isCurrentOperatorLocked(op);
}

bool TWTransmitter::peerOnlineLocked(const TWPeer& peer) const {
  // Stricter than TWPeer::isOnline(), which would accept an enabled operator that no longer
  // belongs to the running start.
  for (const auto& op : peer.operators()) {
    if (isCurrentOperatorLocked(op)) return true;
  }
  return false;
}

bool TWTransmitter::isSecureConnection(const std::string& uuid) const {
  std::lock_guard lock(listMutex_);
  auto p = getPeerWithUUIDLocked(uuid);
  return p && p->secure;
}

void TWTransmitter::invalidateOperator(const MessageOperatorPtr& op) {
  Dropped dropped;
  {
    std::lock_guard lock(listMutex_);
    for (auto it = connectedPeers_.begin(); it != connectedPeers_.end();) {
      (*it)->removeMessageOperator(op);
      // Example: a user reached by two operators loses one here and stays connected, with no
      // report, while the other is current. Only a user with no current operator left is erased
      // and reported.
      if (!peerOnlineLocked(**it)) {
        dropped.connected.push_back((*it)->uuid());
        it = connectedPeers_.erase(it);
      } else {
        ++it;
      }
    }
    if (nearbyPeers_) {
      // Nearby entries do not record which operator saw them, so the list is emptied as a whole.
      dropped.nearby = std::move(*nearbyPeers_);
      nearbyPeers_->clear();
    }
  }
  reportDropped(dropped);
}

void TWTransmitter::notifyAboutDisabledOperator(const MessageOperatorPtr& op) {
  if (!delegate()) return;
  const Error e = op->enableInterfaceError();
  notifyAboutEvent(static_cast<std::uint64_t>(e.code), e.localizedDescription);
}

void TWTransmitter::notifyAboutEvent(std::uint64_t code, const std::string& description) {
  auto d = delegate();
  if (!d || !d->respondsTo(TWTransmitterDelegate::kDidOccurEvent)) return;
  queueToDelegate([code, description](TWTransmitter& t, TWTransmitterDelegate& dd) {
    // Asked a second time because setDelegate() can replace the delegate before this item runs.
    if (dd.respondsTo(TWTransmitterDelegate::kDidOccurEvent)) dd.didOccurEvent(t, code, description);
  });
}

void TWTransmitter::notifiyAboutSecureConnectionWithPeer(const TWPeerPtr& peer) {
  auto d = delegate();
  if (!d || !d->respondsTo(TWTransmitterDelegate::kDidDetectSecureConnectionWithUser)) return;
  std::string uuid;
  {
    std::lock_guard lock(listMutex_);
    // Set when the report is queued, so an operator's report and a repeated
    // establishSecureConnection() give one call in all. If the delegate lacks the method, the
    // return above leaves the flag unset, and a later delegate can still be told.
    if (peer->secureConnectionReported) return;
    peer->secureConnectionReported = true;
    uuid = peer->uuid();
  }
  queueToDelegate([uuid](TWTransmitter& t, TWTransmitterDelegate& dd) {
    if (dd.respondsTo(TWTransmitterDelegate::kDidDetectSecureConnectionWithUser)) {
      dd.didDetectSecureConnectionWithUser(t, uuid);
    }
  });
}

// --- Operator reports ------------------------------------------------------------------------------

std::optional<Map> TWTransmitter::decryptDictionaryData(const Bytes& data, const std::string& uuid) {
  // The steps undo the packing in order: decrypt with the sender's UUID, unzip, decode
  // MessagePack, then require a map. A failure at any of them gives nothing, with no telling
  // which.
  std::optional<Bytes> plain;
  {
    platform::DeviceScope scope(device_);
    plain = TWEncryptionManager::shared().decryptDataFromCipherTextData(data, uuid);
  }
  if (!plain) return std::nullopt;
  const auto packed = gzipDecompress(*plain);
  if (!packed) return std::nullopt;
  auto value = msgpack::decode(*packed);
  if (!value || !value->isMap()) return std::nullopt;
  return std::move(*value->ifMap());
}

void TWTransmitter::messageReceived(const TWMessagePtr& message, const MessageOperatorPtr& op) {
  // Late reports from an operator of an earlier start are ignored. The gateway operator is let
  // through separately because it is never in the operator list.
  if (!isGatewayOperator(op) && !isCurrentOperator(op)) return;
  if (message->encrypted()) {
    // What does not decrypt cannot be told from a forgery under the claimed sender: dropped.
    const auto sender = message->sender().value_or("");
    std::optional<Map> dictionary;
    // A message marked encrypted but carrying no encrypted data leaves dictionary empty and is
    // dropped below like one that fails to decrypt.
    if (message->encryptedData()) dictionary = decryptDictionaryData(*message->encryptedData(), sender);
    if (!dictionary) {
      LogError("An encrypted message from %@ could not be decrypted and was dropped.", sender);
      return;
    }
    message->setDictionary(std::move(dictionary));
  }
  if (!delegate()) return;
  queueToDelegate([message](TWTransmitter& t, TWTransmitterDelegate& d) {
    // The last argument is false for what an operator or the gateway delivers;
    // clientReceivesMessage() passes true for what comes through the mesh.
    d.didReceiveDictionary(t, message->dictionary(), message->data(), message->sender().value_or(""),
                           message->identifier(), message->broadcast(), false);
    LogTransmitterEvent(7, message->identifier(), message->toDictionary(), message->sender());
  });
}

void TWTransmitter::messageHasBeenSent(const TWMessagePtr& message, const MessageOperatorPtr& op) {
  const std::string id = message->identifier();
  // Gateway messages skip this test. For the others, erasing the entry is what limits the report
  // to one: a second call with the same identifier finds nothing and returns.
  if (!message->gateway() && !isGatewayOperator(op)) {
    std::lock_guard lock(listMutex_);
    auto it = sendsInFlight_.find(id);
    // A send that a stop or restart already ended has had its one report.
    if (it == sendsInFlight_.end()) return;
    sendsInFlight_.erase(it);
  }
  queueToDelegate([id](TWTransmitter& t, TWTransmitterDelegate& d) { d.didSendDirectPacket(t, id); });
}


void TWTransmitter::messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr& op) {
  if (!isCurrentOperator(op)) return;
  notifyAboutEvent(6, "A nearby peer was detected meanwhile the app was in background.");
}

void TWTransmitter::newNearbyUserDetected(const std::string& uuid, const MessageOperatorPtr& op) {
  {
    std::lock_guard lock(listMutex_);
    if (!isCurrentOperatorLocked(op)) return;
    // A user reported twice (or by two operators) is one nearby user.
    if (nearbyPeers_ && std::find(nearbyPeers_->begin(), nearbyPeers_->end(), uuid) == nearbyPeers_->end()) {
      nearbyPeers_->push_back(uuid);
    }
  }
  // During a start or stop this thread holds lifecycleMutex_, and a host called from here would
  // run inside it, so the call is queued. Otherwise the host is told directly, even about a user
  // who was already listed.
  if (lifecycleMutex_.heldByThisThread()) {
    queueToDelegate([uuid](TWTransmitter& t, TWTransmitterDelegate& d) { d.didDetectNearbyUser(t, uuid); });
  } else if (auto d = delegate()) {
    d->didDetectNearbyUser(*this, uuid);
  }
}

void TWTransmitter::nearbyUserGotLost(const std::string& uuid, const MessageOperatorPtr& op) {
  {
    std::lock_guard lock(listMutex_);
    if (!isCurrentOperatorLocked(op)) return;
    // Does nothing if the user is not listed; the delegate is told either way, by the same rule of
    // queued or direct call as for a detected user.
    if (nearbyPeers_) std::erase(*nearbyPeers_, uuid);
  }
  if (lifecycleMutex_.heldByThisThread()) {
    queueToDelegate([uuid](TWTransmitter& t, TWTransmitterDelegate& d) { d.userIsNotAvailable(t, uuid); });
  } else if (auto d = delegate()) {
    d->userIsNotAvailable(*this, uuid);
  }
}

void TWTransmitter::newConnectionEstablishedWithUUID(const std::string& uuid, bool secure, const MessageOperatorPtr& op) {
  TWPeerPtr peer;
  MeshForwarderPtr mesh;
  {
    std::lock_guard lock(listMutex_);
    if (!isCurrentOperatorLocked(op)) return;
    // A second operator reaching the same user adds itself to the existing record, so the record's
    // flags keep the connection from being reported twice.
    peer = getPeerWithUUIDLocked(uuid);
    if (!peer) {
      peer = std::make_shared<TWPeer>(uuid);
      connectedPeers_.push_back(peer);
    }
    peer->addMessageOperator(op);
    mesh = meshForwarder_;
  }
  // Outside listMutex_, because the forwarder can ask this transmitter for its operators, which
  // takes that lock.
  if (mesh) mesh->checkForForwardCacheToUUID(uuid);
  if (!delegate()) return;
  queueToDelegate([peer, uuid, secure, op](TWTransmitter& t, TWTransmitterDelegate& d) {
    bool report = false;
    {
      std::lock_guard lock(t.listMutex_);
      if (!peer->connectionReported) {
        peer->connectionReported = true;
        report = true;
      }
    }
    if (report) d.didDetectConnectionWithUser(t, uuid);
    LogTransmitterEvent(4, std::nullopt, std::nullopt, uuid);
    // A link that is secure from the outset is only marked so; the host is not asked whether to
    // secure it.
    if (secure) {
      std::lock_guard lock(t.listMutex_);
      peer->secure = true;
      return;
    }
    if (d.respondsTo(TWTransmitterDelegate::kShouldConnectSecurelyWithUser) && d.shouldConnectSecurelyWithUser(t, uuid)) {
      // The request goes to the operator that reported this link, not to every enabled one as in
      // establishSecureConnection().
      op->establishSecureConnectionWithUUID(uuid);
    }
  });
}

void TWTransmitter::didFailConnectingToUser(const std::string& uuid) {
  const Error e = transmitterError(transmitter_error::kConnectionNotMade, "Connection cannot be established.");
  // No operator is named in this report, so it is not tested against the running start; only the
  // choice between queued and direct call applies.
  if (lifecycleMutex_.heldByThisThread()) {
    queueToDelegate([uuid, e](TWTransmitter& t, TWTransmitterDelegate& d) { d.didFailConnectingToUser(t, uuid, e); });
  } else if (auto d = delegate()) {
    d->didFailConnectingToUser(*this, uuid, e);
  }
}

void TWTransmitter::secureConnectionEstablishedWithUUID(const std::string& uuid, const MessageOperatorPtr& op) {
  TWPeerPtr peer;
  {
    std::lock_guard lock(listMutex_);
    if (!isCurrentOperatorLocked(op)) return;
    peer = getPeerWithUUIDLocked(uuid);
    if (!peer) return;
    peer->secure = true;
  }
  // Called after the block has released listMutex_, which the method takes itself.
  notifiyAboutSecureConnectionWithPeer(peer);
}

void TWTransmitter::disconnectionWithUUID(const std::string& uuid, const MessageOperatorPtr& op) {
  Dropped dropped;
  {
    std::lock_guard lock(listMutex_);
    if (!isCurrentOperatorLocked(op)) return;
    auto peer = getPeerWithUUIDLocked(uuid);
    if (!peer) return;
    peer->removeMessageOperator(op);
    // The user remains connected while another current operator reaches them; only the loss of the
    // last one is reported.
    if (peerOnlineLocked(*peer)) return;
    std::erase(connectedPeers_, peer);
    dropped.connected.push_back(uuid);
  }
  reportDropped(dropped);
}

void TWTransmitter::meshContenthasBeenReceived(const Map& content, const std::optional<std::string>& fromUser) {
  // After a stop there is no forwarder, and the content is dropped here; the two reports below
  // behave alike.
  if (auto mesh = meshForwarder()) mesh->receiveForwardedContent(content, fromUser);
}

void TWTransmitter::meshReachConfirmationReceived(const Map& confirmation) {
  if (auto mesh = meshForwarder()) mesh->notifyReachedContent(confirmation);
}

void TWTransmitter::meshContentNotSent(const Map& content, const std::string& uuid, const MessageOperatorPtr&) {
  if (auto mesh = meshForwarder()) mesh->cancelContentTransfer(content, uuid);
}

// --- Mesh source and delegate ----------------------------------------------------------------------

std::vector<MessageOperatorPtr> TWTransmitter::meshForwarderAvailableOpertators() {
  std::vector<MessageOperatorPtr> out;
  for (const auto& op : messageOperators().value_or(std::vector<MessageOperatorPtr>{})) {
    // Works on a copy of the list, so the operators are asked without listMutex_ held. After a
    // stop the result is empty.
    if (op->enabled() && op->availableForMesh()) out.push_back(op);
  }
  return out;
}

std::vector<MessageOperatorPtr> TWTransmitter::meshForwarderDisabledOpertators() {
  std::vector<MessageOperatorPtr> out;
  for (const auto& op : messageOperators().value_or(std::vector<MessageOperatorPtr>{})) {
    if (!op->enabled() && op->availableForMesh()) out.push_back(op);
  }
  return out;
}

MessageOperatorPtr TWTransmitter::gatewayOperator() {
  std::lock_guard lock(listMutex_);
  return gatewayOperator_;
}

bool TWTransmitter::meshDidReceiveMessage(const TWMessagePtr& message) {
  // Decrypted here and not in the queued item, because the forwarder needs the answer now: false
  // means that the message could not be read and nothing is delivered.
  if (message->encrypted()) {
    if (!message->encryptedData()) return false;
    auto dictionary = decryptDictionaryData(*message->encryptedData(), message->sender().value_or(""));
    if (!dictionary) return false;
    message->setDictionary(std::move(dictionary));
  }
  queue_->async([weak = weak_from_this(), message] {
    auto t = weak.lock();
    if (!t) return;
    // A broadcast that arrives while reception is off is not given to the host, but it is still
    // logged and the forwarder still gets true.
    if (!message->broadcast() || t->isBroadcastReceptionEnabled()) t->clientReceivesMessage(message);
    LogTransmitterEvent(9, message->identifier(), message->toDictionary(), message->sender());
  });
  return true;
}

void TWTransmitter::clientReceivesMessage(const TWMessagePtr& message) {
  const std::string sender = message->sender().value_or("");
  // With a private delegate the ordinary call is not made, so the host gets the message once,
  // together with its privateInfo.
  if (auto p = privateDelegate()) {
    p->TWDictionaryReceived(message->dictionary(), message->data(), sender, message->identifier(),
                            message->privateInfo(), message->broadcast(), true);
    return;
  }
  if (auto d = delegate()) {
    d->didReceiveDictionary(*this, message->dictionary(), message->data(), sender, message->identifier(),
                            message->broadcast(), true);
  }
}

void TWTransmitter::meshDidDeliverMessage(const TWMessagePtr& message) {
  const std::string id = message->identifier();
  queueToDelegate([id](TWTransmitter& t, TWTransmitterDelegate& d) {
    if (d.respondsTo(TWTransmitterDelegate::kDidReachDestinationForPacket)) d.didReachDestinationForPacket(t, id);
  });
}

void TWTransmitter::meshDidNotForwardMeshIDs(const std::vector<std::string>& ids) {
  // Posted straight to queue_, so that the discarded identifiers are logged even when there is no
  // delegate to tell.
  queue_->async([weak = weak_from_this(), ids] {
    auto t = weak.lock();
    if (!t) return;
    auto d = t->delegate();
    if (d && d->respondsTo(TWTransmitterDelegate::kMeshDidDiscardPackets)) d->meshDidDiscardPackets(*t, ids);
    LogTransmitterEvent(10, std::nullopt, std::nullopt, std::nullopt, ids);
  });
}

void TWTransmitter::meshDidRejectMessageBySize(const TWMessagePtr& message) {
  LogError("Mesh packet rejected by size, packets to send by mesh must not exceed 2048 bytes.");
  const std::string id = message->identifier();
  {
    // Read back by the hand-off that is running on this thread (forwardToMesh); a few at most.
    std::lock_guard lock(listMutex_);
    // With 16 identifiers held, the one at the front, the oldest, makes room for the new one, so
    // the list never grows past 16.
    if (rejectedBySize_.size() >= 16) rejectedBySize_.erase(rejectedBySize_.begin());
    rejectedBySize_.push_back(id);
  }
  queueToDelegate([id](TWTransmitter& t, TWTransmitterDelegate& d) {
    if (d.respondsTo(TWTransmitterDelegate::kMeshDidRejectPacketBySize)) d.meshDidRejectPacketBySize(t, id);
  });
}

}  // namespace tw
