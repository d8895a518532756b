#pragma once
// The real run loop: one thread waiting in epoll for its file descriptors, an eventfd that posted
// work writes to (so a post made while the loop is about to wait is never missed) and its timers
// on the monotonic clock. It also drives the Avahi client of its services and browsers through
// an AvahiPoll of our own, so every Avahi callback runs on the loop's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/RunLoop.h"

struct AvahiClient;
struct AvahiPoll;

namespace tw::platform::net::real {

class EpollLoop final : public RunLoop {
 public:
  EpollLoop(DeviceContext& device, std::string label);
  ~EpollLoop() override;
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;

  void post(Task task) override;
  RunLoopTimerPtr addTimer(Duration interval, bool repeats, Task handler) override;
  bool isCurrent() const override;
  void stop() override;
  bool isStopped() const override;
  const std::string& label() const override;
  DeviceContext& device() const override;

  // File descriptor watches (any thread). The callback runs on the loop's thread with the epoll
  // events; once removeWatch has returned it does not start again. The loop never closes the fd.
  using WatchId = std::uint64_t;
  WatchId addWatch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> callback);
  void modifyWatch(WatchId id, int fd, std::uint32_t events);
  void removeWatch(WatchId id, int fd);

  // A one-shot task after `delay` on the loop's thread (0 when the loop is stopped).
  std::uint64_t addTimeout(Duration delay, Task task);
  void cancelTimeout(std::uint64_t id);

  // The loop's Avahi client, made on first use (loop thread only). Null with `error` set when
  // avahi-daemon cannot be reached. A client that fails later is dropped; every user registered
  // with onClientLost hears it and the next call makes a new one.
  AvahiClient* avahiClient(std::string* error);
  std::uint64_t onClientLost(std::function<void()> listener);
  void removeClientLostListener(std::uint64_t id);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

std::string avahiErrorText(int error);

}  // namespace tw::platform::net::real
