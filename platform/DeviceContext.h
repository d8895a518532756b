#pragma once
// One device: its clocks, queues, keychain, user defaults, documents directory and bundle
// information, and every state the original keeps process-wide. Production has one default device
// (real backend); a simulation has many in one process (platform/sim/SimWorld.h).
//
// Code that runs for a device finds it through DeviceContext::current(): every queue marks its
// device current while its tasks run, and DeviceScope marks it for code called from outside (a
// test, the host). Without either, current() is the default device.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace tw::platform {

class HttpClient;
class NetworkEnvironment;

struct BundleInfo {
  std::string bundleIdentifier = "com.example.twhost";
  std::vector<std::string> backgroundModes;  // "UIBackgroundModes"
  std::string deviceName = "device";
  std::string systemVersion = "1.0";
  std::string machine;  // uname machine
};

// Who the host application is and where its data lives, given in code before the default device is
// first used (DeviceContext::setApplicationIdentity).
struct ApplicationIdentity {
  // Reverse-DNS name of the application, e.g. "org.example.chat": it names the default data
  // directory and the keychain items' service, and the gateway's token request hashes it.
  std::string bundleIdentifier;
  std::string deviceName;               // empty: the host name
  std::filesystem::path dataDirectory;  // empty: ~/.local/share/tw/<bundle identifier>
};

// What a backend supplies to a device.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual Clock& clock() = 0;
  virtual Queue& mainQueue() = 0;
  virtual Queue& globalQueue() = 0;
  virtual QueuePtr makeSerialQueue(const std::string& label) = 0;
  virtual TimerPtr makeTimer(Queue& queue, Duration interval, Duration leeway) = 0;
  virtual Keychain& keychain() = 0;
  virtual UserDefaults& userDefaults() = 0;
  // Bytes for identifiers (message ids, user UUIDs; never keys). A simulated device answers from a
  // seeded generator so that a run repeats exactly; the real backend answers false and callers use
  // the system's generator.
  virtual bool identifierBytes(std::uint8_t* /*out*/, std::size_t /*size*/) { return false; }
  // The device's HTTP client and network environment when the backend brings its own (the
  // simulation does); null: the machine's (libcurl, the system's interfaces and routes).
  virtual std::shared_ptr<HttpClient> makeHttpClient(DeviceContext& /*device*/) { return nullptr; }
  virtual std::shared_ptr<NetworkEnvironment> makeNetworkEnvironment(DeviceContext& /*device*/) { return nullptr; }
  // The directory that holds the device's files on the machine, private to one process at a time
  // while a transmitter runs (platform/DataDirectoryLock.h); empty for a device without one.
  virtual std::filesystem::path dataDirectory() const { return {}; }
  // Stops the device's work for good: afterwards no task of the device runs or is still running
  // (the real backend joins its threads). The device calls it before its states go, so no task can
  // reach a state while it is destroyed. The simulation runs nothing outside its driver's calls.
  virtual void shutdown() {}
};

class DeviceContext {
 public:
  DeviceContext(std::string name, std::unique_ptr<DeviceBackend> backend, std::filesystem::path documents,
                BundleInfo bundle);
  ~DeviceContext();
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  static DeviceContext& current();
  static DeviceContext* currentOrNull();  // the scope's device, if any
  // The production device on the real backend, created on first use from the application identity
  // (platform/real/RealBackend.h, makeApplicationDevice). Without an identity it is
  // "com.example.twhost", which every such application on the machine shares, and its creation
  // logs that once.
  static DeviceContext& defaultDevice();
  // Sets the default device's identity: call it once, before anything uses the library. Refused
  // (false, `why` says why; nothing changes) once the default device exists, or for a bundle
  // identifier that is empty or not usable as a folder name. $TW_DATA_DIR and $TW_DOCUMENTS_DIR
  // still override the data and documents directories.
  static bool setApplicationIdentity(ApplicationIdentity identity, std::string* why = nullptr);

  const std::string& name() const { return name_; }
  Clock& clock() { return backend_->clock(); }
  Queue& mainQueue() { return backend_->mainQueue(); }
  Queue& globalQueue() { return backend_->globalQueue(); }
  QueuePtr makeSerialQueue(const std::string& label) { return backend_->makeSerialQueue(label); }
  TimerPtr makeTimer(Queue& queue, Duration interval, Duration leeway) {
    return backend_->makeTimer(queue, interval, leeway);
  }
  Keychain& keychain() { return backend_->keychain(); }
  UserDefaults& userDefaults() { return backend_->userDefaults(); }
  const std::filesystem::path& documentsDirectory() const { return documents_; }
  BundleInfo& bundle() { return bundle_; }
  DeviceBackend& backend() { return *backend_; }

  // Per-device singleton state of type T (default-constructible), created on first use and
  // destroyed with the device: after its backend's work has stopped, before the backend itself.
  // Thread-safe.
  template <class T>
  T& state() {
    std::lock_guard lock(stateMutex_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) {
      slot = std::make_shared<T>();
      stateOrder_.push_back(slot);
    }
    return *static_cast<T*>(slot.get());
  }

  // Drops every per-device state, newest first (a relaunch of the application: keychain, defaults
  // and files stay). Queued work stays; SimWorld::relaunch() drops that too.
  void resetState();

 private:
  std::string name_;
  std::unique_ptr<DeviceBackend> backend_;
  std::filesystem::path documents_;
  BundleInfo bundle_;
  std::recursive_mutex stateMutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::shared_ptr<void>> stateOrder_;  // destroyed newest first
};

// Makes `device` current on this thread for the scope's lifetime (nests).
class DeviceScope {
 public:
  explicit DeviceScope(DeviceContext& device);
  ~DeviceScope();
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

 private:
  DeviceContext* previous_;
};

}  // namespace tw::platform
