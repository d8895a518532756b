// The managers: their handles (what a device's code calls), their creation, states and end, and the
// Bluetooth backend that makes them.

#include "platform/ble/sim/SimRadioInternal.h"

namespace tw::platform::ble::sim {

namespace {

// ---- the managers' handles ---------------------------------------------------------------------

// What both roles' handles share: the medium they live in (weakly: the radio may go first), their
// core, and the delegate and state accessors.
template <class Base, class Delegate, class Core>
class SimManagerHandle : public Base {
 public:
  // Takes the delivery lock before the mutex, the same order destroyCentral and destroyPeripheral
  // use; code that needs both has to keep it, or two threads can block each other.
  void setDelegate(Delegate* delegate) override {
    auto m = medium_.lock();
    if (!m) return;
    std::lock_guard call(m->delivery);  // waits for a callback running on another thread
    std::lock_guard lock(m->mutex);
    core_->delegate = delegate;
  }
  Delegate* delegate() const override {
    Delegate* d = nullptr;
    withLock([&](Medium&) { d = core_->delegate; });
    return d;
  }
  // Reads Unknown once the medium is gone, because withLock then skips the lambda and the preset
  // value is returned.
  ManagerState state() const override {
    ManagerState s = ManagerState::Unknown;
    withLock([&](Medium&) { s = core_->state; });
    return s;
  }

 protected:
  explicit SimManagerHandle(const std::shared_ptr<Medium>& m) : medium_(m) {}

  // Runs f under the medium's mutex, or not at all when the medium has gone. Callers therefore set
  // their result to a fallback before the call, and calls without a result turn into no-ops.
  template <class F>
  void withLock(F&& f) const {
    // Declared before the lock so that it is destroyed after it: the mutex is released before this
    // reference to the medium, which could be the last, is dropped.
    auto m = medium_.lock();
    if (!m) return;
    std::lock_guard lock(m->mutex);
    f(*m);
  }

  std::weak_ptr<Medium> medium_;
  // Shared with the device's record and with queued deliveries, so a delivery that runs after the
  // handle has been destroyed can still read the alive flag. The derived constructors fill it,
  // since the core has to store a pointer to the finished handle type.
  std::shared_ptr<Core> core_;
};

class SimCentralManager final : public SimManagerHandle<CentralManager, CentralManagerDelegate, CentralCore> {
 public:
  SimCentralManager(const std::shared_ptr<Medium>& m, DeviceContext& d, CentralManagerDelegate* delegate)
      : SimManagerHandle(m) {
    core_ = m->addCentral(d, this, delegate);
  }
  ~SimCentralManager() override {
    // Without a medium there is nothing left to unregister from, and the core just goes with its
    // last reference.
    if (auto m = medium_.lock()) m->destroyCentral(core_);
  }

