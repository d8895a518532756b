// The in-memory transport through its operators, with a recording delegate per device: what
// arrives, when on the virtual clock, on which queue, and what each fault and link change makes of
// a send.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/StringUtils.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/InMemoryNetwork.h"
#include "transmitter/MessageOperator.h"
#include "transmitter/TWMessage.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TWTransmitterDelegate.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using platform::DeviceContext;
using platform::DeviceScope;
using platform::sim::SimWorld;

// One report an operator made, with where and when it arrived.
struct Event {
  // The callbacks below fill these fields by name, and C++ wants such initialisers in declaration
  // order, so moving a field means checking them all. The empty defaults allow a callback to leave
  // out what it does not have.
  std::string kind{};
  std::string uuid{};
  TWMessagePtr message{};
  Map content{};
  std::optional<std::string> fromUser{};
  std::optional<Error> error{};
  // Used to compare identity and not to reach the operator, which may be gone by the time a test
  // looks. Stays null for reports that carry no operator, such as "connect-failed", "mesh" and
  // "reach".
  const MessageOperator* op = nullptr;
  bool secure = false;
  // This field and the two after it are filled in by RecordingDelegate::record, not by the
  // callbacks.
  std::string device{};
  std::string queue{};  // "main", "global" or "other"
  Duration at{};
};

// Turns every callback into one Event in a single list, so that tests can check the order across
// different kinds of report as well as the reports themselves.
class RecordingDelegate final : public MessageOperatorDelegate {
 public:
  // Keeps a reference to the world for its clock, so the world must outlive the delegate.
  explicit RecordingDelegate(SimWorld& world) : world_(world) {}

  std::vector<Event> events;

  // Returns copies in order of arrival, so [0] is the earliest and the result survives a later
  // clear of events.
  std::vector<Event> of(const std::string& kind) const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Comparing this whole list checks three things at once: what came, in which order, and that
  // nothing else came.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }

  void messageReceived(const TWMessagePtr& m, const MessageOperatorPtr& op) override {
    record({.kind = "received", .message = m, .op = op.get()});
  }
  void messageHasBeenSent(const TWMessagePtr& m, const MessageOperatorPtr& op) override {
    record({.kind = "sent", .message = m, .op = op.get()});
  }
  void messageSendingFailed(const TWMessagePtr& m, const MessageOperatorPtr& op,
                            const std::optional<Error>& error) override {
    record({.kind = "failed", .message = m, .error = error, .op = op.get()});
  }
  void messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr& op) override {
    record({.kind = "background", .op = op.get()});
  }
  void newNearbyUserDetected(const std::string& uuid, const MessageOperatorPtr& op) override {
    record({.kind = "nearby", .uuid = uuid, .op = op.get()});
  }
  void nearbyUserGotLost(const std::string& uuid, const MessageOperatorPtr& op) override {
    record({.kind = "lost", .uuid = uuid, .op = op.get()});
  }
  void newConnectionEstablishedWithUUID(const std::string& uuid, bool secure, const MessageOperatorPtr& op) override {
    record({.kind = "connected", .uuid = uuid, .op = op.get(), .secure = secure});
  }
  void didFailConnectingToUser(const std::string& uuid) override { record({.kind = "connect-failed", .uuid = uuid}); }
  void secureConnectionEstablishedWithUUID(const std::string& uuid, const MessageOperatorPtr& op) override {
    record({.kind = "secure", .uuid = uuid, .op = op.get()});
  }
  void disconnectionWithUUID(const std::string& uuid, const MessageOperatorPtr& op) override {
    record({.kind = "disconnected", .uuid = uuid, .op = op.get()});
  }
  void meshContenthasBeenReceived(const Map& content, const std::optional<std::string>& fromUser) override {
    record({.kind = "mesh", .content = content, .fromUser = fromUser});
  }
  void meshReachConfirmationReceived(const Map& confirmation) override {
    record({.kind = "reach", .content = confirmation});
  }
  void meshContentNotSent(const Map& content, const std::string& uuid, const MessageOperatorPtr& op) override {
    record({.kind = "mesh-not-sent", .uuid = uuid, .content = content, .op = op.get()});
  }

 private:
  void record(Event e) {
    // The device is the one current while the callback runs. A report delivered in another
    // device's context would therefore show up under the wrong name.
    DeviceContext& device = DeviceContext::current();
    e.device = device.name();
    // Main is tested first, then global; a call from neither gives "other".
    e.queue = device.mainQueue().isCurrent() ? "main" : device.globalQueue().isCurrent() ? "global" : "other";
    e.at = world_.now();
    events.push_back(std::move(e));
  }

  SimWorld& world_;
};

// Copies of a Node share the same operator and delegate. Tests replace or reset op to model an
// operator that is restarted or dropped.
struct Node {
  std::string uuid;
  std::shared_ptr<InMemoryOperator> op;
  std::shared_ptr<RecordingDelegate> delegate;
};

