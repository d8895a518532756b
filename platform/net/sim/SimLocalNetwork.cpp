/*
 * Simulates a local network between devices in one process: service publishing, browsing,
 * resolving and two-way byte streams, all on a virtual clock. One shared Impl, guarded by a
 * recursive mutex, holds the devices, registrations, browsers and connections, and work that takes
 * time goes through Impl::later onto the device's serial queue. A publication becomes a
 * Registration, announce() passes it to the browsers, and a browser hands out a found service
 * whose streams share one SimConn. Opening a stream starts the connection, and completing it
 * creates the accepting side's streams and gives them to the published service. A device must be
 * attached before its queued work can run. Waiting steps carry a generation number or recheck the
 * state when they run, so late ones do nothing.
 */
#include "platform/net/sim/SimLocalNetwork.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/net/detail/CallbackSink.h"
#include "platform/net/detail/StreamBase.h"
#include "platform/sim/SimWorld.h"

namespace tw::platform::net::sim {

namespace {

using detail::CallbackSink;
using detail::StreamBase;

// Types go through the same normalization as domains, so registrations, browsers and connections
// can compare both by plain string equality.
std::string normalizedType(const std::string& type) { return normalizedDomain(type); }

NetError posixError(int code) { return NetError{kPosixDomain, code, std::strerror(code)}; }

NetError serviceError(NetServiceErrorCode code, const std::string& text) {
  return NetError{kNetServicesDomain, static_cast<std::int64_t>(code), text};
}

// ---- run loop ----------------------------------------------------------------------------------

struct TimerState {
  // This state is shared by the timer handle and the queued tick. Dropping the handle therefore
  // does not cancel the timer; only invalidate() or stopping the loop does.
  std::atomic<bool> valid{true};
  std::mutex mutex;
  Task handler;
  Duration interval{};
  bool repeats = false;
  QueuePtr queue;
  // A shared flag instead of a pointer to the loop, because a queued tick may run after the loop
  // object is gone.
  std::shared_ptr<std::atomic<bool>> loopStopped;
};

class SimRunLoopTimer final : public RunLoopTimer {
 public:
  explicit SimRunLoopTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  // Clears the flag first so a tick that has not started yet returns early, then frees the handler
  // and whatever it captured. A handler may call this on its own timer: armTimer() runs a copy and
  // does not hold the mutex during the call.
  void invalidate() override {
    state_->valid.store(false);
    std::lock_guard lock(state_->mutex);
    state_->handler = nullptr;
  }
  // Stopping the loop leaves `valid` untouched in its timers, so both flags have to be asked.
  bool isValid() const override { return state_->valid.load() && !state_->loopStopped->load(); }

 private:
  std::shared_ptr<TimerState> state_;
};

// Queues a single tick. A repeating timer queues its next one only after the handler has returned,
// so at most one tick per timer is pending.
void armTimer(const std::shared_ptr<TimerState>& state) {
  state->queue->asyncAfter(state->interval, [state] {
    if (!state->valid.load() || state->loopStopped->load()) return;
    Task handler;
    {
      std::lock_guard lock(state->mutex);
      handler = state->handler;
    }
    // A one-shot timer becomes invalid before its handler runs, so isValid() is already false
    // inside the handler.
    if (!state->repeats) state->valid.store(false);
    if (handler) handler();
    // Checked again because the handler itself may have invalidated the timer or stopped the loop.
    if (state->repeats && state->valid.load() && !state->loopStopped->load()) armTimer(state);
    if (!state->valid.load()) {
      std::lock_guard lock(state->mutex);
      state->handler = nullptr;
    }
  });
}

class SimRunLoop final : public RunLoop {
 public:
  SimRunLoop(DeviceContext& device, std::string label)
      : device_(device), label_(std::move(label)), queue_(device.makeSerialQueue(label_)) {}
  ~SimRunLoop() override { stop(); }

  // The flag is tested when posting and again when the task runs, so tasks still queued at stop()
  // are dropped. The closure captures the flag and not the loop, which may be destroyed in
  // between.
  void post(Task task) override {
    if (stopped_->load()) return;
    queue_->async([s = stopped_, t = std::move(task)] {
      if (!s->load()) t();
    });
  }
  RunLoopTimerPtr addTimer(Duration interval, bool repeats, Task handler) override {
    auto state = std::make_shared<TimerState>();
    state->handler = std::move(handler);
    state->interval = std::max(interval, Duration::zero());
    // A repeating timer with a zero or negative interval fires once: rearming it with no delay
    // would keep the queue busy without the virtual clock moving on.
    state->repeats = repeats && interval > Duration::zero();
    state->queue = queue_;
    state->loopStopped = stopped_;
    // A stopped loop still returns a timer object, never null, but one that is already invalid and
    // holds no handler.
    if (stopped_->load()) {
      state->valid.store(false);
      state->handler = nullptr;
    } else {
      armTimer(state);
    }
    return std::make_shared<SimRunLoopTimer>(state);
  }
  bool isCurrent() const override { return queue_->isCurrent(); }
  // Only raises the flag: a task already running finishes, while later tasks and ticks see the
  // flag and return.
  void stop() override { stopped_->store(true); }
  bool isStopped() const override { return stopped_->load(); }
  const std::string& label() const override { return label_; }
  DeviceContext& device() const override { return device_; }

