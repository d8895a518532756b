// Transfers between simulated devices over the simulated radio: both directions, the chunks on the
// air, the size limit, the write time-out, the read cycle and its commands, the queue watchdog and
// the end of every transfer at a stop.

#include <gtest/gtest.h>

#include "ble/BLEChunk.h"
#include "platform/ble/CentralManager.h"
#include "tests/support/BleProbes.h"
#include "tests/support/BleTransferFixture.h"

namespace tw::ble::test {
namespace {

using platform::ble::sim::TraceKind;
using namespace std::chrono_literals;

// Each test body starts with two linked devices. Which one writes and which one serves reads is
// settled by the link, so tests ask writer() and server() instead of assuming a or b.
class TransfersTest : public ::testing::Test {
 protected:
  TransferWorld net;
  Node& a = net.add("a", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  Node& b = net.add("b", "6fa459ea-ee8a-3ca4-894e-db77e160355e");

  // A fatal failure here keeps the test body from running, so no test dereferences a link that was
  // never made.
  void SetUp() override {
    net.start(a);
    net.start(b);
    ASSERT_TRUE(net.link(a, b)) << net.radio.traceText();
  }
  // The side that writes (its record of the other is a peripheral) and the side that serves reads.
  Node& writer() { return a.linkTo(b.uuid)->connectionType() == BLEConnectionTypePeripheral ? a : b; }
  // Both helpers look at a's live record of b on each call. Tests keep the result in a local
  // reference before they cut or stop anything, since the record may be gone afterwards.
  Node& server() { return &writer() == &a ? b : a; }
  std::string name(const Node& n) const { return &n == &a ? "a" : "b"; }

  // Encoding runs inside the node's DeviceScope, as do the direct manager calls in the tests
  // below. The size asked for is the encoded one, because that decides how the dictionary splits
  // into chunks.
  Map dictionaryOf(Node& n, std::size_t encodedSize) {
    DeviceScope scope(*n.device);
    return dictionaryEncodedTo(encodedSize);
  }
};

TEST_F(TransfersTest, BothDirectionsDeliver) {
  const Map hello = makeMap({{"et", 1}, {"text", "hello"}});
  net.send(a, b, 1, hello, Bytes(500, 7));
  net.send(b, a, 2, hello);
  // Arrival at one side and completion at the other are recorded separately, so the wait covers
  // both before sent and received are compared.
  ASSERT_TRUE(net.runUntil([&] {
    return !a.recorder->received.empty() && !b.recorder->received.empty() && a.recorder->ended(1) &&
           b.recorder->ended(2);
  }));
  EXPECT_EQ(a.recorder->sent, std::vector<int>{1});
  EXPECT_EQ(b.recorder->sent, std::vector<int>{2});
  EXPECT_EQ(b.recorder->received[0].dictionary, hello);
  EXPECT_EQ(b.recorder->received[0].data, Bytes(500, 7));
  EXPECT_EQ(b.recorder->received[0].peer, b.linkTo(a.uuid));
  EXPECT_EQ(a.recorder->received[0].dictionary, hello);
  // A message sent without a binary part arrives with the data absent, not as an empty block.
  EXPECT_FALSE(a.recorder->received[0].data);
  EXPECT_TRUE(a.recorder->failed.empty());
  EXPECT_TRUE(b.recorder->failed.empty());
}

// A shape gives a chunk's leading bytes and, after #, its payload size. In these rows 03 goes with
// dictionary chunks and 04 with binary ones; 01 opens a transfer of several chunks and 02 closes
// it, so a lone chunk has just 02 in front. The binary part travels padded to a multiple of 16:
// 200 bytes become 208 = 150 + 58, and 20 become 32 = 21 + 11. Dictionary and binary do not share
// a chunk, even when the first leaves room.
TEST_F(TransfersTest, WrittenChunksOnTheAir) {
  struct Case {
    const char* name;
    std::size_t dictionary;              // encoded bytes
    std::optional<std::size_t> block;    // plain bytes of the binary part
    std::int32_t deviceType;
    std::optional<std::size_t> maxWrite;
    const char* expected;
  };
  // Only device type 2 follows the write length of the link, less two bytes: 185 gives 183 and 23
  // gives 21. Both bytes are held back even when a chunk has a single leading byte, as in "04
  // #183". Type 1 stays at 150 on the same link of 185.
  const Case cases[] = {
      {"one dictionary chunk", 96, std::nullopt, 0, std::nullopt, "02 03 #96"},
      {"dictionary and binary at 150", 96, 200, 0, std::nullopt, "01 03 #96 | 04 #150 | 02 04 #58"},
      {"two dictionary chunks", 288, std::nullopt, 0, std::nullopt, "01 03 #150 | 02 03 #138"},
      {"device type 1 keeps 150", 96, 200, 1, 185, "01 03 #96 | 04 #150 | 02 04 #58"},
      {"device type 2 at 185", 96, 200, 2, 185, "01 03 #96 | 04 #183 | 02 04 #25"},
      {"device type 2 at 23", 48, 20, 2, 23, "01 03 #21 | 03 #21 | 03 #6 | 04 #21 | 02 04 #11"},
  };
  Node& w = writer();
  Node& s = server();
  int id = 0;
  for (const Case& c : cases) {
    net.radio.clearTrace();
    w.linkTo(s.uuid)->deviceType = c.deviceType;
    // The length stays set for later rows. A row without one would inherit it, so those rows come
    // first.
    if (c.maxWrite) net.radio.setMaximumWriteLength(*w.device, *s.device, *c.maxWrite);
    const Map dictionary = dictionaryOf(w, c.dictionary);
    const std::optional<Bytes> block = c.block ? std::optional(Bytes(*c.block, 0x5a)) : std::nullopt;
    // The recorder keeps the messages of earlier rows. Arrival therefore shows as growth past this
    // count, and back() is then the message of this row.
    const std::size_t before = s.recorder->received.size();
    net.send(w, s, ++id, dictionary, block);
    ASSERT_TRUE(net.runUntil([&] { return w.recorder->ended(id) && s.recorder->received.size() > before; }))
        << c.name;
    EXPECT_TRUE(w.recorder->isSent(id)) << c.name;
    EXPECT_EQ(chunkShapes(net.radio.trace(), TraceKind::Write, name(w), name(s)), c.expected) << c.name;
    EXPECT_EQ(s.recorder->received.back().dictionary, dictionary) << c.name;
    EXPECT_EQ(s.recorder->received.back().data, block) << c.name;
  }
}

TEST_F(TransfersTest, ServedChunksOnTheAir) {
  Node& w = writer();
  Node& s = server();
  const Map dictionary = dictionaryOf(s, 96);
  net.radio.clearTrace();
  net.send(s, w, 7, dictionary, Bytes(10, 1));
  ASSERT_TRUE(net.runUntil([&] { return !w.recorder->received.empty(); }));
  // Served chunks hold at most 70 payload bytes here, against 150 for written ones: the dictionary
  // splits into 70 + 26, and 10 binary bytes padded to 16 make the last chunk.
  EXPECT_EQ(chunkShapes(net.radio.trace(), TraceKind::ReadAnswer, name(s), name(w)), "01 03 #70 | 03 #26 | 02 04 #16");
  EXPECT_EQ(w.recorder->received[0].data, Bytes(10, 1));
  EXPECT_EQ(s.recorder->sent, std::vector<int>{7});
  // One read request, notified before the first read; nothing else was notified.
  std::vector<std::string> notified;
  for (const auto& e : net.radio.trace())
    if (e.kind == TraceKind::Notify) notified.push_back(e.detail);
  // The 07 belongs to the command and not to transfer 7: transfers 8 and 9 below are announced
  // with the same bytes.
  EXPECT_EQ(notified, std::vector<std::string>{"07000000"});

  // Two transfers for one central: the second is asked for again once the first is served.
  net.radio.clearTrace();
  net.send(s, w, 8, makeMap({{"n", 8}}));
  net.send(s, w, 9, makeMap({{"n", 9}}));
  // The count includes transfer 7 from above, so received[2] is transfer 9.
  ASSERT_TRUE(net.runUntil([&] { return w.recorder->received.size() == 3; }));
  EXPECT_EQ(s.recorder->sent, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(w.recorder->received[2].dictionary, makeMap({{"n", 9}}));
  notified.clear();
  for (const auto& e : net.radio.trace())
    if (e.kind == TraceKind::Notify) notified.push_back(e.detail);
  EXPECT_EQ(notified, (std::vector<std::string>{"07000000", "07000000"}));
}

TEST_F(TransfersTest, ShortLinksReadServedChunksWithOffsets) {
  Node& w = writer();
  Node& s = server();
  // A read answer carries 25 bytes here: each chunk is read in pieces, each piece from its offset.
  net.radio.setMaximumWriteLength(*w.device, *s.device, 23);
  const Map dictionary = dictionaryOf(s, 96);
  net.radio.clearTrace();
  net.send(s, w, 1, dictionary, Bytes(10, 1));
  ASSERT_TRUE(net.runUntil([&] { return !w.recorder->received.empty(); }));
  EXPECT_EQ(w.recorder->received[0].dictionary, dictionary);
  EXPECT_EQ(w.recorder->received[0].data, Bytes(10, 1));
  std::vector<std::size_t> pieces;
  for (const auto& e : net.radio.trace())
    if (e.kind == TraceKind::ReadAnswer) pieces.push_back(e.bytes);
  // A short link does not shrink the served chunks. With their leading bytes they are 2 + 70 = 72,
  // 1 + 26 = 27 and 2 + 16 = 18 bytes long, read as 25 + 25 + 22, 25 + 2 and 18. A piece shorter
  // than 25 ends its chunk.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{25, 25, 22, 25, 2, 18}));
  EXPECT_EQ(s.recorder->sent, std::vector<int>{1});
}

TEST_F(TransfersTest, BinaryLimitHoldsInBothDirections) {
  Node& w = writer();
  Node& s = server();
  Bytes largest(143360);
  // The factor 31 is odd, so the pattern repeats only every 256 bytes. A lost 150-byte chunk, or
  // one swapped with its neighbour, would change the content, which a constant fill would hide.
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 31 + 7);
  net.send(w, s, 1, makeMap({{"n", 1}}), largest);
  net.send(s, w, 2, makeMap({{"n", 2}}), largest);
  // One byte more is refused before the call returns.
  net.send(w, s, 3, makeMap({{"n", 3}}), Bytes(143361, 0));
  // failure() points to an optional error: null if no failure is recorded for the id, an empty
  // optional if the transfer failed without an error. Hence the two dereferences below.
  ASSERT_NE(w.recorder->failure(3), nullptr);
  EXPECT_EQ((*w.recorder->failure(3))->code, 304);
  ASSERT_TRUE(net.runUntil([&] { return !s.recorder->received.empty() && !w.recorder->received.empty(); }, 300s));
  EXPECT_EQ(s.recorder->received[0].data, largest);
  EXPECT_EQ(w.recorder->received[0].data, largest);
  EXPECT_TRUE(w.recorder->isSent(1));
  EXPECT_TRUE(s.recorder->isSent(2));
}

TEST_F(TransfersTest, UnansweredWriteFailsAtThreeSeconds) {
  Node& w = writer();
  Node& s = server();
  net.radio.loseNextWriteAnswers(*w.device, *s.device, 1);
  net.radio.clearTrace();
  net.send(w, s, 1, makeMap({{"n", 1}}));
  net.send(w, s, 2, makeMap({{"n", 2}}));
  ASSERT_TRUE(net.runUntil([&] { return w.recorder->ended(1) && w.recorder->ended(2); }, 10s));
  // Ends up as the time of the last write in the trace. That is the unanswered one, because the
  // transfer queued behind it never reaches the air.
  platform::Duration written{};
  for (const auto& e : net.radio.trace())
    if (e.kind == TraceKind::Write) written = e.time;
  const auto* first = w.recorder->failure(1);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->domain, "BLEManager");
  EXPECT_EQ((*first)->code, 204);
  EXPECT_EQ((*first)->localizedDescription, "Writing timeout");
  // The removal fails the queued transfer with the same error, once.
  ASSERT_NE(w.recorder->failure(2), nullptr);
  EXPECT_EQ(**w.recorder->failure(2), **first);
  EXPECT_EQ(w.recorder->failed.size(), 2u);
  EXPECT_EQ(std::count(w.recorder->states.begin(), w.recorder->states.end(), BLEConnectionStateDisconnected), 1);
  // Acted at its limit: the clock stopped at the failure.
  EXPECT_EQ(net.world.now() - written, platform::Duration(3s));
}

TEST_F(TransfersTest, RefusedReadRequestIsSentAgainWhenReady) {
  Node& w = writer();
  Node& s = server();
  // With no room in the queue every notification is refused, so the read request for the transfer
  // below has to wait.
  net.radio.setNotifyQueueCapacity(*s.device, 0);
  net.radio.clearTrace();
  net.send(s, w, 1, makeMap({{"n", 1}}));
  {
    // The same command to the same central waits once, however often it is refused.
    DeviceScope scope(*s.device);
    // The result is false although the command is still delivered later. If it were queued twice,
    // the final trace would end in two notifies.
    EXPECT_FALSE(s.manager->sendCommand(BLECommandReadRequest, s.linkTo(w.uuid)->central()));
  }
  // The queue stays full for this second, and the trace shows no further refusal from it: the
  // request is not retried blindly while there is no room.
  net.world.advance(1s);
  EXPECT_TRUE(w.recorder->received.empty());
  net.radio.setNotifyQueueCapacity(*s.device, 16);
  ASSERT_TRUE(net.runUntil([&] { return !w.recorder->received.empty(); }, 5s));
  EXPECT_EQ(s.recorder->sent, std::vector<int>{1});
  std::vector<std::string> kinds;
  for (const auto& e : net.radio.trace())
    if (e.kind == TraceKind::Notify || e.kind == TraceKind::NotifyRefused) kinds.push_back(traceKindName(e.kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"notify-refused", "notify-refused", "notify"}));
}

TEST_F(TransfersTest, SilentReaderGetsDisconnectCommand) {
  Node& s = server();
  Node& w = writer();
  // A third device that subscribes to the server and never reads.
  auto& probeDevice = net.world.addDevice("probe");
  net.radio.attach(probeDevice);
  // Out of the writer's range, the probe can discover only the server, so seen.front() is the
  // right device.
  net.radio.setInRange(probeDevice, *w.device, false);
  tw::test::CentralProbe probe(probeDevice);
  ASSERT_TRUE(net.runUntil([&] { return probe.manager->state() == platform::ble::ManagerState::PoweredOn; }, 5s));
  // From here the steps follow the order Bluetooth LE needs: scan, connect, services,
  // characteristics, subscription. Each wait is for the callback that fills what the next step
  // reads, such as services().front().
  probe.manager->scanForPeripherals(std::vector<Uuid>{kTestService}, {});
  ASSERT_TRUE(net.runUntil([&] { return !probe.seen.empty(); }, 5s));
  auto peripheral = probe.seen.front();
  probe.manager->connect(peripheral);
  ASSERT_TRUE(net.runUntil([&] { return probe.has("connected"); }, 5s));
  peripheral->discoverServices(std::nullopt);
  ASSERT_TRUE(net.runUntil([&] { return probe.has("services ok"); }, 5s));
  peripheral->discoverCharacteristics(std::nullopt, peripheral->services().front());
  ASSERT_TRUE(net.runUntil([&] { return probe.has("characteristics ok"); }, 5s));
  peripheral->setNotifyValue(true, peripheral->services().front()->characteristics().front());
  BLEPeerPtr reader;
  ASSERT_TRUE(net.runUntil(
      [&] {
        // The writer is a central of this server too, so the type alone would not single out the
        // probe; the uuid check excludes the writer.
        for (const auto& p : s.manager->peers())
          if (p->uuid != w.uuid && p->connectionType() == BLEConnectionTypeCentral) reader = p;
        return reader != nullptr;
      },
      5s));
  const auto sentAt = net.world.now();
  {
    DeviceScope scope(*s.device);
    // Addressed through the record, since the probe is not a Node and net.send() takes two of
    // them.
    s.manager->sendData(std::nullopt, makeMap({{"n", 1}}), reader, 1);
  }
  // Transfers to the real reader queue behind it and go once the silent one is cut.
  net.send(s, w, 2, makeMap({{"n", 2}}));
  // The wait is much longer than the 20 s allowed below, so a late command is reported by that
  // check with its time.
  ASSERT_TRUE(net.runUntil([&] { return probe.has("value 05 00 00 00"); }, 60s));
  EXPECT_TRUE(probe.has("value 07 00 00 00"));
  // Two checks of the watchdog: the first sees the head, the second finds it unchanged.
  EXPECT_LE(net.world.now() - sentAt, platform::Duration(20s));
  ASSERT_NE(s.recorder->failure(1), nullptr);
  // The transfer failed but carries no error, unlike one ended by a write time-out.
  EXPECT_FALSE(s.recorder->failure(1)->has_value());
  ASSERT_TRUE(net.runUntil([&] { return !w.recorder->received.empty(); }, 5s));
  EXPECT_EQ(s.recorder->sent, std::vector<int>{2});
}

TEST_F(TransfersTest, SendsToASuspendedLinkWaitAndGoOnReactivation) {
  Node& w = writer();
  Node& s = server();
  {
    DeviceScope scope(*w.device);
    w.manager->sendSuspensionRequestToPeer(w.linkTo(s.uuid));
  }
  BLEPeerPtr suspended;
  ASSERT_TRUE(net.runUntil(
      [&] {
        // The record is caught while suspended, and the sends below name it directly.
        for (const auto& p : s.manager->peers())
          if (p->uuid == w.uuid && p->suspended) suspended = p;
        return suspended != nullptr;
      },
      5s));
  // Waiting sends are bounded; the one past the bound is refused at once.
  for (int id = 1; id <= 65; ++id) {
    DeviceScope scope(*s.device);
    s.manager->sendData(std::nullopt, makeMap({{"n", id}}), suspended, id);
  }
  EXPECT_EQ(suspended->pendingTransactions.size(), 64u);
  ASSERT_NE(s.recorder->failure(65), nullptr);
  // The same code that a stop gives to queued transfers.
  EXPECT_EQ((*s.recorder->failure(65))->code, 302);
  // The record comes back when its remote is seen again, and what waited is sent in order.
  ASSERT_TRUE(net.runUntil([&] { return s.recorder->sent.size() == 64; }, 60s)) << s.recorder->sent.size();
  // Ids start at 1 and the vector at 0. Two swapped transfers would fail here even though the
  // counts still match.
  for (int id = 1; id <= 64; ++id) EXPECT_EQ(s.recorder->sent[static_cast<std::size_t>(id - 1)], id);
  ASSERT_TRUE(net.runUntil([&] { return w.recorder->received.size() == 64; }, 10s));
  // The single failure is number 65; waiting out the suspension costs no transfer.
  EXPECT_EQ(s.recorder->failed.size(), 1u);
}

// A transfer is reported sent while it still heads its queue, on both sides of the link; an owner
// that stops the service from inside that report hears of it once, and of the one behind it once.
TEST_F(TransfersTest, AStopInsideTheSentReportEndsEveryTransferOnce) {
  int id = 0;
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "written");
    ASSERT_TRUE(net.link(a, b));
    Node& from = served ? server() : writer();
    Node& to = served ? writer() : server();
    std::optional<std::size_t> queuedAtReport;
    from.recorder->onSent = [&](int) {
      DeviceScope scope(*from.device);
      queuedAtReport = (served ? from.manager->centralReadTransactions() : from.manager->peripheralWriteTransactions()).size();
      from.manager->stopService();
    };
    const int first = ++id;
    const int second = ++id;
    net.send(from, to, first, makeMap({{"n", first}}));
    net.send(from, to, second, makeMap({{"n", second}}));
    ASSERT_TRUE(net.runUntil([&] { return from.recorder->ended(first) && from.recorder->ended(second); }, 10s));
    net.world.advance(5s);
    from.recorder->onSent = nullptr;
    EXPECT_EQ(queuedAtReport, 2u);
    EXPECT_EQ(std::count(from.recorder->sent.begin(), from.recorder->sent.end(), first), 1);
    EXPECT_EQ(from.recorder->failure(first), nullptr);
    ASSERT_NE(from.recorder->failure(second), nullptr);
    EXPECT_EQ((*from.recorder->failure(second))->code, 302);
    EXPECT_EQ(std::count_if(from.recorder->failed.begin(), from.recorder->failed.end(),
                            [&](const auto& f) { return f.first == second; }),
              1);
    EXPECT_FALSE(from.recorder->isSent(second));
    net.start(from);
  }
}

