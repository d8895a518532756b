#include "platform/real/RealBackend.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <thread>

#include "platform/Files.h"
#include "platform/QueueScope.h"
#include "platform/RepeatingTimer.h"

namespace tw::platform::real {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  // The offset is the one in force at `t`, not now, so daylight saving is taken into account: a
  // zone two hours east of UTC gives 7200, one five hours west gives -18000. A failed conversion
  // gives 0.
  int timeZoneOffsetSeconds(WallTime t) const override {
    const time_t secs = std::chrono::system_clock::to_time_t(t);
    tm local{};
    if (!::localtime_r(&secs, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff);
  }
};

class RealQueue;

// The work list of a serial queue. While tasks are queued the state keeps its queue alive, as
// queued work does on the platform. A serial queue runs on the shared pool: `scheduled` holds from
// the moment it has work until its last task is over (it waits on the ready list, a worker runs one
// of its tasks, or a sync runs inline), so at most one of its tasks runs at a time, in order. The
// main queue instead has a thread of its own or the host's pump, which wait on `cv`.
struct SerialState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  std::shared_ptr<RealQueue> keepAlive;
  RealQueue* queue = nullptr;
  bool stop = false;
  bool scheduled = false;
};

}  // namespace

struct RealBackend::Core {
  RealClock clock;
  std::atomic<DeviceContext*> device{nullptr};
  std::atomic<bool> stopped{false};
  bool ownMainThread = true;
  std::filesystem::path dataDirectory;
  std::atomic<std::thread::id> mainThreadId{};

  // Delayed work.
  std::mutex timerMutex;
  std::condition_variable timerCv;
  // Ordered by due time, then by sequence number, so the first entry is the next to run. Two
  // entries due at the same instant with numbers 7 and 8 run in that order instead of colliding on
  // one key.
  std::map<std::pair<Clock::MonoTime, std::uint64_t>, std::function<void()>> timers;
  std::uint64_t timerSeq = 0;
  std::thread timerThread;

  // The shared pool: the global queue's tasks and the serial queues' turns, in the order they
  // became ready. A worker blocked in sync() is replaced while it waits (`blocked`), so waiting
  // work never starves the pool; the extra threads leave once idle.
  struct Ready {
    Task task;                            // a global task, or
    std::shared_ptr<SerialState> serial;  // the turn of a serial queue
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::mutex poolMutex;
  std::condition_variable poolCv;
  std::deque<Ready> ready;
  std::list<Worker> workers;
  std::size_t poolSize = 2;
  std::size_t liveWorkers = 0;
  std::size_t blocked = 0;

  std::thread mainThread;
  std::shared_ptr<RealQueue> main;
  std::shared_ptr<RealQueue> global;
  std::unique_ptr<FileKeychain> keychain;
  std::unique_ptr<FileUserDefaults> defaults;

  void schedule(Clock::MonoTime due, std::function<void()> fn) {
    {
      std::lock_guard lock(timerMutex);
      if (stopped) return;
      timers.emplace(std::make_pair(due, timerSeq++), std::move(fn));
    }
    // The new entry may be due before the one the timer thread is sleeping for, so the thread is
    // woken to look at the front again.
    timerCv.notify_one();
  }

  void timerLoop() {
    std::unique_lock lock(timerMutex);
    while (!stopped) {
      if (timers.empty()) {
        timerCv.wait(lock);
        continue;
      }
      auto it = timers.begin();
      if (it->first.first <= std::chrono::steady_clock::now()) {
        auto fn = std::move(it->second);
        timers.erase(it);
        lock.unlock();
        fn();
        // The closure holds a reference to its target queue. Dropping it before the lock is
        // retaken keeps a queue's destructor from running under timerMutex.
        fn = nullptr;
        lock.lock();
        continue;
      }
      timerCv.wait_until(lock, it->first.first);
    }
  }

  void poolPush(Task task) {
    {
      std::lock_guard lock(poolMutex);
      if (stopped) return;
      ready.push_back({std::move(task), nullptr});
    }
    poolCv.notify_one();
  }
  // Puts a serial queue's next turn on the ready list; after the shutdown its work is dropped.
  void pushTurn(const std::shared_ptr<SerialState>& state) {
    {
      std::lock_guard lock(poolMutex);
      if (!stopped) {
        ready.push_back({nullptr, state});
        poolCv.notify_one();
        return;
      }
    }
    dropWork(*state);
  }
  // Runs the next task of a serial queue whose turn it is.
  void runTurn(const std::shared_ptr<SerialState>& state);
  // A task of a serial queue is over: give the queue its next turn or let it go idle.
  void endTurn(const std::shared_ptr<SerialState>& state);
  static void dropWork(SerialState& state);

