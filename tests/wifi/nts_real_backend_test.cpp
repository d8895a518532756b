// Two devices in one process, each on its own real backend: they find each other through the
// system's avahi-daemon, connect over TCP on this machine and exchange a direct and an end-to-end
// encrypted message; a peer killed in the middle of a frame is dropped and reported once. Then what
// many peers do to a device: hundreds of connections that never tell their user, many peers sending
// large frames at once, many identified peers, and republications that keep the port.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net/NetBackend.h"
#include "platform/net/real/RealNetBackend.h"
#include "platform/real/RealBackend.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetProbes.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCount.h"
#include "tests/wifi/RawPeer.h"
#include "tests/wifi/WifiSimulation.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// The condition is tested once more after the deadline, so one that comes true during the last
// sleep still counts, and even a zero limit tests it once. The limit is looked at between tests: a
// condition that blocks for seconds can overrun it.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Matches a whole line, not a prefix, so "connected X secure 0" does not match a line ending in
// "secure 1".
bool has(const wifitest::WifiNode& n, const std::string& line) {
  const auto lines = n.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// `device` in the base is a plain view of `owned`. C++ destroys `owned` before the base's members,
// `op` among them, so `op` has to be reset by hand first, as TearDown does.
struct RealNode : wifitest::WifiNode {
  std::unique_ptr<platform::DeviceContext> owned;
};

// Users and a group of each test's own, so that services that other runs (or an earlier test) left
// on this machine's network are never connected to.
std::string testUser(char digit, int run) {
  // Builds the 8-4-4-4-12 form. With digit '1', process id 12345 and run 3 the tail is "123453"
  // and the result "11111111-1111-4111-8111-111111123453". The tail has at most seven characters,
  // so the padding length cannot go negative; the run digit repeats after ten runs.
  const std::string d(8, digit);
  const std::string tail = std::to_string(::getpid() % 1000000) + std::to_string(run % 10);
  return d + "-" + d.substr(0, 4) + "-4" + d.substr(0, 3) + "-8" + d.substr(0, 3) + "-" +
         std::string(12 - tail.size(), digit) + tail;
}

// A distinct user per index, of this process.
std::string peerUser(int index) {
  // The text takes 36 characters and the terminator. For process id 0x1234 and index 3 it is
  // "00001234-0003-4000-8000-000000005003".
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4000-8000-%012x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(index & 0xffff), static_cast<unsigned>(index) + 0x5000u);
  return text;
}

// The port the operator's service listens on, as a peer that resolves the service finds it.
int resolvedPort(platform::DeviceContext& device, const std::string& serviceName) {
  platform::DeviceScope scope(device);
  auto loop = platform::net::RunLoop::create(device, "resolve");
  test::ServiceProbe probe;
  auto service = platform::net::NetService::create(device, nts::kServiceDomain, nts::kServiceType, serviceName, 0);
  service->setDelegate(&probe);
  service->scheduleInRunLoop(loop);
  service->resolveWithTimeout(5s);
  // The wait is one second longer than the resolve timeout, so a failed resolve has time to reach
  // the probe as an error before the wait gives up.
  waitFor([&] { return probe.resolved() > 0 || !probe.resolveErrors().empty(); }, 6s);
  // The probe is a local of this function, so the service must let go of it before the function
  // returns.
  service->setDelegate(nullptr);
  service->stop();
  loop->stop();
  return probe.resolvedPort();
}

// A connection to 127.0.0.1:port, not waited for; -1 when no socket could be made.
int connectTo(int port) {
  // Non-blocking, so connect returns at once and its result is ignored. A descriptor therefore
  // means that a socket exists, not that the port accepted it.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const sockaddr_in sa = test::loopback(port);
  ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return s;
}

