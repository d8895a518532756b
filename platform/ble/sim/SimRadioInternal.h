#pragma once
// The simulated radio's own model, shared by its parts (not installed): the records of devices,
// managers, links and requests, the medium that holds them, and the remote objects a device's
// managers hand out. Everything here is guarded by Medium::mutex.
//
// The parts: SimRadio.cpp (devices, range, power, identifiers, advertising and scanning),
// SimRadioManagers.cpp (the managers' handles, their states and end), SimRadioLinks.cpp (links,
// attribute requests and notifications), SimRadioFaults.cpp (injected faults), SimRadioTrace.cpp.

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ble/sim/SimRadio.h"

namespace tw::platform::ble::sim {

struct DeviceRec;
struct CentralCore;
struct PeripheralCore;
struct Link;
class SimPeripheral;
class SimCentral;
class SimService;
class SimCharacteristic;

using PairKey = std::pair<std::uint64_t, std::uint64_t>;

// Trace details: the first bytes of a value in hex, the first four bytes of a UUID.
std::string hexPrefix(const Bytes& value, std::size_t max = 8);
std::string shortUuidText(const BleUuid& u);

inline PairKey unordered(std::uint64_t a, std::uint64_t b) { return a < b ? PairKey{a, b} : PairKey{b, a}; }

inline std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A service as published on a device by one of its peripheral managers.
struct Published {
  std::uint64_t id = 0;
  std::weak_ptr<PeripheralCore> owner;
  MutableServicePtr service;
  BleUuid uuid;
  bool primary = true;
  std::vector<MutableCharacteristicPtr> characteristics;  // as they were when added
  bool valid = true;
};

struct Request {
  enum class Kind { DiscoverServices, DiscoverCharacteristics, SetNotify, Read, Write } kind = Kind::DiscoverServices;
  std::optional<std::vector<BleUuid>> filter;
  std::shared_ptr<SimService> service;
  std::shared_ptr<SimCharacteristic> characteristic;
  bool enable = false;
  Bytes value;
  std::optional<AttResult> failLocally;  // answered without reaching the remote
  bool loseAnswer = false;
  std::size_t offset = 0;  // of a read
  Bytes gathered;          // a long read: what its pieces brought so far
};

struct Subscription {
  std::weak_ptr<PeripheralCore> manager;
  MutableCharacteristicPtr local;
  std::shared_ptr<SimCharacteristic> remote;
};

struct Link {
  std::uint64_t id = 0;
  enum class State { Pending, Connected, Closed } state = State::Pending;
  std::weak_ptr<CentralCore> central;
  std::uint64_t centralCore = 0;  // the central manager's id
  std::uint64_t centralDevice = 0;
  std::uint64_t peripheralDevice = 0;
  std::shared_ptr<SimPeripheral> peripheral;
  BleUuid centralIdentifier;  // how the peripheral's device sees the central
  bool completionScheduled = false;
  std::deque<std::shared_ptr<Request>> requests;
  bool requestInFlight = false;
  Duration lastDue[2] = {Duration::zero(), Duration::zero()};  // 0: toward the peripheral, 1: back
  std::vector<Subscription> subscriptions;
};

struct PendingAnswer {
  AttRequestPtr request;
  std::weak_ptr<Link> link;
  std::shared_ptr<Request> origin;
};

struct CentralCore : std::enable_shared_from_this<CentralCore> {
  std::uint64_t id = 0;
  DeviceRec* device = nullptr;
  CentralManager* self = nullptr;
  CentralManagerDelegate* delegate = nullptr;
  ManagerState state = ManagerState::Unknown;
  bool reported = false;
  bool alive = true;
  bool scanning = false;
  std::optional<std::vector<BleUuid>> filter;
  bool allowDuplicates = false;
  std::set<BleUuid> heard;
  std::unordered_map<BleUuid, std::shared_ptr<SimPeripheral>> peripherals;
  std::unordered_map<std::uint64_t, std::shared_ptr<SimPeripheral>> byRemote;  // by device index, current epoch
  std::vector<std::shared_ptr<Link>> links;
};

struct PeripheralCore {
  std::uint64_t id = 0;
  DeviceRec* device = nullptr;
  PeripheralManager* self = nullptr;
  PeripheralManagerDelegate* delegate = nullptr;
  ManagerState state = ManagerState::Unknown;
  bool reported = false;
  bool alive = true;
  std::optional<AdvertisementData> advertising;
  std::uint64_t advertisingGeneration = 0;
  bool notifyRefused = false;
  std::unordered_map<BleUuid, std::shared_ptr<SimCentral>> centrals;
  std::vector<PendingAnswer> pending;
};

struct DeviceRec {
  DeviceContext* ctx = nullptr;
  std::uint64_t index = 0;
  std::uint64_t attachId = 0;
  std::string name;
  bool powered = true;
  bool resetting = false;
  Authorization authorization = Authorization::AllowedAlways;
  std::uint64_t epoch = 0;
  std::size_t notifyCapacity = 0;
  std::size_t notifyInFlight = 0;
  std::vector<std::shared_ptr<CentralCore>> centrals;
  std::vector<std::shared_ptr<PeripheralCore>> peripherals;
  std::vector<std::shared_ptr<Published>> gatt;
  std::optional<AdvertisementData> rawAdvertisement;
  std::uint64_t rawGeneration = 0;
  // The devices whose range to this one differs from the default (in range when the default is
  // out of range), by index: the only pairs recorded.
  std::vector<std::uint64_t> rangeExceptions;
};

inline bool sortedContains(const std::vector<std::uint64_t>& v, std::uint64_t x) { return std::binary_search(v.begin(), v.end(), x); }

inline bool usable(const DeviceRec& d) {
  return d.powered && !d.resetting && d.authorization != Authorization::Denied && d.authorization != Authorization::Restricted;
}

inline ManagerState effectiveState(const DeviceRec& d) {
  if (!d.powered) return ManagerState::PoweredOff;
  if (d.resetting) return ManagerState::Resetting;
  if (!usable(d)) return ManagerState::Unauthorized;
  return ManagerState::PoweredOn;
}

inline bool listed(const std::vector<BleUuid>& list, const BleUuid& u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

inline bool matchesFilter(const std::optional<std::vector<BleUuid>>& filter, const AdvertisementData& ad) {
  if (!filter) return true;
  for (const auto& u : *filter) {
    if (listed(ad.serviceUuids, u) || ad.serviceData.count(u)) return true;
  }
  return false;
}

// ---- the medium --------------------------------------------------------------------------------

struct SimRadio::Medium : std::enable_shared_from_this<SimRadio::Medium> {
  explicit Medium(SimRadioConfig c) : config(c), rng(c.seed), latencyJitter(c.latencyJitter) {}

  SimRadioConfig config;
  // Held while a task of the radio runs (every callback is one), before `mutex`: letting go of a
  // delegate or a manager waits for a callback running on another thread.
  std::recursive_mutex delivery;
  mutable std::mutex mutex;
  std::mt19937_64 rng;
  std::uint64_t nextId = 1;
  std::uint64_t nextDeviceIndex = 1;
  std::vector<std::unique_ptr<DeviceRec>> devices;  // in attach order, which is index order
  std::vector<DeviceRec*> byIndexTable;             // by index (null once detached)
  std::unordered_map<const DeviceContext*, DeviceRec*> byContextTable;
  // The open links whose peripheral is on a device (by its index), in (central device, central
  // manager, link) order: the order of a walk over every device's managers and their links.
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<Link>>> linksToDevice;
  std::optional<Clock::MonoTime> epoch;
  std::map<PairKey, Duration> latency;
  std::map<PairKey, ConnectFault> connectFaults;  // (central, peripheral)
  std::map<PairKey, std::pair<int, AttResult>> failWrites;
  std::map<PairKey, int> loseAnswers;
  std::map<PairKey, int> loseReadAnswers;
  std::map<PairKey, std::pair<int, std::size_t>> readOffsets;
  std::map<std::pair<PairKey, int>, std::pair<int, AttResult>> discoveryFaults;  // (pair, step)
  Duration latencyJitter;
  std::map<PairKey, std::size_t> maxWrite;
  std::vector<TraceEvent> traceEvents;
  std::size_t traceDropped = 0;

  // -- lookups --

  DeviceRec* byContext(const DeviceContext* ctx) const {
    auto it = byContextTable.find(ctx);
    return it == byContextTable.end() ? nullptr : it->second;
  }
  DeviceRec* byIndex(std::uint64_t index) const { return index < byIndexTable.size() ? byIndexTable[index] : nullptr; }
  Duration now(const DeviceRec& d) const { return d.ctx->clock().monotonicNow() - *epoch; }
  bool inRange(const DeviceRec& a, const DeviceRec& b) const {
    return a.index != b.index && sortedContains(a.rangeExceptions, b.index) != config.inRangeByDefault;
  }
  // The most a read answer carries (the link's write length plus the two bytes a read's header
  // spares); longer values are read in pieces, each asked for from its offset.
  std::size_t readCapacity(const Link& link) const {
    auto mw = maxWrite.find(PairKey{link.centralDevice, link.peripheralDevice});
    return (mw == maxWrite.end() ? config.maximumWriteLength : mw->second) + 2;
  }
  Duration latencyOf(std::uint64_t a, std::uint64_t b) const {
    auto it = latency.find(unordered(a, b));
    return it == latency.end() ? config.linkLatency : it->second;
  }
  const std::string& nameOf(std::uint64_t index) const {
    static const std::string unknown = "?";
    auto* d = byIndex(index);
    return d ? d->name : unknown;
  }

  BleUuid identifierFor(const DeviceRec& observer, const DeviceRec& remote) const {
    std::uint64_t base = splitmix(config.seed ^ splitmix(observer.index * 0x100000001B3ULL) ^
                                  splitmix(remote.index * 0xC2B2AE3D27D4EB4FULL + remote.epoch));
    std::uint64_t hi = splitmix(base), lo = splitmix(base + 1);
    BleUuid::Storage b{};
    for (int i = 0; i < 8; ++i) {
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
      b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return BleUuid(b);
  }

  // `detail` is text or a callable that makes it: nothing is formatted for an event the trace
  // does not keep.
  template <class Detail = const char*>
  void trace(const DeviceRec& at, TraceKind kind, std::string_view from, std::string_view to, std::size_t bytes = 0,
             Detail&& detail = "") {
    if (traceEvents.size() >= config.traceCapacity) {
      ++traceDropped;
      return;
    }
    std::string text;
    if constexpr (std::is_invocable_v<Detail>)
      text = detail();
    else
      text = std::string(detail);
    traceEvents.push_back(TraceEvent{now(at), kind, std::string(from), std::string(to), bytes, std::move(text)});
  }

  // Any callable: wrapped once, so a callback costs one task.
  template <class F>
  void post(DeviceRec& d, Duration delay, F task) {
    Task delivered = [wm = weak_from_this(), task = std::move(task)]() mutable {
      auto m = wm.lock();
      if (!m) return;
      std::lock_guard call(m->delivery);
      task();
    };
    if (delay <= Duration::zero())
      d.ctx->mainQueue().async(std::move(delivered));
    else
      d.ctx->mainQueue().asyncAfter(delay, std::move(delivered));
  }

  // Every callback of the radio: after `delay`, on the device's main queue, `prepare` runs under
  // the lock and answers the delegate call to make once the lock is released (or nothing).
  template <class F>
  void deliver(DeviceRec& d, Duration delay, F prepare) {
    post(d, delay, [this, prepare = std::move(prepare)]() mutable {
      // post() runs this only while the medium lives.
      Task call;
      {
        std::lock_guard lock(mutex);
        call = prepare();
      }
      if (call) call();
    });
  }

  // The same where the callback needs nothing but its delegate: `prepare` answers it (or null)
  // under the lock, `call` gets it after (no allocation beyond the task: the advertisements' path).
  template <class Prepare, class Call>
  void deliver(DeviceRec& d, Duration delay, Prepare prepare, Call call) {
    post(d, delay, [this, prepare = std::move(prepare), call = std::move(call)]() mutable {
      decltype(prepare()) del{};
      {
        std::lock_guard lock(mutex);
        del = prepare();
      }
      if (del) call(del);
    });
  }

  // The delay for the next delivery on one direction of a link, never before an earlier one.
  Duration dueOnLink(Link& link, int direction, const DeviceRec& at, Duration extra = Duration::zero()) {
    Duration t = now(at);
    Duration due = std::max(t + latencyOf(link.centralDevice, link.peripheralDevice) + extra + linkJitter(),
                            link.lastDue[direction]);
    link.lastDue[direction] = due;
    return due - t;
  }

  // Seeded, per event: deliveries do not all land on multiples of the latency.
  Duration linkJitter() {
    if (latencyJitter <= Duration::zero()) return Duration::zero();
    std::uniform_int_distribution<std::int64_t> dist(0, latencyJitter.count() - 1);
    return Duration(dist(rng));
  }

  Duration jitter() {
    if (config.advertisingJitter <= Duration::zero()) return Duration::zero();
    std::uniform_int_distribution<std::int64_t> dist(0, config.advertisingJitter.count() - 1);
    return Duration(dist(rng));
  }

  // -- managers: creation and state --

  // A manager on a device that is not (or no longer) attached gets a core that is already gone.
  std::shared_ptr<CentralCore> addCentral(DeviceContext& ctx, CentralManager* self, CentralManagerDelegate* delegate);
  std::shared_ptr<PeripheralCore> addPeripheral(DeviceContext& ctx, PeripheralManager* self,
                                                PeripheralManagerDelegate* delegate);
  void reportCentralState(const std::shared_ptr<CentralCore>& c, Duration delay, bool initial);
  void reportPeripheralState(const std::shared_ptr<PeripheralCore>& p, Duration delay, bool initial);
  void updateRadio(DeviceRec& d, bool reportAll);
  void tearDown(DeviceRec& d);
  void stopNotifications(DeviceRec& peripheral, DeviceRec& central);
  void destroyCentral(const std::shared_ptr<CentralCore>& c);
  // A central manager that is gone: its remotes forget their links (which also breaks the
  // peripheral-link reference cycles of links whose end was never delivered).
  void retire(CentralCore& c);
  void destroyPeripheral(const std::shared_ptr<PeripheralCore>& p);
  void detachDevice(DeviceRec& d);

  // -- advertising and scanning --

  // A raw advertisement has no manager.
  void scheduleAdvertising(DeviceRec& d, std::weak_ptr<PeripheralCore> manager, bool raw, std::uint64_t generation,
                           Duration delay);
  void advertisingEvent(std::uint64_t deviceIndex, const std::weak_ptr<PeripheralCore>& manager, bool raw,
                        std::uint64_t generation);
  std::shared_ptr<SimPeripheral> peripheralFor(CentralCore& c, const DeviceRec& remote);

  // -- links --

  bool connectable(const Link& link) const;
  void tryComplete(const std::shared_ptr<Link>& link);
  void retryPending(std::uint64_t peripheralDevice);
  enum class End { Cancel, Destroyed, LocalOff, RemoteOff, Lost };
  void endLink(const std::shared_ptr<Link>& link, End reason);
  void endSubscriptions(Link& link, Duration delay);
  void finishDisconnect(Link& link);
  // A new link joins its central's list and the index; a closed one leaves both.
  void addLink(CentralCore& c, const std::shared_ptr<Link>& link);
  void removeLink(const std::shared_ptr<CentralCore>& c, const std::shared_ptr<Link>& link);
  std::vector<std::shared_ptr<Link>> linksTo(std::uint64_t peripheralDevice);
  // The same without a copy (the notifications' path).
  template <class F>
  void forEachLinkTo(std::uint64_t peripheralDevice, F&& f) {
    auto it = linksToDevice.find(peripheralDevice);
    if (it == linksToDevice.end()) return;
    for (const auto& l : it->second) f(l);
  }
  std::vector<std::shared_ptr<Link>> linksBetween(std::uint64_t a, std::uint64_t b);

  // -- faults --

  // What the faults set for the pair (central, peripheral) do to a request as it is submitted.
  void applyRequestFaults(const PairKey& key, Request& r);
  // The answer a discovery fault gives this discovery, if one is set (and counts it).
  std::optional<AttResult> takeDiscoveryFault(const Link& link, const Request& r);

  // -- attribute requests --

  void enqueue(const std::shared_ptr<Link>& link, std::shared_ptr<Request> r);
  void pump(const std::shared_ptr<Link>& link);
  void arriveAtPeripheral(const std::shared_ptr<Link>& link, const std::shared_ptr<Request>& r);
  void answer(const std::shared_ptr<Link>& link, const std::shared_ptr<Request>& r, AttResult result,
              std::vector<std::shared_ptr<Published>> services = {},
              std::vector<MutableCharacteristicPtr> characteristics = {}, Bytes value = {});
  std::shared_ptr<SimCentral> centralFor(PeripheralCore& p, const Link& link);
  void invalidate(DeviceRec& d, const std::vector<std::shared_ptr<Published>>& removed);
  void notifyReady(DeviceRec& d);
};

using Medium = SimRadio::Medium;

// The public calls' lookups, under the medium's lock.
template <class F>
void withPair(SimRadio::Medium& m, DeviceContext& a, DeviceContext& b, F&& f) {
  std::lock_guard lock(m.mutex);
  auto* da = m.byContext(&a);
  auto* db = m.byContext(&b);
  if (da && db) f(*da, *db);
}
template <class F>
void withDevice(SimRadio::Medium& m, DeviceContext& a, F&& f) {
  std::lock_guard lock(m.mutex);
  if (auto* d = m.byContext(&a)) f(*d);
}

// ---- remote objects ----------------------------------------------------------------------------

class SimCharacteristic final : public Characteristic {
 public:
  SimCharacteristic(std::weak_ptr<Medium> m, std::weak_ptr<SimService> service, MutableCharacteristicPtr local)
      : medium_(std::move(m)), service_(std::move(service)), local_(std::move(local)), uuid_(local_->uuid()),
        properties_(local_->properties()) {}

  BleUuid uuid() const override { return uuid_; }
  std::uint8_t properties() const override { return properties_; }
  std::optional<Bytes> value() const override {
    auto m = medium_.lock();
    if (!m) return value_;
    std::lock_guard lock(m->mutex);
    return value_;
  }
  bool isNotifying() const override {
    auto m = medium_.lock();
    if (!m) return false;
    std::lock_guard lock(m->mutex);
    return notifying_;
  }
  std::shared_ptr<Service> service() const override;

  // Under the medium's lock.
  std::weak_ptr<Medium> medium_;
  std::weak_ptr<SimService> service_;
  MutableCharacteristicPtr local_;
  BleUuid uuid_;
  std::uint8_t properties_;
  std::optional<Bytes> value_;
  bool notifying_ = false;
};

class SimService final : public Service {
 public:
  SimService(std::weak_ptr<Medium> m, std::shared_ptr<Published> pub, std::weak_ptr<SimPeripheral> owner)
      : medium_(std::move(m)), published_(std::move(pub)), owner_(std::move(owner)), uuid_(published_->uuid),
        primary_(published_->primary) {}

  BleUuid uuid() const override { return uuid_; }
  bool isPrimary() const override { return primary_; }
  std::vector<CharacteristicPtr> characteristics() const override {
    auto m = medium_.lock();
    if (!m) return {};
    std::lock_guard lock(m->mutex);
    return {characteristics_.begin(), characteristics_.end()};
  }
  bool isValid() const override {
    auto m = medium_.lock();
    if (!m) return false;
    std::lock_guard lock(m->mutex);
    return valid_;
  }

  // Under the medium's lock.
  void invalidate() {
    valid_ = false;
    for (auto& c : characteristics_) c->notifying_ = false;
  }

  std::weak_ptr<Medium> medium_;
  std::shared_ptr<Published> published_;
  std::weak_ptr<SimPeripheral> owner_;
  BleUuid uuid_;
  bool primary_;
  std::vector<std::shared_ptr<SimCharacteristic>> characteristics_;
  bool valid_ = true;
};

inline std::shared_ptr<Service> SimCharacteristic::service() const {
  auto m = medium_.lock();
  if (!m) return nullptr;
  std::lock_guard lock(m->mutex);
  return service_.lock();
}

class SimCentral final : public Central {
 public:
  explicit SimCentral(BleUuid id) : id_(id) {}
  BleUuid identifier() const override { return id_; }

  // The latest link whose subscription came through this object: the end of an earlier link is
  // not reported onto it (under the medium's lock).
  std::uint64_t currentLink = 0;

 private:
  BleUuid id_;
};

class SimPeripheral final : public Peripheral {
 public:
  SimPeripheral(std::weak_ptr<Medium> m, std::weak_ptr<CentralCore> owner, BleUuid id, std::uint64_t remote,
                std::uint64_t epoch)
      : medium_(std::move(m)), owner_(std::move(owner)), id_(id), remoteDevice_(remote), remoteEpoch_(epoch) {}

  BleUuid identifier() const override { return id_; }

  void setDelegate(PeripheralDelegate* delegate) override {
    auto m = medium_.lock();
    if (!m) return;
    std::lock_guard call(m->delivery);
    std::lock_guard lock(m->mutex);
    delegate_ = delegate;
  }
  PeripheralDelegate* delegate() const override {
    auto m = medium_.lock();
    if (!m) return nullptr;
    std::lock_guard lock(m->mutex);
    return delegate_;
  }
  PeripheralState state() const override {
    auto m = medium_.lock();
    if (!m) return PeripheralState::Disconnected;
    std::lock_guard lock(m->mutex);
    return state_;
  }
  std::vector<ServicePtr> services() const override {
    auto m = medium_.lock();
    if (!m) return {};
    std::lock_guard lock(m->mutex);
    return {services_.begin(), services_.end()};
  }
  std::size_t maximumWriteValueLength(WriteType) const override {
    auto m = medium_.lock();
    if (!m) return 0;
    std::lock_guard lock(m->mutex);
    auto c = owner_.lock();
    if (!c || !c->device) return m->config.maximumWriteLength;
    auto it = m->maxWrite.find(PairKey{c->device->index, remoteDevice_});
    return it == m->maxWrite.end() ? m->config.maximumWriteLength : it->second;
  }

  void discoverServices(const std::optional<std::vector<BleUuid>>& uuids) override {
    auto r = std::make_shared<Request>();
    r->kind = Request::Kind::DiscoverServices;
    r->filter = uuids;
    submit(std::move(r));
  }
  void discoverCharacteristics(const std::optional<std::vector<BleUuid>>& uuids, const ServicePtr& service) override {
    auto r = std::make_shared<Request>();
    r->kind = Request::Kind::DiscoverCharacteristics;
    r->filter = uuids;
    r->service = std::dynamic_pointer_cast<SimService>(service);
    submit(std::move(r));
  }
  void setNotifyValue(bool enabled, const CharacteristicPtr& characteristic) override {
    auto r = std::make_shared<Request>();
    r->kind = Request::Kind::SetNotify;
    r->enable = enabled;
    r->characteristic = std::dynamic_pointer_cast<SimCharacteristic>(characteristic);
    submit(std::move(r));
  }
  void readValue(const CharacteristicPtr& characteristic) override {
    auto r = std::make_shared<Request>();
    r->kind = Request::Kind::Read;
    r->characteristic = std::dynamic_pointer_cast<SimCharacteristic>(characteristic);
    submit(std::move(r));
  }
  void writeValue(const Bytes& value, const CharacteristicPtr& characteristic, WriteType) override {
    auto r = std::make_shared<Request>();
    r->kind = Request::Kind::Write;
    r->value = value;
    r->characteristic = std::dynamic_pointer_cast<SimCharacteristic>(characteristic);
    submit(std::move(r));
  }

  // Fails a request at once (through its callback) or queues it on the link.
  void submit(std::shared_ptr<Request> r);

  // Under the medium's lock.
  void deliverResult(const std::shared_ptr<Request>& r, const std::optional<BleError>& error);
  bool ownsService(const std::shared_ptr<SimService>& s) const {
    return s && std::find(services_.begin(), services_.end(), s) != services_.end();
  }
  void invalidateServices() {
    for (auto& s : services_) s->invalidate();
    services_.clear();
  }

  std::weak_ptr<Medium> medium_;
  std::weak_ptr<CentralCore> owner_;
  BleUuid id_;
  std::uint64_t remoteDevice_;
  std::uint64_t remoteEpoch_;
  PeripheralDelegate* delegate_ = nullptr;
  PeripheralState state_ = PeripheralState::Disconnected;
  std::shared_ptr<Link> link_;
  std::vector<std::shared_ptr<SimService>> services_;
};

// The callback that ends one request, on the central's main queue (called outside the lock).
void callPeripheralDelegate(PeripheralDelegate* d, Peripheral& p, const std::shared_ptr<Request>& r,
                            const std::optional<BleError>& error);

// The Bluetooth backend installed on an attached device: its managers are the radio's.
std::shared_ptr<BleBackend> makeSimBackend(std::weak_ptr<SimRadio::Medium> medium, DeviceContext* device,
                                           std::uint64_t attachId);

}  // namespace tw::platform::ble::sim