class InMemoryNetworkTest : public ::testing::Test {
 protected:
  // A device with an open operator and a recording delegate; `keys` gives it its encryption
  // manager.
  Node add(const std::string& name, bool keys = false, NodeSettings settings = {}) {
    Node n;
    n.uuid = net.addDevice(name, settings);
    n.delegate = std::make_shared<RecordingDelegate>(world);
    // Comes last because openOperator reads both the uuid and the delegate from the node.
    n.op = openOperator(n, keys);
    return n;
  }
  // Returns the operator without storing it in the node. A second call for the same node reuses
  // its delegate, so the events of the old and the new operator end up in one list.
  std::shared_ptr<InMemoryOperator> openOperator(Node& n, bool keys) {
    auto op = net.makeOperator(n.uuid);
    op->setDelegate(n.delegate);
    op->setSessionUUID(n.uuid);
    if (keys) {
      // shared() answers for the current device, so the scope makes it this node's manager.
      // Without it, nodes would not get separate keys.
      DeviceScope scope(net.device(n.uuid));
      op->setEncryptionManager(&TWEncryptionManager::shared());
    }
    // Opening comes after the setup, so that the first link reports already find a delegate, a
    // session uuid and, if wanted, keys.
    op->openTransactions();
    return op;
  }
  // The scope ends on return, but the reference goes on naming this device's manager. Calls that
  // encrypt or decrypt open a scope of their own again.
  TWEncryptionManager& keysOf(const Node& n) {
    DeviceScope scope(net.device(n.uuid));
    return TWEncryptionManager::shared();
  }

  // Builds a new message each time and sets no sender; the transport fills that in, as the first
  // test checks.
  static TWMessagePtr plainMessage(const std::string& to, Map dict = makeMap({{"text", "hello"}})) {
    auto m = std::make_shared<TWMessage>();
    m->setOptions(SendingOptionDirect);
    m->setReceiver(to);
    m->setDictionary(std::move(dict));
    return m;
  }
  // Sends and expects the operator to accept.
  static void send(const Node& from, const TWMessagePtr& m) {
    std::optional<Error> error;
    // A failed ASSERT leaves this helper and not the test that called it, so the test goes on
    // after a refused send.
    ASSERT_TRUE(from.op->sendMessage(m, error)) << (error ? error->localizedDescription : "");
    EXPECT_FALSE(error);
  }
  // Lets the link reports of the links set up so far arrive.
  void settle() { world.advance(1s); }

  void TearDown() override {
    // The description of the network is printed for failed tests alone, to keep passing runs
    // quiet.
    if (HasFailure()) std::cout << net.describe();
  }

  // Must be declared before net, which is built on it; members are destroyed in reverse order, so
  // the world also goes last.
  SimWorld world;
  InMemoryNetwork net{world};
};

// --- Messages ---

TEST_F(InMemoryNetworkTest, MessagesCrossWithTheirContentAndTheLinksUsers) {
  Node a = add("A"), b = add("B");
  net.link(a.uuid, b.uuid, {.latency = 7ms});
  // Without this wait the sends below would be refused, as the connection has not been reported
  // until the latency has passed.
  settle();

  struct Case {
    const char* name;
    bool encrypted;
    std::optional<Map> dictionary;
    std::optional<Bytes> encryptedData;
    std::optional<Bytes> data;
  };
  // Neither node has keys here, so these bytes cannot be decrypted on the way; the transport has
  // to carry them as they are.
  const Bytes cipher{0x03, 0xaa, 0xbb};
  // The zero byte in the middle would cut the data short if it were treated as a C string.
  const Bytes png{0x89, 'P', 'N', 'G', 0x00, 0x01};
  const std::vector<Case> cases = {
      {"plain with data", false, makeMap({{"text", "hi"}, {"n", 3}}), std::nullopt, png},
      {"plain without data", false, makeMap({{"nested", makeMap({{"k", Array{1, "two"}}})}}), std::nullopt,
       std::nullopt},
      {"plain without dictionary", false, std::nullopt, std::nullopt, Bytes{1, 2, 3}},
      {"encrypted without data", true, std::nullopt, cipher, std::nullopt},
      {"encrypted with data", true, std::nullopt, cipher, png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegates live through all the cases, so their lists are emptied; the first pass also
    // removes the "connected" reports left by settle().
    a.delegate->events.clear();
    b.delegate->events.clear();
    auto m = std::make_shared<TWMessage>();
    m->setOptions(c.encrypted ? SendingOptionDirect | SendingOptionEncrypted : SendingOptionDirect);
    m->setReceiver(b.uuid);
    m->setDictionary(c.dictionary);
    m->setEncryptedData(c.encryptedData);
    m->setData(c.data);
    const Duration start = world.now();
    send(a, m);
    // Stops 1 ms short of the 7 ms latency to show that nothing arrives early; the next step lands
    // exactly on it.
    world.advance(6ms);
    EXPECT_TRUE(b.delegate->events.empty());
    world.advance(1ms);

    ASSERT_EQ(b.delegate->kinds(), std::vector<std::string>{"received"});
    const Event& got = b.delegate->events[0];
    EXPECT_NE(got.message, m);  // rebuilt from the bytes
    EXPECT_EQ(got.message->identifier(), m->identifier());
    EXPECT_EQ(got.message->sender(), a.uuid);
    // The sender's CRC is derived from the uuid of the sending operator, not taken from anything
    // the test set.
    EXPECT_EQ(got.message->senderCRC(), crc32(a.uuid));
    EXPECT_EQ(got.message->receiver(), b.uuid);
    EXPECT_EQ(got.message->options(), m->options());
    // These are comparisons of optionals, so a part that was absent must come back absent. An
    // empty map or empty data in its place would fail.
    EXPECT_EQ(got.message->dictionary(), c.dictionary);
    EXPECT_EQ(got.message->encryptedData(), c.encryptedData);
    EXPECT_EQ(got.message->data(), c.data);
    EXPECT_EQ(got.op, b.op.get());
    EXPECT_EQ(got.device, "B");
    EXPECT_EQ(got.queue, "global");
    EXPECT_EQ(got.at, start + 7ms);

    // The sender hears of success at the same 7 ms as the receiver gets the message: the report
    // costs no return trip.
    ASSERT_EQ(a.delegate->kinds(), std::vector<std::string>{"sent"});
    EXPECT_EQ(a.delegate->events[0].message, m);
    EXPECT_EQ(a.delegate->events[0].op, a.op.get());
    EXPECT_EQ(a.delegate->events[0].device, "A");
    EXPECT_EQ(a.delegate->events[0].queue, "main");
    EXPECT_EQ(a.delegate->events[0].at, start + 7ms);
  }
  // The counters add up over the whole test, one message per case.
  EXPECT_EQ(net.counters(a.uuid).messagesSent, cases.size());
  EXPECT_EQ(net.counters(a.uuid).messagesDelivered, cases.size());
  EXPECT_EQ(net.counters(b.uuid).messagesReceived, cases.size());
  EXPECT_EQ(net.inFlight(), 0u);
}

TEST_F(InMemoryNetworkTest, EachLinkHasItsOwnLatencyAndReportQueuesAreConfigurable) {
  Node a = add("A"), b = add("B"), c = add("C");
  net.link(a.uuid, b.uuid, {.latency = 5ms});
  net.link(a.uuid, c.uuid, {.latency = 40ms});
  settle();
  // The reverse of what the previous test sees by default, where messages arrive on global and
  // outcomes on main.
  net.setReportQueues({.received = ReportQueue::Main, .sendOutcome = ReportQueue::Global});
  const Duration start = world.now();
  send(a, plainMessage(b.uuid));
  send(a, plainMessage(c.uuid));
  // A message takes its latency when it is sent. The first one to B still needs 5 ms, while the
  // next send needs 100 ms.
  net.setLatency(a.uuid, b.uuid, 100ms);  // later sends only
  send(a, plainMessage(b.uuid));
  world.advance(200ms);

  ASSERT_EQ(b.delegate->of("received").size(), 2u);
  EXPECT_EQ(b.delegate->of("received")[0].at, start + 5ms);
  EXPECT_EQ(b.delegate->of("received")[1].at, start + 100ms);
  EXPECT_EQ(b.delegate->of("received")[0].queue, "main");
  ASSERT_EQ(c.delegate->of("received").size(), 1u);
  EXPECT_EQ(c.delegate->of("received")[0].at, start + 40ms);
  // Outcomes come in order of arrival time, across both links: 5, 40, then 100 ms.
  const auto sent = a.delegate->of("sent");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].at, start + 5ms);
  EXPECT_EQ(sent[1].at, start + 40ms);
  EXPECT_EQ(sent[2].at, start + 100ms);
  EXPECT_EQ(sent[0].queue, "global");
}