// Connections that only ever send the ping byte, as a peer that never tells its user would.
struct HostileFlood {
  // Owned here and closed by the destructor. A socket that could not be made is left out, so the
  // size can be smaller than the count asked for.
  std::vector<int> fds;
  ~HostileFlood() {
    for (int fd : fds) ::close(fd);
  }
  void open(int port, int count) {
    for (int i = 0; i < count; ++i)
      if (const int fd = connectTo(port); fd >= 0) fds.push_back(fd);
  }
  void ping() const {
    const std::uint8_t ping = kPingByte;
    // The device may already have closed some of these connections. MSG_NOSIGNAL keeps such a send
    // from ending the process with SIGPIPE, MSG_DONTWAIT keeps a full socket from stalling the
    // round, and failed sends are ignored.
    for (int fd : fds) ::send(fd, &ping, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
};

// This process's threads and resident memory.
struct ProcessFigures {
  // The initialisers read the values at construction, so the place where a ProcessFigures is
  // declared is the moment it measures.
  long threads = test::processStatusField("Threads:");
  long rssKiB = test::processStatusField("VmRSS:");
};

// Room for at least `count` descriptors, as far as the hard limit allows.
void allowDescriptors(rlim_t count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit and never lowers it: with 1024 allowed, a request for 812 changes
  // nothing, and a request for 5000 under a hard limit of 4096 gives 4096. The new limit stays for
  // the rest of the process.
  if (limit.rlim_cur < count) {
    limit.rlim_cur = std::min(limit.rlim_max, count);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The first bytes a blocking connection to 127.0.0.1:port receives within 3 s; none when it is
// refused.
std::optional<Bytes> firstBytesFrom(int port) {
  // Three outcomes must stay apart: no value when there is no socket or no connection, an empty
  // value when the connection was made but closed or silent for 3 s, and otherwise the bytes of
  // one recv, at most 64.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  timeval wait{3, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const sockaddr_in sa = test::loopback(port);
  std::optional<Bytes> out;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    std::uint8_t buffer[64];
    const auto n = ::recv(s, buffer, sizeof buffer, 0);
    // recv answers -1 on a timeout or an error; raising it to 0 gives an empty value instead of an
    // invalid range.
    out = Bytes(buffer, buffer + std::max<ssize_t>(n, 0));
  }
  ::close(s);
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test in the process draws its own
// number from this counter.
int nextRun() {
  static std::atomic<int> run{0};
  return ++run;
}

class NTSRealBackendTest : public ::testing::Test {
 protected:
  // Member order matters: the directory is declared before the nodes and so outlives them, and
  // `run` comes before `appKey`, whose initialiser reads it.
  test::TempDir dir{"tw-wifi-real"};
  const int run = nextRun();
  const std::string appKey = "wifi-real-test-" + std::to_string(::getpid()) + "-" + std::to_string(run);
  RealNode a, b;

  void SetUp() override {
    std::string why;
    // A fatal failure here leaves both nodes empty, and GoogleTest still calls TearDown, which is
    // why that checks `op` and `owned` before using them.
    ASSERT_TRUE(platform::net::real::avahiDaemonReachable(&why))
        << "avahi-daemon cannot be reached on the system bus (scripts/test.sh starts it): " << why;
    make(a, "a", testUser('1', run));
    make(b, "b", testUser('2', run));
  }
  // Both operators are closed before either device goes, with a pause for work still under way.
  // Then each operator is destroyed with its own device in scope, and the inner block ends that
  // scope before the device itself is freed.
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
    // The operator takes its delegate as a weak pointer and also holds the queue weakly, so the
    // node has to keep both alive for as long as the operator runs.
    n.recorder = std::make_shared<wifitest::RecordingOperatorDelegate>(*n.device);
    n.transmitterQueue = n.device->makeSerialQueue("transmitter");
    n.op = NTSMessageOperator::create();
    n.op->setDelegate(n.recorder);
    n.op->setEncryptionManager(&TWEncryptionManager::shared());
    n.op->setSessionUUID(uuid);
    // Every node made by one fixture gets the same key, which the operators need in common to
    // meet, while other tests and processes use different ones.
    n.op->setBaseUUID(appKey);
    n.op->setTransmitterQueue(n.transmitterQueue);
    // Comes last: the delegate, user, key and queue must be set before the operator starts to
    // publish and connect.
    n.op->openTransactions();
  }
};

TEST_F(NTSRealBackendTest, DirectAndEncryptedMessagesThroughAvahiAndTcp) {
  // The two sides report the link independently, so both lines are awaited before anything is
  // sent.
  ASSERT_TRUE(waitFor([&] { return has(a, "connected " + b.uuid + " secure 0") && has(b, "connected " + a.uuid + " secure 0"); }))
      << "a: " << ::testing::PrintToString(a.lines()) << "\nb: " << ::testing::PrintToString(b.lines());

  auto plain = std::make_shared<TWMessage>("plain-1");
  plain->setOptions(SendingOptionDirect);
  plain->setReceiver(b.uuid);
  plain->setDictionary(makeMap({{"text", "over tcp"}}));
  plain->setData(Bytes(30000, 9));
  std::optional<Error> error;
  // True means no more than accepted; the outcome is the later "sent plain-1" line, which the next
  // wait requires together with the receiver's line.
  ASSERT_TRUE(a.op->sendMessage(plain, error));
  ASSERT_TRUE(waitFor([&] { return has(b, "received plain-1 from " + a.uuid + " options 1") && has(a, "sent plain-1"); }))
      << ::testing::PrintToString(b.lines());
  EXPECT_EQ(b.recorder->received().at(0)->dictionary(), makeMap({{"text", "over tcp"}}));
  EXPECT_EQ(b.recorder->received().at(0)->data(), Bytes(30000, 9));

  a.op->establishSecureConnectionWithUUID(b.uuid);
  ASSERT_TRUE(waitFor([&] { return has(a, "secure " + b.uuid); })) << ::testing::PrintToString(a.lines());
  // The shared manager is used with a's device in scope to encrypt and with b's to decrypt below,
  // so each half runs as the device that owns that end of the session.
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
  // The options are printed as a number: the direct bit alone showed as 1 above, and with the
  // encrypted bit, 4, the sum is 5.
  ASSERT_TRUE(waitFor([&] { return has(b, "received sealed-1 from " + a.uuid + " options 5"); }))
      << ::testing::PrintToString(b.lines());
  platform::DeviceScope scope(*b.device);
  // Index 1 is right because the plain message was awaited, and so recorded, before this one was
  // sent.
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
    // The operator speaks first on a connection it accepts, so a first packet here shows that the
    // link is up before the raw peer answers with its user.
    ASSERT_TRUE(waitFor([&] { return !raw.packets().empty(); })) << "no handshake from the operator";
    raw.sendInfo(rawUser, a.op->serviceGroupId());
    ASSERT_TRUE(waitFor([&] { return has(a, "connected " + rawUser + " secure 0"); })) << ::testing::PrintToString(a.lines());
    NTSTransaction t;
    t.setDictionary(nts::packet(nts::EntityTypeMessage, makeMap({{"data", Bytes(100000, 4)}, {"id", "cut"}})));
    const Bytes frame = *t.dataToSend();
    // A complete, valid frame is built and its first half written, so the receiver is left waiting
    // for the rest. The pause below lets that half arrive before the connection ends.
    raw.write(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2)));
    std::this_thread::sleep_for(200ms);
    raw.shutdown();
  }
  rawDevice.reset();
  ASSERT_TRUE(waitFor([&] { return has(a, "disconnected " + rawUser); })) << ::testing::PrintToString(a.lines());
  // A second report could come slightly after the first, so the count is taken only after this
  // extra time. The cut message must not have been delivered either.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.linesStartingWithCount("disconnected " + rawUser), 1u);
  EXPECT_EQ(a.linesStartingWithCount("received"), 0u);
}

