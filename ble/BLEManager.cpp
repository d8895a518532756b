// The link manager core: construction, start and stop, the platform managers' states, the errors
// of the service, destruction, and delayed work tied to one start.
#include "ble/BLEManager.h"

#include <algorithm>

#include "foundation/GCDTimer.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/TWLogger.h"
#include "foundation/UuidUtils.h"
#include "platform/AppState.h"
#include "platform/ble/BleBackend.h"

namespace tw::ble {

namespace pb = platform::ble;
using Guard = std::lock_guard<std::recursive_mutex>;

namespace {
// Whole seconds convert to nanoseconds implicitly, so 5 s comes out as 5,000,000,000. A negative
// duration would wrap to a huge unsigned count.
constexpr std::uint64_t nanos(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }
}  // namespace

// device_ is declared before parentQueue_ in the class, so it is read from the argument before the
// pointer is moved away. Swapping the two declarations would dereference an emptied pointer.
BLEManager::BLEManager(platform::QueuePtr parentQueue)
    : device_(parentQueue->device()), parentQueue_(std::move(parentQueue)) {
  // The starting value against which peripheralManagerDidUpdateState notices a change of
  // authorization.
  authorizationStatus_ = static_cast<std::int64_t>(pb::bluetoothAuthorization(device_));
}

// weak_from_this() yields nothing inside a constructor, so this runs once a shared_ptr owns the
// object. The timer's handler holds the manager weakly; a strong capture would form a cycle, since
// the manager owns the timer.
void BLEManager::initialize() {
  std::weak_ptr<BLEManager> weak = weak_from_this();
  consistencyCheckTimer_ = CreateDispatchTimer(nanos(bletiming::kConsistencyInterval),
                                               nanos(bletiming::kConsistencyLeeway), *parentQueue_, [weak] {
                                                 if (auto self = weak.lock()) self->checkForGeneralConsistency();
                                               });
}

BLEManager::~BLEManager() {
  if (consistencyCheckTimer_) consistencyCheckTimer_->cancel();
  for (auto& n : nearbyPeers_) n->invalidateTimer();
  // The delegates go first, so that tearing down one platform manager can't call into an object
  // that is already being destroyed.
  if (peripheralManager_) peripheralManager_->setDelegate(nullptr);
  if (centralManager_) centralManager_->setDelegate(nullptr);
  peripheralManager_.reset();
  centralManager_.reset();
}

// ---- properties ----

void BLEManager::setServiceUUID(std::optional<Uuid> uuid) {
  Guard g(lock_);
  serviceUUID_ = uuid;
}
std::optional<Uuid> BLEManager::serviceUUID() const {
  Guard g(lock_);
  return serviceUUID_;
}
void BLEManager::setCharacteristicUUID(std::optional<Uuid> uuid) {
  Guard g(lock_);
  characteristicUUID_ = uuid;
}
std::optional<Uuid> BLEManager::characteristicUUID() const {
  Guard g(lock_);
  return characteristicUUID_;
}
void BLEManager::setDeviceUUID(std::optional<std::string> uuid) {
  Guard g(lock_);
  deviceUUID_ = std::move(uuid);
}
std::optional<std::string> BLEManager::deviceUUID() const {
  Guard g(lock_);
  return deviceUUID_;
}
std::shared_ptr<BLEManagerDelegate> BLEManager::delegate() const {
  Guard g(lock_);
  return delegate_.lock();
}
void BLEManager::setDelegateBase(std::weak_ptr<BLEManagerDelegate> delegate) {
  Guard g(lock_);
  delegate_ = std::move(delegate);
}

std::vector<Uuid> BLEManager::listeningServiceUUIDs() {
  Guard g(lock_);
  // While no service UUID is set the list stays empty, and a later call tries again. The mode byte
  // is 0 for automatic and 1 for on demand, so the short form differs between the modes' inputs.
  if (listeningServiceUUIDs_.empty() && serviceUUID_) {
    listeningServiceUUIDs_ = {*serviceUUID_, uuid16BitFromUUID(*serviceUUID_, isAutomaticMode() ? 0 : 1)};
  }
  return listeningServiceUUIDs_;
}

// ---- snapshots ----

bool BLEManager::isStarted() const {
  Guard g(lock_);
  return started_;
}
std::uint64_t BLEManager::startGeneration() const {
  Guard g(lock_);
  return generation_;
}
// The vector is copied but the records in it are shared, so reading their fields still needs the
// lock.
std::vector<BLEPeerPtr> BLEManager::peers() const {
  Guard g(lock_);
  return peers_;
}
std::vector<std::string> BLEManager::ignoredPeers() const {
  Guard g(lock_);
  return ignoredPeers_;
}
std::uint64_t BLEManager::localCRC() const {
  Guard g(lock_);
  return localCRC_;
}
bool BLEManager::checkingConsistency() const {
  Guard g(lock_);
  return checkingConsistency_;
}
bool BLEManager::hasPlatformManagers() const {
  Guard g(lock_);
  return peripheralManager_ && centralManager_;
}
std::vector<BLETransactionPtr> BLEManager::peripheralWriteTransactions() const {
  Guard g(lock_);
  return peripheralWriteTransactions_;
}
std::vector<BLETransactionPtr> BLEManager::centralReadTransactions() const {
  Guard g(lock_);
  return centralReadTransactions_;
}

BLEPeer::Time BLEManager::now() const { return device_.clock().monotonicNow(); }
platform::Queue& BLEManager::mainQueue() const { return device_.mainQueue(); }

Error BLEManager::errorFromPlatform(const pb::BleError& error) {
  return Error{error.domain, error.code, error.description};
}

// ---- start and stop ----

bool BLEManager::startService() {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  std::unique_lock g(lock_);
  // Text that does not parse as a UUID is refused in the same way as a missing one.
  const bool usableDeviceUUID = deviceUUID_ && Uuid::parse(*deviceUUID_).has_value();
  if (!serviceUUID_ || !characteristicUUID_ || !usableDeviceUUID) {
    static constexpr const char* kText = "BLEManager can't be started, some properties are nil";
    reportConnectionError(blecode::kPropertiesMissing, kText);
    LogError("%@", std::string(kText));
    return false;
  }
  // A started manager stops first, without the lock held: the stop detaches the platform managers
  // outside it. Another thread may start it meanwhile; then it stops again.
  while (started_) {
    g.unlock();
    stopService();
    g.lock();
  }

  // Started before the platform managers exist: their first report may come at once.
  started_ = true;
  // Every start and every stop takes a new number. A first start gets 1, its stop 2 and the next
  // start 3, so a step that carries 1 no longer matches.
  const auto generation = ++generation_;
  advertisingRequested_ = false;
  makeRecordLists();
  ignoredPeers_.clear();
  peripheralWriteTransactions_.clear();
  centralReadTransactions_.clear();
  incomingPackets_.clear();
  pendingCommands_.clear();
  peripheralWriting_ = false;
  centralReading_ = false;
  checkingConsistency_ = false;
  // Lowercased first, so that the same UUID written in capitals gives the same checksum.
  localCRC_ = crc32(asciiLowercase(*deviceUUID_));

  // The lock is still held here. A state report on another thread waits until the pointers are
  // stored, and then passes the identity checks in the callbacks.
  peripheralManager_ = pb::PeripheralManager::create(device_, this);
  centralManager_ = pb::CentralManager::create(device_, this);

  std::weak_ptr<BLEManager> weak = weak_from_this();
  parentQueue_->asyncAfter(bletiming::kAdvertisingDelay, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    Guard g2(self->lock_);
    // Checked under the lock, so a stop can't slip in between the check and the advertising. After
    // a stop or a newer start the numbers differ and the step ends here.
    if (!self->isCurrentStart(generation)) return;
    self->advertisingRequested_ = true;
    self->startAdvertising();
  });

