/*
 * Runs one thread per loop around epoll_wait: each round handles ready descriptors, then due
 * timeouts, then the tasks queued so far. The state sits in a Core shared by the loop object and
 * its thread, so it stays alive until run() returns even when the loop object is dropped from one
 * of its own tasks. Other threads change the queues under Core's mutex and write to an eventfd to
 * end the wait. The Avahi client is driven by the same thread, through an AvahiPoll table that
 * maps its watches and timeouts onto Core's. Repeating timers are single timeouts that arm
 * themselves again after each firing.
 */
#include "platform/net/real/EpollLoop.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/watch.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/DeviceContext.h"

namespace tw::platform::net::real {

std::string avahiErrorText(int error) { return avahi_strerror(error); }

namespace {
using SteadyClock = std::chrono::steady_clock;
}  // namespace

// The thread's lambda holds a strong reference. Whatever Core itself stores, such as a queued task
// or a timer's state, refers back to it weakly or by plain pointer, since a strong reference would
// form a cycle.
struct EpollLoop::Core : std::enable_shared_from_this<EpollLoop::Core> {
  struct Watch {
    std::function<void(std::uint32_t)> callback;
  };
  struct Timeout {
    Task task;
  };

  DeviceContext* device = nullptr;
  std::string label;
  int epfd = -1;
  int evfd = -1;
  std::thread thread;
  std::atomic<std::thread::id> threadId{};
  // Set once by stop() and never cleared. run() looks at it between callbacks, so nothing new
  // starts after the one that is running.
  std::atomic<bool> stopped{false};

  // Guards the queues, maps and id counters down to nextTimeout. It is not recursive, so run()
  // releases it before each callback or task; these may then post, cancel or add watches.
  std::mutex mutex;
  std::deque<Task> tasks;
  std::map<WatchId, std::shared_ptr<Watch>> watches;
  WatchId nextWatch = 1;  // 0 is the eventfd
  // Ordered by due time, so begin() is the next to fire. The id in the key keeps two timeouts with
  // the same due time apart and fires them in the order they were added.
  std::map<std::pair<SteadyClock::time_point, std::uint64_t>, Timeout> timeouts;
  // Finds the due time for an id, which cancelTimeout needs to build the key of the map above.
  // Both maps must change together.
  std::map<std::uint64_t, SteadyClock::time_point> timeoutDue;
  std::uint64_t nextTimeout = 1;

  // Loop thread only.
  AvahiPoll poll{};
  // Created on demand by avahiClient() and freed by clientLost(), which also runs when the loop
  // ends.
  AvahiClient* client = nullptr;
  std::map<std::uint64_t, std::function<void()>> lostListeners;
  std::uint64_t nextListener = 1;

  ~Core() {
    if (evfd >= 0) ::close(evfd);
    if (epfd >= 0) ::close(epfd);
  }

  // Wakes add up in the eventfd's counter, and one read in run() clears them all. The descriptor
  // is non-blocking, so a full counter cannot block the caller, and it still reads as ready.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(evfd, &one, sizeof one);
  }