TEST_F(TransfersTest, StopEndsEveryQueuedTransfer) {
  Node& w = writer();
  Node& s = server();
  // At 2000 bytes transfer 1 needs many chunks, so it is unfinished at the stop while 2 waits
  // behind it. Transfer 3 sits in the other device's queue.
  net.send(w, s, 1, makeMap({{"n", 1}}), Bytes(2000, 1));
  net.send(w, s, 2, makeMap({{"n", 2}}));
  net.send(s, w, 3, makeMap({{"n", 3}}));
  {
    DeviceScope scope(*w.device);
    w.manager->stopService();
  }
  {
    DeviceScope scope(*s.device);
    s.manager->stopService();
  }
  // Ten seconds is well past the 3 s write time-out. A timer or callback left over from before the
  // stop would end a transfer a second time and push the counts below too high.
  net.world.advance(10s);
  for (int id : {1, 2}) {
    ASSERT_NE(w.recorder->failure(id), nullptr) << id;
    EXPECT_EQ((*w.recorder->failure(id))->code, 302) << id;
  }
  ASSERT_NE(s.recorder->failure(3), nullptr);
  EXPECT_EQ(w.recorder->failed.size(), 2u);
  EXPECT_EQ(s.recorder->failed.size(), 1u);
  EXPECT_TRUE(w.recorder->sent.empty());
  EXPECT_TRUE(s.recorder->sent.empty());
  // A send to a stopped manager is refused at once.
  net.send(w, s, 4, makeMap({{"n", 4}}));
  // Checked last, because this refusal adds to the failures counted above.
  EXPECT_NE(w.recorder->failure(4), nullptr);
}