 private:
  DeviceContext& device_;
  // Must stay declared before queue_, since the constructor makes the queue from label_ and
  // members are initialized in declaration order.
  std::string label_;
  QueuePtr queue_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

class SimService;
class SimBrowser;
class SimInput;
class SimOutput;
struct SimConn;

}  // namespace

// ---- the network's state -----------------------------------------------------------------------

struct Registration {
  // One published service, listed from completePublish() until the service stops. Type and domain
  // are in normalized form.
  std::string name, type, domain;
  DeviceContext* device = nullptr;
  // Weak, so being listed does not keep a service alive. find() and visible() skip entries whose
  // service has expired.
  std::weak_ptr<SimService> service;
  bool listening = false;
  int port = 0;
};

struct DeviceNet {
  QueuePtr queue;  // arrivals and completions of this device
  bool onNetwork = true;
  // Stronger than being off the network: while set, setOnNetwork() does nothing for this device,
  // and only attach() clears it.
  bool detached = false;
  // Caps every write of the device until it is changed, whereas nextLimit caps only the next
  // nextLimitCount non-empty writes.
  std::optional<std::size_t> writeLimit;
  std::size_t nextLimit = 0;
  int nextLimitCount = 0;
  bool refuseStreams = false;
  // Used up by the next publication of this device that completes.
  std::optional<NetServiceErrorCode> failNextPublish;
  std::uint64_t bytesWritten = 0;
};

struct SimLocalNetwork::Impl : std::enable_shared_from_this<SimLocalNetwork::Impl> {
  Impl(platform::sim::SimWorld& w, SimLocalNetworkConfig c) : world(w), config(c) {}

  // Valid only until shutDown is set. Services, browsers and streams can keep Impl alive longer
  // than the network object, so the world is read only through now().
  platform::sim::SimWorld& world;
  SimLocalNetworkConfig config;
  // Recursive because locked code calls other locking code, for example setOnNetwork() calling
  // announce().
  mutable std::recursive_mutex mutex;
  std::map<DeviceContext*, DeviceNet> devices;
  // Keys are ordered pointer pairs made with std::minmax, so one entry serves both directions
  // between two devices.
  std::map<std::pair<DeviceContext*, DeviceContext*>, Duration> latencies;
  std::vector<std::shared_ptr<Registration>> registrations;
  std::vector<std::weak_ptr<SimBrowser>> browsers;
  // A connection is listed only once it is connected, so resets and network loss do not touch
  // attempts still in progress.
  std::vector<std::weak_ptr<SimConn>> conns;
  // Counts up with each listening publication and is not reused: the first gets 49152, the next
  // 49153, even if the first has stopped.
  int nextPort = 49152;
  bool shutDown = false;  // the network object is gone (the world may be too): nothing more happens

  Duration now() const { return shutDown ? Duration::zero() : world.now(); }

  // Null for a device that was never attached. The pointer stays good while other devices are
  // added, as std::map does not move its elements.
  DeviceNet* net(DeviceContext* device) {
    auto it = devices.find(device);
    return it == devices.end() ? nullptr : &it->second;
  }
  bool onNetwork(DeviceContext* device) {
    auto* n = net(device);
    return n && n->onNetwork && !n->detached;
  }
  // A device sees its own services even when it is off the network; for anyone else's, both
  // devices have to be on it.
  bool visible(const Registration& reg, DeviceContext* observer) {
    if (reg.service.expired()) return false;
    return reg.device == observer || (onNetwork(reg.device) && onNetwork(observer));
  }
  Duration latency(DeviceContext* a, DeviceContext* b) {
    auto it = latencies.find(std::minmax(a, b));
    return it == latencies.end() ? config.latency : it->second;
  }
  // Searches the whole network regardless of visibility, so a name held by a device that is off
  // the network still counts as taken. Callers that need reachability also ask visible().
  std::shared_ptr<Registration> find(const std::string& name, const std::string& type, const std::string& domain) {
    for (auto& r : registrations)
      if (!r->service.expired() && r->name == name && r->type == type && r->domain == domain) return r;
    return nullptr;
  }
  // Work of the network for `device`, later on the virtual clock.
  void later(DeviceContext* device, Duration delay, Task task) {
    // Callers hold the mutex. After shutdown, or for a device that was not attached, the task is
    // dropped without notice, so the operation behind it gets no completion callback.
    if (shutDown) return;
    auto* n = net(device);
    if (!n) return;
    n->queue->asyncAfter(delay, std::move(task));
  }

  void announce(const std::shared_ptr<Registration>& reg, bool added);
};

namespace {

using Impl = SimLocalNetwork::Impl;

// ---- services ----------------------------------------------------------------------------------

class SimService final : public NetService {
 public:
  // Serves both for services the program makes and for those a browser reports. `found` marks the
  // latter, and publishing them is ignored.
  SimService(std::shared_ptr<Impl> net, DeviceContext& device, std::string domain, std::string type, std::string name,
             int port, bool found)
      : net_(std::move(net)),
        device_(device),
        name_(std::move(name)),
        type_(normalizedType(type)),
        domain_(normalizedDomain(domain)),
        port_(port),
        found_(found),
        sink_(std::make_shared<CallbackSink<NetService, NetServiceDelegate>>(this)) {}
  // Withdraws the registration first, then detaches the sink, which was given a raw pointer to
  // this object. stop() must not use weakSelf(), since shared_from_this() throws once the last
  // owner is gone.
  ~SimService() override {
    stop();
    sink_->detachOwner();
  }

  const std::string& name() const override { return name_; }
  const std::string& type() const override { return type_; }
  const std::string& domain() const override { return domain_; }
  void setDelegate(NetServiceDelegate* delegate) override { sink_->setDelegate(delegate); }
  void setIncludesPeerToPeer(bool) override {}
  void scheduleInRunLoop(const RunLoopPtr& loop) override { sink_->schedule(loop); }
  void removeFromRunLoop(const RunLoopPtr& loop) override { sink_->unschedule(loop); }

