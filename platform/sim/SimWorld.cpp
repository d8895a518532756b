/*
 * Runs simulated devices on one virtual clock, with no threads of its own. Each queue posts into a
 * single map ordered by due time and submission; runUntilIdle, advance and runUntil take entries
 * from it through step, which moves the clock to the entry's due time and runs the task on the
 * calling thread. Each entry carries its device's id, so a device's work can be purged when it is
 * removed, relaunched or destroyed. The map's mutex is never held while a task runs or is
 * destroyed, because either may post more work.
 */
#include "platform/sim/SimWorld.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "platform/Files.h"
#include "platform/QueueScope.h"
#include "platform/RepeatingTimer.h"
#include "platform/sim/SimHttp.h"
#include "platform/sim/SimNetwork.h"

namespace tw::platform::sim {

// ---- keychain and defaults ---------------------------------------------------------------------

void SimKeychain::lockForCalls(int calls) {
  std::lock_guard lock(mutex_);
  // Counts refused calls of admit, not time; a negative count is taken as 0.
  lockedCalls_ = std::max(calls, 0);
}

void SimKeychain::lock() {
  std::lock_guard lock(mutex_);
  locked_ = true;
}

void SimKeychain::unlock() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  // Ends both kinds of lock, so what is left of a lockForCalls count does not outlive an unlock.
  lockedCalls_ = 0;
}

void SimKeychain::failChange(int n) {
  std::lock_guard lock(mutex_);
  changesUntilFailure_ = std::max(n, 0);
}

bool SimKeychain::persist(const std::vector<KeychainItem>& /*items*/) {
  std::lock_guard lock(mutex_);
  if (changesUntilFailure_ == 0) return true;
  // After failChange(2) the first change leaves 1 and passes, the second reaches 0 and fails, and
  // later ones pass at the test above.
  return --changesUntilFailure_ != 0;
}

OSStatus SimKeychain::admit() {
  std::lock_guard lock(mutex_);
  // Tested before the count, so calls refused by the full lock do not use up lockedCalls_.
  if (locked_) return kStatusInteractionNotAllowed;
  if (lockedCalls_ > 0) {
    --lockedCalls_;
    return kStatusInteractionNotAllowed;
  }
  return kStatusSuccess;
}

// ---- queues, clock, backend --------------------------------------------------------------------

namespace {

class SimBackend;

// A queue holds no tasks itself; it labels entries in the world's map. Entries and callers share
// ownership, so a queue can outlive its backend. After detach, post drops work silently, while
// device() and therefore sync throw std::logic_error.
class SimQueue final : public Queue, public std::enable_shared_from_this<SimQueue> {
 public:
  SimQueue(SimWorld::Impl& world, SimBackend& backend, std::string label, bool serial)
      : world_(world), backend_(&backend), label_(std::move(label)), serial_(serial) {}

  void async(Task task) override { post(Duration::zero(), std::move(task)); }
  void asyncAfter(Duration delay, Task task) override { post(std::max(delay, Duration::zero()), std::move(task)); }
  // Runs at once on the caller, ahead of anything already queued here. It neither moves the clock
  // nor counts towards the task cap.
  void sync(Task task) override {
    QueueScope scope(*this, &device());
    task();
  }
  bool isCurrent() const override { return currentQueue() == this; }
  bool isSerial() const override { return serial_; }
  const std::string& label() const override { return label_; }
  DeviceContext& device() const override;

  bool isGlobal() const { return !serial_; }
  void detach() { backend_.store(nullptr); }

 private:
  void post(Duration delay, Task task);

  SimWorld::Impl& world_;
  std::atomic<SimBackend*> backend_;
  std::string label_;
  bool serial_;
};

// Both times derive from the world's elapsed time, so they stand still while a task runs, unless
// that task itself runs the world.
class SimClock final : public Clock {
 public:
  explicit SimClock(const SimWorld::Impl& world) : world_(world) {}
  MonoTime monotonicNow() const override;
  WallTime wallNow() const override;
  int timeZoneOffsetSeconds(WallTime) const override { return zoneOffset.load(); }
  std::atomic<int> zoneOffset{0};