// Three devices in range of each other; `w` is the one that is central to both others and writes
// to both.
class TransfersFanOutTest : public ::testing::Test {
 protected:
  TransferWorld net;
  Node* nodes[3] = {&net.add("a", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"),
                    &net.add("b", "6fa459ea-ee8a-3ca4-894e-db77e160355e"),
                    &net.add("c", "0d2b7c1e-8a4f-4e43-9f5e-3c1a7e2b9d10")};
  Node* w = nullptr;
  std::vector<Node*> targets;

  void SetUp() override {
    for (Node* n : nodes) net.start(*n);
    ASSERT_TRUE(net.link(*nodes[0], *nodes[1]) && net.link(*nodes[0], *nodes[2]) && net.link(*nodes[1], *nodes[2]));
    for (Node* n : nodes) {
      std::vector<Node*> written;
      for (Node* o : nodes)
        if (o != n && n->linkTo(o->uuid)->connectionType() == BLEConnectionTypePeripheral) written.push_back(o);
      if (written.size() == 2) {
        w = n;
        targets = written;
      }
    }
    ASSERT_NE(w, nullptr);
  }
  // Callbacks the writer made for the transfer.
  int endings(int id) const {
    const auto& r = *w->recorder;
    return static_cast<int>(std::count(r.sent.begin(), r.sent.end(), id)) +
           static_cast<int>(std::count_if(r.failed.begin(), r.failed.end(), [id](const auto& f) { return f.first == id; }));
  }
};

TEST_F(TransfersFanOutTest, LosingThePeerInFlightMovesTheLoopOn) {
  net.send(*w, *targets[0], 1, makeMap({{"n", 1}}), Bytes(20000, 1));
  net.send(*w, *targets[1], 2, makeMap({{"n", 2}}));
  net.world.advance(200ms);
  ASSERT_FALSE(w->recorder->ended(1));
  net.radio.setPowered(*targets[0]->device, false);
  ASSERT_TRUE(net.runUntil([&] { return w->recorder->ended(1); }, 5s));
  const auto failedAt = net.world.now();
  ASSERT_TRUE(net.runUntil([&] { return w->recorder->ended(2); }, 5s));
  EXPECT_TRUE(w->recorder->isSent(2));
  EXPECT_LT(net.world.now() - failedAt, platform::Duration(1s));
  // Its write time-out finds nothing to remove again.
  net.world.advance(5s);
  EXPECT_EQ(std::count(w->recorder->states.begin(), w->recorder->states.end(), BLEConnectionStateDisconnected), 1);
  EXPECT_EQ(w->recorder->failed.size(), 1u);
}

// The first peer's chunk in flight is lost to a fault; its removal moves the loop on to the second
// peer's only chunk, which is then in flight: that transfer ends only on its own answer (here an
// error, or none at all), never as sent.
TEST_F(TransfersFanOutTest, TheNextPeersChunkEndsOnlyOnItsOwnAnswer) {
  using Fault = std::function<void(TransferWorld&, Node& writer, Node& first, Node& second)>;
  struct Case {
    const char* name;
    Fault fault;
    bool secondLikeFirst;  // the second fails with the first's error, else with the write time-out
  };
  const Case cases[] = {
      {"answered with an error, then no answer",
       [](TransferWorld& n, Node& wr, Node& t0, Node& t1) {
         n.radio.failNextWrites(*wr.device, *t0.device, 1);
         n.radio.loseNextWriteAnswers(*wr.device, *t1.device, 1);
       },
       false},
      {"answered with an error, then an error",
       [](TransferWorld& n, Node& wr, Node& t0, Node& t1) {
         n.radio.failNextWrites(*wr.device, *t0.device, 1);
         n.radio.failNextWrites(*wr.device, *t1.device, 1);
       },
       true},
      {"time-out, then no answer",
       [](TransferWorld& n, Node& wr, Node& t0, Node& t1) {
         n.radio.loseNextWriteAnswers(*wr.device, *t0.device, 1);
         n.radio.loseNextWriteAnswers(*wr.device, *t1.device, 1);
       },
       true},
      {"link lost, then no answer",
       [](TransferWorld& n, Node& wr, Node& t0, Node& t1) {
         n.radio.loseNextWriteAnswers(*wr.device, *t0.device, 1);
         n.radio.dropLinks(*wr.device, *t0.device);
         n.radio.loseNextWriteAnswers(*wr.device, *t1.device, 1);
       },
       false},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& t0 = *targets[0];
    Node& t1 = *targets[1];
    ASSERT_TRUE(net.link(*w, t0) && net.link(*w, t1));
    c.fault(net, *w, t0, t1);
    const int first = ++id;
    const int second = ++id;
    net.send(*w, t0, first, makeMap({{"n", first}}));
    net.send(*w, t1, second, makeMap({{"n", second}}));
    ASSERT_TRUE(net.runUntil([&] { return w->recorder->ended(first) && w->recorder->ended(second); }, 20s));
    net.world.advance(5s);
    EXPECT_FALSE(w->recorder->isSent(second));
    EXPECT_EQ(endings(first), 1);
    EXPECT_EQ(endings(second), 1);
    const auto* e0 = w->recorder->failure(first);
    const auto* e1 = w->recorder->failure(second);
    ASSERT_TRUE(e0 && e1);
    ASSERT_TRUE(e1->has_value());
    if (c.secondLikeFirst) {
      EXPECT_EQ(**e1, **e0);
    } else {
      EXPECT_EQ((*e1)->code, 204);
      EXPECT_EQ((*e1)->localizedDescription, "Writing timeout");
    }
    EXPECT_TRUE(w->manager->peripheralWriteTransactions().empty());
  }
}

}  // namespace
}  // namespace tw::ble::test