  // Only starts the wait; name and type are checked in completePublish(). The generation outdates
  // earlier attempts: publish takes 1, stop makes it 2, publishing again takes 3, and the first
  // completion, carrying 1, returns without effect.
  void publishWithOptions(unsigned options) override {
    std::lock_guard lock(net_->mutex);
    if (found_ || state_ != State::Idle) return;
    state_ = State::Publishing;
    options_ = options;
    const auto gen = ++publishGen_;
    net_->later(&device_, net_->config.publishDelay, [w = weakSelf(), gen] {
      if (auto self = w.lock()) self->completePublish(gen);
    });
  }

  // Looks the service up once, after the shorter of resolveDelay and the timeout, and hands on the
  // time left. With a 50 ms resolveDelay, a 5 s timeout looks at 50 ms and keeps 4950 ms for the
  // failure report; a 20 ms timeout looks at 20 ms and keeps nothing. A new call replaces a
  // pending one.
  void resolveWithTimeout(Duration timeout) override {
    std::lock_guard lock(net_->mutex);
    const auto gen = ++resolveGen_;
    const Duration delay = std::min(net_->config.resolveDelay, std::max(timeout, Duration::zero()));
    net_->later(&device_, delay, [w = weakSelf(), gen, rest = std::max(timeout - delay, Duration::zero())] {
      if (auto self = w.lock()) self->completeResolve(gen, rest);
    });
  }

  // Raising both generations cancels a pending publication and a pending resolve. The registration
  // is moved out under the lock, so a second stop() finds none and announces nothing.
  void stop() override {
    std::shared_ptr<Registration> reg;
    {
      std::lock_guard lock(net_->mutex);
      ++resolveGen_;
      ++publishGen_;
      state_ = State::Idle;
      reg = std::move(registration_);
      if (reg) std::erase(net_->registrations, reg);
    }
    if (reg) net_->announce(reg, false);
  }

  std::string hostName() const override {
    std::lock_guard lock(net_->mutex);
    return host_;
  }
  // Zero until a publication or a resolve succeeds, even if a port was given to the constructor.
  int port() const override {
    std::lock_guard lock(net_->mutex);
    return resolvedPort_;
  }

  bool getInputStream(InputStreamPtr& input, OutputStreamPtr& output) override;

  // Of the network: a connection reached this published service.
  void accept(const InputStreamPtr& input, const OutputStreamPtr& output) {
    // The callback owns the streams until the delegate has them, because the connection keeps only
    // weak pointers to its streams.
    sink_->deliver([input, output](NetService& s, NetServiceDelegate& d) {
      d.didAcceptConnectionWithInputStream(s, input, output);
    });
  }
  DeviceContext& device() const { return device_; }

 private:
  enum class State { Idle, Publishing, Published };

  std::weak_ptr<SimService> weakSelf() {
    return std::static_pointer_cast<SimService>(shared_from_this());
  }

  // Decides the outcome under the lock, so looking for a free name and registering it is one step
  // that no other publication can come between. Callbacks are delivered after the lock is
  // released.
  void completePublish(std::uint64_t gen) {
    std::optional<NetError> failure;
    std::shared_ptr<Registration> reg;
    {
      std::lock_guard lock(net_->mutex);
      if (gen != publishGen_ || state_ != State::Publishing) return;
      auto* n = net_->net(&device_);
      // A failure set by the test goes before the real checks and is consumed here, so the next
      // attempt is judged normally.
      if (n && n->failNextPublish) {
        failure = serviceError(*n->failNextPublish, "The publication failed.");
        n->failNextPublish.reset();
      } else if (name_.empty() || name_.size() > kMaxServiceNameLength) {
        failure = serviceError(NetServiceErrorCode::BadArgument, "The service name is empty or longer than 63 bytes.");
      } else if (type_.size() < 2 || type_[0] != '_') {
        failure = serviceError(NetServiceErrorCode::BadArgument, "The service type is malformed.");
      } else if (net_->find(name_, type_, domain_)) {
        if (options_ & netservice::kNoAutoRename) {
          failure = serviceError(NetServiceErrorCode::Collision, "The service name is taken.");
        } else {
          std::string base = name_;
          // Tries "Printer (2)", then "Printer (3)", until one is free. The base is shortened to
          // fit: for a 63-byte name the suffix " (2)" adds 4 bytes, so 59 bytes of the base are
          // kept and the result is 63 bytes again.
          for (int k = 2;; ++k) {
            std::string candidate = base + " (" + std::to_string(k) + ")";
            if (candidate.size() > kMaxServiceNameLength)
              candidate = base.substr(0, kMaxServiceNameLength - (candidate.size() - base.size())) + " (" +
                          std::to_string(k) + ")";
            if (!net_->find(candidate, type_, domain_)) {
              name_ = candidate;
              break;
            }
          }
        }
      }
      if (failure) {
        state_ = State::Idle;
      } else {
        state_ = State::Published;
        reg = std::make_shared<Registration>();
        reg->name = name_;
        reg->type = type_;
        reg->domain = domain_;
        reg->device = &device_;
        reg->service = std::static_pointer_cast<SimService>(shared_from_this());
        reg->listening = (options_ & netservice::kListenForConnections) != 0;
        // A listening service gets a port from the network and the one given to the constructor is
        // ignored; otherwise the given port is announced as it is.
        reg->port = reg->listening ? net_->nextPort++ : port_;
        resolvedPort_ = reg->port;
        registration_ = reg;
        net_->registrations.push_back(reg);
      }
    }
    if (failure) {
      sink_->deliver([e = *failure](NetService& s, NetServiceDelegate& d) { d.didNotPublish(s, e); });
      return;
    }
    // The service's own success is handed to its sink before the browsers are told.
    sink_->deliver([](NetService& s, NetServiceDelegate& d) { d.netServiceDidPublish(s); });
    net_->announce(reg, true);
  }