  void startWorker();  // under poolMutex
  void poolLoop(Worker& self);
  bool onPoolThread() const;
  void beginBlocking();
  void endBlocking();
  void shutdown();
};

namespace {

thread_local const RealBackend::Core* tlsPool = nullptr;

class RealQueue final : public Queue, public std::enable_shared_from_this<RealQueue> {
 public:
  enum class Kind { Serial, Main, Global };

  // A serial queue keeps the core alive (the host may hold it longest); the main and global queues
  // belong to the core.
  RealQueue(RealBackend::Core& core, Kind kind, std::string label, std::shared_ptr<void> keepCore = nullptr)
      : core_(core), keepCore_(std::move(keepCore)), kind_(kind), label_(std::move(label)) {
    // The global queue has no state of its own: its tasks go to the core's pool, so state_ stays
    // null and must not be used for that kind.
    if (kind_ != Kind::Global) {
      state_ = std::make_shared<SerialState>();
      state_->queue = this;
    }
  }

  ~RealQueue() override {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
  }

  void async(Task task) override {
    if (core_.stopped) return;
    if (kind_ == Kind::Global) {
      core_.poolPush(std::move(task));
      return;
    }
    bool startTurn = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stop) return;
      state_->tasks.push_back(std::move(task));
      if (!state_->keepAlive) state_->keepAlive = shared_from_this();
      if (kind_ == Kind::Serial && !state_->scheduled) state_->scheduled = startTurn = true;
    }
    if (kind_ == Kind::Main)
      state_->cv.notify_one();
    else if (startTurn)
      core_.pushTurn(state_);
  }

  void asyncAfter(Duration delay, Task task) override {
    if (delay <= Duration::zero()) {
      async(std::move(task));
      return;
    }
    const auto due = core_.clock.monotonicNow() + std::chrono::duration_cast<Clock::MonoTime::duration>(delay);
    // The closure owns the queue, so a queue with delayed work outlives its other holders until
    // the work is due. The task then goes to the back of the queue and may run later than `due`.
    core_.schedule(due, [self = shared_from_this(), t = std::move(task)]() mutable { self->async(std::move(t)); });
  }

  void sync(Task task) override {
    if (kind_ == Kind::Global || isCurrent() || core_.stopped) {
      QueueScope scope(*this, core_.device.load());
      task();
      return;
    }
    if (kind_ == Kind::Serial && runInlineIfIdle(task)) return;
    auto promise = std::make_shared<std::promise<void>>();
    auto done = promise->get_future();
    async([promise, &task] {
      try {
        task();
        promise->set_value();
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    // A pool worker that waits is replaced meanwhile: the task may need a worker to run.
    struct Blocking {
      RealBackend::Core* core;
      ~Blocking() {
        if (core) core->endBlocking();
      }
    } blocking{core_.onPoolThread() ? &core_ : nullptr};
    if (blocking.core) core_.beginBlocking();
    try {
      done.get();
    } catch (const std::future_error&) {
      // Dropped unrun by a shutdown.
    }
  }

  bool isCurrent() const override {
    const Queue* cur = currentQueue();
    if (cur == this) return true;
    // A host-pumped main queue: the pumping thread is the main thread outside of other queues' work.
    return kind_ == Kind::Main && !core_.ownMainThread && cur == nullptr &&
           core_.mainThreadId.load() == std::this_thread::get_id();
  }
  bool isSerial() const override { return kind_ != Kind::Global; }
  const std::string& label() const override { return label_; }
  DeviceContext& device() const override {
    DeviceContext* d = core_.device.load();
    if (!d) throw std::logic_error("RealQueue \"" + label_ + "\": the backend is not attached to a device");
    return *d;
  }

  const std::shared_ptr<SerialState>& state() const { return state_; }

  // Runs what is queued on the calling thread (the main queue's own thread, or the host's pump);
  // answers how many ran. With no maxWait it runs until the queue stops.
  std::size_t drain(std::optional<Duration> maxWait) {
    std::size_t count = 0;
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return state_->stop || !state_->tasks.empty(); };
    if (maxWait)
      state_->cv.wait_for(lock, *maxWait, ready);
    else
      state_->cv.wait(lock, ready);
    while (!state_->stop && !state_->tasks.empty()) {
      Task t = std::move(state_->tasks.front());
      state_->tasks.pop_front();
      lock.unlock();
      {
        QueueScope scope(*this, core_.device.load());
        t();
      }
      t = nullptr;
      ++count;
      lock.lock();
      if (state_->tasks.empty()) {
        auto release = std::move(state_->keepAlive);
        lock.unlock();
        release.reset();  // the main queue belongs to the core: this never destroys it
        lock.lock();
        if (!maxWait) state_->cv.wait(lock, ready);
      }
    }
    return count;
  }

 private:
  // A sync onto an idle serial queue runs on the calling thread, as the queue's only task.
  bool runInlineIfIdle(Task& task) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stop || state_->scheduled || !state_->tasks.empty()) return false;
      state_->scheduled = true;
    }
    struct EndTurn {
      RealBackend::Core& core;
      const std::shared_ptr<SerialState>& state;
      ~EndTurn() { core.endTurn(state); }
    } endTurn{core_, state_};
    QueueScope scope(*this, core_.device.load());
    task();
    return true;
  }

  RealBackend::Core& core_;
  std::shared_ptr<void> keepCore_;
  Kind kind_;
  std::string label_;
  std::shared_ptr<SerialState> state_;
};

}  // namespace

