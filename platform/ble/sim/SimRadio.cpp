// The medium: attaching devices, their environment (range, power, authorization, identifiers) and
// the air (advertising, and who hears it).

#include "platform/ble/sim/SimRadioInternal.h"

#include "platform/AppState.h"
#include "platform/sim/SimWorld.h"

namespace tw::platform::ble::sim {

// ---- SimRadio ----------------------------------------------------------------------------------

SimRadio::SimRadio(SimRadioConfig config) : medium_(std::make_shared<Medium>(config)) {}

// Takes the medium's mutex, which advertisingEvent also holds for its whole run, so an event sees
// either all managers live or all of them retired, never a mixture.
SimRadio::~SimRadio() {
  // Managers that outlive the radio fall silent: their cores are marked gone.
  std::lock_guard lock(medium_->mutex);
  for (const auto& d : medium_->devices) {
    for (const auto& c : d->centrals) medium_->retire(*c);
    for (const auto& p : d->peripherals) p->alive = false;
  }
}

// Enters the device's record under the mutex, then installs the backend once the lock is released.
// A device that already has a record returns early and keeps its settings and backend.
void SimRadio::attach(DeviceContext& device) {
  std::uint64_t attachId = 0;
  {
    std::lock_guard lock(medium_->mutex);
    if (medium_->byContext(&device)) return;
    auto d = std::make_unique<DeviceRec>();
    d->ctx = &device;
    // The index comes from a counter that moves on with each attach, so a device detached and
    // attached again gets a new one, and what observers cached under the old index does not match
    // it.
    d->index = medium_->nextDeviceIndex++;
    d->attachId = attachId = medium_->nextId++;
    d->name = device.name();
    d->notifyCapacity = medium_->config.notifyQueueCapacity;
    if (!medium_->epoch) medium_->epoch = device.clock().monotonicNow();
    // The index is used directly as a position. With a table of size 3 and index 3 it grows to 4,
    // and the new slot stays null until the next line.
    if (medium_->byIndexTable.size() <= d->index) medium_->byIndexTable.resize(d->index + 1, nullptr);
    // Both tables hold plain pointers to a record owned by `devices`. They have to be filled
    // before the move below empties `d`; the record itself keeps its address when the vector
    // grows.
    medium_->byIndexTable[d->index] = d.get();
    medium_->byContextTable[&device] = d.get();
    medium_->devices.push_back(std::move(d));
  }
  installBleBackend(device, makeSimBackend(medium_, &device, attachId));
}

void SimRadio::attach(tw::platform::sim::SimWorld& world) {
  for (auto* d : world.devices()) attach(*d);
}

void SimRadio::detach(DeviceContext& device) {
  {
    std::lock_guard lock(medium_->mutex);
    auto* d = medium_->byContext(&device);
    // A device without a record returns here, before the backend is cleared, so a backend this
    // radio did not install stays in place.
    if (!d) return;
    medium_->detachDevice(*d);
  }
  installBleBackend(device, nullptr);
}

void SimRadio::setInRange(DeviceContext& a, DeviceContext& b, bool inRange) {
  withPair(*medium_, a, b, [&](DeviceRec& da, DeviceRec& db) {
    if (da.index == db.index) return;
    // The toggle below flips whatever is recorded, so a call that changes nothing must stop here;
    // otherwise repeating it would undo the first.
    if (medium_->inRange(da, db) == inRange) return;
    medium_->trace(da, TraceKind::Range, da.name, db.name, 0, inRange ? "in range" : "out of range");
    auto toggle = [](std::vector<std::uint64_t>& v, std::uint64_t x) {
      // The list stays sorted, which the binary search relies on: toggling 5 in {2, 5, 9} leaves
      // {2, 9}, toggling 7 gives {2, 5, 7, 9}. As indexes grow with each attach, this is also
      // attach order, which advertisingEvent uses.
      auto at = std::lower_bound(v.begin(), v.end(), x);
      if (at != v.end() && *at == x)
        v.erase(at);
      else
        v.insert(at, x);
    };
    toggle(da.rangeExceptions, db.index);
    toggle(db.rangeExceptions, da.index);
    // Either device may be the remote of a waiting connect, so both are retried. Going out of
    // range ends only connected links; a connect still pending goes on waiting.
    if (inRange) {
      medium_->retryPending(da.index);
      medium_->retryPending(db.index);
    } else {
      for (const auto& link : medium_->linksBetween(da.index, db.index))
        if (link->state == Link::State::Connected) medium_->endLink(link, Medium::End::Lost);
    }
  });
}

bool SimRadio::isInRange(DeviceContext& a, DeviceContext& b) const {
  bool r = false;
  withPair(*medium_, a, b, [&](DeviceRec& da, DeviceRec& db) { r = medium_->inRange(da, db); });
  return r;
}

void SimRadio::setPowered(DeviceContext& device, bool on) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    if (d.powered == on) return;
    d.powered = on;
    medium_->trace(d, TraceKind::Power, d.name, "", 0, on ? "on" : "off");
    // Runs after the new value is stored. A call with an unchanged value has returned above, so it
    // causes neither a trace entry nor a state report.
    medium_->updateRadio(d, false);
  });
}

