// One suite of run-loop, service and stream behaviour, run against the simulated local network
// and the real backend (epoll, TCP over loopback, the system's avahi-daemon); then what only one
// of them can show (the simulation's faults and exact times; real resets and socket ends).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/net/NetBackend.h"
#include "platform/net/real/RealNetBackend.h"
#include "platform/net/sim/SimLocalNetwork.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetProbes.h"
#include "tests/support/TempDir.h"

namespace tw::platform::net {
namespace {

using namespace std::chrono_literals;
using test::BrowserProbe;
using test::ServiceProbe;
using test::StreamPump;

// The same size and seed give the same bytes on each run, so a failure can be repeated. Tests that
// send both ways use different seeds, which keeps the two directions distinguishable.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Hides how time passes, so that one test body can run on simulated and on real time. until()
// reports whether the condition came true within the limit; pass() lets time go by
// unconditionally.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual DeviceContext& a() = 0;
  virtual DeviceContext& b() = 0;
  virtual bool until(const std::function<bool()>& done, Duration limit) = 0;
  virtual void pass(Duration d) = 0;
  // The service type of this run (the real daemon is shared with other test processes).
  virtual std::string type() const = 0;
  virtual bool real() const = 0;
};

class SimHarness final : public Harness {
 public:
  // The devices belong to world_ and are held here by reference, and net_ is built on world_ too.
  // world_ must therefore stay the first member, constructed first and destroyed last.
  SimHarness() : net_(world_), a_(world_.addDevice("A")), b_(world_.addDevice("B")) {
    net_.attach(a_);
    net_.attach(b_);
  }
  DeviceContext& a() override { return a_; }
  DeviceContext& b() override { return b_; }
  // The limit is simulated time: the world is run forward until the condition holds, so a long
  // limit does not mean a long wait.
  bool until(const std::function<bool()>& done, Duration limit) override { return world_.runUntil(done, limit); }
  void pass(Duration d) override { world_.advance(d); }
  // A fixed type is enough here, because each harness has a world and a network of its own.
  std::string type() const override { return "_twkn._tcp."; }
  bool real() const override { return false; }
  sim::SimLocalNetwork& net() { return net_; }
  platform::sim::SimWorld& world() { return world_; }