 private:
  const SimWorld::Impl& world_;
};

class SimBackend final : public DeviceBackend {
 public:
  SimBackend(SimWorld::Impl& world, int id) : world_(world), id_(id), clock_(world) {
    main_ = makeQueue("main", true);
    global_ = makeQueue("global.default", false);
  }
  ~SimBackend() override;

  Clock& clock() override { return clock_; }
  Queue& mainQueue() override { return *main_; }
  Queue& globalQueue() override { return *global_; }
  QueuePtr makeSerialQueue(const std::string& label) override { return makeQueue(label, true); }
  TimerPtr makeTimer(Queue& queue, Duration interval, Duration leeway) override {
    auto* q = dynamic_cast<SimQueue*>(&queue);
    if (!q) return nullptr;  // a queue of another backend
    return std::make_shared<RepeatingTimer>(q->shared_from_this(), clock_, interval, leeway);
  }
  Keychain& keychain() override { return keychain_; }
  UserDefaults& userDefaults() override { return defaults_; }
  bool identifierBytes(std::uint8_t* out, std::size_t size) override {
    std::lock_guard lock(randomMutex_);
    // Takes the top byte of one 64-bit draw per output byte. The seed depends only on the device
    // id, so a repeated run making the same calls gets the same bytes.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(random_() >> 56);
    return true;
  }
  std::shared_ptr<HttpClient> makeHttpClient(DeviceContext& d) override { return std::make_shared<SimHttpClient>(d); }
  std::shared_ptr<NetworkEnvironment> makeNetworkEnvironment(DeviceContext& d) override {
    return std::make_shared<SimNetwork>(d);
  }

  int id() const { return id_; }
  // Set by addDevice once the context is constructed. Until then a queue accepts posts, but its
  // device() throws.
  DeviceContext* device = nullptr;
  SimClock& simClock() { return clock_; }
  SimKeychain& simKeychain() { return keychain_; }
  SimUserDefaults& simDefaults() { return defaults_; }

 private:
  std::shared_ptr<SimQueue> makeQueue(const std::string& label, bool serial) {
    auto q = std::make_shared<SimQueue>(world_, *this, label, serial);
    std::lock_guard lock(queuesMutex_);
    // Queues are held weakly, only so that the destructor can detach them; pruning here keeps the
    // list from growing with short-lived queues.
    std::erase_if(queues_, [](const std::weak_ptr<SimQueue>& w) { return w.expired(); });
    queues_.push_back(q);
    return q;
  }

  SimWorld::Impl& world_;
  int id_;
  std::mutex randomMutex_;
  std::mt19937_64 random_{0x5eed0000u + static_cast<std::uint64_t>(id_)};  // one stream per device
  SimClock clock_;
  SimKeychain keychain_;
  SimUserDefaults defaults_;
  std::mutex queuesMutex_;
  std::vector<std::weak_ptr<SimQueue>> queues_;
  std::shared_ptr<SimQueue> main_;
  std::shared_ptr<SimQueue> global_;
};

// The id is stored beside the queue so that purge can match an entry without asking a queue that
// may already be detached.
struct Entry {
  std::shared_ptr<SimQueue> queue;
  Task task;
  int device;
};

// The context owns the backend, so the raw pointer is valid only as long as context is.
struct DeviceSlot {
  std::unique_ptr<DeviceContext> context;
  SimBackend* backend;
  std::filesystem::path home;
};

}  // namespace

struct SimWorld::Impl {
  using Key = std::pair<Duration::rep, std::uint64_t>;  // (due, submission)