bool SimRadio::isPowered(DeviceContext& device) const {
  bool r = false;
  withDevice(*medium_, device, [&](DeviceRec& d) { r = d.powered; });
  return r;
}

void SimRadio::setAuthorization(DeviceContext& device, Authorization authorization) {
  // Unlike setPowered, this does not return early on an unchanged value: each call is traced and
  // passes true to updateRadio, since the managers are to report again even then.
  withDevice(*medium_, device, [&](DeviceRec& d) {
    d.authorization = authorization;
    medium_->trace(d, TraceKind::Authorization, d.name, "", 0, std::to_string(static_cast<int>(authorization)));
    medium_->updateRadio(d, true);
  });
}

// Resetting is a flag of its own beside `powered`, so a power change made during a reset is still
// in place when the reset ends.
void SimRadio::setResetting(DeviceContext& device, bool resetting) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    if (d.resetting == resetting) return;
    d.resetting = resetting;
    medium_->trace(d, TraceKind::Power, d.name, "", 0, resetting ? "resetting" : "reset done");
    medium_->updateRadio(d, false);
  });
}

void SimRadio::rotateIdentifier(DeviceContext& device) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    // peripheralFor compares this number with the one stored in its cached peripheral, so the next
    // advertisement heard looks the device up under its new identifier.
    ++d.epoch;
    medium_->trace(d, TraceKind::IdentifierRotated, d.name, "");
  });
}

void SimRadio::startRawAdvertising(DeviceContext& device, AdvertisementData advertisement) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    // On a device that is not usable the call does nothing, and an earlier raw advertisement and
    // its generation stay as they were.
    if (!usable(d)) return;
    d.rawAdvertisement = std::move(advertisement);
    // Events already queued carry the old number and drop out in advertisingEvent. Without this, a
    // second start would leave two chains of events running: after going from 1 to 2, the event
    // queued with 1 returns and schedules no successor.
    ++d.rawGeneration;
    // A random first delay within one interval keeps devices started together from advertising in
    // step. The lower bound of 0 matters for an interval of zero, where count - 1 would be -1 and
    // the distribution's range invalid.
    std::uniform_int_distribution<std::int64_t> phase(
        0, std::max<std::int64_t>(medium_->config.advertisingInterval.count() - 1, 0));
    medium_->scheduleAdvertising(d, {}, true, d.rawGeneration, Duration(phase(medium_->rng)));
    medium_->retryPending(d.index);
  });
}

void SimRadio::stopRawAdvertising(DeviceContext& device) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    d.rawAdvertisement.reset();
    ++d.rawGeneration;
  });
}

// ---- medium: advertising -----------------------------------------------------------------------

void Medium::scheduleAdvertising(DeviceRec& d, std::weak_ptr<PeripheralCore> manager, bool raw,
                                 std::uint64_t generation, Duration delay) {
  // The queued task holds the medium weakly and the device by index, so it neither keeps the
  // medium alive nor touches a record that is gone when it runs.
  std::weak_ptr<Medium> wm = weak_from_this();
  post(d, delay, [wm, index = d.index, manager = std::move(manager), raw, generation] {
    if (auto m = wm.lock()) m->advertisingEvent(index, manager, raw, generation);
  });
}