TEST_F(NTSRealBackendTest, AGoodPeerConnectsAndDeliversWhileHundredsOfConnectionsNeverTellTheirUser) {
  // TW_HOSTILE_CONNECTIONS sets how many are tried (the figures in the notes come from 200 and 2000).
  const char* env = std::getenv("TW_HOSTILE_CONNECTIONS");
  // Text that is not a number gives 0 from atoi and is raised to 1, so there is at least one
  // connection.
  const int hostile = env ? std::max(1, std::atoi(env)) : 300;
  allowDescriptors(static_cast<rlim_t>(hostile) + 512);
  ASSERT_TRUE(waitFor([&] { return has(a, "connected " + b.uuid + " secure 0"); })) << ::testing::PrintToString(a.lines());
  const auto name = a.op->localServiceName();
  ASSERT_TRUE(name);
  auto rawDevice = realDevice("raw");
  const int port = resolvedPort(*rawDevice, *name);
  ASSERT_GT(port, 0);
  // Measured after the raw device was made and the resolving loop stopped, so that device's
  // threads count in both the idle and the flooded figure.
  const ProcessFigures idle;

  HostileFlood flood;
  flood.open(port, hostile);
  ASSERT_EQ(flood.fds.size(), static_cast<std::size_t>(hostile)) << "raise the descriptor limit";
  std::size_t mostPeers = 0;
  // Waits like waitFor, but meanwhile pings the flood about once a second and samples the peer
  // count every 20 ms. The peak is therefore only seen while this runs, which is why every wait
  // during the flood goes through it.
  auto watch = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto nextPing = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end && !done()) {
      if (std::chrono::steady_clock::now() >= nextPing) {
        flood.ping();
        nextPing += 1s;
      }
      mostPeers = std::max(mostPeers, a.op->connectedPeers().size());
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  // The condition is never true, so this just runs the flood for three seconds. The next
  // measurement must come before the third device, which brings threads of its own.
  watch(3s, [] { return false; });
  const ProcessFigures flooded;

  // A third device opens now: it gets in once the connections that never told their user are gone.
  RealNode c;
  make(c, "c", testUser('4', run));
  const bool connected = watch(45s, [&] { return has(a, "connected " + c.uuid + " secure 0") && has(c, "connected " + a.uuid + " secure 0"); });
  auto m = std::make_shared<TWMessage>("during-flood");
  m->setOptions(SendingOptionDirect);
  m->setReceiver(a.uuid);
  m->setDictionary(makeMap({{"text", "still here"}}));
  std::optional<Error> error;
  // Results are kept in flags instead of fatal assertions, because an early return would skip the
  // ordered shutdown of the third device below, which TearDown does not know about.
  const bool sent = connected && c.op->sendMessage(m, error);
  const bool delivered = sent && watch(10s, [&] { return has(a, "received during-flood from " + c.uuid + " options 1"); });
  const ProcessFigures after;
  std::printf("hostile connections tried: %d; threads idle %ld, flooded %ld, after %ld; RSS KiB idle %ld, flooded %ld, after %ld; most peers %zu\n",
              hostile, idle.threads, flooded.threads, after.threads, idle.rssKiB, flooded.rssKiB, after.rssKiB, mostPeers);
  c.op->closeTransactions();
  std::this_thread::sleep_for(200ms);
  {
    platform::DeviceScope scope(*c.device);
    c.op.reset();
  }
  c.owned.reset();

  EXPECT_TRUE(connected) << ::testing::PrintToString(a.lines());
  EXPECT_TRUE(delivered) << ::testing::PrintToString(a.lines());
  // One place each for b and c, plus the cap on peers that have not yet told their user; the total
  // must hold however large the flood is.
  EXPECT_LE(mostPeers, 1 + 1 + kMaxUnidentifiedPeers) << "b, c and the peers still in their handshake";
  EXPECT_EQ(a.linesStartingWithCount("disconnected " + b.uuid), 0u) << "an identified peer was pushed out";
  // Peers cost the device no threads of their own, however many try.
  EXPECT_LE(flooded.threads, idle.threads + 3);
}