 private:
  platform::sim::SimWorld world_;
  sim::SimLocalNetwork net_;
  DeviceContext& a_;
  DeviceContext& b_;
};

class RealHarness final : public Harness {
 public:
  RealHarness() {
    a_ = makeDevice("A");
    b_ = makeDevice("B");
    char t[16];
    // The low 20 bits of the process id as five hex digits: process 4660 gives "_tw01234". That is
    // 8 characters and a terminator, well within the buffer.
    std::snprintf(t, sizeof t, "_tw%05x", static_cast<unsigned>(::getpid()) & 0xFFFFFu);
    type_ = std::string(t) + "._tcp.";
  }
  // B goes before A, and both go before dir_, which holds the document directories they were
  // given.
  ~RealHarness() override {
    b_.reset();
    a_.reset();
  }
  DeviceContext& a() override { return *a_; }
  DeviceContext& b() override { return *b_; }
  bool until(const std::function<bool()>& done, Duration limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is polled on the test's thread while the devices' loops run on others, so
    // whatever it reads must be fit for access from several threads.
    while (!done()) {
      // Asks once more after the deadline, so a condition that came true during the last sleep
      // still counts.
      if (std::chrono::steady_clock::now() > end) return done();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void pass(Duration d) override { std::this_thread::sleep_for(d); }
  std::string type() const override { return type_; }
  bool real() const override { return true; }

 private:
  std::unique_ptr<DeviceContext> makeDevice(const std::string& name) {
    // Each device gets its own subdirectory, so the two do not share documents although they live
    // in one process.
    auto docs = dir_.path() / name;
    std::filesystem::create_directories(docs);
    auto device = platform::real::makeRealDevice(name, {}, docs, {});
    real::RealNetOptions o;
    // Keeps the listeners on the loopback address, which is also where the raw sockets of the
    // later tests connect.
    o.listenAddress = "127.0.0.1";
    o.loopbackOnly = true;
    installNetBackend(*device, real::makeRealNetBackend(o));
    return device;
  }

  test::TempDir dir_{"tw-net"};
  std::unique_ptr<DeviceContext> a_, b_;
  std::string type_;
};

// Any kind other than "sim" gives the real harness.
std::unique_ptr<Harness> makeHarness(const std::string& kind) {
  if (kind == "sim") return std::make_unique<SimHarness>();
  return std::make_unique<RealHarness>();
}

// Two devices: A publishes with a listener, B browses; both on loops of their own.
class LocalNetworkTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    h_ = makeHarness(GetParam());
    // Without the daemon each real test would just run into its timeouts, so this fails early with
    // the cause. The failure returns from here with both loops still null, which is why TearDown()
    // checks them.
    if (h_->real()) {
      std::string why;
      if (!real::avahiDaemonReachable(&why))
        GTEST_FAIL() << "avahi-daemon cannot be reached on the system bus (" << why
                     << "); scripts/test.sh starts it";
    }
    loopA_ = RunLoop::create(h_->a(), "test.a");
    loopB_ = RunLoop::create(h_->b(), "test.b");
    // The counter separates the tests of one process and the process id separates processes, as in
    // "svc-4660-1". A name left over from an earlier test is therefore not mistaken for the
    // current one.
    static int serial = 0;
    name_ = "svc-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  }
  void TearDown() override {
    // Teardown goes from users to what they use: pumps and their streams, then services and
    // browser, then the loops that deliver their events, and last the harness with the devices.
    pumps_.clear();
    if (service_) service_->stop();
    if (browser_) browser_->stop();
    service_.reset();
    browser_.reset();
    found_.reset();
    if (loopA_) loopA_->stop();
    if (loopB_) loopB_->stop();
    h_.reset();
  }

  bool until(const std::function<bool()>& done, Duration limit = 5s) { return h_->until(done, limit); }

  // A fatal assertion in a helper leaves just the helper, so callers wrap publish(), browse() and
  // connect() in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void publish() {
    // Port 0 asks for any free port; the tests read the actual one from the service afterwards.
    service_ = NetService::create(h_->a(), "local.", h_->type(), name_, 0);
    service_->setDelegate(&serviceProbe_);
    service_->scheduleInRunLoop(loopA_);
    service_->publishWithOptions(netservice::kListenForConnections);
    // Waits for either outcome, so a refused publication ends the wait at once instead of at the
    // limit. The error text in the next assertion is evaluated only if that assertion fails.
    ASSERT_TRUE(until([&] { return serviceProbe_.published() > 0 || !serviceProbe_.publishErrors().empty(); }));
    ASSERT_EQ(serviceProbe_.published(), 1) << serviceProbe_.publishErrors().front().description;
  }
  // Needs a service published by publish() beforehand, since it waits for name_ to appear. It
  // leaves B's view of that service in found_, which connect() and several tests use.
  void browse() {
    browser_ = NetServiceBrowser::create(h_->b());
    browser_->setDelegate(&browserProbe_);
    browser_->scheduleInRunLoop(loopB_);
    browser_->searchForServicesOfType(h_->type(), "local");
    ASSERT_TRUE(until([&] { return browserProbe_.present(name_); }, 10s)) << "B never found " << name_;
    found_ = browserProbe_.find(name_);
  }
  // B connects to A; both sides pump their streams.
  void connect() {
    InputStreamPtr in;
    OutputStreamPtr out;
    // Opens B's end first: A has no streams of its own until the connection arrives and its probe
    // records them.
    ASSERT_TRUE(found_->getInputStream(in, out));
    client_ = add(in, out, loopB_);
    ASSERT_TRUE(until([&] { return !serviceProbe_.accepted().empty(); })) << "A accepted nothing";
    auto acc = serviceProbe_.accepted().front();
    server_ = add(acc.input, acc.output, loopA_);
    // Both directions at both ends must be open before a test starts, so that opening events do
    // not mix with the ones it counts.
    ASSERT_TRUE(until([&] {
      return client_->has("in", StreamEvent::OpenCompleted) && client_->has("out", StreamEvent::OpenCompleted) &&
             server_->has("in", StreamEvent::OpenCompleted) && server_->has("out", StreamEvent::OpenCompleted);
    }));
  }
  // pumps_ owns the pump. The returned pointer stays valid when the vector grows, because the
  // vector moves the owning pointers and not the pumps; it ends with the clear in TearDown().
  StreamPump* add(const InputStreamPtr& in, const OutputStreamPtr& out, const RunLoopPtr& loop) {
    pumps_.push_back(std::make_unique<StreamPump>(in, out));
    pumps_.back()->start(loop);
    return pumps_.back().get();
  }