  void completeResolve(std::uint64_t gen, Duration rest) {
    bool found = false;
    {
      std::lock_guard lock(net_->mutex);
      if (gen != resolveGen_) return;
      auto reg = net_->find(name_, type_, domain_);
      if (reg && net_->visible(*reg, &device_)) {
        found = true;
        host_ = reg->device->name() + ".local.";
        resolvedPort_ = reg->port;
      } else {
        // A new generation marks the waiting stage, so a later stop() or resolve outdates the
        // timeout. The lookup is not repeated: a service that appears during the wait does not
        // complete this resolve.
        const auto next = ++resolveGen_;
        net_->later(&device_, rest, [w = weakSelf(), next] {
          if (auto self = w.lock()) self->resolveTimedOut(next);
        });
      }
    }
    if (found) sink_->deliver([](NetService& s, NetServiceDelegate& d) { d.netServiceDidResolveAddress(s); });
  }

  void resolveTimedOut(std::uint64_t gen) {
    {
      std::lock_guard lock(net_->mutex);
      if (gen != resolveGen_) return;
    }
    sink_->deliver([](NetService& s, NetServiceDelegate& d) {
      d.didNotResolve(s, serviceError(NetServiceErrorCode::Timeout, "The service could not be resolved in time."));
    });
  }

  std::shared_ptr<Impl> net_;
  DeviceContext& device_;
  std::string name_, type_, domain_;
  int port_;
  bool found_;
  std::shared_ptr<CallbackSink<NetService, NetServiceDelegate>> sink_;
  State state_ = State::Idle;
  unsigned options_ = 0;
  std::uint64_t publishGen_ = 0;
  std::uint64_t resolveGen_ = 0;
  std::shared_ptr<Registration> registration_;
  std::string host_;
  int resolvedPort_ = 0;
};

// ---- browsers ----------------------------------------------------------------------------------

class SimBrowser final : public NetServiceBrowser, public std::enable_shared_from_this<SimBrowser> {
 public:
  SimBrowser(std::shared_ptr<Impl> net, DeviceContext& device)
      : net_(std::move(net)), device_(device), sink_(std::make_shared<CallbackSink<NetServiceBrowser, NetServiceBrowserDelegate>>(this)) {}
  // Does not remove itself from the network's list; the weak entry expires and is swept at the
  // next announcement or search.
  ~SimBrowser() override { sink_->detachOwner(); }

  void setDelegate(NetServiceBrowserDelegate* delegate) override { sink_->setDelegate(delegate); }
  void setIncludesPeerToPeer(bool) override {}
  void scheduleInRunLoop(const RunLoopPtr& loop) override { sink_->schedule(loop); }
  void removeFromRunLoop(const RunLoopPtr& loop) override { sink_->unschedule(loop); }

  // Starts over: known names are forgotten, so services reported by an earlier search are reported
  // again.
  void searchForServicesOfType(const std::string& type, const std::string& domain) override {
    std::lock_guard lock(net_->mutex);
    searching_ = true;
    type_ = normalizedType(type);
    domain_ = normalizedDomain(domain);
    known_.clear();
    const auto gen = ++gen_;
    std::erase_if(net_->browsers, [](auto& w) { return w.expired(); });
    // A browser that searches twice may be listed twice. This does no harm, because observe()
    // ignores a change it has already recorded in known_.
    net_->browsers.push_back(weak_from_this());
    // Queued even without a delay, so services already present are not reported from inside this
    // call.
    net_->later(&device_, Duration::zero(), [w = weak_from_this(), gen] {
      if (auto self = w.lock()) self->reportPresent(gen);
    });
  }
  // Forgets the known names without reporting removals. The list entry may stay, as observe()
  // checks searching_.
  void stop() override {
    std::lock_guard lock(net_->mutex);
    searching_ = false;
    ++gen_;
    known_.clear();
  }

  DeviceContext* device() const { return &device_; }

  // Of the network, under its lock: a registration came or went.
  void observe(const Registration& reg, bool added) {
    if (!searching_ || reg.type != type_ || reg.domain != domain_) return;
    // Visibility matters only for arrivals. A removal announced from a service's destructor comes
    // when its weak pointer has already expired, so visible() would say no and the removal would
    // be lost.
    if (added && !net_->visible(reg, &device_)) return;
    const bool known = known_.count(reg.name) != 0;
    // Drops repeats: an arrival already known, or a removal of something not reported. This lets
    // setOnNetwork() announce every registration again.
    if (added == known) return;
    if (added)
      known_.insert(reg.name);
    else
      known_.erase(reg.name);
    report(reg.name, added, false);
  }