// Runs each kind of fault through one send on a 10 ms link, then sends again to show that the link
// itself is unharmed.
TEST_F(InMemoryNetworkTest, FaultsShapeTheOutcomeOfASend) {
  // Differs from the error a plain failLater() reports, so the case can tell that the given one is
  // passed through.
  const Error tx{"TWTransmitter", 10, "The receiver user is not available."};
  struct Case {
    const char* name;
    Fault fault;
    bool accepted;
    std::optional<Duration> receivedAfter;  // since the send
    std::optional<Error> failure;           // reported to the sender, after the latency
  };
  // A delay is added to the link's latency, so 10 + 30 gives 40 ms. A drop is accepted and then
  // silent, which sets it apart from a late failure.
  const std::vector<Case> cases = {
      {"drop", Fault::drop(), true, std::nullopt, std::nullopt},
      {"fail later, link error", Fault::failLater(), true, std::nullopt, sendTimeoutError()},
      {"fail later, given error", Fault::failLater(tx), true, std::nullopt, tx},
      {"delay", Fault::delay(30ms), true, 40ms, std::nullopt},
      {"refuse", Fault::refuse(), false, std::nullopt, std::nullopt},
  };
  Node a = add("A"), b = add("B");
  net.link(a.uuid, b.uuid, {.latency = 10ms});
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.delegate->events.clear();
    b.delegate->events.clear();
    net.faultNextSends(a.uuid, b.uuid, c.fault);
    const Duration start = world.now();
    auto m = plainMessage(b.uuid);
    std::optional<Error> error;
    EXPECT_EQ(a.op->sendMessage(m, error), c.accepted);
    // An error is filled in exactly when the send is refused; later failures reach the delegate
    // instead.
    EXPECT_EQ(error.has_value(), !c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error, receiverUnavailableError());
    }
    // Far longer than the slowest case at 40 ms, so a report still missing now is not just late.
    world.advance(1s);

    const auto received = b.delegate->of("received");
    ASSERT_EQ(received.size(), c.receivedAfter ? 1u : 0u);
    if (c.receivedAfter) {
      EXPECT_EQ(received[0].at, start + *c.receivedAfter);
      ASSERT_EQ(a.delegate->kinds(), std::vector<std::string>{"sent"});
    } else if (c.failure) {
      ASSERT_EQ(a.delegate->kinds(), std::vector<std::string>{"failed"});
      EXPECT_EQ(a.delegate->events[0].error, c.failure);
      EXPECT_EQ(a.delegate->events[0].message, m);
      // The failure arrives after the normal 10 ms, when a delivery would have, and not at the
      // moment of the send.
      EXPECT_EQ(a.delegate->events[0].at, start + 10ms);
    } else {
      EXPECT_TRUE(a.delegate->events.empty());  // dropped or refused: nothing follows
    }
    EXPECT_EQ(net.inFlight(), 0u);

    // A next-send fault is used up by that one send.
    a.delegate->events.clear();
    send(a, plainMessage(b.uuid));
    world.advance(1s);
    EXPECT_EQ(a.delegate->kinds(), std::vector<std::string>{"sent"});
  }
  // One drop and two late failures. The refused send appears in neither counter, and the follow-up
  // sends all succeeded.
  EXPECT_EQ(net.counters(a.uuid).messagesDropped, 1u);
  EXPECT_EQ(net.counters(a.uuid).messagesFailed, 2u);
}