  // Returns 0, never a valid id, when the loop has stopped. A negative delay counts as zero.
  std::uint64_t addTimeout(Duration delay, Task task) {
    std::lock_guard lock(mutex);
    if (stopped.load()) return 0;
    const auto id = nextTimeout++;
    const auto due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::max(delay, Duration::zero()));
    timeouts.emplace(std::make_pair(due, id), Timeout{std::move(task)});
    timeoutDue[id] = due;
    // On the loop's own thread no wake is needed: run() works out the wait again before it next
    // sleeps.
    if (std::this_thread::get_id() != threadId.load()) wake();
    return id;
  }
  // An id that has fired or was cancelled before is no longer in timeoutDue and is ignored; ids
  // are not reused, so a stale one cannot hit another timeout.
  void cancelTimeout(std::uint64_t id) {
    Task dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex);
    auto it = timeoutDue.find(id);
    if (it == timeoutDue.end()) return;
    auto t = timeouts.find({it->second, id});
    if (t != timeouts.end()) {
      dropped = std::move(t->second.task);
      timeouts.erase(t);
    }
    timeoutDue.erase(it);
  }

  void clientLost() {
    // Iterates over a copy because a listener may remove itself while it runs. Listeners are
    // called before the client is freed, so they can still release objects that belong to it; they
    // run at the loop's end even when there is no client.
    auto listeners = lostListeners;
    for (auto& [id, l] : listeners) l();
    if (client) {
      avahi_client_free(client);
      client = nullptr;
    }
  }

  void run() {
    threadId.store(std::this_thread::get_id());
    DeviceScope scope(*device);
    epoll_event events[64];
    while (!stopped.load()) {
      int timeoutMs = -1;
      {
        std::lock_guard lock(mutex);
        if (!tasks.empty()) {
          timeoutMs = 0;
        } else if (!timeouts.empty()) {
          const auto wait = timeouts.begin()->first.first - SteadyClock::now();
          // Rounded up: with 0.3 ms left, rounding down would give 0 and spin until the timeout is
          // due, while this waits 1 ms. Waits are capped at a minute; waking early only starts
          // another round.
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
          timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
      }
      const int n = ::epoll_wait(epfd, events, 64, timeoutMs);
      // A signal gives n = -1 with EINTR; the event loop below is then skipped, and due timeouts
      // and tasks still run.
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n && !stopped.load(); ++i) {
        const auto id = events[i].data.u64;
        if (id == 0) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(evfd, &count, sizeof count);
          continue;
        }
        // Looked up for each event, since an earlier callback of the same batch may have removed
        // this watch. The shared pointer keeps the callback alive while it runs, even if it
        // removes its own watch.
        std::shared_ptr<Watch> w;
        {
          std::lock_guard lock(mutex);
          auto it = watches.find(id);
          if (it != watches.end()) w = it->second;
        }
        if (w) w->callback(events[i].events);
      }
      // Due timeouts, earliest first; each is taken out before it runs.
      for (;;) {
        if (stopped.load()) break;
        Task task;
        {
          std::lock_guard lock(mutex);
          // The clock and the first entry are read again on each pass, because the task just run
          // may have added or cancelled timeouts.
          if (timeouts.empty() || timeouts.begin()->first.first > SteadyClock::now()) break;
          auto it = timeouts.begin();
          task = std::move(it->second.task);
          timeoutDue.erase(it->first.second);
          timeouts.erase(it);
        }
        if (task) task();
      }
      std::deque<Task> batch;
      {
        std::lock_guard lock(mutex);
        // Tasks posted by this batch land in the emptied queue and run in the next round, after
        // descriptors and timeouts have had their turn.
        batch.swap(tasks);
      }
      for (auto& t : batch) {
        if (stopped.load()) break;
        t();
      }
    }
    // Freeing the client calls watchFree and timeoutFree, which use Core's maps and epoll
    // descriptor, so it happens here while both still exist.
    clientLost();
    // Work that never ran goes here, on the loop's thread, with the device still current.
    std::deque<Task> dropped;
    std::map<std::pair<SteadyClock::time_point, std::uint64_t>, Timeout> droppedTimeouts;
    std::map<WatchId, std::shared_ptr<Watch>> droppedWatches;
    {
      // Swapped into locals so that the destructors run after the lock is released. A captured
      // object that calls back into the loop as it dies would otherwise lock the mutex twice.
      std::lock_guard lock(mutex);
      dropped.swap(tasks);
      droppedTimeouts.swap(timeouts);
      timeoutDue.clear();
      droppedWatches.swap(watches);
    }
  }
};

// ---- AvahiPoll on the loop ---------------------------------------------------------------------

}  // namespace tw::platform::net::real

// Avahi names these types in the global namespace.
struct AvahiWatch {
  tw::platform::net::real::EpollLoop::Core* core;
  tw::platform::net::real::EpollLoop::WatchId id;
  int fd;
  // The events of the latest callback, kept for watchGetEvents; 0 until the first one.
  AvahiWatchEvent last;
  AvahiWatchCallback callback;
  void* userdata;
};

// An id of 0 means that nothing is armed: the timeout was created disabled, or it has fired.
struct AvahiTimeout {
  tw::platform::net::real::EpollLoop::Core* core;
  std::uint64_t id;
  AvahiTimeoutCallback callback;
  void* userdata;
};