  mutable std::mutex mutex;
  std::map<Key, Entry> entries;
  std::uint64_t nextSeq = 0;
  std::atomic<Duration::rep> elapsed{0};
  std::atomic<Clock::WallTime::rep> epoch{
      std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::seconds(1488369600)).count()};
  std::optional<std::mt19937_64> rng;
  // With a shuffle seed: global-queue entries not yet due (ordered) and those due by now (in no
  // order, so that a seeded pick and its removal take constant time).
  std::set<Key> globalPending;
  std::vector<Key> globalReady;
  std::size_t maxTasks = 200000;
  std::vector<DeviceSlot> devices;
  int nextDeviceId = 1;
  std::filesystem::path root;

  void post(std::shared_ptr<SimQueue> queue, int device, Duration delay, Task task) {
    std::lock_guard lock(mutex);
    // The sequence number breaks ties, so tasks with the same due time keep their posting order.
    // Reading the elapsed time under the mutex keeps take from moving it between this and the
    // insertion.
    const Key key{elapsed.load() + delay.count(), nextSeq++};
    if (rng && queue->isGlobal()) globalPending.insert(key);
    entries.emplace(key, Entry{std::move(queue), std::move(task), device});
  }

  // Called with the mutex held, whenever the seed changes.
  void indexGlobalEntries() {
    // Entries already due also go to globalPending; the next seeded take moves them to
    // globalReady.
    globalPending.clear();
    globalReady.clear();
    if (!rng) return;
    for (const auto& [key, entry] : entries)
      if (entry.queue->isGlobal()) globalPending.insert(key);
  }

  // Drops the device's queued work (all when device is 0); the tasks die outside the lock, as their
  // captures may queue more.
  void purge(int device) {
    // Declared outside the locked block so that it is destroyed after the mutex is released.
    std::vector<Entry> dropped;
    {
      std::lock_guard lock(mutex);
      for (auto it = entries.begin(); it != entries.end();) {
        if (device == 0 || it->second.device == device) {
          globalPending.erase(it->first);
          dropped.push_back(std::move(it->second));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
      // globalReady has no order to search by, so its stale keys are found by looking each one up
      // in entries.
      std::erase_if(globalReady, [&](const Key& k) { return !entries.count(k); });
    }
  }

  // Takes the next task due no later than `limit`, moving the clock to its due time.
  std::optional<Entry> take(Duration::rep limit) {
    std::lock_guard lock(mutex);
    // The map's first key is the earliest due time, so when it is past the limit nothing else can
    // run either.
    if (entries.empty() || entries.begin()->first.first > limit) return std::nullopt;
    auto chosen = entries.begin();
    // The maximum keeps the clock from going back when an entry's due time has already passed.
    const auto now = std::max(elapsed.load(), chosen->first.first);
    // Only a global entry at the head starts a draw; serial entries keep their order among
    // themselves. With global entries due at 5, 5 and 8 and the clock at 0, now becomes 5 and the
    // draw is between the first two. A global entry so drawn may overtake a serial one submitted
    // before it.
    if (rng && chosen->second.queue->isGlobal()) {
      // Every global entry due by now is a candidate; the earliest entry is one of them.
      while (!globalPending.empty() && globalPending.begin()->first <= now) {
        globalReady.push_back(*globalPending.begin());
        globalPending.erase(globalPending.begin());
      }
      // The head entry is in globalReady by now, so the size is not zero. This depends on post and
      // indexGlobalEntries having indexed each global entry while a seed is set.
      const std::size_t i = static_cast<std::size_t>((*rng)() % globalReady.size());
      const Key key = globalReady[i];
      // The last key fills the gap, which avoids shifting the others.
      globalReady[i] = globalReady.back();
      globalReady.pop_back();
      chosen = entries.find(key);
    }
    // Stored before the task runs, so the task reads its own due time as the current time.
    elapsed.store(now);
    Entry e = std::move(chosen->second);
    entries.erase(chosen);
    return e;
  }

  bool step(Duration::rep limit, std::size_t& count) {
    auto e = take(limit);
    if (!e) return false;
    // The count belongs to one run call and starts at 0 there. With a cap of 3, the fourth entry
    // throws; it has already left the map and is dropped without running.
    if (++count > maxTasks)
      throw SimRunawayError("SimWorld: more than " + std::to_string(maxTasks) +
                            " tasks in one run; a task or timer keeps rescheduling itself? (queue \"" +
                            e->queue->label() + "\")");
    QueueScope scope(*e->queue, &e->queue->device());
    e->task();
    return true;
  }

  // The reference points into the devices vector, so adding or removing a device invalidates it.
  DeviceSlot& slotOf(DeviceContext& device) {
    for (auto& s : devices)
      if (s.context.get() == &device) return s;
    throw std::invalid_argument("SimWorld: device \"" + device.name() + "\" is not in this world");
  }
};

namespace {

DeviceContext& SimQueue::device() const {
  SimBackend* b = backend_.load();
  if (!b || !b->device) throw std::logic_error("SimQueue \"" + label_ + "\": its device is gone");
  return *b->device;
}

void SimQueue::post(Duration delay, Task task) {
  SimBackend* b = backend_.load();
  if (!b) return;  // the device is gone: its work is dropped
  world_.post(shared_from_this(), b->id(), delay, std::move(task));
}

Clock::MonoTime SimClock::monotonicNow() const {
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(Duration(world_.elapsed.load())));
}

Clock::WallTime SimClock::wallNow() const {
  return WallTime(WallTime::duration(world_.epoch.load())) +
         std::chrono::duration_cast<WallTime::duration>(Duration(world_.elapsed.load()));
}

SimBackend::~SimBackend() {
  // Purged before the detach, so the captures of dropped tasks are destroyed while their queues
  // can still reach this backend.
  world_.purge(id_);
  std::lock_guard lock(queuesMutex_);
  for (auto& w : queues_)
    if (auto q = w.lock()) q->detach();
}

}  // namespace