// A link fault stays in place for sends from the first user to the second, and the way back keeps
// working.
TEST_F(InMemoryNetworkTest, ALinkFaultHoldsForOneDirectionUntilCleared) {
  Node a = add("A"), b = add("B");
  net.link(a.uuid, b.uuid);
  settle();
  net.setLinkFault(a.uuid, b.uuid, Fault::failLater());
  net.faultNextSends(a.uuid, b.uuid, Fault::delay(1ms));  // next-send faults come first
  // The first send uses up the one-time delay and arrives; the second and third meet the lasting
  // fault. That gives 1 received and 2 failed.
  for (int i = 0; i < 3; ++i) send(a, plainMessage(b.uuid));
  send(b, plainMessage(a.uuid));
  world.advance(1s);
  EXPECT_EQ(b.delegate->of("received").size(), 1u);
  EXPECT_EQ(a.delegate->of("failed").size(), 2u);
  EXPECT_EQ(a.delegate->of("received").size(), 1u);

  net.setLinkFault(a.uuid, b.uuid, std::nullopt);
  send(a, plainMessage(b.uuid));
  world.advance(1s);
  // The count includes the delayed message from the first round, so 2 means that one new message
  // arrived.
  EXPECT_EQ(b.delegate->of("received").size(), 2u);
}

