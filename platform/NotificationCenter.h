#pragma once
// Named notices within one device (the platform's notification centre): post by name, observe by
// name (optionally only from one sender), remove. One centre per device:
// NotificationCenter::current() is DeviceContext::current()'s.
//
// Delivery is synchronous, on the posting thread, to the observers registered when the post
// starts, in registration order. Handlers run outside the centre's lock, so a handler may post,
// observe and remove. Once removeObserver returns, the removed handlers do not run again and none
// of them is still running on another thread (a handler removing itself returns at once).

#include <any>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>


namespace tw::platform {

class DeviceContext;

// User information: values of any type under text keys (read with std::any_cast).
using UserInfo = std::map<std::string, std::any, std::less<>>;

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender's identity, may be null
  UserInfo userInfo;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The current device's centre.
  static NotificationCenter& current();
  static NotificationCenter& forDevice(DeviceContext& device);

  // Observes `name` from `sender` (null: any sender) on behalf of `observer` (an identity used
  // only for removal).
  void addObserver(const void* observer, std::string name, const void* sender, Handler handler);
  // Removes every observation of `observer`, or only those of `name`.
  void removeObserver(const void* observer);
  void removeObserver(const void* observer, std::string_view name);

  void post(std::string name, const void* object, UserInfo userInfo = {});

 private:
  struct Entry {
    const void* observer;
    std::string name;
    const void* sender;
    Handler handler;
    std::recursive_mutex running;  // held while the handler runs
    bool removed = false;           // guarded by `running`
  };
  template <class Pred>
  void removeIf(Pred pred);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tw::platform

namespace tw::platform {

// The application-state notices (posted by the host, or a test, on the main queue).
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "tw.application.didEnterBackground";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "tw.application.didBecomeActive";
inline constexpr const char* kApplicationWillTerminateNotification = "tw.application.willTerminate";

}  // namespace tw::platform
