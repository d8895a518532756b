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
  int timeZoneOffsetSeconds(WallTime t) const override {
    const time_t secs = std::chrono::system_clock::to_time_t(t);
    tm local{};
    if (!::localtime_r(&secs, &local)) return 0;
    return static_cast<int>(local.tm_gmtoff);
  }
};

class RealQueue;

// The work list of a serial queue and the thread that runs it. While tasks are queued the state
// keeps its queue alive, as queued work does on the platform.
struct SerialState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  std::shared_ptr<RealQueue> keepAlive;
  RealQueue* queue = nullptr;
  bool stop = false;
  std::thread thread;
  std::thread::id threadId;
  std::atomic<bool> finished{false};
};

}  // namespace

struct RealBackend::Core {
  RealClock clock;
  SystemFileStore files;
  std::atomic<DeviceContext*> device{nullptr};
  std::atomic<bool> stopped{false};
  bool ownMainThread = true;
  std::filesystem::path dataDirectory;
  std::atomic<std::thread::id> mainThreadId{};

  // Delayed work.
  std::mutex timerMutex;
  std::condition_variable timerCv;
  std::map<std::pair<Clock::MonoTime, std::uint64_t>, std::function<void()>> timers;
  std::uint64_t timerSeq = 0;
  std::thread timerThread;

  // The global queue's pool.
  std::mutex poolMutex;
  std::condition_variable poolCv;
  std::deque<Task> poolTasks;
  std::vector<std::thread> poolThreads;

  // Serial queues' threads; a thread whose queue went away on that very thread waits here to be joined.
  std::mutex workersMutex;
  std::vector<std::weak_ptr<SerialState>> workers;
  std::vector<std::pair<std::shared_ptr<SerialState>, std::thread>> graveyard;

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
      poolTasks.push_back(std::move(task));
    }
    poolCv.notify_one();
  }

  void poolLoop();
  void startSerialThread(const std::shared_ptr<SerialState>& state);
  void reapGraveyard(bool all);
  void shutdown();
};

namespace {

class RealQueue final : public Queue, public std::enable_shared_from_this<RealQueue> {
 public:
  enum class Kind { Serial, Main, Global };

  // A serial queue keeps the core alive (the host may hold it longest); the main and global queues
  // belong to the core.
  RealQueue(RealBackend::Core& core, Kind kind, std::string label, std::shared_ptr<void> keepCore = nullptr)
      : core_(core), keepCore_(std::move(keepCore)), kind_(kind), label_(std::move(label)) {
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
    joinThread(core_, state_);
  }

  static void joinThread(RealBackend::Core& core, const std::shared_ptr<SerialState>& state) {
    std::thread t;
    {
      std::lock_guard lock(state->mutex);
      t = std::move(state->thread);
    }
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      std::lock_guard lock(core.workersMutex);
      core.graveyard.emplace_back(state, std::move(t));
    } else {
      t.join();
    }
  }

  void async(Task task) override {
    if (core_.stopped) return;
    if (kind_ == Kind::Global) {
      core_.poolPush(std::move(task));
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stop) return;
      state_->tasks.push_back(std::move(task));
      if (!state_->keepAlive) state_->keepAlive = shared_from_this();
    }
    state_->cv.notify_one();
  }

  void asyncAfter(Duration delay, Task task) override {
    if (delay <= Duration::zero()) {
      async(std::move(task));
      return;
    }
    const auto due = core_.clock.monotonicNow() + std::chrono::duration_cast<Clock::MonoTime::duration>(delay);
    core_.schedule(due, [self = shared_from_this(), t = std::move(task)]() mutable { self->async(std::move(t)); });
  }

  void sync(Task task) override {
    if (kind_ == Kind::Global || isCurrent() || core_.stopped) {
      QueueScope scope(*this, core_.device.load());
      task();
      return;
    }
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

  // Runs what is queued on the calling thread (the pumped main queue); answers how many ran.
  std::size_t drain(Duration maxWait) {
    std::size_t count = 0;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, maxWait, [&] { return state_->stop || !state_->tasks.empty(); });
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
    }
    auto release = state_->tasks.empty() ? std::move(state_->keepAlive) : nullptr;
    lock.unlock();
    return count;
  }

 private:
  RealBackend::Core& core_;
  std::shared_ptr<void> keepCore_;
  Kind kind_;
  std::string label_;
  std::shared_ptr<SerialState> state_;
};