TEST_F(InMemoryNetworkTest, SendsWithoutAConnectedReceiverAreRefusedAtOnce) {
  Node a = add("A"), b = add("B"), c = add("C");
  net.link(a.uuid, b.uuid);
  settle();
  // The clock does not move between this link and the sends, so C stays linked but not connected.
  net.link(a.uuid, c.uuid);  // its connection is not reported yet
  // This device has neither an operator nor a link.
  const std::string stranger = net.addDevice("D");

  struct Case {
    const char* name;
    TWMessagePtr message;
  };
  auto noReceiver = plainMessage(b.uuid);
  noReceiver->setReceiver(std::nullopt);
  const std::vector<Case> cases = {
      {"no receiver", noReceiver},
      {"not linked", plainMessage(stranger)},
      {"connection not yet reported", plainMessage(c.uuid)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<Error> error;
    EXPECT_FALSE(a.op->sendMessage(tc.message, error));
    // The three reasons give the same error, so a caller cannot tell an unknown user from one
    // whose connection is still to come.
    EXPECT_EQ(error, receiverUnavailableError());
  }
  // B was a valid receiver until now; closing the sender's own operator is enough to have the send
  // refused.
  a.op->closeTransactions();
  std::optional<Error> error;
  EXPECT_FALSE(a.op->sendMessage(plainMessage(b.uuid), error));
  EXPECT_EQ(error, receiverUnavailableError());
  // Lets time pass to show that a refusal is final: the sender has the answer from the return
  // value and gets no "failed" report on top.
  world.advance(1s);
  EXPECT_TRUE(a.delegate->of("failed").empty());
  EXPECT_TRUE(b.delegate->of("received").empty());
}

// In flight, a link loss fails the send at once (a failure, not silence), before the loss itself
// is reported; the receiver never gets it.
TEST_F(InMemoryNetworkTest, ALinkLostMidFlightFailsTheSendsOnIt) {
  Node a = add("A"), b = add("B");
  net.link(a.uuid, b.uuid, {.latency = 20ms});
  settle();
  const Map content = makeMap({{"mesh", makeMap({{"id", "p1"}})}, {"sender", a.uuid}});

  struct Case {
    const char* name;
    std::function<void()> loseLink;
    // Depends on who ended it. An unlink is news to the receiver, while an operator that closes
    // itself is told nothing.
    std::vector<std::string> receiverHears;
  };
  // The lambdas look up b.op when they are called, not when the table is built.
  const std::vector<Case> cases = {
      {"unlinked", [&] { net.unlink(a.uuid, b.uuid); }, {"disconnected"}},
      {"receiver closed", [&] { b.op->closeTransactions(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.delegate->events.clear();
    b.delegate->events.clear();
    auto m = plainMessage(b.uuid);
    send(a, m);
    a.op->forwardMeshContentToUUID(content, b.uuid);
    // Half of the 20 ms latency, so the message and the mesh content are both still on their way
    // when the link goes.
    world.advance(10ms);
    const Duration lostAt = world.now();
    c.loseLink();
    world.advance(1s);

    // Sends fail in the order they were made, and the disconnection comes after them. A host can
    // thus settle its pending packets before it hears that the user is gone.
    ASSERT_EQ(a.delegate->kinds(), (std::vector<std::string>{"failed", "mesh-not-sent", "disconnected"}));
    EXPECT_EQ(a.delegate->events[0].message, m);
    EXPECT_EQ(a.delegate->events[0].error, linkLostError());
    // The failure comes 10 ms after the send, at the loss, and does not wait for the 20 ms at
    // which the message was due.
    EXPECT_EQ(a.delegate->events[0].at, lostAt);
    EXPECT_EQ(a.delegate->events[1].content, content);
    EXPECT_EQ(a.delegate->events[1].uuid, b.uuid);
    EXPECT_EQ(a.delegate->events[2].uuid, b.uuid);
    EXPECT_EQ(b.delegate->kinds(), c.receiverHears);
    EXPECT_EQ(net.inFlight(), 0u);
    EXPECT_TRUE(a.op->availableContactsUUIDs().empty());

    // Back up for the next case.
    net.link(a.uuid, b.uuid, {.latency = 20ms});
    // The second case leaves B closed, while after the first it is still open. The settle that
    // follows gets the connection reported before the next send.
    if (!b.op->isOpen()) b.op->openTransactions();
    settle();
  }
}

// --- Connections ---

TEST_F(InMemoryNetworkTest, ConnectionsFollowTheLinkAndBothEndsOperators) {
  Node a = add("A"), b = add("B");
  net.link(a.uuid, b.uuid, {.latency = 15ms});
  // Advances by exactly the latency instead of using settle(), so the reports must be there at 15
  // ms and not merely within a second.
  world.advance(15ms);
  for (const Node* n : {&a, &b}) {
    const Node& other = n == &a ? b : a;
    ASSERT_EQ(n->delegate->kinds(), std::vector<std::string>{"connected"});
    const Event& e = n->delegate->events[0];
    EXPECT_EQ(e.uuid, other.uuid);
    EXPECT_FALSE(e.secure);
    EXPECT_EQ(e.op, n->op.get());
    EXPECT_EQ(e.queue, "global");
    // The world is new for each test and its clock starts at 0, so this absolute time equals the
    // latency.
    EXPECT_EQ(e.at, 15ms);
    EXPECT_EQ(n->op->availableContactsUUIDs(), std::vector<std::string>{other.uuid});
    EXPECT_EQ(n->op->allDetectedContactsUUIDs(), std::vector<std::string>{other.uuid});
  }

  // A closing operator hears nothing; its peer hears the loss; a new operator connects again.
  b.op->closeTransactions();
  world.advance(1s);
  EXPECT_EQ(a.delegate->kinds(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(b.delegate->kinds(), std::vector<std::string>{"connected"});
  EXPECT_TRUE(b.op->availableContactsUUIDs().empty());
  // Holds on to the closed operator, so that the check below can show that opening a new one does
  // not open the old one again.
  auto old = b.op;
  b.op = openOperator(b, false);
  world.advance(1s);
  EXPECT_EQ(a.delegate->kinds(), (std::vector<std::string>{"connected", "disconnected", "connected"}));
  // Both operators of B report to one delegate, hence two connections in its list. The op field
  // tells which operator made the second.
  ASSERT_EQ(b.delegate->of("connected").size(), 2u);
  EXPECT_EQ(b.delegate->of("connected")[1].op, b.op.get());
  EXPECT_FALSE(old->isOpen());

  // Dropping the operator without closing it counts as closing.
  b.op.reset();
  world.advance(1s);
  // The first disconnection came from the close above, the second from the drop.
  EXPECT_EQ(a.delegate->of("disconnected").size(), 2u);
}

TEST_F(InMemoryNetworkTest, OnDemandLinksAreSightingsUntilConnected) {
  Node a = add("A"), b = add("B"), c = add("C");
  // With no connection of its own, the link makes each side see the other and leaves connecting to
  // the operators.
  net.link(a.uuid, b.uuid, {.connection = false, .nearby = true, .latency = 5ms});
  world.advance(1s);
  EXPECT_EQ(a.delegate->kinds(), std::vector<std::string>{"nearby"});
  EXPECT_EQ(a.delegate->events[0].uuid, b.uuid);
  // Sightings arrive on main, unlike connections, which the previous test finds on global.
  EXPECT_EQ(a.delegate->events[0].queue, "main");
  EXPECT_EQ(b.delegate->kinds(), std::vector<std::string>{"nearby"});
  // A user who is merely seen is detected but not available. Sending needs the second.
  EXPECT_TRUE(a.op->availableContactsUUIDs().empty());
  EXPECT_EQ(a.op->allDetectedContactsUUIDs(), std::vector<std::string>{b.uuid});

  a.op->connectToPeerWithUUID(b.uuid);
  a.op->connectToPeerWithUUID(c.uuid);  // not nearby
  world.advance(1s);
  // The failed attempt is reported ahead of the connection although it was made second.
  EXPECT_EQ(a.delegate->kinds(), (std::vector<std::string>{"nearby", "connect-failed", "connected"}));
  EXPECT_EQ(a.delegate->of("connect-failed")[0].uuid, c.uuid);
  EXPECT_EQ(b.delegate->kinds(), (std::vector<std::string>{"nearby", "connected"}));
  EXPECT_EQ(a.op->availableContactsUUIDs(), std::vector<std::string>{b.uuid});

  // B ends a connection that A asked for: either side may do so, and both hear of it.
  b.op->disconnectFromPeerWithUUID(a.uuid);
  world.advance(1s);
  EXPECT_EQ(a.delegate->kinds().back(), "disconnected");
  EXPECT_EQ(b.delegate->kinds().back(), "disconnected");
  // The link is still there, so losing the connection takes B back to being seen and not to being
  // lost.
  EXPECT_EQ(a.op->allDetectedContactsUUIDs(), std::vector<std::string>{b.uuid});

  net.unlink(a.uuid, b.uuid);
  world.advance(1s);
  // No connection was open any more, so the last report is "lost" and not another "disconnected".
  EXPECT_EQ(a.delegate->kinds().back(), "lost");
  EXPECT_EQ(b.delegate->kinds().back(), "lost");
  EXPECT_TRUE(a.op->allDetectedContactsUUIDs().empty());
}

// --- Key exchange ---

TEST_F(InMemoryNetworkTest, TheKeyExchangeGivesSessionsOnBothSides) {
  Node a = add("A", true), b = add("B", true);
  net.link(a.uuid, b.uuid, {.latency = 10ms});
  settle();
  ASSERT_FALSE(keysOf(a).existsSessionForUUID(b.uuid));

  const Duration start = world.now();
  a.op->establishSecureConnectionWithUUID(b.uuid);
  world.advance(1s);
  ASSERT_EQ(a.delegate->of("secure").size(), 1u);
  EXPECT_EQ(a.delegate->of("secure")[0].uuid, b.uuid);
  // The request takes 10 ms to reach B and the answer 10 ms to come back.
  EXPECT_EQ(a.delegate->of("secure")[0].at, start + 20ms);  // request and answer
  EXPECT_TRUE(keysOf(a).existsSessionForUUID(b.uuid));
  // The side that only answered reports nothing and gets its session from the first message.
  EXPECT_TRUE(b.delegate->of("secure").empty());
  EXPECT_FALSE(keysOf(b).existsSessionForUUID(a.uuid));
  std::optional<Bytes> cipher;
  {
    // Each step of the cipher runs with its own device current, so that A's keys encrypt and B's
    // keys decrypt.
    DeviceScope scope(net.device(a.uuid));
    cipher = keysOf(a).encryptString("first", b.uuid);
  }
  ASSERT_TRUE(cipher);
  {
    DeviceScope scope(net.device(b.uuid));
    // Decrypting the first message is what creates B's session, as the checks before and after it
    // show.
    EXPECT_EQ(keysOf(b).decryptStringFromCipherTextData(*cipher, a.uuid), "first");
  }
  EXPECT_TRUE(keysOf(b).existsSessionForUUID(a.uuid));

  // With the key confirmed, asking again reports at once, every time, without another exchange.
  a.op->establishSecureConnectionWithUUID(b.uuid);
  a.op->establishSecureConnectionWithUUID(b.uuid);
  world.runUntilIdle();
  // One report from the exchange and one for each of the two repeated calls. The request count
  // below stays at 1, so the repeats sent nothing.
  EXPECT_EQ(a.delegate->of("secure").size(), 3u);
  EXPECT_EQ(net.count(a.uuid, TraceEntry::Kind::KeyRequested), 1u);

  // A new connection between users with sessions is secure from the start, on both sides.
  net.unlink(a.uuid, b.uuid);
  net.link(a.uuid, b.uuid);
  world.advance(1s);
  for (const Node* n : {&a, &b}) {
    const auto kinds = n->delegate->kinds();
    // Guards the index below: with fewer than two entries, size() - 2 would wrap around, as the
    // type is unsigned.
    ASSERT_GE(kinds.size(), 2u);
    // The plain connection report comes first and already carries the secure flag; "secure"
    // follows as a report of its own.
    EXPECT_EQ(kinds[kinds.size() - 2], "connected");
    EXPECT_EQ(kinds.back(), "secure");
    EXPECT_TRUE(n->delegate->of("connected").back().secure);
  }
}

// Covers three ways to end without a session: the link is lost before the answer arrives, the peer
// has no keys, and there is no connection to ask over.
TEST_F(InMemoryNetworkTest, KeyExchangesThatCannotFinishReportNothing) {
  Node a = add("A", true), b = add("B", true), c = add("C", false);  // C has no keys to give
  net.link(a.uuid, b.uuid, {.latency = 10ms});
  net.link(a.uuid, c.uuid, {.latency = 10ms});
  settle();
  a.op->establishSecureConnectionWithUUID(b.uuid);
  a.op->establishSecureConnectionWithUUID(c.uuid);
  // At 15 ms B's answer, sent at 10 ms, is still 5 ms away from A, so the unlink below cuts it
  // off.
  world.advance(15ms);  // both requests have been answered or not; B's answer is on its way
  net.unlink(a.uuid, b.uuid);
  world.advance(1s);
  EXPECT_TRUE(a.delegate->of("secure").empty());
  EXPECT_FALSE(keysOf(a).existsSessionForUUID(b.uuid));
  EXPECT_FALSE(keysOf(a).existsSessionForUUID(c.uuid));
  // Shows that B did its part, so the missing session is due to the lost answer and not to a
  // request that never arrived.
  EXPECT_EQ(net.count(b.uuid, TraceEntry::Kind::KeyAnswered), 1u);
  a.op->establishSecureConnectionWithUUID(b.uuid);  // no connection: nothing
  world.advance(1s);
  // One request went to B and one to C. The last call, made without a connection, adds none.
  EXPECT_EQ(net.count(a.uuid, TraceEntry::Kind::KeyRequested), 2u);
}

// --- Mesh ---

TEST_F(InMemoryNetworkTest, MeshContentReachesTheNeighboursAsSent) {
  Node a = add("A"), b = add("B"), c = add("C");
  net.linkLine({a.uuid, b.uuid, c.uuid});
  settle();
  // Mixes nested arrays, numbers and raw bytes from 0 to 255, so that a value changing its type or
  // being cut on the way would fail the comparison below.
  const Map packet = makeMap({{"id", "p1"}, {"hops", 3}, {"track", Array{b.uuid}}, {"payload", Bytes{0, 1, 2, 255}}});
  const Map content = makeMap({{"mesh", Array{packet}}, {"sender", b.uuid}});

  // The result is the number of neighbours the content went out to; B sits in the middle of the
  // line and has two.
  EXPECT_EQ(b.op->forwardMeshContent(content), 2);
  world.advance(1s);
  for (const Node* n : {&a, &c}) {
    ASSERT_EQ(n->delegate->of("mesh").size(), 1u);
    EXPECT_EQ(n->delegate->of("mesh")[0].content, content);
    EXPECT_EQ(n->delegate->of("mesh")[0].fromUser, b.uuid);
    EXPECT_EQ(n->delegate->of("mesh")[0].queue, "global");
  }

  b.op->forwardMeshContentToUUID(content, c.uuid);
  // A and C are both linked to B but not to each other, and an operator does not pass content on
  // by itself.
  a.op->forwardMeshContentToUUID(content, c.uuid);  // not a neighbour: nothing, no report
  world.advance(1s);
  EXPECT_EQ(c.delegate->of("mesh").size(), 2u);
  EXPECT_EQ(a.delegate->of("mesh").size(), 1u);
  EXPECT_TRUE(a.delegate->of("mesh-not-sent").empty());

  // Sent with the same call as other content; its "mesh_reach" key makes it arrive as a
  // confirmation instead of as mesh content.
  const Map reach = makeMap({{"mesh_reach", "p1"}});
  EXPECT_EQ(c.op->forwardMeshContent(reach), 1);
  world.advance(1s);
  ASSERT_EQ(b.delegate->of("reach").size(), 1u);
  EXPECT_EQ(b.delegate->of("reach")[0].content, reach);
  EXPECT_TRUE(b.delegate->of("mesh").empty());

  // Failed sends come back as content not sent, for that user; successful ones report nothing.
  b.delegate->events.clear();
  net.faultNextSends(b.uuid, c.uuid, Fault::failLater());
  net.faultNextSends(b.uuid, a.uuid, Fault::refuse());
  // Still 2: the count includes the neighbour whose send is refused, and that failure comes back
  // through the delegate.
  EXPECT_EQ(b.op->forwardMeshContent(content), 2);
  world.advance(1s);
  const auto notSent = b.delegate->of("mesh-not-sent");
  ASSERT_EQ(notSent.size(), 2u);
  // A set, because the refusal and the late failure need not arrive in a fixed order.
  std::set<std::string> users;
  for (const auto& e : notSent) {
    users.insert(e.uuid);
    EXPECT_EQ(e.content, content);
    EXPECT_EQ(e.op, b.op.get());
  }
  EXPECT_EQ(users, (std::set<std::string>{a.uuid, c.uuid}));
  EXPECT_EQ(b.delegate->events.size(), 2u);
  // Two from the first forward, one sent to C alone, and one from the last forward, where the
  // refused send to A is not counted but the late failure to C is. Confirmations have their own
  // counter.
  EXPECT_EQ(net.counters(b.uuid).meshSent, 4u);
  EXPECT_EQ(net.counters(c.uuid).reachSent, 1u);
  EXPECT_EQ(net.counters(b.uuid).reachReceived, 1u);
}

// --- Settings and topologies ---

TEST_F(InMemoryNetworkTest, CapabilitiesFollowTheNodeSettings) {
  Node plain = add("A");
  Node wifi = add("W", false, {.requiredStatus = NetworkOptionWifi, .maximumMeshPayloadSize = 2048});
  struct Case {
    const Node* node;
    NetworkOptions status;
    bool works;
  };
  // One shared bit is enough, so extra bits such as Internet do no harm. Status 0 shares no bit
  // with a node that needs Bluetooth.
  const std::vector<Case> cases = {
      {&plain, NetworkOptionBluetooth, true},
      {&plain, NetworkOptionBluetooth | NetworkOptionInternet, true},
      {&plain, NetworkOptionWifi | NetworkOptionInternet, false},
      {&plain, 0, false},
      {&wifi, NetworkOptionWifi, true},
      {&wifi, NetworkOptionBluetooth, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node->op->worksUnderStatus(c.status), c.works) << net.nameOf(c.node->uuid) << " " << c.status;
  }
  EXPECT_EQ(plain.op->maximumMeshPayloadSize(), 65536u);
  EXPECT_EQ(wifi.op->maximumMeshPayloadSize(), 2048u);
  EXPECT_TRUE(plain.op->availableForMesh());
  EXPECT_EQ(plain.op->enableInterfaceError(),
            (Error{"TWTransmitter", 7, "The bluetooth interface needs to be enabled."}));
}

TEST_F(InMemoryNetworkTest, TopologyHelpersLinkTheExpectedPairs) {
  std::vector<std::string> ids;
  // No operators are opened, so neighbours() is checked here against the links alone and not
  // against connections.
  for (int i = 0; i < 6; ++i) ids.push_back(net.addDevice("N" + std::to_string(i)));
  // The uuids do not follow the order of the names, so expected lists are sorted before being
  // compared with neighbours().
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  net.linkLine(ids);
  EXPECT_EQ(net.neighbours(ids[0]), sorted({ids[1]}));
  EXPECT_EQ(net.neighbours(ids[3]), sorted({ids[2], ids[4]}));
  net.unlinkAll();

  // 0 1 2
  // 3 4 5
  net.linkGrid(ids, 3);
  EXPECT_EQ(net.neighbours(ids[0]), sorted({ids[1], ids[3]}));
  // Nodes 2 and 3 follow each other in the list but stand at opposite ends of two rows, so the
  // grid must not link them.
  EXPECT_EQ(net.neighbours(ids[2]), sorted({ids[1], ids[5]}));
  EXPECT_EQ(net.neighbours(ids[4]), sorted({ids[1], ids[3], ids[5]}));
  net.unlinkAll();

  auto links = [&] {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& id : ids) {
      // Each link is found from both of its ends. Putting the smaller uuid first makes the two
      // finds one entry, so the set's size is the number of links.
      for (const auto& n : net.neighbours(id)) out.insert(std::minmax(id, n));
    }
    return out;
  };
  net.linkRandom(ids, 0.3, 42);
  const auto first = links();
  // Connected: every node is reached from the first.
  std::set<std::string> reached{ids[0]};
  std::vector<std::string> todo{ids[0]};
  while (!todo.empty()) {
    const std::string id = todo.back();
    todo.pop_back();
    for (const auto& n : net.neighbours(id)) {
      // The insert succeeds only the first time a node is seen, so each one is queued once and the
      // walk ends even when the links form loops.
      if (reached.insert(n).second) todo.push_back(n);
    }
  }
  EXPECT_EQ(reached.size(), ids.size());
  // Connecting 6 nodes takes at least 5 links.
  EXPECT_GE(first.size(), ids.size() - 1);
  net.unlinkAll();
  net.linkRandom(ids, 0.3, 42);
  // The same arguments must give the same links, so that a test on a random network can be
  // repeated.
  EXPECT_EQ(links(), first);
}

// --- Two transmitters over the network ---

class HostDelegate final : public TWTransmitterDelegate {
 public:
  // Keeps copies, because the callback's arguments are references that need not outlive the call.
  struct Received {
    std::optional<Map> dictionary;
    std::optional<Bytes> data;
    std::string fromUser;
    std::string packetID;
    bool broadcast = false;
    bool mesh = false;
  };
  std::vector<std::string> connections, sentPackets, failedPackets;
  std::vector<Received> received;

  // The empty overrides here and below are for reports that this test does not look at.
  void didFailConnectingToUser(TWTransmitter&, const std::string&, const Error&) override {}
  void didSendDirectPacket(TWTransmitter&, const std::string& packetID) override { sentPackets.push_back(packetID); }
  void didFailForPacket(TWTransmitter&, const std::string& packetID, const Error&) override {
    failedPackets.push_back(packetID);
  }
  void didReceiveDictionary(TWTransmitter&, const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                            const std::string& fromUser, const std::string& packetID, bool broadcast,
                            bool mesh) override {
    received.push_back({dictionary, data, fromUser, packetID, broadcast, mesh});
  }
  void didDetectNearbyUser(TWTransmitter&, const std::string&) override {}
  void userIsNotAvailable(TWTransmitter&, const std::string&) override {}
  void didDetectConnectionWithUser(TWTransmitter&, const std::string& uuid) override { connections.push_back(uuid); }
  void didDetectDisconnectionWithUser(TWTransmitter&, const std::string&) override {}
};

TEST_F(InMemoryNetworkTest, TwoTransmittersExchangeAPlainMessage) {
  struct Host {
    std::string uuid;
    std::shared_ptr<TWTransmitter> transmitter;
    std::shared_ptr<HostDelegate> delegate = std::make_shared<HostDelegate>();
  };
  // The radio only answers the transmitters' question whether Bluetooth is on; the messages take
  // the in-memory links.
  platform::ble::sim::SimRadio radio;
  auto makeHost = [&](const std::string& name) {
    Host h;
    h.uuid = net.addDevice(name);
    radio.attach(net.device(h.uuid));
    // The transmitter is created, given its session and started with its own device current. The
    // scope ends with the lambda, so later calls on the transmitter open one again.
    DeviceScope scope(net.device(h.uuid));
    TransmitterComponents components;
    components.makeOperators = net.operatorFactory(h.uuid);
    h.transmitter = TWTransmitter::create("in-memory-app-key", nullptr, components);
    // The session uuid is the network's uuid for the device, so the user known to the host and the
    // operator on the link are the same.
    EXPECT_TRUE(h.transmitter->generateTarnwickSessionWithUUID(h.uuid));
    h.transmitter->setDelegate(h.delegate);
    h.transmitter->start();
    return h;
  };
  Host a = makeHost("A"), b = makeHost("B");
  net.link(a.uuid, b.uuid);
  world.advance(2s);
  ASSERT_EQ(a.delegate->connections, std::vector<std::string>{b.uuid});
  ASSERT_EQ(b.delegate->connections, std::vector<std::string>{a.uuid});

  const Map dictionary = makeMap({{"greeting", "hello"}, {"n", 7}});
  const Bytes data{'d', 'a', 't', 'a'};
  Error error;
  std::optional<std::string> packetID;
  {
    DeviceScope scope(net.device(a.uuid));
    // The returned id is what ties both ends together: the sender's success report and the
    // receiver's packet are compared with it below.
    packetID = a.transmitter->sendDictionary(dictionary, data, b.uuid, SendingOptionDirect, &error);
  }
  ASSERT_TRUE(packetID) << error.localizedDescription;
  world.advance(1s);

  EXPECT_EQ(a.delegate->sentPackets, std::vector<std::string>{*packetID});
  EXPECT_TRUE(a.delegate->failedPackets.empty());
  ASSERT_EQ(b.delegate->received.size(), 1u);
  const auto& got = b.delegate->received[0];
  EXPECT_EQ(got.dictionary, dictionary);
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(got.fromUser, a.uuid);
  EXPECT_EQ(got.packetID, *packetID);
  EXPECT_FALSE(got.broadcast);
  EXPECT_FALSE(got.mesh);
  // Exactly one message crossed the in-memory link for the one call.
  EXPECT_EQ(net.counters(a.uuid).messagesSent, 1u);

  for (Host* h : {&a, &b}) {
    DeviceScope scope(net.device(h->uuid));
    h->transmitter->stop();
  }
  // Lets work queued by stopping run while the transmitters, their delegates and the radio still
  // exist.
  world.advance(1s);
}

}  // namespace
}  // namespace tw::test
