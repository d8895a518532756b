#include "platform/ble/sim/SimRadio.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "platform/AppState.h"
#include "platform/sim/SimWorld.h"

namespace tw::platform::ble::sim {

namespace {

struct DeviceRec;
struct CentralCore;
struct PeripheralCore;
struct Link;
class SimPeripheral;
class SimCentral;
class SimService;
class SimCharacteristic;

using Medium = SimRadio::Medium;
using PairKey = std::pair<std::uint64_t, std::uint64_t>;

PairKey unordered(std::uint64_t a, std::uint64_t b) { return a < b ? PairKey{a, b} : PairKey{b, a}; }

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Written for every traced value, so no formatting call per byte.
std::string hexPrefix(const Bytes& value, std::size_t max = 8) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * std::min(max, value.size()) + 2);
  for (std::size_t i = 0; i < value.size() && i < max; ++i) {
    out += kDigits[value[i] >> 4];
    out += kDigits[value[i] & 0xf];
  }
  if (value.size() > max) out += "..";
  return out;
}

std::string shortUuidText(const BleUuid& u) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", u[i]);
    out += buf;
  }
  return out;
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

bool sortedContains(const std::vector<std::uint64_t>& v, std::uint64_t x) { return std::binary_search(v.begin(), v.end(), x); }

bool usable(const DeviceRec& d) {
  return d.powered && !d.resetting && d.authorization != Authorization::Denied && d.authorization != Authorization::Restricted;
}

ManagerState effectiveState(const DeviceRec& d) {
  if (!d.powered) return ManagerState::PoweredOff;
  if (d.resetting) return ManagerState::Resetting;
  if (!usable(d)) return ManagerState::Unauthorized;
  return ManagerState::PoweredOn;
}

bool listed(const std::vector<BleUuid>& list, const BleUuid& u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

bool matchesFilter(const std::optional<std::vector<BleUuid>>& filter, const AdvertisementData& ad) {
  if (!filter) return true;
  for (const auto& u : *filter) {
    if (listed(ad.serviceUuids, u) || ad.serviceData.count(u)) return true;
  }
  return false;
}

}  // namespace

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

namespace {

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

std::shared_ptr<Service> SimCharacteristic::service() const {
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
                            const std::optional<BleError>& error) {
  switch (r->kind) {
    case Request::Kind::DiscoverServices: d->didDiscoverServices(p, error); break;
    case Request::Kind::DiscoverCharacteristics: d->didDiscoverCharacteristicsForService(p, r->service, error); break;
    case Request::Kind::SetNotify: d->didUpdateNotificationStateForCharacteristic(p, r->characteristic, error); break;
    case Request::Kind::Read: d->didUpdateValueForCharacteristic(p, r->characteristic, error); break;
    case Request::Kind::Write: d->didWriteValueForCharacteristic(p, r->characteristic, error); break;
  }
}

// Posts the end of a request that never went out (no link, bad handle, too long).
void failAtOnce(Medium& m, const std::shared_ptr<SimPeripheral>& p, DeviceRec& d, const std::shared_ptr<Request>& r,
                BleError error) {
  m.deliver(d, Duration::zero(), [p, r, error]() -> Task {
    auto c = p->owner_.lock();
    if (!c || !c->alive || !p->delegate_) return {};
    return [del = p->delegate_, p, r, error] { callPeripheralDelegate(del, *p, r, error); };
  });
}

void SimPeripheral::submit(std::shared_ptr<Request> r) {
  auto m = medium_.lock();
  if (!m) return;
  std::lock_guard lock(m->mutex);
  auto c = owner_.lock();
  if (!c || !c->alive || !c->device) return;
  DeviceRec& d = *c->device;
  auto self = std::static_pointer_cast<SimPeripheral>(shared_from_this());
  if (!link_ || link_->state != Link::State::Connected) {
    failAtOnce(*m, self, d, r, makeLinkError(LinkError::NotConnected));
    return;
  }
  // A handle from another link, or one the remote took away.
  bool badHandle = false;
  if (r->kind == Request::Kind::DiscoverCharacteristics) {
    badHandle = !ownsService(r->service) || !r->service->valid_;
  } else if (r->kind != Request::Kind::DiscoverServices) {
    auto s = r->characteristic ? r->characteristic->service_.lock() : nullptr;
    badHandle = !ownsService(s) || !s->valid_;
  }
  if (badHandle) {
    failAtOnce(*m, self, d, r, makeLinkError(LinkError::InvalidHandle));
    return;
  }
  if (r->kind == Request::Kind::SetNotify &&
      !(r->characteristic->properties_ & (property::kNotify | property::kIndicate))) {
    failAtOnce(*m, self, d, r, makeAttError(AttResult::RequestNotSupported));
    return;
  }
  if (r->kind == Request::Kind::Write) {
    PairKey key{d.index, remoteDevice_};
    auto mw = m->maxWrite.find(key);
    std::size_t limit = mw == m->maxWrite.end() ? m->config.maximumWriteLength : mw->second;
    if (r->value.size() > limit) r->failLocally = AttResult::InvalidAttributeValueLength;
    if (auto f = m->failWrites.find(key); !r->failLocally && f != m->failWrites.end() && f->second.first > 0) {
      r->failLocally = f->second.second;
      if (--f->second.first == 0) m->failWrites.erase(f);
    }
    if (auto l = m->loseAnswers.find(key); !r->failLocally && l != m->loseAnswers.end() && l->second > 0) {
      r->loseAnswer = true;
      if (--l->second == 0) m->loseAnswers.erase(l);
    }
  }
  if (r->kind == Request::Kind::Read) {
    PairKey key{d.index, remoteDevice_};
    if (auto l = m->loseReadAnswers.find(key); l != m->loseReadAnswers.end() && l->second > 0) {
      r->loseAnswer = true;
      if (--l->second == 0) m->loseReadAnswers.erase(l);
    }
    if (auto o = m->readOffsets.find(key); o != m->readOffsets.end() && o->second.first > 0) {
      r->offset = o->second.second;
      if (--o->second.first == 0) m->readOffsets.erase(o);
    }
  }
  m->enqueue(link_, std::move(r));
}

// ---- the managers' handles ---------------------------------------------------------------------

// What both roles' handles share: the medium they live in (weakly: the radio may go first), their
// core, and the delegate and state accessors.
template <class Base, class Delegate, class Core>
class SimManagerHandle : public Base {
 public:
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
  ManagerState state() const override {
    ManagerState s = ManagerState::Unknown;
    withLock([&](Medium&) { s = core_->state; });
    return s;
  }