void RealBackend::Core::runTurn(const std::shared_ptr<SerialState>& state) {
  Task t;
  {
    std::lock_guard lock(state->mutex);
    if (!state->tasks.empty()) {
      t = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
  }
  if (t) {
    QueueScope scope(*state->queue, device.load());  // the queue lives while its work is queued
    t();
  }
  t = nullptr;
  endTurn(state);
}

void RealBackend::Core::endTurn(const std::shared_ptr<SerialState>& state) {
  std::shared_ptr<RealQueue> release;
  bool again = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->tasks.empty() || state->stop) {
      state->scheduled = false;
      release = std::move(state->keepAlive);
    } else {
      again = true;
    }
  }
  release.reset();  // may destroy the queue
  if (again) pushTurn(state);
}

void RealBackend::Core::dropWork(SerialState& state) {
  std::deque<Task> dropped;
  std::shared_ptr<RealQueue> release;
  {
    std::lock_guard lock(state.mutex);
    state.stop = true;
    state.scheduled = false;
    dropped.swap(state.tasks);
    release = std::move(state.keepAlive);
  }
  state.cv.notify_all();
  dropped.clear();
  release.reset();
}

void RealBackend::Core::startWorker() {
  // Threads that left are joined here, so the list stays as short as the pool.
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers.emplace_back();
  ++liveWorkers;
  w.thread = std::thread([this, &w] { poolLoop(w); });
}

void RealBackend::Core::poolLoop(Worker& self) {
  tlsPool = this;
  std::unique_lock lock(poolMutex);
  for (;;) {
    if (stopped) break;
    if (ready.empty()) {
      if (liveWorkers > poolSize + blocked) break;  // a stand-in for a worker that is back
      poolCv.wait(lock);
      continue;
    }
    Ready next = std::move(ready.front());
    ready.pop_front();
    lock.unlock();
    if (next.serial) {
      runTurn(next.serial);
    } else {
      QueueScope scope(*global, device.load());
      next.task();
    }
    next = Ready{};
    lock.lock();
  }
  --liveWorkers;
  self.done = true;
}

bool RealBackend::Core::onPoolThread() const { return tlsPool == this; }

void RealBackend::Core::beginBlocking() {
  std::lock_guard lock(poolMutex);
  ++blocked;
  if (!stopped && liveWorkers < poolSize + blocked) startWorker();
}

void RealBackend::Core::endBlocking() {
  {
    std::lock_guard lock(poolMutex);
    --blocked;
  }
  poolCv.notify_all();  // a stand-in that is idle now leaves
}

void RealBackend::Core::shutdown() {
  if (stopped.exchange(true)) return;
  // Delayed work: stop the timer thread, then drop what waited.
  { std::lock_guard lock(timerMutex); }
  timerCv.notify_all();
  if (timerThread.joinable()) timerThread.join();
  decltype(timers) droppedTimers;
  {
    std::lock_guard lock(timerMutex);
    droppedTimers.swap(timers);
  }
  droppedTimers.clear();

  // The main queue: a running task finishes, queued ones are dropped.
  if (main) {
    dropWork(*main->state());
    if (mainThread.joinable()) mainThread.join();
  }

  // The pool: running tasks finish (a serial queue's next turn is then dropped); no worker starts
  // any more, so the list is ours once they are joined.
  { std::lock_guard lock(poolMutex); }
  poolCv.notify_all();
  for (auto& w : workers) w.thread.join();
  workers.clear();
  std::deque<Ready> dropped;
  {
    std::lock_guard lock(poolMutex);
    dropped.swap(ready);
  }
  for (auto& r : dropped)
    if (r.serial) dropWork(*r.serial);
  dropped.clear();

  if (defaults) defaults->synchronize();
}