 private:
  void reportPresent(std::uint64_t gen) {
    std::lock_guard lock(net_->mutex);
    if (gen != gen_ || !searching_) return;
    // Names are gathered first so that moreComing can be right: with three services it is true,
    // true, false. Those that observe() reported since the search began are in known_ and are left
    // out.
    std::vector<std::string> names;
    for (auto& r : net_->registrations)
      if (r->type == type_ && r->domain == domain_ && net_->visible(*r, &device_) && !known_.count(r->name))
        names.push_back(r->name);
    for (std::size_t i = 0; i < names.size(); ++i) {
      known_.insert(names[i]);
      report(names[i], true, i + 1 < names.size());
    }
  }
  // Makes a new service object for each report, removals included. A removed service is therefore
  // not the object that was found earlier, and has to be matched by name, type and domain.
  void report(const std::string& name, bool added, bool moreComing) {
    NetServicePtr found = std::make_shared<SimService>(net_, device_, domain_, type_, name, 0, true);
    if (added)
      sink_->deliver([found, moreComing](NetServiceBrowser& b, NetServiceBrowserDelegate& d) {
        d.didFindService(b, found, moreComing);
      });
    else
      sink_->deliver([found, moreComing](NetServiceBrowser& b, NetServiceBrowserDelegate& d) {
        d.didRemoveService(b, found, moreComing);
      });
  }

  std::shared_ptr<Impl> net_;
  DeviceContext& device_;
  std::shared_ptr<CallbackSink<NetServiceBrowser, NetServiceBrowserDelegate>> sink_;
  bool searching_ = false;
  std::string type_, domain_;
  std::set<std::string> known_;
  std::uint64_t gen_ = 0;
};

// ---- connections -------------------------------------------------------------------------------

// One direction: the bytes side `from` wrote, for side 1 - from to read.
struct Direction {
  std::deque<std::uint8_t> readable;
  // Bytes accepted from the writer that have not arrived yet. They take up buffer capacity
  // together with the unread ones.
  std::size_t inFlight = 0;
  // The latest arrival time given out so far; data and the end mark are not scheduled before it,
  // which keeps them in order.
  Duration lastArrival{};
  bool finSent = false;
  bool finArrived = false;
  // Set one latency after the reader closed. From then on the writer gets EPIPE.
  bool readerGone = false;
};

// State shared by up to four streams, two for each side. The streams and queued arrivals own the
// connection, while it refers to the streams weakly, so there is no ownership cycle. dev[1] is
// null until the connection is accepted.
struct SimConn : std::enable_shared_from_this<SimConn> {
  enum class State { Idle, Connecting, Connected, Refused, Reset };

  std::shared_ptr<Impl> net;
  DeviceContext* dev[2] = {nullptr, nullptr};  // 0 connects, 1 accepts
  std::string name, type, domain;              // the service side 0 connects to
  State state = State::Idle;
  // A device left the network: nothing arrives any more, yet neither side gets an error. It is not
  // cleared when the device returns, so such a connection stays dead until it is closed or reset.
  bool vanished = false;
  Direction dir[2];
  std::weak_ptr<SimInput> in[2];
  std::weak_ptr<SimOutput> out[2];
  bool inClosed[2] = {false, false};
  bool outClosed[2] = {false, false};

  void startConnect();
  void completeConnect();
  void arrive(int from, std::vector<std::uint8_t> bytes);
  void finArrive(int from);
  void reset(int code);
  void signalInput(int side);
  void signalOutput(int side);
  // A side has left only when both its streams are closed, so a half-closed connection still
  // counts as open.
  bool isOpen() const {
    return state == State::Connected && !vanished && !(inClosed[0] && outClosed[0]) && !(inClosed[1] && outClosed[1]);
  }
};

class SimInput final : public StreamBase<InputStream> {
 public:
  SimInput(std::shared_ptr<SimConn> conn, int side) : conn_(std::move(conn)), side_(side) {}
  ~SimInput() override { closeSide(); }

  // Returns 0 when nothing has arrived yet and -1 when the stream is not usable.
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    if (!usable()) return -1;
    std::size_t n = 0;
    {
      std::lock_guard lock(conn_->net->mutex);
      auto& d = conn_->dir[1 - side_];
      n = std::min(maxLength, d.readable.size());
      std::copy_n(d.readable.begin(), n, buffer);
      d.readable.erase(d.readable.begin(), d.readable.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Reading frees buffer space at once, without a latency, so the writer is signalled, after the
    // lock is released.
    if (n > 0) conn_->signalOutput(1 - side_);
    arm();
    return static_cast<ssize_t>(n);
  }
  bool hasBytesAvailable() const override {
    std::lock_guard lock(conn_->net->mutex);
    return !conn_->dir[1 - side_].readable.empty();
  }
  void fail(NetError e) { markError(std::move(e)); }
  void connected() { markOpen(); }
  void poke() { signal(); }

 protected:
  bool ready() override { return hasBytesAvailable(); }
  // The end counts only once the unread bytes are gone, so data that came before the end mark can
  // still be read.
  bool atEnd() override {
    std::lock_guard lock(conn_->net->mutex);
    auto& d = conn_->dir[1 - side_];
    return d.finArrived && d.readable.empty();
  }
  void onOpen() override { opening(); }
  void onClose() override { closeSide(); }

 private:
  // An accepted stream belongs to a connection that is already up and opens at once. On the
  // connecting side, the first stream opened starts the attempt, and the second finds it running.
  void opening() {
    bool connectedNow = false;
    {
      std::lock_guard lock(conn_->net->mutex);
      if (conn_->state == SimConn::State::Connected) connectedNow = true;
    }
    if (connectedNow)
      markOpen();
    else
      conn_->startConnect();
  }
  void closeSide() {
    std::lock_guard lock(conn_->net->mutex);
    // Closing and then destroying a stream both lead here; the flag lets only the first have an
    // effect.
    if (conn_->inClosed[side_]) return;
    conn_->inClosed[side_] = true;
    auto& d = conn_->dir[1 - side_];
    d.readable.clear();
    if (conn_->state != SimConn::State::Connected || conn_->vanished) return;
    // The writer learns one latency later that nobody reads; its next write fails.
    auto* writer = conn_->dev[1 - side_];
    conn_->net->later(writer, conn_->net->latency(conn_->dev[0], conn_->dev[1]),
                      [c = conn_, from = 1 - side_] {
                        std::lock_guard l(c->net->mutex);
                        c->dir[from].readerGone = true;
                      });
  }

  std::shared_ptr<SimConn> conn_;
  int side_;
};

class SimOutput final : public StreamBase<OutputStream> {
 public:
  SimOutput(std::shared_ptr<SimConn> conn, int side) : conn_(std::move(conn)), side_(side) {}
  ~SimOutput() override { closeSide(); }