 protected:
  explicit SimManagerHandle(const std::shared_ptr<Medium>& m) : medium_(m) {}

  template <class F>
  void withLock(F&& f) const {
    auto m = medium_.lock();
    if (!m) return;
    std::lock_guard lock(m->mutex);
    f(*m);
  }

  std::weak_ptr<Medium> medium_;
  std::shared_ptr<Core> core_;
};

class SimCentralManager final : public SimManagerHandle<CentralManager, CentralManagerDelegate, CentralCore> {
 public:
  SimCentralManager(const std::shared_ptr<Medium>& m, DeviceContext& d, CentralManagerDelegate* delegate)
      : SimManagerHandle(m) {
    core_ = m->addCentral(d, this, delegate);
  }
  ~SimCentralManager() override {
    if (auto m = medium_.lock()) m->destroyCentral(core_);
  }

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
  void connect(const PeripheralPtr& peripheral) override {
    auto p = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
    withLock([&](Medium& m) {
      if (!p || !core_->alive || core_->state != ManagerState::PoweredOn || p->owner_.lock() != core_) return;
      if (p->link_ && p->link_->state != Link::State::Closed) return;
      auto link = std::make_shared<Link>();
      link->id = m.nextId++;
      link->central = core_;
      link->centralCore = core_->id;
      link->centralDevice = core_->device->index;
      link->peripheralDevice = p->remoteDevice_;
      link->peripheral = p;
      p->link_ = link;
      p->state_ = PeripheralState::Connecting;
      m.addLink(*core_, link);
      m.trace(*core_->device, TraceKind::ConnectRequest, core_->device->name, m.nameOf(p->remoteDevice_));
      m.tryComplete(link);
    });
  }
  void cancelPeripheralConnection(const PeripheralPtr& peripheral) override {
    auto p = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
    withLock([&](Medium& m) {
      if (!p || !core_->alive || p->owner_.lock() != core_) return;
      if (!p->link_ || p->link_->state == Link::State::Closed) return;
      m.endLink(p->link_, Medium::End::Cancel);
    });
  }
  std::vector<PeripheralPtr> retrieveConnectedPeripherals(const std::vector<BleUuid>& uuids) const override {
    std::vector<PeripheralPtr> out;
    withLock([&](Medium& m) {
      if (!core_->alive) return;
      for (const auto& link : core_->links) {
        if (link->state != Link::State::Connected) continue;
        auto* remote = m.byIndex(link->peripheralDevice);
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
      AdvertisementData sent;
      sent.localName = advertisement.localName;
      sent.serviceUuids = advertisement.serviceUuids;
      core_->advertising = std::move(sent);
      ++core_->advertisingGeneration;
      DeviceRec& d = *core_->device;
      m.deliver(d, Duration::zero(), [c = core_]() -> Task {
        if (!c->alive || !c->delegate) return {};
        return [del = c->delegate, c] { del->didStartAdvertising(*c->self, std::nullopt); };
      });
      std::uniform_int_distribution<std::int64_t> phase(0, std::max<std::int64_t>(m.config.advertisingInterval.count() - 1, 0));
      m.scheduleAdvertising(d, core_, false, core_->advertisingGeneration, Duration(phase(m.rng)));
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

  void respondToRequest(const AttRequestPtr& request, AttResult result) override {
    withLock([&](Medium& m) {
      auto it = std::find_if(core_->pending.begin(), core_->pending.end(),
                             [&](const PendingAnswer& a) { return a.request == request; });
      if (it == core_->pending.end()) return;
      PendingAnswer a = *it;
      core_->pending.erase(it);
      auto link = a.link.lock();
      if (!link || link->state != Link::State::Connected) return;
      m.answer(link, a.origin, result, {}, {},
               a.origin->kind == Request::Kind::Read && result == AttResult::Success ? request->value() : Bytes{});
    });
  }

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
      std::vector<Target> targets;
      m.forEachLinkTo(d.index, [&](const std::shared_ptr<Link>& link) {
        if (link->state != Link::State::Connected) return;
        for (const auto& sub : link->subscriptions) {
          if (sub.local != characteristic || sub.manager.lock() != core_) continue;
          if (centrals) {
            // By identifier first: the object lookup only for a link of one of them.
            const bool named = std::any_of(centrals->begin(), centrals->end(), [&](const CentralPtr& c) {
              return c && c->identifier() == link->centralIdentifier;
            });
            if (!named) continue;
            auto central = m.centralFor(*core_, *link);
            if (std::find(centrals->begin(), centrals->end(), central) == centrals->end()) continue;
          }
          targets.push_back({link, sub.remote});
        }
      });
      if (targets.empty()) return;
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
        Duration delay = m.dueOnLink(*t.link, 1, d);
        // The slot frees once the value has crossed the air, whatever became of the receiver.
        m.deliver(d, delay, [&m, index = d.index]() -> Task {
          auto* dev = m.byIndex(index);
          if (!dev) return {};
          if (dev->notifyInFlight > 0) --dev->notifyInFlight;
          m.notifyReady(*dev);
          return {};
        });
        if (!central) continue;
        m.deliver(
            *central, delay,
            [&m, link = t.link.get(), remote = t.remote.get(), value]() -> PeripheralDelegate* {
              auto c = link->central.lock();
              bool subscribed = std::any_of(link->subscriptions.begin(), link->subscriptions.end(),
                                            [&](const Subscription& s) { return s.remote.get() == remote; });
              if (link->state != Link::State::Connected || !c || !c->alive || !subscribed) {
                if (auto* at = m.byIndex(link->centralDevice))
                  m.trace(*at, TraceKind::Drop, m.nameOf(link->peripheralDevice), at->name, value.size(),
                          "notification after the link or subscription ended");
                return nullptr;
              }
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

  void setDesiredConnectionLatency(ConnectionLatency, const CentralPtr&) override {}

 private:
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
  SimBackend(std::weak_ptr<Medium> m, DeviceContext* device, std::uint64_t attachId)
      : medium_(std::move(m)), device_(device), attachId_(attachId) {}
  ~SimBackend() override {
    auto m = medium_.lock();
    if (!m) return;
    std::lock_guard lock(m->mutex);
    auto* d = m->byContext(device_);
    if (d && d->attachId == attachId_) m->detachDevice(*d);
  }

  std::unique_ptr<CentralManager> makeCentralManager(DeviceContext& device, CentralManagerDelegate* delegate) override {
    if (auto m = medium_.lock()) {
      DeviceRec* d = nullptr;
      {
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
        std::lock_guard lock(m->mutex);
        d = m->byContext(&device);
      }
      if (d) return std::make_unique<SimPeripheralManager>(m, device, delegate);
    }
    return makeUnsupportedBleBackend()->makePeripheralManager(device, delegate);
  }
  Authorization authorization(DeviceContext& device) const override {
    auto m = medium_.lock();
    if (!m) return Authorization::NotDetermined;
    std::lock_guard lock(m->mutex);
    auto* d = m->byContext(&device);
    return d ? d->authorization : Authorization::NotDetermined;
  }

 private:
  std::weak_ptr<Medium> medium_;
  DeviceContext* device_;
  std::uint64_t attachId_;
};

}  // namespace

// ---- medium: managers --------------------------------------------------------------------------

std::shared_ptr<CentralCore> Medium::addCentral(DeviceContext& ctx, CentralManager* self,
                                                CentralManagerDelegate* delegate) {
  std::lock_guard lock(mutex);
  auto c = std::make_shared<CentralCore>();
  c->id = nextId++;
  DeviceRec* d = byContext(&ctx);
  if (!d) {
    c->alive = false;
    return c;
  }
  c->device = d;
  c->self = self;
  c->delegate = delegate;
  d->centrals.push_back(c);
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

void Medium::reportCentralState(const std::shared_ptr<CentralCore>& c, Duration delay, bool initial) {
  deliver(*c->device, delay, [c, initial]() -> Task {
    if (!c->alive) return {};
    if (initial) {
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
    if (!c->alive || !c->reported) continue;
    bool changed = c->state != s;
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
    auto links = c->links;
    for (const auto& link : links) endLink(link, End::LocalOff);
  }
  for (const auto& link : linksTo(d.index)) {
    if (link->state == Link::State::Connected) endLink(link, End::RemoteOff);
  }
  for (const auto& p : d.peripherals) p->pending.clear();
  for (const auto& pub : d.gatt) pub->valid = false;
  d.gatt.clear();
}

// The peripheral device ends the central device's subscriptions: the central hears that
// notifications stopped, the peripheral managers that the central unsubscribed.
void Medium::stopNotifications(DeviceRec& peripheral, DeviceRec& central) {
  for (const auto& link : linksBetween(central.index, peripheral.index)) {
    if (link->state != Link::State::Connected || link->centralDevice != central.index) continue;
    for (const auto& sub : link->subscriptions) {
      auto pm = sub.manager.lock();
      trace(peripheral, TraceKind::Unsubscribe, peripheral.name, central.name, 0,
            [&] { return shortUuidText(sub.local->uuid()) + " by the remote"; });
      deliver(central, dueOnLink(*link, 1, peripheral), [link, remote = sub.remote]() -> Task {
        auto c = link->central.lock();
        if (link->state != Link::State::Connected || !c || !c->alive) return {};
        remote->notifying_ = false;
        auto p = link->peripheral;
        if (!p->delegate_) return {};
        return [del = p->delegate_, p, remote] {
          del->didUpdateNotificationStateForCharacteristic(*p, remote, std::nullopt);
        };
      });
      if (!pm || !pm->alive) continue;
      auto centralObject = centralFor(*pm, *link);
      deliver(peripheral, Duration::zero(), [pm, centralObject, local = sub.local]() -> Task {
        if (!pm->alive || !pm->delegate) return {};
        return [del = pm->delegate, pm, centralObject, local] {
          del->didUnsubscribeFromCharacteristic(*pm->self, centralObject, local);
        };
      });
    }
    link->subscriptions.clear();
  }
}

void Medium::retire(CentralCore& c) {
  c.alive = false;
  for (const auto& [id, p] : c.peripherals) {
    p->link_.reset();
    p->state_ = PeripheralState::Disconnected;
    p->invalidateServices();
  }
  c.byRemote.clear();
}

void Medium::destroyCentral(const std::shared_ptr<CentralCore>& c) {
  std::lock_guard call(delivery);
  std::lock_guard lock(mutex);
  if (!c->alive) return;
  auto links = c->links;
  for (const auto& link : links) endLink(link, End::Destroyed);
  retire(*c);
  c->scanning = false;
  c->self = nullptr;
  c->delegate = nullptr;
  if (c->device) {
    auto& v = c->device->centrals;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
  }
}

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
    c->device = nullptr;
  }
  for (const auto& p : d.peripherals) p->device = nullptr;
  for (const auto& pub : d.gatt) pub->valid = false;
  std::uint64_t index = d.index;
  byIndexTable[index] = nullptr;
  byContextTable.erase(d.ctx);
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [&](const std::unique_ptr<DeviceRec>& r) { return r->index == index; }),
                devices.end());
}

// ---- medium: advertising -----------------------------------------------------------------------

void Medium::scheduleAdvertising(DeviceRec& d, std::weak_ptr<PeripheralCore> manager, bool raw,
                                 std::uint64_t generation, Duration delay) {
  std::weak_ptr<Medium> wm = weak_from_this();
  post(d, delay, [wm, index = d.index, manager = std::move(manager), raw, generation] {
    if (auto m = wm.lock()) m->advertisingEvent(index, manager, raw, generation);
  });
}

std::shared_ptr<SimPeripheral> Medium::peripheralFor(CentralCore& c, const DeviceRec& remote) {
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
  if (!d || !usable(*d)) return;
  AdvertisementData data;
  if (raw) {
    if (d->rawGeneration != generation || !d->rawAdvertisement) return;
    data = *d->rawAdvertisement;
  } else {
    auto p = manager.lock();
    if (!p || !p->alive || p->advertisingGeneration != generation || !p->advertising) return;
    data = *p->advertising;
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
      if (!c->allowDuplicates && !c->heard.insert(p->id_).second) continue;
      // The call holds the core, so the check may look at it through a plain pointer.
      deliver(
          *other, Duration::zero(),
          [core = c.get()]() -> CentralManagerDelegate* {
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
    for (std::uint64_t index : d->rangeExceptions)
      if (DeviceRec* other = byIndex(index)) hear(other);
  }
  scheduleAdvertising(*d, manager, raw, generation, config.advertisingInterval + jitter());
}

// ---- medium: links -----------------------------------------------------------------------------

namespace {
bool linkOrder(const std::shared_ptr<Link>& x, const std::shared_ptr<Link>& y) {
  return std::tie(x->centralDevice, x->centralCore, x->id) < std::tie(y->centralDevice, y->centralCore, y->id);
}
}  // namespace

void Medium::addLink(CentralCore& c, const std::shared_ptr<Link>& link) {
  c.links.push_back(link);
  auto& to = linksToDevice[link->peripheralDevice];
  to.insert(std::upper_bound(to.begin(), to.end(), link, linkOrder), link);
}

void Medium::removeLink(const std::shared_ptr<CentralCore>& c, const std::shared_ptr<Link>& link) {
  if (c) {
    auto& v = c->links;
    v.erase(std::remove(v.begin(), v.end(), link), v.end());
  }
  auto it = linksToDevice.find(link->peripheralDevice);
  if (it == linksToDevice.end()) return;
  auto& to = it->second;
  to.erase(std::remove(to.begin(), to.end(), link), to.end());
  if (to.empty()) linksToDevice.erase(it);
}

std::vector<std::shared_ptr<Link>> Medium::linksTo(std::uint64_t peripheralDevice) {
  auto it = linksToDevice.find(peripheralDevice);
  return it == linksToDevice.end() ? std::vector<std::shared_ptr<Link>>{} : it->second;
}

std::vector<std::shared_ptr<Link>> Medium::linksBetween(std::uint64_t a, std::uint64_t b) {
  // Central device a's links come first when a is the older device.
  if (a > b) std::swap(a, b);
  std::vector<std::shared_ptr<Link>> out;
  forEachLinkTo(b, [&](const std::shared_ptr<Link>& l) {
    if (l->centralDevice == a) out.push_back(l);
  });
  forEachLinkTo(a, [&](const std::shared_ptr<Link>& l) {
    if (l->centralDevice == b) out.push_back(l);
  });
  return out;
}

bool Medium::connectable(const Link& link) const {
  const DeviceRec* central = byIndex(link.centralDevice);
  const DeviceRec* remote = byIndex(link.peripheralDevice);
  if (!central || !remote || !usable(*remote) || !inRange(*central, *remote)) return false;
  if (remote->epoch != link.peripheral->remoteEpoch_) return false;
  if (remote->rawAdvertisement && remote->rawAdvertisement->connectable) return true;
  for (const auto& p : remote->peripherals)
    if (p->alive && p->advertising) return true;
  return false;
}

void Medium::retryPending(std::uint64_t peripheralDevice) {
  for (const auto& link : linksTo(peripheralDevice))
    if (link->state == Link::State::Pending) tryComplete(link);
}

void Medium::tryComplete(const std::shared_ptr<Link>& link) {
  if (link->state != Link::State::Pending || link->completionScheduled) return;
  DeviceRec* central = byIndex(link->centralDevice);
  if (!central) return;
  auto fault = connectFaults.find(PairKey{link->centralDevice, link->peripheralDevice});
  ConnectFault f = fault == connectFaults.end() ? ConnectFault::None : fault->second;
  if (f == ConnectFault::StayPending) return;
  if (f == ConnectFault::None && !connectable(*link)) return;
  link->completionScheduled = true;
  deliver(*central, config.connectDelay, [this, link, fail = f == ConnectFault::Fail]() -> Task {
    link->completionScheduled = false;
    auto c = link->central.lock();
    if (link->state != Link::State::Pending || !c || !c->alive) return {};
    DeviceRec& at = *c->device;
    if (fail) {
      trace(at, TraceKind::ConnectFailed, at.name, nameOf(link->peripheralDevice));
      link->state = Link::State::Closed;
      finishDisconnect(*link);
      removeLink(c, link);
    } else {
      if (!connectable(*link)) return {};  // stays pending; a later change retries
      DeviceRec* remote = byIndex(link->peripheralDevice);
      link->state = Link::State::Connected;
      link->centralIdentifier = identifierFor(*remote, at);
      link->peripheral->state_ = PeripheralState::Connected;
      trace(at, TraceKind::Connected, at.name, remote->name);
    }
    if (!c->delegate) return {};
    return [del = c->delegate, c, link, fail] {
      if (fail)
        del->didFailToConnectPeripheral(*c->self, link->peripheral, makeLinkError(LinkError::ConnectionFailed));
      else
        del->didConnectPeripheral(*c->self, link->peripheral);
    };
  });
}

// The central's view of an ended link (under the lock).
void Medium::finishDisconnect(Link& link) {
  auto& p = *link.peripheral;
  if (p.link_.get() != &link) return;
  p.link_.reset();
  p.state_ = PeripheralState::Disconnected;
  p.invalidateServices();
}

void Medium::endSubscriptions(Link& link, Duration delay) {
  DeviceRec* remote = byIndex(link.peripheralDevice);
  for (const auto& sub : link.subscriptions) {
    auto pm = sub.manager.lock();
    sub.remote->notifying_ = false;
    if (!remote || !pm || !pm->alive) continue;
    auto central = centralFor(*pm, link);
    deliver(*remote, delay, [this, pm, central, local = sub.local, linkId = link.id, from = link.centralDevice,
                             index = remote->index]() -> Task {
      DeviceRec* at = byIndex(index);
      if (!pm->alive || !at) return {};
      if (central->currentLink != linkId) {
        // A newer link of that central subscribed since: this end is not its own.
        trace(*at, TraceKind::Drop, nameOf(from), at->name, 0, "end of an earlier link");
        return {};
      }
      trace(*at, TraceKind::Unsubscribe, nameOf(from), at->name, 0, [&] { return shortUuidText(local->uuid()); });
      if (!pm->delegate) return {};
      return [del = pm->delegate, pm, central, local] { del->didUnsubscribeFromCharacteristic(*pm->self, central, local); };
    });
  }
  link.subscriptions.clear();
}

void Medium::endLink(const std::shared_ptr<Link>& link, End reason) {
  if (link->state == Link::State::Closed) return;
  bool wasConnected = link->state == Link::State::Connected;
  link->state = Link::State::Closed;
  link->requests.clear();
  link->requestInFlight = false;
  DeviceRec* remote = byIndex(link->peripheralDevice);
  if (remote) {
    for (const auto& pm : remote->peripherals) {
      auto& pend = pm->pending;
      pend.erase(std::remove_if(pend.begin(), pend.end(),
                                [&](const PendingAnswer& a) { return a.link.lock() == link; }),
                 pend.end());
    }
  }
  // What the peripheral side hears: the subscriptions end.
  if (wasConnected) {
    Duration delay = Duration::zero();
    switch (reason) {
      case End::Cancel:
      case End::Destroyed:
      case End::LocalOff:
        if (remote) delay = dueOnLink(*link, 0, *remote);
        break;
      case End::RemoteOff: delay = Duration::zero(); break;
      case End::Lost: delay = config.supervisionTimeout; break;
    }
    endSubscriptions(*link, delay);
  }
  auto c = link->central.lock();
  const char* why = "";
  std::optional<BleError> error;
  Duration delay = Duration::zero();
  switch (reason) {
    case End::Cancel: why = "cancelled"; break;
    case End::Destroyed: why = "manager gone"; break;
    case End::LocalOff: why = "radio off"; error = makeLinkError(LinkError::PoweredOff); break;
    case End::RemoteOff:
      why = "remote radio off";
      error = makeLinkError(LinkError::RemoteDisconnected);
      delay = latencyOf(link->centralDevice, link->peripheralDevice);
      break;
    case End::Lost:
      why = "link lost";
      error = makeLinkError(LinkError::ConnectionTimeout);
      delay = config.supervisionTimeout;
      break;
  }
  removeLink(c, link);
  if (!c || !c->alive || reason == End::Destroyed || !c->device) {
    DeviceRec* at = c && c->device ? c->device : remote;
    if (at) trace(*at, TraceKind::Disconnected, nameOf(link->centralDevice), nameOf(link->peripheralDevice), 0, why);
    finishDisconnect(*link);
    return;
  }
  if (link->peripheral->state_ == PeripheralState::Connected) link->peripheral->state_ = PeripheralState::Disconnecting;
  bool failed = !wasConnected && reason == End::LocalOff;
  deliver(*c->device, delay, [this, c, link, error, failed, why]() -> Task {
    // Reported onto the peripheral object only while no newer link of it exists.
    const bool current = !link->peripheral->link_ || link->peripheral->link_ == link;
    finishDisconnect(*link);
    if (!c->alive || !c->device) return {};
    if (!current) {
      trace(*c->device, TraceKind::Drop, nameOf(link->centralDevice), nameOf(link->peripheralDevice), 0,
            "end of an earlier link");
      return {};
    }
    trace(*c->device, TraceKind::Disconnected, nameOf(link->centralDevice),
          nameOf(link->peripheralDevice), 0, why);
    if (!c->delegate) return {};
    return [del = c->delegate, c, link, error, failed] {
      if (failed)
        del->didFailToConnectPeripheral(*c->self, link->peripheral, error);
      else
        del->didDisconnectPeripheral(*c->self, link->peripheral, error);
    };
  });
}

// ---- medium: attribute requests ----------------------------------------------------------------

std::shared_ptr<SimCentral> Medium::centralFor(PeripheralCore& p, const Link& link) {
  auto& slot = p.centrals[link.centralIdentifier];
  if (!slot) slot = std::make_shared<SimCentral>(link.centralIdentifier);
  return slot;
}

void Medium::enqueue(const std::shared_ptr<Link>& link, std::shared_ptr<Request> r) {
  link->requests.push_back(std::move(r));
  pump(link);
}

void Medium::pump(const std::shared_ptr<Link>& link) {
  if (link->requestInFlight || link->requests.empty() || link->state != Link::State::Connected) return;
  auto r = link->requests.front();
  link->requests.pop_front();
  link->requestInFlight = true;
  DeviceRec* central = byIndex(link->centralDevice);
  DeviceRec* remote = byIndex(link->peripheralDevice);
  if (!central || !remote) return;
  if (r->failLocally) {
    trace(*central, TraceKind::Drop, central->name, remote->name, r->value.size(), "write failed before sending");
    answer(link, r, *r->failLocally);
    return;
  }
  switch (r->kind) {
    case Request::Kind::DiscoverServices: trace(*central, TraceKind::DiscoverServices, central->name, remote->name); break;
    case Request::Kind::DiscoverCharacteristics:
      trace(*central, TraceKind::DiscoverCharacteristics, central->name, remote->name, 0, [&] { return shortUuidText(r->service->uuid_); });
      break;
    case Request::Kind::SetNotify:
      trace(*central, r->enable ? TraceKind::Subscribe : TraceKind::Unsubscribe, central->name, remote->name, 0,
            shortUuidText(r->characteristic->uuid_));
      break;
    case Request::Kind::Read: trace(*central, TraceKind::Read, central->name, remote->name); break;
    case Request::Kind::Write:
      trace(*central, TraceKind::Write, central->name, remote->name, r->value.size(), [&] { return hexPrefix(r->value); });
      break;
  }
  std::weak_ptr<Medium> wm = weak_from_this();
  post(*remote, dueOnLink(*link, 0, *central), [wm, link, r] {
    if (auto m = wm.lock()) m->arriveAtPeripheral(link, r);
  });
}

void Medium::arriveAtPeripheral(const std::shared_ptr<Link>& link, const std::shared_ptr<Request>& r) {
  std::unique_lock lock(mutex);
  DeviceRec* d = byIndex(link->peripheralDevice);
  if (!d) return;
  if (link->state != Link::State::Connected) {
    trace(*d, TraceKind::Drop, nameOf(link->centralDevice), d->name, r->value.size(), "request after the link ended");
    return;
  }
  if (r->kind == Request::Kind::DiscoverServices || r->kind == Request::Kind::DiscoverCharacteristics) {
    const int step = r->kind == Request::Kind::DiscoverServices ? 0 : 1;
    auto f = discoveryFaults.find({PairKey{link->centralDevice, link->peripheralDevice}, step});
    if (f != discoveryFaults.end() && f->second.first > 0) {
      const AttResult result = f->second.second;
      if (--f->second.first == 0) discoveryFaults.erase(f);
      answer(link, r, result);
      return;
    }
  }
  switch (r->kind) {
    case Request::Kind::DiscoverServices: {
      std::vector<std::shared_ptr<Published>> found;
      for (const auto& pub : d->gatt)
        if (pub->valid && pub->primary && (!r->filter || listed(*r->filter, pub->uuid))) found.push_back(pub);
      answer(link, r, AttResult::Success, found);
      return;
    }
    case Request::Kind::DiscoverCharacteristics: {
      const auto& pub = r->service->published_;
      if (!pub->valid) {
        answer(link, r, AttResult::InvalidHandle);
        return;
      }
      std::vector<MutableCharacteristicPtr> found;
      for (const auto& ch : pub->characteristics)
        if (!r->filter || listed(*r->filter, ch->uuid())) found.push_back(ch);
      answer(link, r, AttResult::Success, {}, found);
      return;
    }
    default: break;
  }
  // Requests on one characteristic: find its local side.
  auto service = r->characteristic->service_.lock();
  const auto& pub = service ? service->published_ : nullptr;
  auto pm = pub ? pub->owner.lock() : nullptr;
  if (!pub || !pub->valid || !pm || !pm->alive) {
    answer(link, r, AttResult::InvalidHandle);
    return;
  }
  const MutableCharacteristicPtr& local = r->characteristic->local_;
  auto central = centralFor(*pm, *link);
  if (r->kind == Request::Kind::SetNotify) {
    auto& subs = link->subscriptions;
    auto it = std::find_if(subs.begin(), subs.end(), [&](const Subscription& s) { return s.remote == r->characteristic; });
    bool changed = false;
    if (r->enable && it == subs.end()) {
      subs.push_back(Subscription{pm, local, r->characteristic});
      central->currentLink = link->id;
      changed = true;
    } else if (!r->enable && it != subs.end()) {
      subs.erase(it);
      changed = true;
    }
    answer(link, r, AttResult::Success);
    PeripheralManagerDelegate* del = pm->delegate;
    lock.unlock();
    if (!changed || !del) return;
    if (r->enable)
      del->didSubscribeToCharacteristic(*pm->self, central, local);
    else
      del->didUnsubscribeFromCharacteristic(*pm->self, central, local);
    return;
  }
  bool isRead = r->kind == Request::Kind::Read;
  std::uint8_t needProperty = isRead ? property::kRead : property::kWrite;
  std::uint8_t needPermission = isRead ? permission::kReadable : permission::kWriteable;
  if (!(local->properties() & needProperty) || !(local->permissions() & needPermission)) {
    answer(link, r, isRead ? AttResult::ReadNotPermitted : AttResult::WriteNotPermitted);
    return;
  }
  if (isRead) {
    if (auto fixed = local->value()) {
      if (r->offset > fixed->size()) {
        answer(link, r, AttResult::InvalidOffset);
        return;
      }
      answer(link, r, AttResult::Success, {}, {}, Bytes(fixed->begin() + static_cast<std::ptrdiff_t>(r->offset), fixed->end()));
      return;
    }
  }
  auto request = std::make_shared<AttRequest>(central, local, isRead ? Bytes{} : r->value, r->offset);
  pm->pending.push_back(PendingAnswer{request, link, r});
  PeripheralManagerDelegate* del = pm->delegate;
  lock.unlock();
  if (!del) return;
  if (isRead)
    del->didReceiveReadRequest(*pm->self, request);
  else
    del->didReceiveWriteRequests(*pm->self, {request});
}

void Medium::answer(const std::shared_ptr<Link>& link, const std::shared_ptr<Request>& r, AttResult result,
                    std::vector<std::shared_ptr<Published>> services, std::vector<MutableCharacteristicPtr> characteristics,
                    Bytes value) {
  DeviceRec* central = byIndex(link->centralDevice);
  DeviceRec* remote = byIndex(link->peripheralDevice);
  if (!central || !remote) return;
  if (r->loseAnswer) {
    trace(*remote, TraceKind::Drop, remote->name, central->name, 0,
          r->kind == Request::Kind::Read ? "read answer lost" : "write answer lost");
    return;  // the request stays in flight: the link carries nothing more
  }
  if (r->kind == Request::Kind::Write)
    trace(*remote, TraceKind::WriteAnswer, remote->name, central->name, 0, [&] { return std::to_string(static_cast<int>(result)); });
  // A value longer than a read answer carries: this piece, then a read of the rest from its offset.
  bool more = false;
  if (r->kind == Request::Kind::Read && result == AttResult::Success && value.size() > readCapacity(*link)) {
    value.resize(readCapacity(*link));
    more = true;
  }
  if (r->kind == Request::Kind::Read)
    trace(*remote, TraceKind::ReadAnswer, remote->name, central->name, value.size(), [&] { return hexPrefix(value); });
  Duration delay = r->failLocally ? dueOnLink(*link, 1, *central, latencyOf(link->centralDevice, link->peripheralDevice))
                                  : dueOnLink(*link, 1, *remote);
  deliver(*central, delay,
          [this, link, r, result, more, services = std::move(services),
           characteristics = std::move(characteristics), value = std::move(value)]() -> Task {
            std::optional<BleError> error;
            if (result != AttResult::Success) error = makeAttError(result);
            auto c = link->central.lock();
            if (link->state != Link::State::Connected || !c || !c->alive) return {};
            link->requestInFlight = false;
            auto p = link->peripheral;
            switch (r->kind) {
              case Request::Kind::DiscoverServices:
                for (const auto& pub : services) {
                  bool known = std::any_of(p->services_.begin(), p->services_.end(),
                                           [&](const auto& s) { return s->published_ == pub; });
                  if (!known) p->services_.push_back(std::make_shared<SimService>(weak_from_this(), pub, p));
                }
                break;
              case Request::Kind::DiscoverCharacteristics:
                for (const auto& ch : characteristics) {
                  auto& list = r->service->characteristics_;
                  bool known = std::any_of(list.begin(), list.end(), [&](const auto& x) { return x->local_ == ch; });
                  if (!known) list.push_back(std::make_shared<SimCharacteristic>(weak_from_this(), r->service, ch));
                }
                break;
              case Request::Kind::SetNotify:
                if (!error) r->characteristic->notifying_ = r->enable;
                break;
              case Request::Kind::Read:
                if (error) {
                  r->gathered.clear();
                  break;
                }
                r->gathered.insert(r->gathered.end(), value.begin(), value.end());
                if (more) {
                  r->offset += value.size();
                  link->requests.push_front(r);
                  pump(link);
                  return {};  // the delegate hears of the whole value only
                }
                r->characteristic->value_ = std::exchange(r->gathered, {});
                break;
              case Request::Kind::Write: break;
            }
            pump(link);
            if (!p->delegate_) return {};
            return [del = p->delegate_, p, r, error] { callPeripheralDelegate(del, *p, r, error); };
          });
}

// Services gone while the device stays on: each central that discovered one hears of it.
void Medium::invalidate(DeviceRec& d, const std::vector<std::shared_ptr<Published>>& removed) {
  if (removed.empty()) return;
  for (const auto& pub : removed) pub->valid = false;
  auto& g = d.gatt;
  g.erase(std::remove_if(g.begin(), g.end(), [](const auto& pub) { return !pub->valid; }), g.end());
  for (const auto& link : linksTo(d.index)) {
    if (link->state != Link::State::Connected) continue;
    auto& subs = link->subscriptions;
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [&](const Subscription& s) {
                                auto svc = s.remote->service_.lock();
                                return !svc || !svc->published_->valid;
                              }),
               subs.end());
    std::vector<std::shared_ptr<SimService>> gone;
    for (const auto& s : link->peripheral->services_)
      if (!s->published_->valid) gone.push_back(s);
    if (gone.empty()) continue;
    DeviceRec* central = byIndex(link->centralDevice);
    if (!central) continue;
    trace(d, TraceKind::ServicesInvalidated, d.name, central->name, 0, [&] { return shortUuidText(gone.front()->uuid_); });
    deliver(*central, dueOnLink(*link, 1, d), [link, gone]() -> Task {
      auto c = link->central.lock();
      if (link->state != Link::State::Connected || !c || !c->alive) return {};
      auto p = link->peripheral;
      for (const auto& s : gone) {
        s->invalidate();
        auto& v = p->services_;
        v.erase(std::remove(v.begin(), v.end(), s), v.end());
      }
      if (!p->delegate_) return {};
      return [del = p->delegate_, p, gone] { del->didModifyServices(*p, {gone.begin(), gone.end()}); };
    });
  }
}

void Medium::notifyReady(DeviceRec& d) {
  if (d.notifyInFlight >= d.notifyCapacity) return;
  for (const auto& p : d.peripherals) {
    if (!p->alive || !p->notifyRefused) continue;
    p->notifyRefused = false;
    deliver(d, Duration::zero(), [p]() -> Task {
      if (!p->alive || !p->delegate) return {};
      return [del = p->delegate, p] { del->peripheralManagerIsReadyToUpdateSubscribers(*p->self); };
    });
  }
}

// ---- SimRadio ----------------------------------------------------------------------------------

SimRadio::SimRadio(SimRadioConfig config) : medium_(std::make_shared<Medium>(config)) {}

SimRadio::~SimRadio() {
  // Managers that outlive the radio fall silent: their cores are marked gone.
  std::lock_guard lock(medium_->mutex);
  for (const auto& d : medium_->devices) {
    for (const auto& c : d->centrals) medium_->retire(*c);
    for (const auto& p : d->peripherals) p->alive = false;
  }
}

void SimRadio::attach(DeviceContext& device) {
  std::uint64_t attachId = 0;
  {
    std::lock_guard lock(medium_->mutex);
    if (medium_->byContext(&device)) return;
    auto d = std::make_unique<DeviceRec>();
    d->ctx = &device;
    d->index = medium_->nextDeviceIndex++;
    d->attachId = attachId = medium_->nextId++;
    d->name = device.name();
    d->notifyCapacity = medium_->config.notifyQueueCapacity;
    if (!medium_->epoch) medium_->epoch = device.clock().monotonicNow();
    if (medium_->byIndexTable.size() <= d->index) medium_->byIndexTable.resize(d->index + 1, nullptr);
    medium_->byIndexTable[d->index] = d.get();
    medium_->byContextTable[&device] = d.get();
    medium_->devices.push_back(std::move(d));
  }
  installBleBackend(device, std::make_shared<SimBackend>(medium_, &device, attachId));
}

void SimRadio::attach(tw::platform::sim::SimWorld& world) {
  for (auto* d : world.devices()) attach(*d);
}

void SimRadio::detach(DeviceContext& device) {
  {
    std::lock_guard lock(medium_->mutex);
    auto* d = medium_->byContext(&device);
    if (!d) return;
    medium_->detachDevice(*d);
  }
  installBleBackend(device, nullptr);
}

namespace {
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
}  // namespace

void SimRadio::setInRange(DeviceContext& a, DeviceContext& b, bool inRange) {
  withPair(*medium_, a, b, [&](DeviceRec& da, DeviceRec& db) {
    if (da.index == db.index) return;
    if (medium_->inRange(da, db) == inRange) return;
    medium_->trace(da, TraceKind::Range, da.name, db.name, 0, inRange ? "in range" : "out of range");
    auto toggle = [](std::vector<std::uint64_t>& v, std::uint64_t x) {
      auto at = std::lower_bound(v.begin(), v.end(), x);
      if (at != v.end() && *at == x)
        v.erase(at);
      else
        v.insert(at, x);
    };
    toggle(da.rangeExceptions, db.index);
    toggle(db.rangeExceptions, da.index);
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
    medium_->updateRadio(d, false);
  });
}

bool SimRadio::isPowered(DeviceContext& device) const {
  bool r = false;
  withDevice(*medium_, device, [&](DeviceRec& d) { r = d.powered; });
  return r;
}

void SimRadio::setAuthorization(DeviceContext& device, Authorization authorization) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    d.authorization = authorization;
    medium_->trace(d, TraceKind::Authorization, d.name, "", 0, std::to_string(static_cast<int>(authorization)));
    medium_->updateRadio(d, true);
  });
}

void SimRadio::rotateIdentifier(DeviceContext& device) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    ++d.epoch;
    medium_->trace(d, TraceKind::IdentifierRotated, d.name, "");
  });
}

