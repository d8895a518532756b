// One process per data directory: while a transmitter of one process runs on a data directory, a
// second process's start fails with an event naming the directory and writes nothing there; the
// directory is free again once the first one stops or its process ends.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/DataDirectoryLock.h"
#include "platform/DeviceContext.h"
#include "platform/real/RealBackend.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "transmitter/TWErrors.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TWTransmitterDelegate.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBundle = "org.example.chat";

// Records the events; waits for one from any thread.
class EventDelegate final : public TWTransmitterDelegate {
 public:
  std::uint32_t implementedOptionalCalls() const override { return kDidOccurEvent; }
  void didOccurEvent(TWTransmitter&, std::uint64_t code, const std::string& description) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(code, description);
    cv_.notify_all();
  }
  // The description of the first event `code` within the time-out, if any.
  std::optional<std::string> waitFor(std::uint64_t code, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [c, d] : events_)
        if (c == code) found = d;
      return found.has_value();
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  void didFailConnectingToUser(TWTransmitter&, const std::string&, const Error&) override {}
  void didSendDirectPacket(TWTransmitter&, const std::string&) override {}
  void didFailForPacket(TWTransmitter&, const std::string&, const Error&) override {}
  void didReceiveDictionary(TWTransmitter&, const std::optional<Map>&, const std::optional<Bytes>&, const std::string&,
                            const std::string&, bool, bool) override {}
  void didDetectNearbyUser(TWTransmitter&, const std::string&) override {}
  void userIsNotAvailable(TWTransmitter&, const std::string&) override {}
  void didDetectConnectionWithUser(TWTransmitter&, const std::string&) override {}
  void didDetectDisconnectionWithUser(TWTransmitter&, const std::string&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint64_t, std::string>> events_;
};

TransmitterComponents noOperators() {
  TransmitterComponents c;
  c.makeOperators = [](ConnectionMode) { return std::vector<MessageOperatorPtr>{}; };
  return c;
}

// Everything under `root`: path -> (size, modification time, mode).
using Snapshot = std::map<std::string, std::tuple<std::uintmax_t, std::int64_t, unsigned>>;
Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    out[e.path().string()] = {e.is_directory() ? 0 : static_cast<std::uintmax_t>(st.st_size), mtime,
                              static_cast<unsigned>(st.st_mode)};
  }
  return out;
}

// Child: runs a transmitter on the default device with the data directory $TW_TEST_DATA; "stop" on
// its input stops it; the end of its input ends the process.
TEST(DataDirectoryHolder, DISABLED_RunsATransmitter) {
  const char* data = std::getenv("TW_TEST_DATA");
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(platform::DeviceContext::setApplicationIdentity({kBundle, "holder", data}));
  auto delegate = std::make_shared<EventDelegate>();
  auto transmitter = TWTransmitter::create("lock-test-key", nullptr, noOperators());
  transmitter->setDelegate(delegate);
  transmitter->start();
  ASSERT_TRUE(delegate->waitFor(1));
  std::cout << "STARTED" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "stop") continue;
    transmitter->stop();
    platform::DeviceContext::defaultDevice().mainQueue().sync([] {});
    std::cout << "STOPPED" << std::endl;
  }
}

class DataDirectoryLockTest : public ::testing::Test {
 protected:
  // A holder process with a started transmitter on `data_`.
  std::unique_ptr<test::ChildProcess> startHolder() {
    auto child = std::make_unique<test::ChildProcess>(
        "DataDirectoryHolder.DISABLED_RunsATransmitter",
        std::vector<std::pair<std::string, std::string>>{
            {"TW_TEST_DATA", data_.string()}, {"HOME", tmp_.path().string()}, {"TW_DATA_DIR", ""}, {"TW_DOCUMENTS_DIR", ""}});
    EXPECT_TRUE(child->waitForLine("STARTED")) << child->output;
    return child;
  }
  // This process's device on the same data directory, with a transmitter on it.
  void makeSecond() {
    device_ = platform::real::makeApplicationDevice({kBundle, "second", data_});
    platform::DeviceScope scope(*device_);
    transmitter_ = TWTransmitter::create("lock-test-key", nullptr, noOperators());
    transmitter_->setDelegate(delegate_);
  }
  void startSecond() {
    platform::DeviceScope scope(*device_);
    transmitter_->start();
  }
  void stopSecond() {
    platform::DeviceScope scope(*device_);
    transmitter_->stop();
    device_->mainQueue().sync([] {});
  }
  void TearDown() override {
    transmitter_.reset();
    device_.reset();
  }

  test::TempDir tmp_{"tw-lock"};
  const fs::path data_ = tmp_.path() / "data";
  std::shared_ptr<EventDelegate> delegate_ = std::make_shared<EventDelegate>();
  std::unique_ptr<platform::DeviceContext> device_;
  std::shared_ptr<TWTransmitter> transmitter_;
};

TEST_F(DataDirectoryLockTest, SecondProcessIsRefusedWritesNothingAndStartsOnceTheFirstStops) {
  auto holder = startHolder();
  const Snapshot before = snapshot(data_);
  ASSERT_TRUE(before.contains((data_ / platform::kDataDirectoryLockFileName).string()));

  makeSecond();
  startSecond();
  const auto refusal = delegate_->waitFor(static_cast<std::uint64_t>(transmitter_error::kDataDirectoryInUse));
  ASSERT_TRUE(refusal) << "no refusal event";
  EXPECT_NE(refusal->find(data_.string()), std::string::npos) << *refusal;
  device_->mainQueue().sync([] {});
  EXPECT_FALSE(transmitter_->isStarted());
  EXPECT_FALSE(delegate_->waitFor(1, 0s));
  EXPECT_EQ(snapshot(data_), before);

  // The holder stops; its process goes on, the directory is free.
  holder->writeLine("stop");
  ASSERT_TRUE(holder->waitForLine("STOPPED")) << holder->output;
  delegate_->clear();
  startSecond();
  ASSERT_TRUE(delegate_->waitFor(1)) << "the start after the holder's stop did not happen";
  EXPECT_TRUE(transmitter_->isStarted());
  stopSecond();
  holder->closeInput();
  EXPECT_EQ(holder->wait(), 0) << holder->output;
}

TEST_F(DataDirectoryLockTest, TheEndOfTheHoldingProcessFreesTheDirectory) {
  auto holder = startHolder();
  holder->kill();
  holder->wait();
  makeSecond();
  startSecond();
  ASSERT_TRUE(delegate_->waitFor(1));
  EXPECT_TRUE(transmitter_->isStarted());
  stopSecond();
}

TEST(DataDirectoryLock, HoldersOfOneDeviceShareItAndTheLastOneReleasesIt) {
  test::TempDir tmp("tw-lock");
  auto first = platform::real::makeApplicationDevice({kBundle, "a", tmp.path()});
  auto second = platform::real::makeApplicationDevice({kBundle, "b", tmp.path()});
  auto a1 = platform::lockDataDirectory(*first);
  auto a2 = platform::lockDataDirectory(*first);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1, a2);
  std::string why;
  EXPECT_EQ(platform::lockDataDirectory(*second, &why), nullptr);  // another holder, as another process would be
  EXPECT_NE(why.find(tmp.path().string()), std::string::npos) << why;
  a1.reset();
  EXPECT_EQ(platform::lockDataDirectory(*second), nullptr);
  a2.reset();
  EXPECT_NE(platform::lockDataDirectory(*second), nullptr);
}

}  // namespace
}  // namespace tw