  // Silently ignored unless the manager is alive and powered on; no error reaches the delegate.
  // Calling it during a scan replaces the filter and options and empties the heard record, so it
  // acts as a fresh start.
  void scanForPeripherals(const std::optional<std::vector<BleUuid>>& uuids, ScanOptions options) override {
    withLock([&](Medium&) {
      if (!core_->alive || core_->state != ManagerState::PoweredOn) return;
      core_->scanning = true;
      core_->filter = uuids;
      core_->allowDuplicates = options.allowDuplicates;
      core_->heard.clear();
    });
  }
  void stopScan() override {
    withLock([&](Medium&) { core_->scanning = false; });
  }
  bool isScanning() const override {
    bool s = false;
    withLock([&](Medium&) { s = core_->scanning; });
    return s;
  }
  // Registers a new link in the connecting state and lets the medium try to complete it. A request
  // that doesn't qualify is dropped without a callback.
  void connect(const PeripheralPtr& peripheral) override {
    auto p = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
    withLock([&](Medium& m) {
      // The owner check rejects a peripheral obtained from another manager, and the cast above has
      // already turned foreign or null pointers into null.
      if (!p || !core_->alive || core_->state != ManagerState::PoweredOn || p->owner_.lock() != core_) return;
      // A peripheral has at most one open link: a repeated connect while one is pending or
      // connected does nothing, and only a closed link is replaced.
      if (p->link_ && p->link_->state != Link::State::Closed) return;
      auto link = std::make_shared<Link>();
      link->id = m.nextId++;
      link->central = core_;
      // The link refers to the core weakly, so the core's id is stored as well.
      link->centralCore = core_->id;
      link->centralDevice = core_->device->index;
      link->peripheralDevice = p->remoteDevice_;
      link->peripheral = p;
      // Link and peripheral now hold each other by shared pointers. The cycle has to be broken by
      // resetting link_, as retire does for the peripherals of a manager that ends.
      p->link_ = link;
      p->state_ = PeripheralState::Connecting;
      m.addLink(*core_, link);
      m.trace(*core_->device, TraceKind::ConnectRequest, core_->device->name, m.nameOf(p->remoteDevice_));
      // Comes last, because the link must be fully filled in and listed with its central before it
      // can complete.
      m.tryComplete(link);
    });
  }
  // Applies to pending connects as well as established links, since only a closed link is turned
  // away. Unlike connect, it doesn't require the radio to be on.
  void cancelPeripheralConnection(const PeripheralPtr& peripheral) override {
    auto p = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
    withLock([&](Medium& m) {
      if (!p || !core_->alive || p->owner_.lock() != core_) return;
      if (!p->link_ || p->link_->state == Link::State::Closed) return;
      m.endLink(p->link_, Medium::End::Cancel);
    });
  }
  // Looks through this manager's own links only, so a device connected through another manager
  // isn't returned. A device qualifies when it currently publishes a valid primary service that
  // the given list matches.
  std::vector<PeripheralPtr> retrieveConnectedPeripherals(const std::vector<BleUuid>& uuids) const override {
    std::vector<PeripheralPtr> out;
    withLock([&](Medium& m) {
      if (!core_->alive) return;
      for (const auto& link : core_->links) {
        if (link->state != Link::State::Connected) continue;
        auto* remote = m.byIndex(link->peripheralDevice);
        // A detached device leaves a null entry in the index table, so an index kept in a link may
        // no longer resolve.
        if (!remote) continue;
        bool offers = false;
        for (const auto& pub : remote->gatt)
          if (pub->valid && pub->primary && listed(uuids, pub->uuid)) offers = true;
        if (offers && std::find(out.begin(), out.end(), link->peripheral) == out.end()) out.push_back(link->peripheral);
      }
    });
    return out;
  }
};

class SimPeripheralManager final
    : public SimManagerHandle<PeripheralManager, PeripheralManagerDelegate, PeripheralCore> {
 public:
  SimPeripheralManager(const std::shared_ptr<Medium>& m, DeviceContext& d, PeripheralManagerDelegate* delegate)
      : SimManagerHandle(m) {
    core_ = m->addPeripheral(d, this, delegate);
  }
  ~SimPeripheralManager() override {
    if (auto m = medium_.lock()) m->destroyPeripheral(core_);
  }

  // Publishes the service at once and queues the delegate's answer. When the radio isn't powered
  // on nothing is published and the same callback carries the error instead; a null service gets
  // no callback.
  void addService(const MutableServicePtr& service) override {
    withLock([&](Medium& m) {
      if (!core_->alive || !service) return;
      DeviceRec& d = *core_->device;
      std::optional<BleError> error;
      if (core_->state != ManagerState::PoweredOn) {
        error = makeLinkError(LinkError::PoweredOff);
      } else {
        auto pub = std::make_shared<Published>();
        pub->id = m.nextId++;
        pub->owner = core_;
        pub->service = service;
        pub->uuid = service->uuid();
        pub->primary = service->isPrimary();
        pub->characteristics = service->characteristics();
        d.gatt.push_back(pub);
      }
      // The delegate is looked up when the delivery runs, not when it is queued, so a delegate
      // replaced in between gets the call and a destroyed manager gets none. An empty task means
      // there is nothing to call.
      m.deliver(d, Duration::zero(), [c = core_, service, error]() -> Task {
        if (!c->alive || !c->delegate) return {};
        return [del = c->delegate, c, service, error] { del->didAddService(*c->self, service, error); };
      });
    });
  }
  void removeService(const MutableServicePtr& service) override { remove(service.get()); }
  void removeAllServices() override { remove(nullptr); }

  void startAdvertising(const AdvertisementData& advertisement) override {
    withLock([&](Medium& m) {
      if (!core_->alive || core_->state != ManagerState::PoweredOn) return;
      // Only the name and the service identifiers go on air; any other field of the caller's data
      // is left out.
      AdvertisementData sent;
      sent.localName = advertisement.localName;
      sent.serviceUuids = advertisement.serviceUuids;
      core_->advertising = std::move(sent);
      // Tells this round of advertising from earlier ones: the number is handed to the scheduler
      // below, and stopAdvertising and a power loss raise it too.
      ++core_->advertisingGeneration;
      DeviceRec& d = *core_->device;
      m.deliver(d, Duration::zero(), [c = core_]() -> Task {
        if (!c->alive || !c->delegate) return {};
        return [del = c->delegate, c] { del->didStartAdvertising(*c->self, std::nullopt); };
      });
      // Starts at a random point within one interval, so devices started together don't advertise
      // in step. An interval count of 100 gives 0 to 99; a count of 0 would give an upper bound of
      // -1, which the max turns into 0 to keep the range valid.
      std::uniform_int_distribution<std::int64_t> phase(0, std::max<std::int64_t>(m.config.advertisingInterval.count() - 1, 0));
      m.scheduleAdvertising(d, core_, false, core_->advertisingGeneration, Duration(phase(m.rng)));
      // Connects that were waiting for this device get another try now that it advertises.
      m.retryPending(d.index);
    });
  }
  void stopAdvertising() override {
    withLock([&](Medium&) {
      core_->advertising.reset();
      ++core_->advertisingGeneration;
    });
  }
  bool isAdvertising() const override {
    bool a = false;
    withLock([&](Medium&) { a = core_->advertising.has_value(); });
    return a;
  }

  // Answers a queued request, found by object identity. Each entry can be answered once: a second
  // response, or one to an unknown request, finds no entry and is ignored.
  void respondToRequest(const AttRequestPtr& request, AttResult result) override {
    withLock([&](Medium& m) {
      auto it = std::find_if(core_->pending.begin(), core_->pending.end(),
                             [&](const PendingAnswer& a) { return a.request == request; });
      if (it == core_->pending.end()) return;
      // Copied out first, because erasing the entry invalidates the iterator.
      PendingAnswer a = *it;
      core_->pending.erase(it);
      // The entry is already gone at this point, so an answer for a link that has ended is used up
      // without being sent.
      auto link = a.link.lock();
      if (!link || link->state != Link::State::Connected) return;
      // Only a successful read carries the request's value back; writes and failed reads send
      // empty bytes.
      m.answer(link, a.origin, result, {}, {},
               a.origin->kind == Request::Kind::Read && result == AttResult::Success ? request->value() : Bytes{});
    });
  }

  // Sends a value to the subscribed centrals, all or none. False means the manager can't send or
  // the send slots don't suffice; having no matching subscriber counts as accepted. A given list
  // of centrals narrows the targets, and an empty list matches nobody.
  bool updateValue(const Bytes& value, const MutableCharacteristicPtr& characteristic,
                   const std::optional<std::vector<CentralPtr>>& centrals) override {
    bool accepted = false;
    withLock([&](Medium& m) {
      if (!core_->alive || core_->state != ManagerState::PoweredOn) return;
      DeviceRec& d = *core_->device;
      accepted = true;
      struct Target {
        std::shared_ptr<Link> link;
        std::shared_ptr<SimCharacteristic> remote;
      };
      // Collected before anything is sent, because the capacity check needs the full count.
      std::vector<Target> targets;
      m.forEachLinkTo(d.index, [&](const std::shared_ptr<Link>& link) {
        if (link->state != Link::State::Connected) return;
        for (const auto& sub : link->subscriptions) {
          // Services of several managers can share one device, so the subscription must belong to
          // this manager as well as to this characteristic.
          if (sub.local != characteristic || sub.manager.lock() != core_) continue;
          if (centrals) {
            // By identifier first: the object lookup only for a link of one of them.
            const bool named = std::any_of(centrals->begin(), centrals->end(), [&](const CentralPtr& c) {
              return c && c->identifier() == link->centralIdentifier;
            });
            if (!named) continue;
            auto central = m.centralFor(*core_, *link);
            // A matching identifier isn't enough: the caller must have passed the very object this
            // manager uses for that central.
            if (std::find(centrals->begin(), centrals->end(), central) == centrals->end()) continue;
          }
          targets.push_back({link, sub.remote});
        }
      });
      if (targets.empty()) return;
      // One slot is needed per target. With a capacity of 10 and 8 in flight, two targets fit
      // exactly (10 is not above 10), while three make 11 and the whole update is refused with
      // nothing sent.
      if (d.notifyInFlight + targets.size() > d.notifyCapacity) {
        core_->notifyRefused = true;
        accepted = false;
        m.trace(d, TraceKind::NotifyRefused, d.name, m.nameOf(targets.front().link->centralDevice), value.size(),
                [&] { return hexPrefix(value); });
        return;
      }
      for (auto& t : targets) {
        ++d.notifyInFlight;
        m.trace(d, TraceKind::Notify, d.name, m.nameOf(t.link->centralDevice), value.size(), [&] { return hexPrefix(value); });
        auto* central = m.byIndex(t.link->centralDevice);
        // Computed once per target and used for both deliveries below, so the slot frees at the
        // time the value is due at the receiver.
        Duration delay = m.dueOnLink(*t.link, 1, d);
        // The slot frees once the value has crossed the air, whatever became of the receiver.
        m.deliver(d, delay, [&m, index = d.index]() -> Task {
          // Looked up again by index, since the record may have been destroyed by a detach while
          // the value was under way; a captured reference would dangle.
          auto* dev = m.byIndex(index);
          if (!dev) return {};
          if (dev->notifyInFlight > 0) --dev->notifyInFlight;
          m.notifyReady(*dev);
          return {};
        });
        // The slot was taken and its release queued above, so a receiver that no longer exists
        // doesn't use up capacity for good.
        if (!central) continue;
        m.deliver(
            *central, delay,
            [&m, link = t.link.get(), remote = t.remote.get(), value]() -> PeripheralDelegate* {
              // Conditions are checked again on arrival: the link may have ended, the manager been
              // destroyed or the subscription been dropped during the delay. The value is then
              // traced as dropped, and the null return means no delegate is called.
              auto c = link->central.lock();
              bool subscribed = std::any_of(link->subscriptions.begin(), link->subscriptions.end(),
                                            [&](const Subscription& s) { return s.remote.get() == remote; });
              if (link->state != Link::State::Connected || !c || !c->alive || !subscribed) {
                if (auto* at = m.byIndex(link->centralDevice))
                  m.trace(*at, TraceKind::Drop, m.nameOf(link->peripheralDevice), at->name, value.size(),
                          "notification after the link or subscription ended");
                return nullptr;
              }
              // Stored before the delegate is told, so the callback reads the new value from the
              // characteristic. It is stored even when no delegate is set.
              remote->value_ = value;
              return link->peripheral->delegate_;
            },
            // Holds what the check looks at; the link's peripheral is fixed for the link's life.
            [link = t.link, remote = t.remote](PeripheralDelegate* del) {
              del->didUpdateValueForCharacteristic(*link->peripheral, remote, std::nullopt);
            });
      }
    });
    return accepted;
  }

  // Accepted but without effect.
  void setDesiredConnectionLatency(ConnectionLatency, const CentralPtr&) override {}

 private:
  // Withdraws one service, or with null every service of this manager. The device's service list
  // is shared by its managers, so the owner check keeps the others' services in place.
  void remove(const MutableService* service) {
    withLock([&](Medium& m) {
      if (!core_->alive) return;
      DeviceRec& d = *core_->device;
      std::vector<std::shared_ptr<Published>> removed;
      for (const auto& pub : d.gatt)
        if (pub->owner.lock() == core_ && (!service || pub->service.get() == service)) removed.push_back(pub);
      m.invalidate(d, removed);
    });
  }
};

// The backend installed on each attached device.
class SimBackend final : public BleBackend {
 public:
  // The attach id tells this attachment from a later one of the same device context.
  SimBackend(std::weak_ptr<Medium> m, DeviceContext* device, std::uint64_t attachId)
      : medium_(std::move(m)), device_(device), attachId_(attachId) {}
  ~SimBackend() override {
    auto m = medium_.lock();
    if (!m) return;
    std::lock_guard lock(m->mutex);
    auto* d = m->byContext(device_);
    // Detaches only the attachment this backend was made for. If the device was attached again
    // under id 2, destroying the backend with id 1 must not take the new record off the air.
    if (d && d->attachId == attachId_) m->detachDevice(*d);
  }

