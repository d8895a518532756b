// Two devices in one process, each on its own real backend: they find each other through the
// system's avahi-daemon, connect over TCP on this machine and exchange a direct and an end-to-end
// encrypted message; a peer killed in the middle of a frame is dropped and reported once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "platform/net/NetBackend.h"
#include "platform/net/real/RealNetBackend.h"
#include "platform/real/RealBackend.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/NetProbes.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCount.h"
#include "tests/wifi/RawPeer.h"
#include "tests/wifi/WifiSimulation.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool has(const wifitest::WifiNode& n, const std::string& line) {
  const auto lines = n.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct RealNode : wifitest::WifiNode {
  std::unique_ptr<platform::DeviceContext> owned;
};

// Users and a group of each test's own, so that services that other runs (or an earlier test) left
// on this machine's network are never connected to.
std::string testUser(char digit, int run) {
  const std::string d(8, digit);
  const std::string tail = std::to_string(::getpid() % 1000000) + std::to_string(run % 10);
  return d + "-" + d.substr(0, 4) + "-4" + d.substr(0, 3) + "-8" + d.substr(0, 3) + "-" +
         std::string(12 - tail.size(), digit) + tail;
}

int nextRun() {
  static std::atomic<int> run{0};
  return ++run;
}

class NTSRealBackendTest : public ::testing::Test {
 protected:
  test::TempDir dir{"tw-wifi-real"};
  const int run = nextRun();
  const std::string appKey = "wifi-real-test-" + std::to_string(::getpid()) + "-" + std::to_string(run);
  RealNode a, b;

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(platform::net::real::avahiDaemonReachable(&why))
        << "avahi-daemon cannot be reached on the system bus (scripts/test.sh starts it): " << why;
    make(a, "a", testUser('1', run));
    make(b, "b", testUser('2', run));
  }
  void TearDown() override {
    for (RealNode* n : {&a, &b}) {
      if (n->op) n->op->closeTransactions();
    }
    std::this_thread::sleep_for(200ms);
    for (RealNode* n : {&a, &b}) {
      if (!n->owned) continue;
      {
        platform::DeviceScope scope(*n->owned);
        n->op.reset();
      }
      n->owned.reset();
    }
  }
  std::unique_ptr<platform::DeviceContext> realDevice(const std::string& name) {
    platform::real::RealBackendOptions o;
    auto device = platform::real::makeRealDevice(name, o, dir.path() / name, {});
    platform::net::real::RealNetOptions net;
    net.listenAddress = "127.0.0.1";
    net.loopbackOnly = true;
    platform::net::installNetBackend(*device, platform::net::real::makeRealNetBackend(net));
    return device;
  }
  void make(RealNode& n, const std::string& name, const std::string& uuid) {
    n.owned = realDevice(name);
    n.device = n.owned.get();
    n.uuid = uuid;
    platform::DeviceScope scope(*n.device);
    n.recorder = std::make_shared<wifitest::RecordingOperatorDelegate>(*n.device);
    n.transmitterQueue = n.device->makeSerialQueue("transmitter");
    n.op = NTSMessageOperator::create();
    n.op->setDelegate(n.recorder);
    n.op->setEncryptionManager(&TWEncryptionManager::shared());
    n.op->setSessionUUID(uuid);
    n.op->setBaseUUID(appKey);
    n.op->setTransmitterQueue(n.transmitterQueue);
    n.op->openTransactions();
  }
};

TEST_F(NTSRealBackendTest, DirectAndEncryptedMessagesThroughAvahiAndTcp) {
  ASSERT_TRUE(waitFor([&] { return has(a, "connected " + b.uuid + " secure 0") && has(b, "connected " + a.uuid + " secure 0"); }))
      << "a: " << ::testing::PrintToString(a.lines()) << "\nb: " << ::testing::PrintToString(b.lines());

  auto plain = std::make_shared<TWMessage>("plain-1");
  plain->setOptions(SendingOptionDirect);
  plain->setReceiver(b.uuid);
  plain->setDictionary(makeMap({{"text", "over tcp"}}));
  plain->setData(Bytes(30000, 9));
  std::optional<Error> error;
  ASSERT_TRUE(a.op->sendMessage(plain, error));
  ASSERT_TRUE(waitFor([&] { return has(b, "received plain-1 from " + a.uuid + " options 1") && has(a, "sent plain-1"); }))
      << ::testing::PrintToString(b.lines());
  EXPECT_EQ(b.recorder->received().at(0)->dictionary(), makeMap({{"text", "over tcp"}}));
  EXPECT_EQ(b.recorder->received().at(0)->data(), Bytes(30000, 9));

  a.op->establishSecureConnectionWithUUID(b.uuid);
  ASSERT_TRUE(waitFor([&] { return has(a, "secure " + b.uuid); })) << ::testing::PrintToString(a.lines());
  std::optional<Bytes> ciphertext;
  {
    platform::DeviceScope scope(*a.device);
    ciphertext = TWEncryptionManager::shared().encryptString("end to end", b.uuid);
  }
  ASSERT_TRUE(ciphertext);
  auto sealed = std::make_shared<TWMessage>("sealed-1");
  sealed->setOptions(SendingOptionDirect | SendingOptionEncrypted);
  sealed->setReceiver(b.uuid);
  sealed->setEncryptedData(*ciphertext);
  ASSERT_TRUE(a.op->sendMessage(sealed, error));
  ASSERT_TRUE(waitFor([&] { return has(b, "received sealed-1 from " + a.uuid + " options 5"); }))
      << ::testing::PrintToString(b.lines());
  platform::DeviceScope scope(*b.device);
  EXPECT_EQ(TWEncryptionManager::shared().decryptStringFromCipherTextData(*b.recorder->received().at(1)->encryptedData(), a.uuid),
            "end to end");
}