  ssize_t write(const std::uint8_t* data, std::size_t length) override {
    if (!usable()) return -1;
    std::size_t k = 0;
    // Only noted under the lock, so that the error is raised after the lock is released.
    bool broken = false;
    {
      auto& net = *conn_->net;
      std::lock_guard lock(net.mutex);
      auto& d = conn_->dir[side_];
      if (d.readerGone) {
        broken = true;
      } else {
        const std::size_t held = d.inFlight + d.readable.size();
        // Capacity covers bytes in flight and unread ones: with a capacity of 100, 30 in flight
        // and 50 unread, a write of 50 takes 20. The comparison comes first because the unsigned
        // subtraction would wrap around if more were held than fits.
        k = std::min(length, net.config.bufferCapacity > held ? net.config.bufferCapacity - held : 0);
        if (auto* n = net.net(conn_->dev[side_])) {
          if (n->writeLimit) k = std::min(k, *n->writeLimit);
          // The smallest limit wins: with a writeLimit of 10 and a nextLimit of 4, at most 4 bytes
          // are taken. A write that finds the buffer full still uses up one of the counted writes.
          if (n->nextLimitCount > 0 && length > 0) {
            k = std::min(k, n->nextLimit);
            --n->nextLimitCount;
          }
          n->bytesWritten += k;
        }
        if (k > 0) {
          // Counted even if the connection has vanished. Those bytes never arrive, so the buffer
          // fills up and writes end up returning 0.
          d.inFlight += k;
          if (!conn_->vanished) {
            const Duration now = net.now();
            // Keeps the bytes in order when the latency shrinks. A write at 0 ms with 100 ms
            // latency arrives at 100; after a change to 10 ms, a write at 50 would arrive at 60
            // and is held back to 100.
            const Duration at = std::max(now + net.latency(conn_->dev[0], conn_->dev[1]), d.lastArrival);
            d.lastArrival = at;
            net.later(conn_->dev[1 - side_], at - now,
                      [c = conn_, from = side_, bytes = std::vector<std::uint8_t>(data, data + k)]() mutable {
                        c->arrive(from, std::move(bytes));
                      });
          }
        }
      }
    }
    if (broken) {
      markError(posixError(EPIPE));
      return -1;
    }
    arm();
    return static_cast<ssize_t>(k);
  }
  // False until connected. The write limits are not considered, so a stream can report space while
  // write() takes fewer bytes, or none.
  bool hasSpaceAvailable() const override {
    auto& net = *conn_->net;
    std::lock_guard lock(net.mutex);
    if (conn_->state != SimConn::State::Connected) return false;
    auto& d = conn_->dir[side_];
    return d.inFlight + d.readable.size() < net.config.bufferCapacity;
  }
  void fail(NetError e) { markError(std::move(e)); }
  void connected() { markOpen(); }
  void poke() { signal(); }

 protected:
  bool ready() override { return hasSpaceAvailable(); }
  void onOpen() override {
    bool connectedNow = false;
    {
      std::lock_guard lock(conn_->net->mutex);
      if (conn_->state == SimConn::State::Connected) connectedNow = true;
    }
    if (connectedNow)
      markOpen();
    else
      conn_->startConnect();
  }
  void onClose() override { closeSide(); }

 private:
  void closeSide() {
    auto& net = *conn_->net;
    std::lock_guard lock(net.mutex);
    if (conn_->outClosed[side_]) return;
    conn_->outClosed[side_] = true;
    auto& d = conn_->dir[side_];
    if (conn_->state != SimConn::State::Connected || conn_->vanished || d.finSent) return;
    d.finSent = true;
    const Duration now = net.now();
    // The end mark follows the same rule as data, so it is not scheduled ahead of bytes written
    // before the close.
    const Duration at = std::max(now + net.latency(conn_->dev[0], conn_->dev[1]), d.lastArrival);
    d.lastArrival = at;
    net.later(conn_->dev[1 - side_], at - now, [c = conn_, from = side_] { c->finArrive(from); });
  }