TEST_F(NTSRealBackendTest, RepublicationsKeepThePortUntilTheOperatorCloses) {
  ASSERT_TRUE(waitFor([&] { return has(a, "connected " + b.uuid + " secure 0"); })) << ::testing::PrintToString(a.lines());
  auto rawDevice = realDevice("raw");
  const auto first = a.op->localServiceName();
  ASSERT_TRUE(first);
  const int port = resolvedPort(*rawDevice, *first);
  ASSERT_GT(port, 0);
  // An operator with no name at the moment would also differ from `first`, so the presence of a
  // name is checked as well.
  ASSERT_TRUE(waitFor([&] { return a.op->localServiceName() && a.op->localServiceName() != first; }, 15s));
  const auto second = a.op->localServiceName();
  ASSERT_TRUE(waitFor([&] { return resolvedPort(*rawDevice, *second) == port; }, 5s))
      << "the new publication listens on another port";
  // A peer that resolved the first publication still reaches the device: it asks first.
  const auto bytes = firstBytesFrom(port);
  // No value means that nothing listens on the port; an empty one means that it accepted but sent
  // nothing. The two assertions tell these apart.
  ASSERT_TRUE(bytes) << "connection refused";
  ASSERT_FALSE(bytes->empty());
  EXPECT_EQ(bytes->front(), 0x00) << "a frame, the accepting side's handshake";
  EXPECT_EQ(a.linesStartingWithCount("disconnected"), 0u) << ::testing::PrintToString(a.lines());

  a.op->closeTransactions();
  EXPECT_TRUE(waitFor([&] { return !firstBytesFrom(port); }, 3s)) << "the port is still open after the close";
}