  // Gives a simulated manager to a device known to the medium, and one from the unsupported
  // backend otherwise.
  std::unique_ptr<CentralManager> makeCentralManager(DeviceContext& device, CentralManagerDelegate* delegate) override {
    if (auto m = medium_.lock()) {
      DeviceRec* d = nullptr;
      {
        // Held for the lookup only, because the manager's constructor reaches addCentral, which
        // takes the mutex itself. The pointer found is merely tested afterwards: addCentral looks
        // the device up again and copes with one detached in between.
        std::lock_guard lock(m->mutex);
        d = m->byContext(&device);
      }
      if (d) return std::make_unique<SimCentralManager>(m, device, delegate);
    }
    return makeUnsupportedBleBackend()->makeCentralManager(device, delegate);
  }
  std::unique_ptr<PeripheralManager> makePeripheralManager(DeviceContext& device,
                                                           PeripheralManagerDelegate* delegate) override {
    if (auto m = medium_.lock()) {
      DeviceRec* d = nullptr;
      {
        // Scoped for the same reason as in makeCentralManager: addPeripheral locks the mutex and
        // repeats the lookup.
        std::lock_guard lock(m->mutex);
        d = m->byContext(&device);
      }
      if (d) return std::make_unique<SimPeripheralManager>(m, device, delegate);
    }
    return makeUnsupportedBleBackend()->makePeripheralManager(device, delegate);
  }
  // NotDetermined stands both for a medium that is gone and for a device it doesn't know.
  Authorization authorization(DeviceContext& device) const override {
    auto m = medium_.lock();
    if (!m) return Authorization::NotDetermined;
    std::lock_guard lock(m->mutex);
    auto* d = m->byContext(&device);
    return d ? d->authorization : Authorization::NotDetermined;
  }