// ---- the world ---------------------------------------------------------------------------------

SimWorld::SimWorld() : impl_(std::make_unique<Impl>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tw-sim-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "SimWorld: mkdtemp");
  impl_->root = pattern;
}

SimWorld::~SimWorld() {
  // Queued tasks go first, while the devices their captures may refer to still exist.
  impl_->purge(0);
  while (!impl_->devices.empty()) {
    auto slot = std::move(impl_->devices.back());
    // The slot leaves the list before its context is destroyed, so devices() does not show a
    // device that is going down. The newest device goes first.
    impl_->devices.pop_back();
    slot.context.reset();
  }
  // Drops what the devices queued during their destruction.
  impl_->purge(0);
  std::error_code ec;
  std::filesystem::remove_all(impl_->root, ec);
}

DeviceContext& SimWorld::addDevice(const std::string& name, BundleInfo bundle) {
  const int id = impl_->nextDeviceId++;
  std::string component = safeFileComponent(name);
  // The id keeps the directories of devices with equal names apart: the first device "Anna" gets
  // "1-Anna", and a name with no usable component just "1".
  auto home = impl_->root / (std::to_string(id) + (component.empty() ? "" : "-" + component));
  auto documents = home / "Documents";
  std::filesystem::create_directories(documents);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  auto backend = std::make_unique<SimBackend>(*impl_, id);
  SimBackend* raw = backend.get();
  auto context = std::make_unique<DeviceContext>(name, std::move(backend), documents, std::move(bundle));
  raw->device = context.get();
  impl_->devices.push_back(DeviceSlot{std::move(context), raw, home});
  // The context is held by pointer, so this reference survives growth of the vector and ends with
  // removeDevice or the world.
  return *impl_->devices.back().context;
}

void SimWorld::removeDevice(DeviceContext& device) {
  auto& slot = impl_->slotOf(device);
  impl_->purge(slot.backend->id());
  // Moving the slot leaves a null context behind, which is how the next line finds the entry to
  // erase. The moved copy keeps the home path usable after the context is gone, when the caller's
  // reference is no longer valid.
  DeviceSlot taken = std::move(slot);
  std::erase_if(impl_->devices, [](const DeviceSlot& s) { return !s.context; });
  taken.context.reset();
  std::error_code ec;
  std::filesystem::remove_all(taken.home, ec);
}

std::vector<DeviceContext*> SimWorld::devices() const {
  std::vector<DeviceContext*> out;
  for (const auto& s : impl_->devices) out.push_back(s.context.get());
  return out;
}

Duration SimWorld::now() const { return Duration(impl_->elapsed.load()); }