TEST_F(NTSRealBackendTest, ManyPeersSendingLargeFramesInPiecesAreReadToTheLastByte) {
  constexpr int kPeers = 20;
  // 2,560,000 bytes go out in pieces of 49,152, so the data alone needs 53 rounds, and each of the
  // 20 messages stays incomplete while the others advance.
  constexpr std::size_t kData = 2500 * 1024;
  constexpr std::size_t kPiece = 48 * 1024;
  auto rawDevice = realDevice("raw");
  platform::DeviceScope scope(*rawDevice);
  std::vector<std::unique_ptr<wifitest::RawPeer>> raws;
  for (int i = 0; i < kPeers; ++i) {
    raws.push_back(std::make_unique<wifitest::RawPeer>(*rawDevice, a.uuid));
    raws.back()->start();
  }
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(raws.begin(), raws.end(), [](const auto& r) { return !r->packets().empty(); });
  })) << "not every peer heard the operator's handshake";
  for (int i = 0; i < kPeers; ++i) raws[static_cast<std::size_t>(i)]->sendInfo(peerUser(i), a.op->serviceGroupId());
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < kPeers; ++i)
      if (!has(a, "connected " + peerUser(i) + " secure 0")) return false;
    return true;
  }))
      << ::testing::PrintToString(a.lines());

  std::vector<Bytes> frames;
  for (int i = 0; i < kPeers; ++i) {
    Bytes data = wifitest::incompressible(kData);
    data[0] = static_cast<std::uint8_t>(i);
    NTSTransaction t;
    t.setDictionary(nts::packet(nts::EntityTypeMessage, makeMap({{"data", data}, {"id", "big-" + std::to_string(i)}})));
    frames.push_back(*t.dataToSend());
  }
  // Every peer's frame goes out piece by piece, the peers in turn, with a pause after each round.
  for (std::size_t at = 0; at < frames[0].size(); at += kPiece) {
    for (int i = 0; i < kPeers; ++i) {
      const Bytes& f = frames[static_cast<std::size_t>(i)];
      // Both ends are clamped to the frame, so the last piece may be short and a frame already
      // finished writes nothing. A frame of 100,000 bytes would go as 0 to 49,152, then to 98,304,
      // then to 100,000.
      const auto from = f.begin() + static_cast<std::ptrdiff_t>(std::min(at, f.size()));
      const auto to = f.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPiece, f.size()));
      if (from != to) raws[static_cast<std::size_t>(i)]->write(Bytes(from, to));
    }
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(waitFor([&] { return a.recorder->received().size() == static_cast<std::size_t>(kPeers); }, 60s))
      << a.recorder->received().size() << " of " << kPeers << " frames arrived; " << ::testing::PrintToString(a.lines());
  // The messages may finish in any order, so the check looks at the size of each one and does not
  // expect a particular sequence.
  for (const auto& m : a.recorder->received()) {
    ASSERT_TRUE(m->data());
    EXPECT_EQ(m->data()->size(), kData) << m->identifier();
  }
  EXPECT_EQ(a.linesStartingWithCount("disconnected"), 0u) << ::testing::PrintToString(a.lines());
  raws.clear();
}