 private:
  std::weak_ptr<Medium> medium_;
  // Used as a lookup key, not dereferenced here.
  DeviceContext* device_;
  std::uint64_t attachId_;
};

}  // namespace

// Holds the medium weakly, so an installed backend doesn't keep the radio alive.
std::shared_ptr<BleBackend> makeSimBackend(std::weak_ptr<Medium> medium, DeviceContext* device, std::uint64_t attachId) {
  return std::make_shared<SimBackend>(std::move(medium), device, attachId);
}

// ---- medium: managers --------------------------------------------------------------------------

std::shared_ptr<CentralCore> Medium::addCentral(DeviceContext& ctx, CentralManager* self,
                                                CentralManagerDelegate* delegate) {
  std::lock_guard lock(mutex);
  auto c = std::make_shared<CentralCore>();
  c->id = nextId++;
  DeviceRec* d = byContext(&ctx);
  if (!d) {
    // An unknown device yields a dead core rather than null, so the handle can use its core
    // without a null check. Its device stays unset, which is why methods test alive before they
    // touch device.
    c->alive = false;
    return c;
  }
  c->device = d;
  c->self = self;
  c->delegate = delegate;
  d->centrals.push_back(c);
  // The manager's first state is set when this report runs, not here, so a new manager can't scan
  // or connect until the configured delay has passed.
  reportCentralState(c, config.stateReportDelay, true);
  return c;
}

std::shared_ptr<PeripheralCore> Medium::addPeripheral(DeviceContext& ctx, PeripheralManager* self,
                                                      PeripheralManagerDelegate* delegate) {
  std::lock_guard lock(mutex);
  auto p = std::make_shared<PeripheralCore>();
  p->id = nextId++;
  DeviceRec* d = byContext(&ctx);
  if (!d) {
    p->alive = false;
    return p;
  }
  p->device = d;
  p->self = self;
  p->delegate = delegate;
  d->peripherals.push_back(p);
  reportPeripheralState(p, config.stateReportDelay, true);
  return p;
}

// Queues the state callback. The initial report works out the state at delivery time, so a power
// change during the start-up delay is included in it; later reports find the state already written
// by updateRadio.
void Medium::reportCentralState(const std::shared_ptr<CentralCore>& c, Duration delay, bool initial) {
  deliver(*c->device, delay, [c, initial]() -> Task {
    if (!c->alive) return {};
    if (initial) {
      // From here on updateRadio includes this manager. Both fields are set even without a
      // delegate, so state() is right either way.
      c->reported = true;
      c->state = effectiveState(*c->device);
    }
    if (!c->delegate) return {};
    return [del = c->delegate, c] { del->centralManagerDidUpdateState(*c->self); };
  });
}

void Medium::reportPeripheralState(const std::shared_ptr<PeripheralCore>& p, Duration delay, bool initial) {
  deliver(*p->device, delay, [p, initial]() -> Task {
    if (!p->alive) return {};
    if (initial) {
      p->reported = true;
      // The device can be used here because alive was checked: detachDevice clears alive before it
      // clears the device pointer.
      p->state = effectiveState(*p->device);
    }
    if (!p->delegate) return {};
    return [del = p->delegate, p] { del->peripheralManagerDidUpdateState(*p->self); };
  });
}

// After a change of power or authorization: new states, their reports, and when the radio became
// unusable the end of everything it carried.
void Medium::updateRadio(DeviceRec& d, bool reportAll) {
  ManagerState s = effectiveState(d);
  bool off = s != ManagerState::PoweredOn;
  for (const auto& c : d.centrals) {
    // A manager still waiting for its initial report is skipped; that report will pick up the
    // current state by itself.
    if (!c->alive || !c->reported) continue;
    bool changed = c->state != s;
    // Takes effect at once while the callback is only queued, so a call made before the delegate
    // hears of a power loss is already refused. With reportAll the delegate is told even if the
    // state is unchanged.
    c->state = s;
    if (changed || reportAll) reportCentralState(c, Duration::zero(), false);
  }
  for (const auto& p : d.peripherals) {
    if (!p->alive || !p->reported) continue;
    bool changed = p->state != s;
    p->state = s;
    if (changed || reportAll) reportPeripheralState(p, Duration::zero(), false);
  }
  if (!off) {
    retryPending(d.index);
    return;
  }
  for (const auto& c : d.centrals) {
    c->scanning = false;
    c->heard.clear();
  }
  for (const auto& p : d.peripherals) {
    p->advertising.reset();
    // Raised whether or not the manager was advertising, so a round scheduled before the power
    // loss no longer has the current number.
    ++p->advertisingGeneration;
  }
  d.rawAdvertisement.reset();
  ++d.rawGeneration;
  // The managers hear the state while their links are still listed (a central cancels its
  // connected peripherals then); the links end after that report.
  deliver(d, Duration::zero(), [this, index = d.index]() -> Task {
    if (DeviceRec* dev = byIndex(index)) tearDown(*dev);
    return {};
  });
}

// What a radio that stopped being usable carried ends.
void Medium::tearDown(DeviceRec& d) {
  for (const auto& c : d.centrals) {
    // Iterates over a copy, as ending a link can change the central's own list.
    auto links = c->links;
    for (const auto& link : links) endLink(link, End::LocalOff);
  }
  for (const auto& link : linksTo(d.index)) {
    // Connects from other devices that are still pending are left waiting, and retryPending takes
    // them up when this radio returns. The device's own links above end in any state.
    if (link->state == Link::State::Connected) endLink(link, End::RemoteOff);
  }
  for (const auto& p : d.peripherals) p->pending.clear();
  // The flag matters beyond the clear below: whoever still holds a published entry can see that it
  // is withdrawn.
  for (const auto& pub : d.gatt) pub->valid = false;
  d.gatt.clear();
}

// Cuts a central off from its peripherals. The caller holds the mutex and has already ended the
// links, since afterwards the peripherals no longer lead to them.
void Medium::retire(CentralCore& c) {
  c.alive = false;
  for (const auto& [id, p] : c.peripherals) {
    // Breaks the reference cycle between peripheral and link; peripherals the app still holds then
    // read as disconnected.
    p->link_.reset();
    p->state_ = PeripheralState::Disconnected;
    p->invalidateServices();
  }
  c.byRemote.clear();
}

void Medium::destroyCentral(const std::shared_ptr<CentralCore>& c) {
  std::lock_guard call(delivery);
  std::lock_guard lock(mutex);
  // Already dead when the device was detached earlier or was unknown at creation; the rest has
  // been done or was never needed.
  if (!c->alive) return;
  auto links = c->links;
  for (const auto& link : links) endLink(link, End::Destroyed);
  retire(*c);
  c->scanning = false;
  c->self = nullptr;
  c->delegate = nullptr;
  if (c->device) {
    auto& v = c->device->centrals;
    // Compares against c while elements are being moved, so c must not refer into this list; the
    // handle passes its own pointer.
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
  }
}

// Withdraws the manager's services and subscriptions but leaves the links standing, because they
// belong to the device and may serve its other managers.
void Medium::destroyPeripheral(const std::shared_ptr<PeripheralCore>& p) {
  std::lock_guard call(delivery);
  std::lock_guard lock(mutex);
  if (!p->alive) return;
  p->alive = false;
  p->self = nullptr;
  p->delegate = nullptr;
  p->advertising.reset();
  p->pending.clear();
  if (!p->device) return;
  DeviceRec& d = *p->device;
  std::vector<std::shared_ptr<Published>> removed;
  for (const auto& pub : d.gatt)
    if (pub->owner.lock() == p) removed.push_back(pub);
  invalidate(d, removed);
  for (const auto& link : linksTo(d.index)) {
    auto& subs = link->subscriptions;
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [&](const Subscription& s) {
                                auto owner = s.manager.lock();
                                // Also sweeps out subscriptions whose manager no longer exists.
                                return !owner || owner == p;
                              }),
               subs.end());
  }
  auto& v = d.peripherals;
  v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