std::shared_ptr<SimPeripheral> Medium::peripheralFor(CentralCore& c, const DeviceRec& remote) {
  // The cache by device index answers the usual case. On a first sighting or after a rotation the
  // peripheral is looked up by identifier, and created only if this central has none under it, so
  // one identifier maps to one object.
  auto& cached = c.byRemote[remote.index];
  if (cached && cached->remoteEpoch_ == remote.epoch) return cached;
  BleUuid id = identifierFor(*c.device, remote);
  auto& slot = c.peripherals[id];
  if (!slot) slot = std::make_shared<SimPeripheral>(weak_from_this(), c.weak_from_this(), id, remote.index, remote.epoch);
  cached = slot;
  return slot;
}

void Medium::advertisingEvent(std::uint64_t deviceIndex, const std::weak_ptr<PeripheralCore>& manager, bool raw,
                              std::uint64_t generation) {
  std::lock_guard lock(mutex);
  DeviceRec* d = byIndex(deviceIndex);
  // Each early return also skips the scheduling at the end, which is how a chain of events stops.
  if (!d || !usable(*d)) return;
  AdvertisementData data;
  if (raw) {
    if (d->rawGeneration != generation || !d->rawAdvertisement) return;
    data = *d->rawAdvertisement;
  } else {
    auto p = manager.lock();
    if (!p || !p->alive || p->advertisingGeneration != generation || !p->advertising) return;
    data = *p->advertising;
    // Checked at each event, on a copy, so the name returns with the first event after the
    // application leaves the background.
    if (AppState::forDevice(*d->ctx).isInBackground()) data.localName.reset();
  }
  trace(*d, TraceKind::Advertisement, d->name, "", 0, [&] {
    std::string detail = data.localName ? *data.localName : std::string();
    for (const auto& u : data.serviceUuids) {
      if (!detail.empty()) detail += ' ';
      detail += shortUuidText(u);
    }
    return detail;
  });
  auto shared = std::make_shared<const AdvertisementData>(std::move(data));
  const int rssi = config.rssi;
  // Those in range, in attach order: every device, or only the recorded ones.
  auto hear = [&](DeviceRec* other) {
    if (!inRange(*d, *other) || !usable(*other)) return;
    for (const auto& c : other->centrals) {
      if (!c->alive || !c->scanning || c->state != ManagerState::PoweredOn || !matchesFilter(c->filter, *shared))
        continue;
      auto p = peripheralFor(*c, *d);
      // insert reports false for an identifier already heard, so without allowDuplicates a
      // peripheral is reported once, and again after it rotates its identifier. With
      // allowDuplicates the set is not touched.
      if (!c->allowDuplicates && !c->heard.insert(p->id_).second) continue;
      // The call holds the core, so the check may look at it through a plain pointer.
      deliver(
          *other, Duration::zero(),
          [core = c.get()]() -> CentralManagerDelegate* {
            // Evaluated for the delivery rather than at the event, as the scan may have stopped or
            // the delegate changed in between.
            return core->alive && core->scanning ? core->delegate : nullptr;
          },
          [c, p = std::move(p), shared, rssi](CentralManagerDelegate* del) {
            del->didDiscoverPeripheral(*c->self, p, *shared, rssi);
          });
    }
  };
  if (config.inRangeByDefault) {
    for (const auto& other : devices) hear(other.get());
  } else {
    // With devices out of range by default, the exceptions are exactly those in range, so an event
    // costs as much as the neighbourhood, not the population.
    for (std::uint64_t index : d->rangeExceptions)
      if (DeviceRec* other = byIndex(index)) hear(other);
  }
  // By default the next event comes between 1 s and just under 1.1 s later.
  scheduleAdvertising(*d, manager, raw, generation, config.advertisingInterval + jitter());
}

}  // namespace tw::platform::ble::sim