// The port a's service listens on now, found the way a peer finds it.
int resolvedPort(const std::unique_ptr<platform::DeviceContext>& probeDevice, const NTSMessageOperator& op) {
  const auto name = op.localServiceName();
  return name ? resolvedPort(*probeDevice, *name) : 0;
}

// A peer costs no thread of its own: a device with 200 identified peers runs about as many
// threads as it did with one.
TEST_F(NTSRealBackendTest, TwoHundredConnectedPeersAddNoThreads) {
  constexpr std::size_t kPeers = 200;
  // Both ends of every connection live in this process, so 200 peers take 400 descriptors; 1056
  // are asked for to leave room for the rest.
  allowDescriptors(4 * kPeers + 256);
  ASSERT_TRUE(waitFor([&] { return has(a, "connected " + b.uuid + " secure 0"); })) << ::testing::PrintToString(a.lines());

  // The probe device is a temporary that is destroyed at the end of this statement. With the short
  // pause after it, its threads are gone before the idle count is taken.
  int port = resolvedPort(realDevice("probe"), *a.op);
  ASSERT_NE(port, 0) << "a's service was not found and resolved";
  std::this_thread::sleep_for(200ms);
  const int idle = test::processThreadCount();

  std::vector<int> sockets;
  struct CloseAll {
    // A reference to the vector declared before it, so sockets added later are closed too, even
    // when a fatal assertion leaves the test early.
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{sockets};
  int busiest = idle;
  // One is taken off for b, whose connection was awaited at the start.
  auto identified = [&] { return a.linesStartingWithCount("connected ") - 1; };
  // Pings keep the peers active while the device is watched.
  auto nextPing = std::chrono::steady_clock::now();
  const auto watch = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      // Thread counts are taken only inside this wait, so the short-lived probe devices made after
      // a refused connection do not enter the maximum.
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
  // unidentified. A refused connection resolves the port again.
  constexpr std::size_t kGroup = 10;
  // Refusals are counted over the whole loop and not reset by a success; the third ends it, and
  // the size check after the loop then fails the test.
  for (int refused = 0; sockets.size() < kPeers && refused < 3;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_in to = test::loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      ++refused;
      port = resolvedPort(realDevice("probe"), *a.op);
      continue;
    }
    char user[37];
    // The number grows with each accepted socket, starting at 1, so no two peers share a user. The
    // text fills the 37 bytes exactly, terminator included.
    std::snprintf(user, sizeof user, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(sockets.size() + 1),
                  static_cast<unsigned>(::getpid()));
    NTSTransaction t;
    t.setDictionary(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", nts::infoResponse(user, a.op->serviceGroupId())}})));
    const Bytes frame = *t.dataToSend();
    // Stored before the send is checked, so that a failed assertion still leaves the descriptor to
    // be closed.
    sockets.push_back(fd);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    if (sockets.size() % kGroup == 0) {
      // After the tenth, twentieth and each further group the test goes on only when all peers so
      // far are identified, which bounds the unidentified ones at ten.
      ASSERT_TRUE(watch([&] { return identified() == sockets.size(); }, 30s)) << identified() << " of " << sockets.size();
    }
  }
  ASSERT_EQ(sockets.size(), kPeers);
  const auto settled = std::chrono::steady_clock::now() + 3s;
  // Keeps all 200 peers pinging for three more seconds while threads are sampled; the five seconds
  // are only an upper bound.
  watch([&] { return std::chrono::steady_clock::now() >= settled; }, 5s);
  std::printf("threads: %d with one peer, at most %d with %zu more peers\n", idle, busiest, kPeers);
  EXPECT_LE(busiest, idle + 3);
  EXPECT_EQ(a.linesStartingWithCount("disconnected "), 0u);
}

}  // namespace
}  // namespace tw