  std::shared_ptr<SimConn> conn_;
  int side_;
};

void SimConn::signalInput(int side) {
  if (auto s = in[side].lock()) s->poke();
}
void SimConn::signalOutput(int side) {
  if (auto s = out[side].lock()) s->poke();
}

// Both streams of the connecting side may call this, but only the first call leaves Idle. The
// state does not return there, so a new attempt after a refusal needs new streams from
// getInputStream().
void SimConn::startConnect() {
  std::lock_guard lock(net->mutex);
  if (state != State::Idle) return;
  state = State::Connecting;
  net->later(dev[0], net->config.connectDelay, [self = shared_from_this()] { self->completeConnect(); });
}

// Looks the service up by name only now, so a service published during the connect delay can still
// be reached. A missing, non-listening or invisible service all give ECONNREFUSED. The strong
// `target` keeps the service alive until accept().
void SimConn::completeConnect() {
  std::shared_ptr<SimService> target;
  std::shared_ptr<SimInput> acceptedIn;
  std::shared_ptr<SimOutput> acceptedOut;
  {
    std::lock_guard lock(net->mutex);
    if (state != State::Connecting) return;
    auto reg = net->find(name, type, domain);
    if (reg && reg->listening && net->visible(*reg, dev[0])) target = reg->service.lock();
    if (!target) {
      state = State::Refused;
    } else {
      state = State::Connected;
      dev[1] = reg->device;
      // The accepting side's streams are held only by these locals and weakly by the connection
      // until accept() passes them on.
      acceptedIn = std::make_shared<SimInput>(shared_from_this(), 1);
      acceptedOut = std::make_shared<SimOutput>(shared_from_this(), 1);
      in[1] = acceptedIn;
      out[1] = acceptedOut;
      std::erase_if(net->conns, [](auto& w) { return w.expired(); });
      net->conns.push_back(weak_from_this());
    }
  }
  auto i = in[0].lock();
  auto o = out[0].lock();
  if (!target) {
    if (i) i->fail(posixError(ECONNREFUSED));
    if (o) o->fail(posixError(ECONNREFUSED));
    return;
  }
  // The connecting side's streams are marked open before the service hears of the connection.
  if (i) i->connected();
  if (o) o->connected();
  target->accept(acceptedIn, acceptedOut);
}

void SimConn::arrive(int from, std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(net->mutex);
    if (state != State::Connected || vanished) return;
    auto& d = dir[from];
    // Lowered even if the reader has closed, as the bytes are no longer under way; the bytes
    // themselves are then dropped.
    d.inFlight -= std::min(d.inFlight, bytes.size());
    if (inClosed[1 - from]) return;
    d.readable.insert(d.readable.end(), bytes.begin(), bytes.end());
  }
  signalInput(1 - from);
}

void SimConn::finArrive(int from) {
  {
    std::lock_guard lock(net->mutex);
    if (state != State::Connected || vanished) return;
    dir[from].finArrived = true;
  }
  signalInput(1 - from);
}

// Takes effect on both sides at once, without a latency, and discards unread bytes. Arrivals still
// queued find the state changed and return. A vanished connection can be reset too, which is how
// detach() ends one.
void SimConn::reset(int code) {
  {
    std::lock_guard lock(net->mutex);
    if (state == State::Reset || state == State::Refused) return;
    state = State::Reset;
    for (auto& d : dir) {
      d.readable.clear();
      d.inFlight = 0;
    }
  }
  // The streams are told without the lock held; those already destroyed are skipped.
  for (int s = 0; s < 2; ++s) {
    if (auto i = in[s].lock()) i->fail(posixError(code));
    if (auto o = out[s].lock()) o->fail(posixError(code));
  }
}

// Only prepares the connection; nothing is sent until a stream is opened. The names are copied, so
// later changes to the service do not affect it. On false, the arguments are left as they were.
bool SimService::getInputStream(InputStreamPtr& input, OutputStreamPtr& output) {
  std::lock_guard lock(net_->mutex);
  auto* n = net_->net(&device_);
  if (!n || n->refuseStreams) return false;
  auto conn = std::make_shared<SimConn>();
  conn->net = net_;
  conn->dev[0] = &device_;
  conn->name = name_;
  conn->type = type_;
  conn->domain = domain_;
  auto i = std::make_shared<SimInput>(conn, 0);
  auto o = std::make_shared<SimOutput>(conn, 0);
  conn->in[0] = i;
  conn->out[0] = o;
  input = i;
  output = o;
  return true;
}

// ---- the backend -------------------------------------------------------------------------------

class SimNetBackend final : public NetBackend {
 public:
  // Each attached device gets its own backend, but all share one Impl and so meet on the same
  // network.
  explicit SimNetBackend(std::shared_ptr<Impl> net) : net_(std::move(net)) {}
  RunLoopPtr makeRunLoop(DeviceContext& device, const std::string& label) override {
    return std::make_shared<SimRunLoop>(device, label);
  }
  NetServicePtr makeService(DeviceContext& device, const std::string& domain, const std::string& type,
                            const std::string& name, int port) override {
    return std::make_shared<SimService>(net_, device, domain, type, name, port, false);
  }
  NetServiceBrowserPtr makeBrowser(DeviceContext& device) override {
    return std::make_shared<SimBrowser>(net_, device);
  }

