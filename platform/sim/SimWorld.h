#pragma once
// A simulated world: one virtual clock and one scheduler that run many devices in one process, on
// the thread that drives the world (a test). Each device gets its own main, global and serial
// queues, keychain, user defaults and documents directory (a fresh temporary directory, removed
// with the world).
//
// Scheduling: every task has a due time on the virtual clock; tasks run in (due time, order of
// submission) order, the clock moving to each task's due time. Nothing runs unless the driver calls
// runUntilIdle(), advance() or runUntil(). sync() runs its task inline with the queue marked
// current. While a device's task runs, that device is DeviceContext::current().
//
// The global queue is concurrent on a real device; with a shuffle seed the world picks among the
// global-queue tasks that are ready at the same moment in a seeded random order, to shake out
// code that relies on an order the real queue does not give. The same seed gives the same run.
//
// Any thread may queue work; only the driving thread runs it. The lifecycle calls (removeDevice,
// relaunch, reinstall) come from the driver, never from the device's own work.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/Files.h"
#include "platform/MemoryKeychain.h"
#include "platform/MemoryUserDefaults.h"

namespace tw::platform::sim {

// A keychain that can play a locked device.
class SimKeychain final : public MemoryKeychain {
 public:
  // The next `calls` calls answer kStatusInteractionNotAllowed without touching the store.
  void lockForCalls(int calls);
  // Every call answers kStatusInteractionNotAllowed until unlock().
  void lock();
  void unlock();
  // The `n`-th change from now (1: the next add, update or removal) fails with kStatusIO and changes
  // nothing, as a store that cannot be written does; 0 clears it.
  void failChange(int n);

 protected:
  OSStatus admit() override;
  bool persist(const std::vector<KeychainItem>& items) override;

 private:
  std::mutex mutex_;
  int lockedCalls_ = 0;
  bool locked_ = false;
  int changesUntilFailure_ = 0;
};

class SimUserDefaults final : public MemoryUserDefaults {};

// A device's files, in memory: a write replaces a file at once, and nothing is made durable, as
// nothing of a simulation outlives it. A test can make writes fail or tear.
class SimFiles final : public FileStore {
 public:
  bool write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
             FileProtection protection = FileProtection::Complete) override;
  std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& path, std::size_t maxBytes) override;
  bool exists(const std::filesystem::path& path) override;
  bool remove(const std::filesystem::path& path) override;
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to, FileProtection protection) override;

  // The `n`-th write from now (1: the next) fails and changes nothing, as on a full disk; 0 clears it.
  void failWrite(int n);
  // The `n`-th write from now keeps only the first `kept` bytes and fails, as a write cut short by
  // a crash on a file system that does not replace files whole; 0 clears it.
  void tearWrite(int n, std::size_t kept);
  // Writes made so far (those that failed too), and a file's protection.
  std::size_t writes() const;
  std::optional<FileProtection> protection(const std::filesystem::path& path) const;
  // Every file under `directory` goes.
  void removeAll(const std::filesystem::path& directory);

 private:
  struct File {
    std::vector<std::uint8_t> bytes;
    FileProtection protection = FileProtection::Complete;
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, File> files_;
  std::size_t writes_ = 0;
  int writesUntilFailure_ = 0;
  int writesUntilTear_ = 0;
  std::size_t tearKeeps_ = 0;
};

// A run that queued more tasks than the cap without going idle (a task or a zero-interval loop
// that keeps rescheduling itself at the same moment).
class SimRunawayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SimWorld {
 public:
  SimWorld();
  ~SimWorld();  // drops every queued task, then the devices (newest first), then the temporary files
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // Attaches a device; the reference stays valid until removeDevice() or the world's end.
  DeviceContext& addDevice(const std::string& name, BundleInfo bundle = {});
  // Drops the device's queued work, then the device (its states, queues, keychain, files).
  void removeDevice(DeviceContext& device);
  std::vector<DeviceContext*> devices() const;

  // Virtual time since the world began. The devices' monotonic clocks read it; their wall clocks
  // read the wall epoch plus it.
  Duration now() const;
  void setWallEpoch(Clock::WallTime epoch);
  Clock::WallTime wallEpoch() const;
  void setTimeZoneOffset(DeviceContext& device, int secondsEastOfGMT);

  // Runs every task that is due now, including those they queue for now; the clock stays put.
  // Answers the number of tasks run.
  std::size_t runUntilIdle();
  // Runs every task due up to now + duration in order, moving the clock to each task's due time,
  // and leaves the clock at now + duration.
  std::size_t advance(Duration duration);
  // Runs tasks one at a time until done() answers true (checked before each task and when time
  // runs out) or `limit` of virtual time has passed; answers done(). The clock stops where done()
  // became true.
  bool runUntil(const std::function<bool()>& done, Duration limit);
  std::size_t pendingTasks() const;
  // The due time of the next queued task, if any.
  std::optional<Duration> nextDueTime() const;
  // The most tasks one run may execute before it fails with SimRunawayError.
  void setMaxTasksPerRun(std::size_t cap);
  // Seeds the shuffle of ready global-queue tasks; no seed turns it off.
  void setShuffleSeed(std::optional<std::uint64_t> seed);

  // An application relaunch: the device's queued work and per-device state are dropped; its
  // keychain, user defaults and files stay.
  void relaunch(DeviceContext& device);
  // A reinstall: a relaunch that also clears the user defaults and empties the documents
  // directory and the device's files (as removing the application does); the keychain stays.
  void reinstall(DeviceContext& device);

  SimKeychain& keychain(DeviceContext& device);
  SimUserDefaults& userDefaults(DeviceContext& device);
  SimFiles& files(DeviceContext& device);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::platform::sim