RealBackend::RealBackend(RealBackendOptions options) : core_(std::make_shared<Core>()) {
  Core& core = *core_;
  core.ownMainThread = options.ownMainThread;
  core.dataDirectory = std::move(options.dataDirectory);
  core.keychain = std::make_unique<FileKeychain>(options.keychainFile);
  core.defaults = std::make_unique<FileUserDefaults>(options.defaultsFile);
  core.main = std::make_shared<RealQueue>(core, RealQueue::Kind::Main, "main");
  core.global = std::make_shared<RealQueue>(core, RealQueue::Kind::Global, "global.default");
  if (core.ownMainThread) core.mainThread = std::thread([&core] { core.main->drain(std::nullopt); });
  std::size_t n = options.poolThreads;
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  core.poolSize = n;
  {
    std::lock_guard lock(core.poolMutex);
    for (std::size_t i = 0; i < n; ++i) core.startWorker();
  }
  core.timerThread = std::thread([&core] { core.timerLoop(); });
}

RealBackend::~RealBackend() {
  core_->shutdown();
  // The main and global queues go with the backend; nothing of theirs runs any more.
  core_->main.reset();
  core_->global.reset();
}

void RealBackend::attach(DeviceContext& device) { core_->device.store(&device); }
Clock& RealBackend::clock() { return core_->clock; }
Queue& RealBackend::mainQueue() { return *core_->main; }
Queue& RealBackend::globalQueue() { return *core_->global; }

QueuePtr RealBackend::makeSerialQueue(const std::string& label) {
  return std::make_shared<RealQueue>(*core_, RealQueue::Kind::Serial, label, core_);
}

TimerPtr RealBackend::makeTimer(Queue& queue, Duration interval, Duration leeway) {
  auto* q = dynamic_cast<RealQueue*>(&queue);
  if (!q) return nullptr;
  return std::make_shared<RepeatingTimer>(q->shared_from_this(), core_->clock, interval, leeway);
}

Keychain& RealBackend::keychain() { return *core_->keychain; }
UserDefaults& RealBackend::userDefaults() { return *core_->defaults; }

std::size_t RealBackend::pumpMainQueue(Duration maxWait) {
  if (core_->ownMainThread || core_->stopped) return 0;
  // Stored on every call, so the thread that pumped last counts as the main thread in isCurrent().
  core_->mainThreadId.store(std::this_thread::get_id());
  return core_->main->drain(maxWait);
}

void RealBackend::shutdown() { core_->shutdown(); }
std::filesystem::path RealBackend::dataDirectory() const { return core_->dataDirectory; }

std::unique_ptr<DeviceContext> makeRealDevice(const std::string& name, RealBackendOptions options,
                                              std::filesystem::path documents, BundleInfo bundle) {
  auto backend = std::make_unique<RealBackend>(std::move(options));
  // Kept because ownership moves into the device, while attach() needs the finished device. Until
  // it runs, device() on a queue throws.
  RealBackend* raw = backend.get();
  auto device = std::make_unique<DeviceContext>(name, std::move(backend), std::move(documents), std::move(bundle));
  raw->attach(*device);
  return device;
}

namespace {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::temp_directory_path();
}

std::filesystem::path environmentPath(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::unique_ptr<DeviceContext> makeApplicationDevice(const ApplicationIdentity& identity) {
  BundleInfo bundle;
  if (!identity.bundleIdentifier.empty()) bundle.bundleIdentifier = identity.bundleIdentifier;
  utsname u{};
  if (::uname(&u) == 0) {
    bundle.deviceName = u.nodename;
    bundle.systemVersion = u.release;
    bundle.machine = u.machine;
  }
  if (!identity.deviceName.empty()) bundle.deviceName = identity.deviceName;
  std::filesystem::path data = environmentPath("TW_DATA_DIR");
  if (data.empty()) data = identity.dataDirectory;
  if (data.empty()) {
    const std::string component = safeFileComponent(bundle.bundleIdentifier);
    data = homeDirectory() / ".local" / "share" / "tw" / (component.empty() ? "app" : component);
  }
  std::filesystem::path documents = environmentPath("TW_DOCUMENTS_DIR");
  if (documents.empty()) documents = data / "Documents";
  makePrivateDirectory(data);
  makePrivateDirectory(documents);
  RealBackendOptions options;
  options.keychainFile = data / "Keychain" / "keychain.db";
  options.defaultsFile = data / "Preferences" / "defaults.txt";
  options.dataDirectory = data;
  std::string name = bundle.deviceName;
  return makeRealDevice(name, std::move(options), std::move(documents), std::move(bundle));
}

}  // namespace tw::platform::real