  LogStatusEvent(0, 1, std::nullopt);
  return true;
}

// Reads both fields without locking, so the caller must hold the lock.
bool BLEManager::isCurrentStart(std::uint64_t generation) const { return started_ && generation == generation_; }

// Works in two halves: under the lock it takes the platform managers out and clears the state,
// then it detaches them with the lock free. On a manager that is not started both pointers are
// null and the second half does nothing.
void BLEManager::stopService() {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  std::unique_ptr<pb::PeripheralManager> peripheral;
  std::unique_ptr<pb::CentralManager> central;
  {
    Guard g(lock_);
    LogStatusEvent(3, 1, std::nullopt);
    // With the members null, a platform callback that was waiting for the lock fails its identity
    // check and returns.
    peripheral = std::move(peripheralManager_);
    central = std::move(centralManager_);
    started_ = false;
    ++generation_;
    advertisingRequested_ = false;
    failTransfersAtStop(takeTransfersAtStop());
    // The records go without a removal report from here; restartNow reports them itself before it
    // calls this.
    peers_.clear();
    // The flag pairs each suspend with one earlier resume in startConsistencyTimerIfNeeded.
    // Dispatch timers count suspensions, so an unpaired one would keep the timer silent after the
    // next resume.
    if (checkingConsistency_) {
      checkingConsistency_ = false;
      if (consistencyCheckTimer_) consistencyCheckTimer_->suspend();
    }
    onStop();
  }
  // Outside the lock: detaching waits for a callback running on another thread, which may be
  // waiting for the lock.
  if (peripheral) {
    peripheral->setDelegate(nullptr);
    peripheral->stopAdvertising();
  }
  if (central) {
    central->setDelegate(nullptr);
    if (central->state() == pb::ManagerState::PoweredOn) central->stopScan();
  }
}