void serialLoop(RealBackend::Core& core, std::shared_ptr<SerialState> state) {
  for (;;) {
    Task t;
    {
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
      if (state->stop) break;
      t = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    {
      QueueScope scope(*state->queue, core.device.load());  // the queue lives while its work is queued
      t();
    }
    t = nullptr;
    std::shared_ptr<RealQueue> release;
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) release = std::move(state->keepAlive);
    }
    release.reset();  // may destroy the queue, which then asks this loop to stop
  }
  state->finished = true;
}

}  // namespace

void RealBackend::Core::poolLoop() {
  for (;;) {
    Task t;
    {
      std::unique_lock lock(poolMutex);
      poolCv.wait(lock, [&] { return stopped || !poolTasks.empty(); });
      if (stopped) return;
      t = std::move(poolTasks.front());
      poolTasks.pop_front();
    }
    QueueScope scope(*global, device.load());
    t();
  }
}

void RealBackend::Core::startSerialThread(const std::shared_ptr<SerialState>& state) {
  reapGraveyard(false);
  std::lock_guard lock(workersMutex);
  std::erase_if(workers, [](const std::weak_ptr<SerialState>& w) { return w.expired(); });
  workers.push_back(state);
  std::lock_guard stateLock(state->mutex);
  state->thread = std::thread(serialLoop, std::ref(*this), state);
  state->threadId = state->thread.get_id();
}

void RealBackend::Core::reapGraveyard(bool all) {
  std::vector<std::pair<std::shared_ptr<SerialState>, std::thread>> done;
  {
    std::lock_guard lock(workersMutex);
    for (auto it = graveyard.begin(); it != graveyard.end();) {
      if (all || it->first->finished) {
        done.push_back(std::move(*it));
        it = graveyard.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [state, thread] : done) thread.join();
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

  // Serial queues: running tasks finish, queued ones are dropped.
  std::vector<std::shared_ptr<SerialState>> live;
  {
    std::lock_guard lock(workersMutex);
    for (auto& w : workers)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    std::deque<Task> dropped;
    std::shared_ptr<RealQueue> release;
    {
      std::lock_guard lock(s->mutex);
      s->stop = true;
      dropped.swap(s->tasks);
      release = std::move(s->keepAlive);
    }
    s->cv.notify_all();
    dropped.clear();
    release.reset();
    RealQueue::joinThread(*this, s);
  }
  if (main && !ownMainThread) {
    std::deque<Task> dropped;
    std::shared_ptr<RealQueue> release;
    {
      std::lock_guard lock(main->state()->mutex);
      main->state()->stop = true;
      dropped.swap(main->state()->tasks);
      release = std::move(main->state()->keepAlive);
    }
    main->state()->cv.notify_all();
  }

  // The pool.
  { std::lock_guard lock(poolMutex); }
  poolCv.notify_all();
  for (auto& t : poolThreads) t.join();
  poolThreads.clear();
  std::deque<Task> droppedPool;
  {
    std::lock_guard lock(poolMutex);
    droppedPool.swap(poolTasks);
  }
  droppedPool.clear();

  reapGraveyard(true);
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
  if (core.ownMainThread) core.startSerialThread(core.main->state());
  std::size_t n = options.globalThreads;
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  for (std::size_t i = 0; i < n; ++i) core.poolThreads.emplace_back([&core] { core.poolLoop(); });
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
  auto q = std::make_shared<RealQueue>(*core_, RealQueue::Kind::Serial, label, core_);
  if (!core_->stopped) core_->startSerialThread(q->state());
  return q;
}

TimerPtr RealBackend::makeTimer(Queue& queue, Duration interval, Duration leeway) {
  auto* q = dynamic_cast<RealQueue*>(&queue);
  if (!q) return nullptr;
  return std::make_shared<RepeatingTimer>(q->shared_from_this(), core_->clock, interval, leeway);
}

Keychain& RealBackend::keychain() { return *core_->keychain; }
UserDefaults& RealBackend::userDefaults() { return *core_->defaults; }
FileStore& RealBackend::files() { return core_->files; }

std::size_t RealBackend::pumpMainQueue(Duration maxWait) {
  if (core_->ownMainThread || core_->stopped) return 0;
  core_->mainThreadId.store(std::this_thread::get_id());
  return core_->main->drain(maxWait);
}

void RealBackend::shutdown() { core_->shutdown(); }
std::filesystem::path RealBackend::dataDirectory() const { return core_->dataDirectory; }

std::unique_ptr<DeviceContext> makeRealDevice(const std::string& name, RealBackendOptions options,
                                              std::filesystem::path documents, BundleInfo bundle) {
  auto backend = std::make_unique<RealBackend>(std::move(options));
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