void SimRadio::setLinkLatency(DeviceContext& a, DeviceContext& b, Duration latency) {
  withPair(*medium_, a, b,
           [&](DeviceRec& da, DeviceRec& db) { medium_->latency[unordered(da.index, db.index)] = latency; });
}

void SimRadio::setNotifyQueueCapacity(DeviceContext& device, std::size_t capacity) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    d.notifyCapacity = capacity;
    medium_->notifyReady(d);
  });
}

void SimRadio::setMaximumWriteLength(DeviceContext& central, DeviceContext& peripheral, std::size_t length) {
  withPair(*medium_, central, peripheral,
           [&](DeviceRec& c, DeviceRec& p) { medium_->maxWrite[PairKey{c.index, p.index}] = length; });
}

void SimRadio::setConnectFault(DeviceContext& central, DeviceContext& peripheral, ConnectFault fault) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (fault == ConnectFault::None)
      medium_->connectFaults.erase(PairKey{c.index, p.index});
    else
      medium_->connectFaults[PairKey{c.index, p.index}] = fault;
    medium_->retryPending(p.index);
  });
}

void SimRadio::dropLinks(DeviceContext& a, DeviceContext& b) {
  withPair(*medium_, a, b, [&](DeviceRec& da, DeviceRec& db) {
    for (const auto& link : medium_->linksBetween(da.index, db.index))
      if (link->state == Link::State::Connected) medium_->endLink(link, Medium::End::Lost);
  });
}