  std::unique_ptr<Harness> h_;
  RunLoopPtr loopA_, loopB_;
  std::string name_;
  ServiceProbe serviceProbe_;
  BrowserProbe browserProbe_;
  NetServicePtr service_;
  NetServiceBrowserPtr browser_;
  NetServicePtr found_;
  std::vector<std::unique_ptr<StreamPump>> pumps_;
  StreamPump* client_ = nullptr;
  StreamPump* server_ = nullptr;
};

TEST_P(LocalNetworkTest, RunLoopRunsPostedWorkInOrderAndTimersUntilInvalidated) {
  // On the real backend the posted work runs on another thread, hence the lock around order and
  // the atomics for the rest.
  std::mutex m;
  std::vector<int> order;
  std::atomic<bool> onLoop{true};
  for (int i = 0; i < 5; ++i)
    loopA_->post([&, i] {
      // Records a wrong thread in a flag, which the test thread checks once at the end.
      if (!loopA_->isCurrent()) onLoop = false;
      std::lock_guard lock(m);
      order.push_back(i);
    });
  std::atomic<int> ticks{0}, once{0};
  auto repeating = loopA_->addTimer(20ms, true, [&] { ++ticks; });
  auto single = loopA_->addTimer(10ms, false, [&] { ++once; });
  EXPECT_FALSE(loopA_->isCurrent());
  // Three ticks of 20 ms take about 60 ms, by which time the 10 ms single timer has fired too.
  ASSERT_TRUE(until([&] { return ticks.load() >= 3; }));
  repeating->invalidate();
  EXPECT_FALSE(repeating->isValid());
  // A timer that does not repeat becomes invalid by firing; nothing here invalidated it.
  EXPECT_FALSE(single->isValid());
  const int seen = ticks.load();
  // Five periods of the repeating timer, enough for a tick that should not come to show itself.
  h_->pass(100ms);
  EXPECT_EQ(ticks.load(), seen);
  EXPECT_EQ(once.load(), 1);
  EXPECT_TRUE(onLoop.load());
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_P(LocalNetworkTest, StoppedRunLoopRunsNothingMore) {
  std::atomic<int> ran{0};
  auto timer = loopA_->addTimer(10ms, true, [&] { ++ran; });
  // Stopped before the first 10 ms are over, so neither the timer nor the work posted next may
  // run.
  loopA_->stop();
  loopA_->post([&] { ++ran; });
  h_->pass(60ms);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(loopA_->isStopped());
  // A stopped loop still returns a timer object, but one that is already invalid, so the caller
  // needs no null check here.
  EXPECT_FALSE(loopA_->addTimer(1ms, false, [&] { ++ran; })->isValid());
}

TEST_P(LocalNetworkTest, PublishedServiceIsFoundResolvedAndItsRemovalReported) {
  ASSERT_NO_FATAL_FAILURE(publish());
  EXPECT_EQ(serviceProbe_.publishedName(), name_);
  // The service was created with port 0, so a positive number shows that the chosen port was
  // written back to it.
  EXPECT_GT(service_->port(), 0);
  ASSERT_NO_FATAL_FAILURE(browse());
  EXPECT_EQ(found_->type(), h_->type());
  // The search was made for "local" without the dot; the found service reports the full form.
  EXPECT_EQ(found_->domain(), "local.");
  EXPECT_TRUE(found_->isEqual(*service_));

  ServiceProbe resolveProbe;
  // resolveProbe is local to this test while found_ lives until TearDown(), so the delegate is
  // taken away again before the probe goes out of scope.
  found_->setDelegate(&resolveProbe);
  found_->scheduleInRunLoop(loopB_);
  found_->resolveWithTimeout(5s);
  ASSERT_TRUE(until([&] { return resolveProbe.resolved() > 0 || !resolveProbe.resolveErrors().empty(); }));
  // B's service object is separate from A's, so equal ports show that resolving carried the number
  // across.
  EXPECT_EQ(resolveProbe.resolvedPort(), service_->port());
  EXPECT_FALSE(resolveProbe.resolvedHost().empty());
  found_->setDelegate(nullptr);

  service_->stop();
  EXPECT_TRUE(until([&] { return !browserProbe_.present(name_); }, 10s)) << "the removal never came";
}

TEST_P(LocalNetworkTest, OverlongNameIsRefused) {
  // A DNS label holds at most 63 bytes, so 64 is the shortest length that has to be refused. The
  // refusal comes through the delegate, not from the call that publishes.
  service_ = NetService::create(h_->a(), "local.", h_->type(), std::string(64, 'n'), 0);
  service_->setDelegate(&serviceProbe_);
  service_->scheduleInRunLoop(loopA_);
  service_->publishWithOptions(netservice::kListenForConnections);
  ASSERT_TRUE(until([&] { return !serviceProbe_.publishErrors().empty(); }));
  EXPECT_EQ(serviceProbe_.publishErrors()[0].code, static_cast<std::int64_t>(NetServiceErrorCode::BadArgument));
  EXPECT_EQ(serviceProbe_.published(), 0);
}

TEST_P(LocalNetworkTest, BytesCrossBothWaysIntactAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_NO_FATAL_FAILURE(browse());
  ASSERT_NO_FATAL_FAILURE(connect());
  // Far more than any buffer, so writes come back short and space events drive the rest.
  const auto up = pattern(3 << 20, 1);
  // The two directions differ in size and seed and run at the same time, so bytes delivered to the
  // wrong side could not pass.
  const auto down = pattern(200000, 2);
  client_->send(up, loopB_);
  server_->send(down, loopA_);
  ASSERT_TRUE(until([&] { return server_->receivedSize() == up.size() && client_->receivedSize() == down.size(); }, 20s))
      << server_->receivedSize() << " of " << up.size() << ", " << client_->receivedSize() << " of " << down.size();
  EXPECT_TRUE(server_->received() == up);
  EXPECT_TRUE(client_->received() == down);
}

TEST_P(LocalNetworkTest, WriterStalledByASilentReaderResumesWhenItReads) {
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_NO_FATAL_FAILURE(browse());
  ASSERT_NO_FATAL_FAILURE(connect());
  // Reading stops before the first byte is sent; otherwise part of the data would be drained and
  // the buffers might not fill.
  server_->setReading(false, loopA_);
  const auto bytes = pattern(8 << 20, 3);
  client_->send(bytes, loopB_);
  // The buffers fill: some bytes stay unsent and writes have come back short.
  ASSERT_TRUE(until([&] { return client_->shortWrites() > 0; }, 10s));
  // Lets writes still under way settle. The two samples of unsent bytes, 50 ms apart, must then
  // agree: the writer is really waiting and not just slow.
  h_->pass(50ms);
  const auto stalled = client_->unsent();
  EXPECT_GT(stalled, 0u);
  h_->pass(50ms);
  EXPECT_EQ(client_->unsent(), stalled);
  // Nothing is sent again from the test; making room at the reader is enough to wake the writer
  // for the rest.
  server_->setReading(true, loopA_);
  ASSERT_TRUE(until([&] { return server_->receivedSize() == bytes.size(); }, 20s));
  EXPECT_TRUE(server_->received() == bytes);
}

TEST_P(LocalNetworkTest, BytesEventsComeAgainOnlyAfterARead) {
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_NO_FATAL_FAILURE(browse());
  ASSERT_NO_FATAL_FAILURE(connect());
  // The pump would otherwise read at the first event and so bring on further ones.
  server_->setReading(false, loopA_);
  const auto bytes = pattern(20, 5);
  client_->send({bytes.begin(), bytes.begin() + 10}, loopB_);
  ASSERT_TRUE(until([&] { return server_->count("in", StreamEvent::HasBytesAvailable) == 1; }));
  // The second ten bytes arrive while the first are unread, and must not cause another event.
  client_->send({bytes.begin() + 10, bytes.end()}, loopB_);
  ASSERT_TRUE(until([&] { return client_->unsent() == 0; }));
  h_->pass(50ms);
  EXPECT_EQ(server_->count("in", StreamEvent::HasBytesAvailable), 1);
  // A partial read re-arms the event, and what is left brings it back.
  std::atomic<ssize_t> got{0};
  loopA_->post([&] {
    std::uint8_t buf[5];
    // Takes 5 of the 20 bytes, leaving 15, so the event has to come a second time. The read runs
    // on A's loop, the one that delivers the stream's events, and passes its result out through an
    // atomic.
    got = server_->input().read(buf, sizeof buf);
  });
  ASSERT_TRUE(until([&] { return server_->count("in", StreamEvent::HasBytesAvailable) == 2; }));
  EXPECT_EQ(got.load(), 5);
  EXPECT_TRUE(server_->input().hasBytesAvailable());
}

TEST_P(LocalNetworkTest, ClosedOutputEndsTheRemoteInputAfterItsBytes) {
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_NO_FATAL_FAILURE(browse());
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto bytes = pattern(100000, 4);
  client_->send(bytes, loopB_);
  // Closing waits until every byte has been accepted by the stream. Bytes accepted but not yet
  // delivered must still reach A ahead of the end.
  ASSERT_TRUE(until([&] { return client_->unsent() == 0; }));
  // The close is posted to B's loop, the one the pump uses for this stream, so it does not overlap
  // with the pump's own work.
  loopB_->post([&] { client_->output().close(); });
  ASSERT_TRUE(until([&] { return server_->has("in", StreamEvent::EndEncountered); }));
  EXPECT_TRUE(server_->received() == bytes);
  EXPECT_EQ(server_->count("in", StreamEvent::EndEncountered), 1);
  EXPECT_EQ(server_->input().streamStatus(), StreamStatus::AtEnd);
  EXPECT_EQ(client_->output().streamStatus(), StreamStatus::Closed);
  EXPECT_EQ(client_->output().write(bytes.data(), 1), -1);
}

TEST_P(LocalNetworkTest, ConnectingToAStoppedServiceFails) {
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_NO_FATAL_FAILURE(browse());
  service_->stop();
  h_->pass(50ms);
  InputStreamPtr in;
  OutputStreamPtr out;
  // found_ still describes the stopped service, and obtaining streams succeeds. The failure
  // arrives later as an event on the stream, so callers cannot rely on this return value alone.
  ASSERT_TRUE(found_->getInputStream(in, out));
  auto* pump = add(in, out, loopB_);
  ASSERT_TRUE(until([&] { return pump->has("in", StreamEvent::ErrorOccurred); }, 15s));
  EXPECT_EQ(pump->count("in", StreamEvent::ErrorOccurred), 1);
  // The error takes the place of the opening event; a stream that reported both would look
  // connected for a moment.
  EXPECT_FALSE(pump->has("in", StreamEvent::OpenCompleted));
  EXPECT_EQ(in->streamStatus(), StreamStatus::Error);
  ASSERT_TRUE(in->streamError().has_value());
  EXPECT_TRUE(serviceProbe_.accepted().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalNetworkTest, ::testing::Values("sim", "real"),
                         [](const auto& param) { return param.param; });

// ---- the simulation's own promises -------------------------------------------------------------

class SimLocalNetworkTest : public ::testing::Test {
 protected:
  // Sets up two attached devices with one loop each, without a harness, because these tests set
  // faults on net_ and step world_ by exact amounts.
  SimLocalNetworkTest() : net_(world_), a_(world_.addDevice("A")), b_(world_.addDevice("B")) {
    net_.attach(a_);
    net_.attach(b_);
    loopA_ = RunLoop::create(a_, "a");
    loopB_ = RunLoop::create(b_, "b");
  }
  ~SimLocalNetworkTest() override { pumps_.clear(); }

  NetServicePtr publish(DeviceContext& d, const RunLoopPtr& loop, ServiceProbe& probe, const std::string& name,
                        unsigned options = netservice::kListenForConnections) {
    auto s = NetService::create(d, "local.", "_twkn._tcp.", name, 0);
    s->setDelegate(&probe);
    s->scheduleInRunLoop(loop);
    s->publishWithOptions(options);
    // Gives the publication simulated time to finish, but checks nothing: some tests expect it to
    // fail and read the outcome from the probe.
    world_.advance(100ms);
    return s;
  }
  NetServiceBrowserPtr browse(DeviceContext& d, const RunLoopPtr& loop, BrowserProbe& probe) {
    auto b = NetServiceBrowser::create(d);
    b->setDelegate(&probe);
    b->scheduleInRunLoop(loop);
    b->searchForServicesOfType("_twkn._tcp.", "local");
    // The search takes simulated time too, so the results are in the probe when this returns.
    world_.advance(10ms);
    return b;
  }
  // B connects to A's service; pumps for both ends.
  void connect(const NetServicePtr& found, ServiceProbe& aProbe) {
    InputStreamPtr in;
    OutputStreamPtr out;
    ASSERT_TRUE(found->getInputStream(in, out));
    pumps_.push_back(std::make_unique<StreamPump>(in, out));
    client_ = pumps_.back().get();
    client_->start(loopB_);
    world_.advance(20ms);
    // The probe keeps all connections it has accepted, so this helper can be used once per probe.
    ASSERT_EQ(aProbe.accepted().size(), 1u);
    pumps_.push_back(std::make_unique<StreamPump>(aProbe.accepted()[0].input, aProbe.accepted()[0].output));
    server_ = pumps_.back().get();
    server_->start(loopA_);
    world_.advance(20ms);
  }

  platform::sim::SimWorld world_;
  sim::SimLocalNetwork net_;
  DeviceContext& a_;
  DeviceContext& b_;
  RunLoopPtr loopA_, loopB_;
  std::vector<std::unique_ptr<StreamPump>> pumps_;
  StreamPump* client_ = nullptr;
  StreamPump* server_ = nullptr;
};

TEST_F(SimLocalNetworkTest, BytesArriveAfterTheLinkLatencyExactly) {
  ServiceProbe ap;
  BrowserProbe bp;
  auto s = publish(a_, loopA_, ap, "alpha");
  auto br = browse(b_, loopB_, bp);
  connect(bp.find("alpha"), ap);
  // Set after the connection exists, so the new latency has to apply to open connections as well.
  // 249 ms deliver nothing and one more delivers everything.
  net_.setLatency(a_, b_, 250ms);
  client_->send({1, 2, 3}, loopB_);
  world_.advance(249ms);
  EXPECT_EQ(server_->receivedSize(), 0u);
  world_.advance(1ms);
  EXPECT_EQ(server_->received(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SimLocalNetworkTest, WriteLimitsGiveShortWrites) {
  ServiceProbe ap;
  BrowserProbe bp;
  auto s = publish(a_, loopA_, ap, "alpha");
  auto br = browse(b_, loopB_, bp);
  connect(bp.find("alpha"), ap);
  const auto bytes = pattern(1024, 7);
  // Limits one write to 512 bytes: the first offers 1024 and takes 512, the next offers the other
  // 512 and takes them all.
  net_.limitNextWrites(b_, 512, 1);
  EXPECT_EQ(client_->output().write(bytes.data(), bytes.size()), 512);
  EXPECT_EQ(client_->output().write(bytes.data() + 512, 512), 512);
  // Unlike the limit above this one has no count and stays until it is lifted with nullopt.
  net_.setWriteLimit(b_, 100);
  EXPECT_EQ(client_->output().write(bytes.data(), bytes.size()), 100);
  net_.setWriteLimit(b_, std::nullopt);
  world_.advance(10ms);
  // 512 + 512 + 100 = 1124: what arrives is the sum of the accepted parts, not of the offered
  // sizes.
  EXPECT_EQ(server_->receivedSize(), 1124u);
  EXPECT_EQ(net_.bytesWritten(b_), 1124u);
}

TEST_F(SimLocalNetworkTest, ResetReachesBothEndsOnce) {
  ServiceProbe ap;
  BrowserProbe bp;
  auto s = publish(a_, loopA_, ap, "alpha");
  auto br = browse(b_, loopB_, bp);
  connect(bp.find("alpha"), ap);
  EXPECT_EQ(net_.connectionCount(a_, b_), 1u);
  net_.resetConnections(a_, b_);
  world_.advance(10ms);
  // Input and output at both ends each report the error once, four events in all, and after that
  // both reading and writing give -1.
  for (auto* p : {client_, server_}) {
    EXPECT_EQ(p->count("in", StreamEvent::ErrorOccurred), 1);
    EXPECT_EQ(p->count("out", StreamEvent::ErrorOccurred), 1);
    ASSERT_TRUE(p->input().streamError().has_value());
    EXPECT_EQ(p->input().streamError()->code, ECONNRESET);
    std::uint8_t x = 0;
    EXPECT_EQ(p->output().write(&x, 1), -1);
    EXPECT_EQ(p->input().read(&x, 1), -1);
  }
  EXPECT_EQ(net_.connectionCount(a_, b_), 0u);
}

TEST_F(SimLocalNetworkTest, DeviceLeavingTheNetworkWithdrawsItsServicesAndSilencesItsConnections) {
  ServiceProbe ap;
  BrowserProbe bp, ownProbe;
  auto s = publish(a_, loopA_, ap, "alpha");
  auto br = browse(b_, loopB_, bp);
  auto own = browse(a_, loopA_, ownProbe);
  connect(bp.find("alpha"), ap);
  net_.setOnNetwork(a_, false);
  world_.advance(10ms);
  EXPECT_FALSE(bp.present("alpha"));
  EXPECT_TRUE(ownProbe.present("alpha"));  // a device always sees its own services
  // Bytes sent in either direction vanish. Neither an error nor an end is reported, so to each
  // side the connection merely looks quiet.
  client_->send({9, 9}, loopB_);
  server_->send({8}, loopA_);
  world_.advance(1s);
  EXPECT_EQ(server_->receivedSize(), 0u);
  EXPECT_EQ(client_->receivedSize(), 0u);
  EXPECT_FALSE(client_->has("in", StreamEvent::ErrorOccurred));
  EXPECT_FALSE(client_->has("in", StreamEvent::EndEncountered));

  // The service becomes visible again by itself; it is not published a second time.
  net_.setOnNetwork(a_, true);
  world_.advance(10ms);
  EXPECT_TRUE(bp.present("alpha"));
  // A new connection works; the vanished one stays silent.
  InputStreamPtr in;
  OutputStreamPtr out;
  ASSERT_TRUE(bp.find("alpha")->getInputStream(in, out));
  // Opening the input alone is enough to establish the connection, so no pump is needed. A's probe
  // then holds two connections, the silent one and this one.
  in->open();
  world_.advance(10ms);
  EXPECT_EQ(ap.accepted().size(), 2u);
  // The bytes lost while A was away are not delivered late either.
  EXPECT_EQ(server_->receivedSize(), 0u);
}

TEST_F(SimLocalNetworkTest, NameConflictsRenameUnlessSwitchedOff) {
  ServiceProbe first, second, third;
  auto s1 = publish(a_, loopA_, first, "alpha");
  // The name is already taken by the other device, so the second service gets a number appended,
  // both in the callback and in the object's own name.
  auto s2 = publish(b_, loopB_, second, "alpha");
  // Both options are flags in one word, and with renaming switched off the same conflict is
  // reported as an error.
  auto s3 = publish(b_, loopB_, third, "alpha", netservice::kListenForConnections | netservice::kNoAutoRename);
  EXPECT_EQ(first.publishedName(), "alpha");
  EXPECT_EQ(second.publishedName(), "alpha (2)");
  EXPECT_EQ(s2->name(), "alpha (2)");
  ASSERT_EQ(third.publishErrors().size(), 1u);
  EXPECT_EQ(third.publishErrors()[0].code, static_cast<std::int64_t>(NetServiceErrorCode::Collision));
}

TEST_F(SimLocalNetworkTest, InjectedFailuresReachTheirCallers) {
  ServiceProbe ap;
  // Affects a single publication. The same service object, still scheduled and with its delegate,
  // can be published again after the failure.
  net_.failNextPublish(a_, NetServiceErrorCode::Unknown);
  auto s = publish(a_, loopA_, ap, "alpha");
  ASSERT_EQ(ap.publishErrors().size(), 1u);
  EXPECT_EQ(ap.published(), 0);
  s->publishWithOptions(netservice::kListenForConnections);  // the next one succeeds
  world_.advance(100ms);
  EXPECT_EQ(ap.published(), 1);

  BrowserProbe bp;
  auto br = browse(b_, loopB_, bp);
  net_.setRefuseStreams(b_, true);
  InputStreamPtr in;
  OutputStreamPtr out;
  // Here the refusal is immediate: the call returns false and leaves the stream pointer null,
  // unlike a connection that fails later through an event.
  EXPECT_FALSE(bp.find("alpha")->getInputStream(in, out));
  EXPECT_FALSE(in);
}

TEST_F(SimLocalNetworkTest, EventsWaitForScheduling) {
  ServiceProbe ap;
  BrowserProbe bp;
  auto s = publish(a_, loopA_, ap, "alpha");
  auto br = browse(b_, loopB_, bp);
  InputStreamPtr in;
  OutputStreamPtr out;
  ASSERT_TRUE(bp.find("alpha")->getInputStream(in, out));
  StreamPump pump(in, out);
  // The delegate is set by hand instead of through start(), because the streams must be open
  // without being scheduled on a loop.
  in->setDelegate(&pump);
  out->setDelegate(&pump);
  in->open();
  out->open();
  world_.advance(50ms);
  // The status follows the connection even with no loop; just the event is held back, and it is
  // delivered once after scheduling.
  EXPECT_EQ(in->streamStatus(), StreamStatus::Open);
  EXPECT_FALSE(pump.has("in", StreamEvent::OpenCompleted));
  in->scheduleInRunLoop(loopB_);
  out->scheduleInRunLoop(loopB_);
  world_.advance(1ms);
  EXPECT_EQ(pump.count("in", StreamEvent::OpenCompleted), 1);
  EXPECT_EQ(pump.count("out", StreamEvent::OpenCompleted), 1);
  EXPECT_EQ(pump.count("out", StreamEvent::HasSpaceAvailable), 1);
  // Space is reported again only after a write.
  world_.advance(50ms);
  EXPECT_EQ(pump.count("out", StreamEvent::HasSpaceAvailable), 1);
  std::uint8_t x = 1;
  // One written byte is enough to re-arm the space event, which raises the count from 1 to 2.
  EXPECT_EQ(out->write(&x, 1), 1);
  world_.advance(1ms);
  EXPECT_EQ(pump.count("out", StreamEvent::HasSpaceAvailable), 2);
  // pump is a local that is destroyed before the streams, which still have it as their delegate,
  // so it lets go of them first.
  pump.detach();
}

// ---- the real backend's own promises -----------------------------------------------------------

std::size_t openDescriptors() {
  std::size_t n = 0;
  // Listing the directory needs a descriptor itself, which is counted as well. Each call includes
  // it, so it cancels out when two results are compared.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Derives from the shared fixture to reuse its publish(), browse(), connect() and teardown, but is
// instantiated for "real" alone, because these tests use sockets of the operating system.
class RealLocalNetworkTest : public LocalNetworkTest {
 protected:
  // A peer outside the library connected to the published service: its socket, and A's side.
  struct RawConnection {
    // A plain descriptor without an owner: the tests close it themselves, since the way it is
    // closed is part of what they check.
    int fd = -1;
    ServiceProbe::Accepted accepted;
    StreamPump* server = nullptr;
  };
  // Needs publish() first, for the port. It returns with A's side accepted and pumped, while the
  // peer's side remains a bare socket.
  void connectRaw(RawConnection& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c.fd, 0);
    const sockaddr_in sa = test::loopback(service_->port());
    ASSERT_EQ(::connect(c.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ASSERT_TRUE(until([&] { return !serviceProbe_.accepted().empty(); }));
    c.accepted = serviceProbe_.accepted().front();
    c.server = add(c.accepted.input, c.accepted.output, loopA_);
  }
  // The peer's reset reached both streams once, as an error and not an end, and ended both.
  void expectResetOnce(const RawConnection& c) {
    // Callers arrive here as soon as the first error is seen; the pause gives a wrongly repeated
    // event time to appear before the counting.
    h_->pass(50ms);
    EXPECT_EQ(c.server->count("in", StreamEvent::ErrorOccurred), 1);
    EXPECT_EQ(c.server->count("out", StreamEvent::ErrorOccurred), 1);
    EXPECT_FALSE(c.server->has("in", StreamEvent::EndEncountered));
    ASSERT_TRUE(c.accepted.input->streamError().has_value());
    EXPECT_EQ(c.accepted.input->streamError()->code, ECONNRESET);
    std::uint8_t x = 0;
    EXPECT_EQ(c.accepted.output->write(&x, 1), -1);
    EXPECT_EQ(c.accepted.input->read(&x, 1), -1);
  }
};

TEST_P(RealLocalNetworkTest, PeerResetReachesBothStreamsOnce) {
  ASSERT_NO_FATAL_FAILURE(publish());
  // A peer outside the library that resets its connection mid-stream.
  RawConnection raw;
  ASSERT_NO_FATAL_FAILURE(connectRaw(raw));
  const int s = raw.fd;
  auto* server = raw.server;
  const std::uint8_t part[] = {0x00, 0x00, 0x00, 0x10, 0x00, 1, 2, 3};
  ASSERT_EQ(::send(s, part, sizeof part, 0), static_cast<ssize_t>(sizeof part));
  // The bytes must have been read before the reset is sent, so that this test sees the error alone
  // and not the question of unread data.
  ASSERT_TRUE(until([&] { return server->receivedSize() == sizeof part; }));
  // Lingering switched on with a time of zero makes close() drop the connection with a reset
  // instead of ending it in the normal way.
  const linger hard{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(s);
  ASSERT_TRUE(until([&] { return server->has("in", StreamEvent::ErrorOccurred); }));
  expectResetOnce(raw);
}

// A peer that closes with bytes of ours unread sends a reset right after its last bytes: those
// bytes are already ours, so they are still read, and only then does the error come.
TEST_P(RealLocalNetworkTest, BytesThatArrivedBeforeAResetAreStillRead) {
  ASSERT_NO_FATAL_FAILURE(publish());
  RawConnection raw;
  ASSERT_NO_FATAL_FAILURE(connectRaw(raw));
  const int s = raw.fd;
  auto* server = raw.server;
  // With reading held back, the peer's last bytes remain unread on A's side when the reset
  // arrives.
  server->setReading(false, loopA_);
  server->send(pattern(3, 6), loopA_);
  // Asks the peer's socket how many bytes wait in it. Closing before all 3 are there could send a
  // normal end, and the test would not meet a reset.
  ASSERT_TRUE(until([&] {
    int queued = 0;
    return ::ioctl(s, FIONREAD, &queued) == 0 && queued == 3;
  }));
  const auto last = pattern(5000, 7);
  ASSERT_EQ(::send(s, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
  ASSERT_TRUE(until([&] { return server->has("in", StreamEvent::HasBytesAvailable); }));
  ::close(s);  // the 3 bytes unread: a reset, not an end
  // The output may report the reset while the input is still held back. That shows the reset has
  // reached A before any of the last bytes are read.
  ASSERT_TRUE(until([&] { return server->has("out", StreamEvent::ErrorOccurred); }));
  server->setReading(true, loopA_);
  ASSERT_TRUE(until([&] { return server->has("in", StreamEvent::ErrorOccurred); }));
  EXPECT_TRUE(server->received() == last) << server->receivedSize() << " of " << last.size() << " bytes read";
  expectResetOnce(raw);
}

TEST_P(RealLocalNetworkTest, ClosedConnectionsLeaveNoDescriptorBehind) {
  ASSERT_NO_FATAL_FAILURE(publish());
  ASSERT_NO_FATAL_FAILURE(browse());
  // Counted after publishing and browsing, so that the listener and the search belong to the
  // baseline and the difference comes from the connection.
  const auto before = openDescriptors();
  ASSERT_NO_FATAL_FAILURE(connect());
  client_->send(pattern(5000, 9), loopB_);
  ASSERT_TRUE(until([&] { return server_->receivedSize() == 5000; }));
  EXPECT_GT(openDescriptors(), before);
  for (auto* p : {client_, server_}) {
    // The pumps are detached before the streams are closed, so they take no part in the closing.
    p->detach();
    p->input().close();
    p->output().close();
  }
  // Polled, because descriptors may be released a little after close() returns.
  ASSERT_TRUE(until([&] { return openDescriptors() == before; })) << openDescriptors() << " open, " << before << " before";
  std::uint8_t x = 0;
  // The stream objects outlive their descriptors and must answer with -1.
  EXPECT_EQ(client_->output().write(&x, 1), -1);
  EXPECT_EQ(server_->input().read(&x, 1), -1);
}

TEST_P(RealLocalNetworkTest, AListenerKeptBetweenTwoServicesKeepsItsPortAndTheConnectionsThatWaited) {
  ASSERT_NO_FATAL_FAILURE(publish());
  // This reference keeps the listener open after its service has stopped; it is handed to the next
  // service below and released at the end.
  NetListenerPtr listener = service_->listener();
  ASSERT_TRUE(listener);
  const int port = service_->port();
  EXPECT_EQ(listener->port(), port);
  service_->stop();
  h_->pass(50ms);
  // Between the two publications a peer connects: it waits instead of being refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  const sockaddr_in sa = test::loopback(port);
  // The kernel completes the connection and queues it on the listening socket, so connect()
  // succeeds although nobody accepts yet.
  ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  EXPECT_TRUE(serviceProbe_.accepted().empty());

  ServiceProbe nextProbe;
  auto next = NetService::create(h_->a(), "local.", h_->type(), name_ + "-2", 0);
  next->setDelegate(&nextProbe);
  next->scheduleInRunLoop(loopA_);
  // Set before publishing, so the new service takes over the open port instead of asking for
  // another.
  next->setListener(listener);
  next->publishWithOptions(netservice::kListenForConnections);
  ASSERT_TRUE(until([&] { return nextProbe.published() > 0 && !nextProbe.accepted().empty(); }));
  EXPECT_EQ(next->port(), port);
  // The waiting connection goes to the new service's delegate, and the stopped one hears nothing
  // of it.
  EXPECT_TRUE(serviceProbe_.accepted().empty());
  ::close(s);

  // Once the service stops and nobody holds the listener, the port is closed.
  next->setDelegate(nullptr);
  // Both holders have to let go: the service by stopping and this test by dropping its reference.
  next->stop();
  listener.reset();
  ASSERT_TRUE(until([&] {
    // Each attempt uses a new socket. The error number is examined before close(), which could
    // overwrite it.
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool refused = ::connect(t, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
    ::close(t);
    return refused;
  }));
}

TEST(RealRunLoopTest, LoopsEndWithTheirDevice) {
  test::TempDir dir("tw-net-loop");
  auto device = platform::real::makeRealDevice("L", {}, dir.path(), {});
  installNetBackend(*device, real::makeRealNetBackend());
  auto loop = RunLoop::create(*device, "test.loop");
  std::atomic<int> ticks{0};
  auto timer = loop->addTimer(1ms, true, [&] { ++ticks; });
  while (ticks.load() == 0) std::this_thread::sleep_for(1ms);
  // The device goes while the test still holds the loop and a running timer. Holding them must not
  // keep the loop going, so it reports itself stopped at once.
  device.reset();
  EXPECT_TRUE(loop->isStopped());
  const int seen = ticks.load();
  // Twenty periods of the timer; a loop thread still alive would add ticks in this time.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), seen);
}

INSTANTIATE_TEST_SUITE_P(Backends, RealLocalNetworkTest, ::testing::Values("real"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace tw::platform::net