 private:
  std::shared_ptr<Impl> net_;
};

// Called with the mutex held. The strong references keep the connections alive while the caller
// goes through them, even if their streams are dropped meanwhile.
std::vector<std::shared_ptr<SimConn>> liveConns(Impl& net) {
  std::vector<std::shared_ptr<SimConn>> out;
  for (auto& w : net.conns)
    if (auto c = w.lock()) out.push_back(c);
  return out;
}

}  // namespace

// Each browser decides for itself in observe() whether the change concerns it.
void SimLocalNetwork::Impl::announce(const std::shared_ptr<Registration>& reg, bool added) {
  std::lock_guard lock(mutex);
  std::erase_if(browsers, [](auto& w) { return w.expired(); });
  for (auto& w : browsers)
    if (auto b = w.lock()) b->observe(*reg, added);
}

// ---- the network's controls --------------------------------------------------------------------

SimLocalNetwork::SimLocalNetwork(platform::sim::SimWorld& world, SimLocalNetworkConfig config)
    : impl_(std::make_shared<Impl>(world, config)) {}

SimLocalNetwork::~SimLocalNetwork() {
  std::lock_guard lock(impl_->mutex);
  // Impl may live on in services, browsers and streams. With the flag set and the devices gone,
  // later() drops new work and now() no longer touches the world.
  impl_->shutDown = true;
  impl_->devices.clear();
  impl_->registrations.clear();
  impl_->browsers.clear();
}

void SimLocalNetwork::attach(DeviceContext& device) {
  {
    std::lock_guard lock(impl_->mutex);
    auto& n = impl_->devices[&device];
    // The queue is kept when a device is attached again, as are its limits and its byte count.
    if (!n.queue) n.queue = device.makeSerialQueue("sim.localnetwork");
    n.detached = false;
    n.onNetwork = true;
  }
  installNetBackend(device, std::make_shared<SimNetBackend>(impl_));
}

void SimLocalNetwork::detach(DeviceContext& device) {
  // Has to come before `detached` is set, since setOnNetwork() returns early for a detached device
  // and browsers would not hear of the removals.
  setOnNetwork(device, false);
  {
    std::lock_guard lock(impl_->mutex);
    if (auto* n = impl_->net(&device)) n->detached = true;
  }
  // Leaving the network only silences connections, so they are reset here to give both ends
  // ECONNRESET.
  resetConnections(device);
}

void SimLocalNetwork::setOnNetwork(DeviceContext& device, bool on) {
  std::lock_guard lock(impl_->mutex);
  auto* n = impl_->net(&device);
  if (!n || n->detached || n->onNetwork == on) return;
  if (!on) {
    // Others lose this device's services and this device's browsers lose everyone else's; what
    // the device publishes stays visible to itself.
    for (auto& w : impl_->browsers) {
      auto b = w.lock();
      if (!b) continue;
      // True when exactly one of the browser and the service belongs to the leaving device. Pairs
      // wholly on this device, or wholly on others, can still see each other.
      for (auto& r : impl_->registrations)
        if ((b->device() == &device) != (r->device == &device)) b->observe(*r, false);
    }
    n->onNetwork = false;
    for (auto& c : liveConns(*impl_))
      if (c->dev[0] == &device || c->dev[1] == &device) c->vanished = true;
  } else {
    // Set before announcing, because visible() reads it. Browsers that already know a service
    // ignore the repeat.
    n->onNetwork = true;
    for (auto& r : impl_->registrations) impl_->announce(r, true);
  }
}

bool SimLocalNetwork::isOnNetwork(DeviceContext& device) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->onNetwork(&device);
}

// Applies to what is sent from now on; bytes already under way keep their arrival time.
void SimLocalNetwork::setLatency(DeviceContext& a, DeviceContext& b, Duration latency) {
  std::lock_guard lock(impl_->mutex);
  impl_->latencies[std::minmax(&a, &b)] = latency;
}

// An empty value lifts the limit.
void SimLocalNetwork::setWriteLimit(DeviceContext& device, std::optional<std::size_t> maxBytes) {
  std::lock_guard lock(impl_->mutex);
  if (auto* n = impl_->net(&device)) n->writeLimit = maxBytes;
}

// Replaces what is left of an earlier call and does not add to it; a negative count means none.
void SimLocalNetwork::limitNextWrites(DeviceContext& device, std::size_t maxBytes, int count) {
  std::lock_guard lock(impl_->mutex);
  if (auto* n = impl_->net(&device)) {
    n->nextLimit = maxBytes;
    n->nextLimitCount = std::max(count, 0);
  }
}

// Gathers the connections under the lock and resets them after it is released, since reset() calls
// into the streams.
void SimLocalNetwork::resetConnections(DeviceContext& a, DeviceContext& b) {
  std::vector<std::shared_ptr<SimConn>> hit;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& c : liveConns(*impl_))
      if ((c->dev[0] == &a && c->dev[1] == &b) || (c->dev[0] == &b && c->dev[1] == &a)) hit.push_back(c);
  }
  for (auto& c : hit) c->reset(ECONNRESET);
}

void SimLocalNetwork::resetConnections(DeviceContext& device) {
  std::vector<std::shared_ptr<SimConn>> hit;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& c : liveConns(*impl_))
      if (c->dev[0] == &device || c->dev[1] == &device) hit.push_back(c);
  }
  for (auto& c : hit) c->reset(ECONNRESET);
}

// Also hits a publication that is already waiting, because the failure is looked up when the
// publication completes.
void SimLocalNetwork::failNextPublish(DeviceContext& device, NetServiceErrorCode code) {
  std::lock_guard lock(impl_->mutex);
  if (auto* n = impl_->net(&device)) n->failNextPublish = code;
}

// Affects only later getInputStream() calls of this device's services; streams already handed out
// keep working.
void SimLocalNetwork::setRefuseStreams(DeviceContext& device, bool refuse) {
  std::lock_guard lock(impl_->mutex);
  if (auto* n = impl_->net(&device)) n->refuseStreams = refuse;
}

// The order of the two devices does not matter. Connections that have vanished or been reset are
// not counted.
std::size_t SimLocalNetwork::connectionCount(DeviceContext& a, DeviceContext& b) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (auto& c : liveConns(*impl_))
    if (c->isOpen() && ((c->dev[0] == &a && c->dev[1] == &b) || (c->dev[0] == &b && c->dev[1] == &a))) ++count;
  return count;
}

// Counts the bytes write() accepted, including those that never arrived. Zero for a device that is
// not attached.
std::uint64_t SimLocalNetwork::bytesWritten(DeviceContext& device) const {
  std::lock_guard lock(impl_->mutex);
  auto* n = impl_->net(&device);
  return n ? n->bytesWritten : 0;
}

}  // namespace tw::platform::net::sim