namespace tw::platform::net::real {

namespace {

// Errors and hang-ups are not requested here, because epoll reports them in any case; fromEpoll
// passes them on.
std::uint32_t toEpoll(AvahiWatchEvent e) {
  std::uint32_t out = 0;
  if (e & AVAHI_WATCH_IN) out |= EPOLLIN;
  if (e & AVAHI_WATCH_OUT) out |= EPOLLOUT;
  return out;
}

AvahiWatchEvent fromEpoll(std::uint32_t e) {
  int out = 0;
  if (e & EPOLLIN) out |= AVAHI_WATCH_IN;
  if (e & EPOLLOUT) out |= AVAHI_WATCH_OUT;
  if (e & EPOLLERR) out |= AVAHI_WATCH_ERR;
  if (e & EPOLLHUP) out |= AVAHI_WATCH_HUP;
  return static_cast<AvahiWatchEvent>(out);
}

// Returns the new id, or 0 when epoll refuses the descriptor. The callback goes into the map
// before epoll_ctl, because the loop's thread may see an event the moment the descriptor is added
// and would find no watch for it.
EpollLoop::WatchId addCoreWatch(EpollLoop::Core& core, int fd, std::uint32_t events,
                                std::function<void(std::uint32_t)> callback) {
  EpollLoop::WatchId id;
  {
    std::lock_guard lock(core.mutex);
    id = core.nextWatch++;
    core.watches[id] = std::make_shared<EpollLoop::Core::Watch>(EpollLoop::Core::Watch{std::move(callback)});
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(core.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lock(core.mutex);
    core.watches.erase(id);
    return 0;
  }
  return id;
}

// Call it while fd is still open, since epoll finds the entry by descriptor. The callback is moved
// into a local declared before the lock, so it is destroyed once the lock is gone.
void removeCoreWatch(EpollLoop::Core& core, EpollLoop::WatchId id, int fd) {
  if (id == 0) return;
  ::epoll_ctl(core.epfd, EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<EpollLoop::Core::Watch> dropped;
  std::lock_guard lock(core.mutex);
  auto it = core.watches.find(id);
  if (it == core.watches.end()) return;
  dropped = std::move(it->second);
  core.watches.erase(it);
}

// Avahi gives absolute wall-clock times, while the loop counts delays. With now at 10.9 s and tv
// at 12.1 s this is 2000000 - 800000 = 1200000 microseconds; a time in the past gives 0.
Duration untilTimeval(const struct timeval* tv) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  const auto us = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000000LL + (tv->tv_usec - now.tv_usec);
  return std::chrono::microseconds(std::max(us, 0LL));
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void* userdata) {
  auto* core = static_cast<EpollLoop::Core*>(api->userdata);
  auto* w = new AvahiWatch{core, 0, fd, static_cast<AvahiWatchEvent>(0), callback, userdata};
  // The callback may free w through watchFree, so the lambda touches nothing after calling it.
  w->id = addCoreWatch(*core, fd, toEpoll(event), [w](std::uint32_t e) {
    w->last = fromEpoll(e);
    w->callback(w, w->fd, w->last, w->userdata);
  });
  if (w->id == 0) {
    delete w;
    return nullptr;
  }
  return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
  epoll_event ev{};
  ev.events = toEpoll(event);
  // A modification replaces the whole epoll_event, so the id must be given again; left at 0, the
  // event would be taken for the eventfd's.
  ev.data.u64 = w->id;
  ::epoll_ctl(w->core->epfd, EPOLL_CTL_MOD, w->fd, &ev);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->last; }

void watchFree(AvahiWatch* w) {
  removeCoreWatch(*w->core, w->id, w->fd);
  delete w;
}

void armAvahiTimeout(AvahiTimeout* t, const struct timeval* tv) {
  if (!tv) return;
  t->id = t->core->addTimeout(untilTimeval(tv), [t] {
    // Cleared before the call: the callback may arm the timeout again, which stores a new id, or
    // free t, after which t must not be touched.
    t->id = 0;
    t->callback(t, t->userdata);
  });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback, void* userdata) {
  auto* core = static_cast<EpollLoop::Core*>(api->userdata);
  auto* t = new AvahiTimeout{core, 0, callback, userdata};
  armAvahiTimeout(t, tv);
  return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
  if (t->id) t->core->cancelTimeout(t->id);
  t->id = 0;
  armAvahiTimeout(t, tv);
}

void timeoutFree(AvahiTimeout* t) {
  if (t->id) t->core->cancelTimeout(t->id);
  delete t;
}

// ---- timers ------------------------------------------------------------------------------------

struct LoopTimerState {
  std::atomic<bool> valid{true};
  std::mutex mutex;
  Task handler;
  Duration interval{};
  bool repeats = false;
  SteadyClock::time_point due;
  std::uint64_t timeoutId = 0;
  std::weak_ptr<EpollLoop::Core> core;
};

void armLoopTimer(const std::shared_ptr<LoopTimerState>& state);

void fireLoopTimer(const std::shared_ptr<LoopTimerState>& state) {
  // An invalidate() that came while the timer was being armed may leave its timeout in place; that
  // timeout ends here.
  if (!state->valid.load()) return;
  Task handler;
  {
    std::lock_guard lock(state->mutex);
    // Runs a copy, so the handler can invalidate its own timer without destroying the function
    // being executed.
    handler = state->handler;
  }
  if (!state->repeats) state->valid.store(false);
  if (handler) handler();
  if (state->repeats && state->valid.load()) {
    // The next firing on the grid after now: a late one brings no burst.
    const auto now = SteadyClock::now();
    const auto step = std::chrono::duration_cast<SteadyClock::duration>(state->interval);
    state->due += step;
    // With a step of 100 ms, due at 1000 and now at 1350, due first becomes 1100, then gains 100 *
    // (250 / 100 + 1) = 300 and lands on 1400. The firings at 1100, 1200 and 1300 are skipped.
    if (state->due <= now) state->due += step * ((now - state->due) / step + 1);
    armLoopTimer(state);
  }
  if (!state->valid.load()) {
    std::lock_guard lock(state->mutex);
    state->handler = nullptr;
  }
}

void armLoopTimer(const std::shared_ptr<LoopTimerState>& state) {
  auto core = state->core.lock();
  if (!core) {
    state->valid.store(false);
    return;
  }
  const auto id = core->addTimeout(state->due - SteadyClock::now(), [state] { fireLoopTimer(state); });
  if (id == 0) state->valid.store(false);
  std::lock_guard lock(state->mutex);
  state->timeoutId = id;
}

class LoopTimer final : public RunLoopTimer {
 public:
  explicit LoopTimer(std::shared_ptr<LoopTimerState> state) : state_(std::move(state)) {}
  void invalidate() override {
    state_->valid.store(false);
    std::uint64_t id = 0;
    Task dropped;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->timeoutId;
      // The handler's captures are released on the calling thread after the lock is gone; a firing
      // in progress keeps its own copy.
      dropped = std::move(state_->handler);
    }
    if (auto core = state_->core.lock(); core && id) core->cancelTimeout(id);
  }
  bool isValid() const override {
    auto core = state_->core.lock();
    return state_->valid.load() && core && !core->stopped.load();
  }

 private:
  std::shared_ptr<LoopTimerState> state_;
};

}  // namespace

// ---- the loop ----------------------------------------------------------------------------------

EpollLoop::EpollLoop(DeviceContext& device, std::string label) : core_(std::make_shared<Core>()) {
  core_->device = &device;
  core_->label = std::move(label);
  core_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  core_->evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // If either call failed, the exception destroys Core, which closes the descriptor that did open.
  if (core_->epfd < 0 || core_->evfd < 0) throw std::system_error(errno, std::generic_category(), "epoll loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(core_->epfd, EPOLL_CTL_ADD, core_->evfd, &ev);
  core_->poll.userdata = core_.get();
  core_->poll.watch_new = watchNew;
  core_->poll.watch_update = watchUpdate;
  core_->poll.watch_get_events = watchGetEvents;
  core_->poll.watch_free = watchFree;
  core_->poll.timeout_new = timeoutNew;
  core_->poll.timeout_update = timeoutUpdate;
  core_->poll.timeout_free = timeoutFree;
  // Started last, since run() uses the descriptors at once and its tasks may use the Avahi table.
  core_->thread = std::thread([c = core_] { c->run(); });
}

EpollLoop::~EpollLoop() {
  stop();
  if (core_->thread.joinable()) {
    // Destroying a joinable std::thread ends the process and a thread cannot join itself, hence
    // the two ways out.
    if (core_->thread.get_id() == std::this_thread::get_id())
      core_->thread.detach();  // dropped from one of its own tasks: it ends after that task
    else
      core_->thread.join();
  }
}

void EpollLoop::post(Task task) {
  {
    std::lock_guard lock(core_->mutex);
    // Checked under the mutex that run() takes to empty the queues, so after a stop no task can
    // slip into a queue already emptied.
    if (core_->stopped.load()) return;
    core_->tasks.push_back(std::move(task));
  }
  core_->wake();
}

RunLoopTimerPtr EpollLoop::addTimer(Duration interval, bool repeats, Task handler) {
  auto state = std::make_shared<LoopTimerState>();
  state->handler = std::move(handler);
  state->interval = std::max(interval, Duration::zero());
  // A repeating timer with a zero or negative interval fires once; the grid step in fireLoopTimer
  // divides by the interval.
  state->repeats = repeats && interval > Duration::zero();
  state->core = core_;
  state->due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(state->interval);
  if (core_->stopped.load()) {
    state->valid.store(false);
    state->handler = nullptr;
  } else {
    armLoopTimer(state);
  }
  return std::make_shared<LoopTimer>(state);
}

bool EpollLoop::isCurrent() const { return core_->threadId.load() == std::this_thread::get_id(); }

// The wake is needed because the thread may be waiting without a time limit. The join waits for
// the running task and the final clean-up; on the loop's own thread it is left out, as it would
// never return.
void EpollLoop::stop() {
  core_->stopped.store(true);
  core_->wake();
  if (!isCurrent() && core_->thread.joinable()) core_->thread.join();
}

bool EpollLoop::isStopped() const { return core_->stopped.load(); }
const std::string& EpollLoop::label() const { return core_->label; }
DeviceContext& EpollLoop::device() const { return *core_->device; }

EpollLoop::WatchId EpollLoop::addWatch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> callback) {
  return addCoreWatch(*core_, fd, events, std::move(callback));
}

void EpollLoop::modifyWatch(WatchId id, int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(core_->epfd, EPOLL_CTL_MOD, fd, &ev);
}

void EpollLoop::removeWatch(WatchId id, int fd) { removeCoreWatch(*core_, id, fd); }

std::uint64_t EpollLoop::addTimeout(Duration delay, Task task) { return core_->addTimeout(delay, std::move(task)); }
void EpollLoop::cancelTimeout(std::uint64_t id) { core_->cancelTimeout(id); }

// For the loop's thread only, as client is not locked. After a loss the next call makes a new
// client.
AvahiClient* EpollLoop::avahiClient(std::string* error) {
  if (core_->client) return core_->client;
  int err = 0;
  auto* c = avahi_client_new(
      &core_->poll, static_cast<AvahiClientFlags>(0),
      [](AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        // Avahi also calls this from inside avahi_client_new, when core->client is not yet set. A
        // failure at that point is left to the null result and err.
        if (state != AVAHI_CLIENT_FAILURE || core->client != client) return;
        // Not inside the client's own callback: its users drop their handles, then it goes.
        std::lock_guard lock(core->mutex);
        core->tasks.push_back([w = core->weak_from_this(), client] {
          auto c2 = w.lock();
          if (c2 && c2->client == client) c2->clientLost();
        });
        core->wake();
      },
      core_.get(), &err);
  if (!c) {
    if (error) *error = "avahi-daemon cannot be reached: " + avahiErrorText(err);
    return nullptr;
  }
  core_->client = c;
  return c;
}

// The listener stays registered after a loss and is called again for the next one, until it is
// removed. Like the removal, this takes no lock and belongs on the loop's thread.
std::uint64_t EpollLoop::onClientLost(std::function<void()> listener) {
  const auto id = core_->nextListener++;
  core_->lostListeners[id] = std::move(listener);
  return id;
}

void EpollLoop::removeClientLostListener(std::uint64_t id) { core_->lostListeners.erase(id); }

}  // namespace tw::platform::net::real