TEST_F(NTSRealBackendTest, PeerKilledMidFrameIsDroppedAndReportedOnce) {
  const std::string rawUser = testUser('3', run);
  auto rawDevice = realDevice("raw");
  {
    platform::DeviceScope scope(*rawDevice);
    wifitest::RawPeer raw(*rawDevice, a.uuid);
    raw.start();
    ASSERT_TRUE(waitFor([&] { return !raw.packets().empty(); })) << "no handshake from the operator";
    raw.sendInfo(rawUser, a.op->serviceGroupId());
    ASSERT_TRUE(waitFor([&] { return has(a, "connected " + rawUser + " secure 0"); })) << ::testing::PrintToString(a.lines());
    NTSTransaction t;
    t.setDictionary(nts::packet(nts::EntityTypeMessage, makeMap({{"data", Bytes(100000, 4)}, {"id", "cut"}})));
    const Bytes frame = *t.dataToSend();
    raw.write(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2)));
    std::this_thread::sleep_for(200ms);
    raw.shutdown();
  }
  rawDevice.reset();
  ASSERT_TRUE(waitFor([&] { return has(a, "disconnected " + rawUser); })) << ::testing::PrintToString(a.lines());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.linesStartingWithCount("disconnected " + rawUser), 1u);
  EXPECT_EQ(a.linesStartingWithCount("received"), 0u);
}

// The port a's service listens on now, found the way a peer finds it: browsing and resolving.
int resolvedPort(const std::unique_ptr<platform::DeviceContext>& probeDevice, const NTSMessageOperator& op) {
  platform::DeviceScope scope(*probeDevice);
  auto loop = platform::net::RunLoop::create(*probeDevice, "port-probe");
  test::BrowserProbe browsing;
  test::ServiceProbe resolving;
  auto browser = platform::net::NetServiceBrowser::create(*probeDevice);
  browser->setDelegate(&browsing);
  browser->scheduleInRunLoop(loop);
  browser->searchForServicesOfType(nts::kServiceType, "local");
  platform::net::NetServicePtr found;
  waitFor([&] {
    const auto name = op.localServiceName();
    found = name ? browsing.find(*name) : nullptr;
    return found != nullptr;
  });
  int port = 0;
  if (found) {
    found->setDelegate(&resolving);
    found->scheduleInRunLoop(loop);
    found->resolveWithTimeout(5s);
    if (waitFor([&] { return resolving.resolved() > 0; }, 6s)) port = resolving.resolvedPort();
    found->setDelegate(nullptr);
  }
  browser->setDelegate(nullptr);
  loop->stop();
  return port;
}

// A peer costs no thread of its own: a device with 200 identified peers runs about as many
// threads as it did with one.
TEST_F(NTSRealBackendTest, TwoHundredConnectedPeersAddNoThreads) {
  constexpr std::size_t kPeers = 200;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4 * kPeers + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kPeers + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_TRUE(waitFor([&] { return has(a, "connected " + b.uuid + " secure 0"); })) << ::testing::PrintToString(a.lines());

  int port = resolvedPort(realDevice("probe"), *a.op);
  ASSERT_NE(port, 0) << "a's service was not found and resolved";
  std::this_thread::sleep_for(200ms);
  const int idle = test::processThreadCount();

  std::vector<int> sockets;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{sockets};
  int busiest = idle;
  auto identified = [&] { return a.linesStartingWithCount("connected ") - 1; };
  // Pings keep the peers active while the device is watched.
  auto nextPing = std::chrono::steady_clock::now();
  const auto watch = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      busiest = std::max(busiest, test::processThreadCount());
      if (std::chrono::steady_clock::now() >= nextPing) {
        for (int fd : sockets) ::send(fd, &kPingByte, 1, MSG_NOSIGNAL);
        nextPing += 1s;
      }
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  // Each peer tells who it is at once, and they come in small groups, so that few are ever
  // unidentified. A republication may move the listening port: then resolve it again.
  constexpr std::size_t kGroup = 10;
  for (int refused = 0; sockets.size() < kPeers && refused < 3;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      ++refused;
      port = resolvedPort(realDevice("probe"), *a.op);
      continue;
    }
    char user[37];
    std::snprintf(user, sizeof user, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(sockets.size() + 1),
                  static_cast<unsigned>(::getpid()));
    NTSTransaction t;
    t.setDictionary(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", nts::infoResponse(user, a.op->serviceGroupId())}})));
    const Bytes frame = *t.dataToSend();
    sockets.push_back(fd);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    if (sockets.size() % kGroup == 0) {
      ASSERT_TRUE(watch([&] { return identified() == sockets.size(); }, 30s)) << identified() << " of " << sockets.size();
    }
  }
  ASSERT_EQ(sockets.size(), kPeers);
  const auto settled = std::chrono::steady_clock::now() + 3s;
  watch([&] { return std::chrono::steady_clock::now() >= settled; }, 5s);
  std::printf("threads: %d with one peer, at most %d with %zu more peers\n", idle, busiest, kPeers);
  EXPECT_LE(busiest, idle + 3);
  EXPECT_EQ(a.linesStartingWithCount("disconnected "), 0u);
}

}  // namespace
}  // namespace tw
