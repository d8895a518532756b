#pragma once
// The real backend: threads and the machine's clocks.
//
// Threads: one pool runs the global queue's tasks and every serial queue (a serial queue is a
// sequence on it: its tasks in order, one at a time, on whichever worker is free), so the number of
// threads does not grow with the number of queues. The main queue has a thread of its own, unless
// the host pumps it (ownMainThread false: the thread that calls pumpMainQueue() is the main
// thread). Delayed work waits on one timer thread, on the monotonic clock, and is then queued on
// its target. sync() on the global queue, or on a serial queue from its own task, runs inline; so
// does sync() onto an idle serial queue; otherwise it waits for the queue to run the task, and a
// pool worker that waits so is replaced meanwhile.
//
// shutdown() (also the device's destruction, before its states go, and the destructor) stops taking
// work, drops what has not started, lets running tasks finish and joins every thread. Call it from
// outside the backend's own threads.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/MemoryKeychain.h"
#include "platform/MemoryUserDefaults.h"

namespace tw::platform::real {

// The keychain kept in one file (mode 0600) in a private directory (0700). A change is appended to
// the file as one checksummed record and made durable (fdatasync) before it is reported; once the
// appended changes outgrow the snapshot in front of them, the next change rewrites the file
// atomically as a new snapshot. A record cut short by a crash is ignored at the next start (the
// change was never reported) and the next change rewrites the file. A missing file is an empty store; a damaged or oversized one is renamed aside
// ("<name>.damaged", mode 0600), logged, and the store starts empty. When it cannot be moved aside
// the store stays empty and refuses every change, so the damaged file is never replaced.
class FileKeychain final : public MemoryKeychain {
 public:
  explicit FileKeychain(std::filesystem::path file);
  const std::filesystem::path& file() const { return file_; }

 protected:
  bool persist(const std::vector<KeychainItem>& items) override;

 private:
  std::filesystem::path file_;
  bool readOnly_ = false;
  std::size_t snapshotBytes_ = 0;  // the snapshot at the front of the file
  std::size_t fileBytes_ = 0;      // the snapshot and the whole changes after it
  bool compactNext_ = true;        // the next change rewrites the file
};

// Keychain file format (all integers big-endian):
//   "TWKC" u32 version u32 count, then per item: u8 class, str service, str account,
//   opt-str group, opt-bytes generic, bytes value; str/bytes = u32 length + bytes,
//   opt = u8 0 (absent) or 1 followed by the value.
// Version 1 ends there. Version 2 may go on with changes, each u32 length, u32 CRC-32 and a body of
// u8 operation (1 put: replace the item of the same identity or append it; 2 remove) and one item.
// encodeKeychainFile writes a version-2 snapshot; decodeKeychainFile reads either version and
// refuses anything that is not whole (including an unfinished last change).
std::vector<std::uint8_t> encodeKeychainFile(const std::vector<KeychainItem>& items);
std::optional<std::vector<KeychainItem>> decodeKeychainFile(const std::vector<std::uint8_t>& bytes);

// User defaults kept in a text file, rewritten atomically by synchronize() (and at destruction
// when something changed).
class FileUserDefaults final : public MemoryUserDefaults {
 public:
  explicit FileUserDefaults(std::filesystem::path file);
  ~FileUserDefaults() override;
  void setBool(std::string_view key, bool value) override;
  void synchronize() override;

 private:
  std::filesystem::path file_;
};

struct RealBackendOptions {
  // Empty paths keep the store in memory only.
  std::filesystem::path keychainFile;  // its directory is created private when missing
  std::filesystem::path defaultsFile;
  std::filesystem::path dataDirectory;  // the device's data directory, if it has one (dataDirectory())
  bool ownMainThread = true;           // false: the host pumps the main queue
  std::size_t poolThreads = 0;         // 0: between 2 and 4, by the hardware
};

class RealBackend final : public DeviceBackend {
 public:
  explicit RealBackend(RealBackendOptions options);
  ~RealBackend() override;

  // Binds the queues to their device; the device's constructor has run (makeRealDevice does it).
  void attach(DeviceContext& device);

  Clock& clock() override;
  Queue& mainQueue() override;
  Queue& globalQueue() override;
  QueuePtr makeSerialQueue(const std::string& label) override;
  TimerPtr makeTimer(Queue& queue, Duration interval, Duration leeway) override;
  Keychain& keychain() override;
  UserDefaults& userDefaults() override;

  // Host-pumped main queue: runs its tasks on the calling thread, waiting up to maxWait for the
  // first one; answers how many ran. Does nothing when the backend owns its main thread.
  std::size_t pumpMainQueue(Duration maxWait);

  void shutdown() override;
  std::filesystem::path dataDirectory() const override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// A device on the real backend, with its queues bound.
std::unique_ptr<DeviceContext> makeRealDevice(const std::string& name, RealBackendOptions options,
                                              std::filesystem::path documents, BundleInfo bundle);

// The device of an application on this machine: named `identity.deviceName` (the host name when
// empty), its bundle identifier `identity.bundleIdentifier` ("com.example.twhost" when empty), its
// data directory $TW_DATA_DIR, else `identity.dataDirectory`, else
// ~/.local/share/tw/<bundle identifier>. The data directory holds Documents ($TW_DOCUMENTS_DIR
// instead when that is set), Keychain/keychain.db and Preferences/defaults.txt; it and every folder
// the library makes in it are private (0700).
std::unique_ptr<DeviceContext> makeApplicationDevice(const ApplicationIdentity& identity);

}  // namespace tw::platform::real