void SimRadio::failNextWrites(DeviceContext& central, DeviceContext& peripheral, int count, AttResult result) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (count <= 0)
      medium_->failWrites.erase(PairKey{c.index, p.index});
    else
      medium_->failWrites[PairKey{c.index, p.index}] = {count, result};
  });
}

void SimRadio::loseNextReadAnswers(DeviceContext& central, DeviceContext& peripheral, int count) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (count <= 0)
      medium_->loseReadAnswers.erase(PairKey{c.index, p.index});
    else
      medium_->loseReadAnswers[PairKey{c.index, p.index}] = count;
  });
}

void SimRadio::readNextWithOffset(DeviceContext& central, DeviceContext& peripheral, std::size_t offset, int count) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (count <= 0)
      medium_->readOffsets.erase(PairKey{c.index, p.index});
    else
      medium_->readOffsets[PairKey{c.index, p.index}] = {count, offset};
  });
}

void SimRadio::failNextDiscoveries(DeviceContext& central, DeviceContext& peripheral, DiscoveryStep step, int count,
                                   AttResult result) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    const auto key = std::pair{PairKey{c.index, p.index}, step == DiscoveryStep::Services ? 0 : 1};
    if (count <= 0)
      medium_->discoveryFaults.erase(key);
    else
      medium_->discoveryFaults[key] = {count, result};
  });
}