// The epoch is the wall time at elapsed zero, not at the call: set after 10 seconds have run,
// wallNow() reads epoch plus 10 seconds. Due times do not change.
void SimWorld::setWallEpoch(Clock::WallTime epoch) { impl_->epoch.store(epoch.time_since_epoch().count()); }

Clock::WallTime SimWorld::wallEpoch() const { return Clock::WallTime(Clock::WallTime::duration(impl_->epoch.load())); }

void SimWorld::setTimeZoneOffset(DeviceContext& device, int secondsEastOfGMT) {
  impl_->slotOf(device).backend->simClock().zoneOffset.store(secondsEastOfGMT);
}

std::size_t SimWorld::runUntilIdle() {
  std::size_t count = 0;
  // The limit is the present time, so tasks posted without delay by running tasks are run too,
  // while later ones stay queued and the clock does not move.
  while (impl_->step(impl_->elapsed.load(), count)) {
  }
  return count;
}

std::size_t SimWorld::advance(Duration duration) {
  // Fixed before the first task, so tasks that move the clock do not extend the run. From 10 s,
  // advance(5 s) runs a task due at 12 s and one it posts for 14 s, leaves one due at 16 s, and
  // ends at 15 s.
  const auto target = impl_->elapsed.load() + std::max(duration, Duration::zero()).count();
  std::size_t count = 0;
  while (impl_->step(target, count)) {
  }
  // Covers the stretch after the last task, or the whole duration when nothing was due.
  impl_->elapsed.store(std::max(impl_->elapsed.load(), target));
  return count;
}

bool SimWorld::runUntil(const std::function<bool()>& done, Duration limit) {
  const auto target = impl_->elapsed.load() + std::max(limit, Duration::zero()).count();
  std::size_t count = 0;
  // Tested before each task: if it already holds, nothing runs, and on success the clock stays at
  // the last task's time instead of going on to the limit.
  while (!done()) {
    if (!impl_->step(target, count)) {
      impl_->elapsed.store(std::max(impl_->elapsed.load(), target));
      // Asked again because the condition may depend on the clock, which has just moved to the
      // limit.
      return done();
    }
  }
  return true;
}

std::size_t SimWorld::pendingTasks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

std::optional<Duration> SimWorld::nextDueTime() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->entries.empty()) return std::nullopt;
  // A point on the world's clock, to be compared with now(), not a remaining delay.
  return Duration(impl_->entries.begin()->first.first);
}

void SimWorld::setMaxTasksPerRun(std::size_t cap) { impl_->maxTasks = cap; }

void SimWorld::setShuffleSeed(std::optional<std::uint64_t> seed) {
  std::lock_guard lock(impl_->mutex);
  // Setting a seed again restarts its sequence, even when the value is the same.
  if (seed)
    impl_->rng.emplace(*seed);
  else
    impl_->rng.reset();
  // Done under the same lock as the change of seed, since take relies on the index as soon as a
  // generator is present.
  impl_->indexGlobalEntries();
}

void SimWorld::relaunch(DeviceContext& device) {
  const int id = impl_->slotOf(device).backend->id();
  // Queued tasks are destroyed before the states their captures may refer to are reset. The clock,
  // the keychain and the user defaults are not touched here.
  impl_->purge(id);
  device.resetState();
  impl_->purge(id);  // what the states queued while they went down
}

void SimWorld::reinstall(DeviceContext& device) {
  relaunch(device);
  // The keychain is left as it is, so its items outlast a reinstall.
  impl_->slotOf(device).backend->simDefaults().clear();
  std::error_code ec;
  // Empties the documents directory but keeps the directory itself, as the device goes on using
  // that path.
  for (const auto& entry : std::filesystem::directory_iterator(device.documentsDirectory(), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

SimKeychain& SimWorld::keychain(DeviceContext& device) { return impl_->slotOf(device).backend->simKeychain(); }

SimUserDefaults& SimWorld::userDefaults(DeviceContext& device) {
  return impl_->slotOf(device).backend->simDefaults();
}

}  // namespace tw::platform::sim
