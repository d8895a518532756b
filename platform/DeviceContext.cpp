#include "platform/DeviceContext.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Files.h"
#include "platform/QueueScope.h"
#include "platform/real/RealBackend.h"

namespace tw::platform {
namespace {

thread_local DeviceContext* t_device = nullptr;
thread_local const Queue* t_queue = nullptr;

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::temp_directory_path();
}

std::unique_ptr<DeviceContext> makeDefaultDevice() {
  BundleInfo bundle;
  utsname u{};
  if (::uname(&u) == 0) {
    bundle.deviceName = u.nodename;
    bundle.systemVersion = u.release;
    bundle.machine = u.machine;
  }
  std::string component = safeFileComponent(bundle.bundleIdentifier);
  // $TW_DATA_DIR replaces the per-application data directory, $TW_DOCUMENTS_DIR only its documents.
  std::filesystem::path data;
  if (const char* d = std::getenv("TW_DATA_DIR"); d && *d)
    data = d;
  else
    data = homeDirectory() / ".local" / "share" / "tw" / (component.empty() ? "app" : component);
  std::filesystem::path documents = data / "Documents";
  if (const char* d = std::getenv("TW_DOCUMENTS_DIR"); d && *d) documents = d;
  makePrivateDirectory(documents);
  real::RealBackendOptions options;
  options.keychainFile = data / "Keychain" / "keychain.db";
  options.defaultsFile = data / "Preferences" / "defaults.txt";
  return real::makeRealDevice(bundle.deviceName, std::move(options), std::move(documents), std::move(bundle));
}

}  // namespace

DeviceContext::DeviceContext(std::string name, std::unique_ptr<DeviceBackend> backend, std::filesystem::path documents,
                             BundleInfo bundle)
    : name_(std::move(name)), backend_(std::move(backend)), documents_(std::move(documents)), bundle_(std::move(bundle)) {}

DeviceContext::~DeviceContext() {
  // No task may still run while the states go: a running task may hold a reference to one.
  backend_->shutdown();
  // A state that reaches for another one while it goes down brings that one back; a few rounds end it.
  for (int round = 0; round < 4; ++round) {
    resetState();
    std::lock_guard lock(stateMutex_);
    if (stateOrder_.empty()) break;
  }
  backend_.reset();
}

DeviceContext& DeviceContext::current() {
  if (t_device) return *t_device;
  return defaultDevice();
}

DeviceContext* DeviceContext::currentOrNull() { return t_device; }

DeviceContext& DeviceContext::defaultDevice() {
  static const std::unique_ptr<DeviceContext> device = makeDefaultDevice();
  return *device;
}

void DeviceContext::resetState() {
  // Taken out under the lock, destroyed outside it (newest first): a state's destructor may reach
  // for another state, which then starts afresh.
  std::vector<std::shared_ptr<void>> order;
  {
    std::lock_guard lock(stateMutex_);
    states_.clear();
    order.swap(stateOrder_);
  }
  while (!order.empty()) order.pop_back();
}

DeviceScope::DeviceScope(DeviceContext& device) : previous_(t_device) { t_device = &device; }

DeviceScope::~DeviceScope() { t_device = previous_; }

const Queue* currentQueue() { return t_queue; }

QueueScope::QueueScope(const Queue& queue, DeviceContext* device) : previousQueue_(t_queue), previousDevice_(t_device) {
  t_queue = &queue;
  if (device) t_device = device;
}

QueueScope::~QueueScope() {
  t_queue = previousQueue_;
  t_device = previousDevice_;
}

}  // namespace tw::platform