void BLEManager::requestRestart() {
  Guard g(lock_);
  if (!started_) return;
  std::weak_ptr<BLEManager> weak = weak_from_this();
  // Two requests during one start lead to one restart. Both carry, say, 4; the first stops (5) and
  // starts (6), and the second then finds 4 out of date.
  mainQueue().async([weak, generation = generation_] {
    if (auto self = weak.lock()) self->restartNow(generation);
  });
}

void BLEManager::restartNow(std::uint64_t generation) {
  {
    Guard g(lock_);
    if (!isCurrentStart(generation)) return;
    // The owner hears of every record this restart drops.
    const auto dropped = peers_;
    for (const auto& p : dropped) removeRecordLocked(p, std::nullopt, false);
  }
  // Called after the block has released the lock. As the lock is recursive, holding it here would
  // keep it held through the detaching in stopService, which can then wait forever.
  stopService();
  startService();
}

// ---- the platform managers' states ----

void BLEManager::peripheralManagerDidUpdateState(pb::PeripheralManager& manager) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  // A late report from a platform manager that a stop or restart has taken out is dropped.
  if (&manager != peripheralManager_.get()) return;
  if (manager.state() != pb::ManagerState::PoweredOn) {
    reportConnectionError(blecode::kPeripheralManagerNotRunning, "Peripheral Manager is not running.");
    return;
  }
  const auto authorization = static_cast<std::int64_t>(pb::bluetoothAuthorization(device_));
  if (authorization != authorizationStatus_) {
    // Stored before the restart is asked for, so the new platform manager's report finds no
    // difference and goes on to publish instead of restarting again.
    authorizationStatus_ = authorization;
    requestRestart();
    return;
  }
  publishService();
  // A radio that came on after the advertising delay advertises now.
  if (advertisingRequested_) startAdvertising();
}

void BLEManager::publishService() {
  if (!peripheralManager_ || !serviceUUID_ || !characteristicUUID_) return;
  // The characteristic is created without a value, so reads and writes reach the manager as
  // requests.
  peripheralCharacteristic_ = std::make_shared<pb::MutableCharacteristic>(
      *characteristicUUID_, static_cast<std::uint8_t>(pb::property::kRead | pb::property::kWrite | pb::property::kNotify),
      std::nullopt, static_cast<std::uint8_t>(pb::permission::kReadable | pb::permission::kWriteable));
  LogStatusEvent(9, 1, std::nullopt);
  auto service = std::make_shared<pb::MutableService>(*serviceUUID_, true);
  service->setCharacteristics({peripheralCharacteristic_});
  peripheralManager_->addService(service);
}

void BLEManager::centralManagerDidUpdateState(pb::CentralManager& central) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&central != centralManager_.get()) return;
  const auto state = central.state();
  if (state == pb::ManagerState::PoweredOn) {
    LogStatusEvent(11, 1, std::nullopt);
    central.scanForPeripherals(listeningServiceUUIDs(), pb::ScanOptions{true});
    return;
  }
  // Links that are still listed as connected are cancelled first. The error below is then reported
  // for every state other than PoweredOn, this one included.
  if (state == pb::ManagerState::PoweredOff) {
    for (const auto& p : central.retrieveConnectedPeripherals(listeningServiceUUIDs())) {
      central.cancelPeripheralConnection(p);
    }
  }
  reportConnectionError(blecode::kCentralManagerNotRunning, "Central Manager is not running.");
}

void BLEManager::reportConnectionError(std::int64_t code, const std::string& reason) {
  const Error error = makeBLEError(code, reason);
  LogStatusErrorEvent(0, 1, std::nullopt, "%@", error.localizedDescription);
  // delegate() returns a strong pointer, which keeps the owner's object alive through the call.
  // The report runs on the calling thread, with any lock the caller holds.
  if (auto d = delegate()) d->BLEServiceFailedWithError(error);
}

std::vector<pb::PeripheralPtr> BLEManager::connectedPeripherals() const {
  if (!centralManager_) return {};
  // The cast is needed because listeningServiceUUIDs() fills its list on first use.
  // centralManager_ is read without locking here, so callers hold the lock.
  return centralManager_->retrieveConnectedPeripherals(const_cast<BLEManager*>(this)->listeningServiceUUIDs());
}

void BLEManager::checkToReportBackgroundActivity() {
  if (platform::AppState::forDevice(device_).isActive()) return;
  if (auto d = delegate()) d->BLEdidDetectBackgroundAdvertising();
}

void BLEManager::startConsistencyTimerIfNeeded() {
  // Does nothing while checks already run, so the timer is never resumed twice for one suspend.
  if (checkingConsistency_ || !consistencyCheckTimer_) return;
  checkingConsistency_ = true;
  consistencyCheckTimer_->resume();
}

}  // namespace tw::ble