void SimRadio::stopNotifications(DeviceContext& peripheral, DeviceContext& central) {
  withPair(*medium_, peripheral, central, [&](DeviceRec& p, DeviceRec& c) { medium_->stopNotifications(p, c); });
}

void SimRadio::setResetting(DeviceContext& device, bool resetting) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    if (d.resetting == resetting) return;
    d.resetting = resetting;
    medium_->trace(d, TraceKind::Power, d.name, "", 0, resetting ? "resetting" : "reset done");
    medium_->updateRadio(d, false);
  });
}

void SimRadio::setLatencyJitter(Duration jitter) {
  std::lock_guard lock(medium_->mutex);
  medium_->latencyJitter = jitter;
}

void SimRadio::loseNextWriteAnswers(DeviceContext& central, DeviceContext& peripheral, int count) {
  withPair(*medium_, central, peripheral, [&](DeviceRec& c, DeviceRec& p) {
    if (count <= 0)
      medium_->loseAnswers.erase(PairKey{c.index, p.index});
    else
      medium_->loseAnswers[PairKey{c.index, p.index}] = count;
  });
}

void SimRadio::startRawAdvertising(DeviceContext& device, AdvertisementData advertisement) {
  withDevice(*medium_, device, [&](DeviceRec& d) {
    if (!usable(d)) return;
    d.rawAdvertisement = std::move(advertisement);
    ++d.rawGeneration;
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

std::vector<TraceEvent> SimRadio::trace() const {
  std::lock_guard lock(medium_->mutex);
  return medium_->traceEvents;
}

std::size_t SimRadio::traceDropped() const {
  std::lock_guard lock(medium_->mutex);
  return medium_->traceDropped;
}

std::string SimRadio::traceText() const { return formatTrace(trace()); }

void SimRadio::clearTrace() {
  std::lock_guard lock(medium_->mutex);
  medium_->traceEvents.clear();
  medium_->traceDropped = 0;
}

const char* traceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Advertisement: return "advertisement";
    case TraceKind::ConnectRequest: return "connect";
    case TraceKind::Connected: return "connected";
    case TraceKind::ConnectFailed: return "connect-failed";
    case TraceKind::Disconnected: return "disconnected";
    case TraceKind::DiscoverServices: return "discover-services";
    case TraceKind::DiscoverCharacteristics: return "discover-characteristics";
    case TraceKind::Subscribe: return "subscribe";
    case TraceKind::Unsubscribe: return "unsubscribe";
    case TraceKind::Write: return "write";
    case TraceKind::WriteAnswer: return "write-answer";
    case TraceKind::Read: return "read";
    case TraceKind::ReadAnswer: return "read-answer";
    case TraceKind::Notify: return "notify";
    case TraceKind::NotifyRefused: return "notify-refused";
    case TraceKind::ServicesInvalidated: return "services-invalidated";
    case TraceKind::Drop: return "drop";
    case TraceKind::Power: return "power";
    case TraceKind::Range: return "range";
    case TraceKind::IdentifierRotated: return "identifier-rotated";
    case TraceKind::Authorization: return "authorization";
  }
  return "?";
}

std::string formatTrace(const std::vector<TraceEvent>& events) {
  std::string out;
  char buf[64];
  for (const auto& e : events) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.time).count();
    std::snprintf(buf, sizeof buf, "%10.6f ", static_cast<double>(us) / 1e6);
    out += buf;
    out += traceKindName(e.kind);
    out += ' ';
    out += e.from;
    if (!e.to.empty()) {
      out += " -> ";
      out += e.to;
    }
    if (e.bytes) {
      out += " (";
      out += std::to_string(e.bytes);
      out += " bytes)";
    }
    if (!e.detail.empty()) {
      out += ' ';
      out += e.detail;
    }
    out += '\n';
  }
  return out;
}

}  // namespace tw::platform::ble::sim