// The device leaves the air: its own managers stop, its links end as lost links for the remotes.
void Medium::detachDevice(DeviceRec& d) {
  // Its managers go silent first, so nothing more is queued for the device itself.
  for (const auto& c : d.centrals) c->alive = false;
  // Handles may outlive the detach. With alive cleared their calls do nothing, and their
  // destructors return early from destroyCentral and destroyPeripheral.
  for (const auto& p : d.peripherals) p->alive = false;
  for (const auto& c : d.centrals) {
    auto links = c->links;
    for (const auto& link : links) endLink(link, End::Lost);
  }
  // As out of range of everyone: links to it are lost, connects to it stay pending (never to
  // complete: attached again it is a new remote).
  for (const auto& link : linksTo(d.index))
    if (link->state == Link::State::Connected) endLink(link, End::Lost);
  for (const auto& c : d.centrals) {
    retire(*c);
    // The record is destroyed at the end of this function, while handles and queued deliveries can
    // keep the core longer.
    c->device = nullptr;
  }
  for (const auto& p : d.peripherals) p->device = nullptr;
  for (const auto& pub : d.gatt) pub->valid = false;
  // Copied because the erase below destroys d while its predicate is still in use.
  std::uint64_t index = d.index;
  // The slot is emptied, not removed, so the other devices keep their indices and an old index
  // held by a link or a queued delivery resolves to null.
  byIndexTable[index] = nullptr;
  byContextTable.erase(d.ctx);
  // Must stay last: it frees the record, and d is dangling afterwards.
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [&](const std::unique_ptr<DeviceRec>& r) { return r->index == index; }),
                devices.end());
}

}  // namespace tw::platform::ble::sim
