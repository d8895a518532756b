// Transfers under faults. A seeded schedule of link loss, ranges, power, suspension requests and
// service stops runs among three devices that keep sending to each other; afterwards every accepted
// transfer has ended in exactly one callback and every delivered one is intact and delivered once.
// Then hostile values written or served to a manager end in drops, never in a delivery or a crash.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "ble/BLEChunk.h"
#include "foundation/Ascii85.h"
#include "foundation/StringUtils.h"
#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "foundation/TWLogger.h"
#include "platform/Files.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/BleProbes.h"
#include "tests/support/BleTransferFixture.h"
#include "tests/support/Hex.h"

namespace tw::ble::test {
namespace {

using namespace std::chrono_literals;

// Checks the transfer code of BLEManager from two sides. FaultSchedule lets three managers send to
// each other while faults strike and heal; it keeps what was sent under a transfer id that also
// travels inside the dictionary, so check() can match callbacks and deliveries to it after run()
// has finished. The two fixtures put a raw probe in place of one end: HostileWriterTest writes
// chunks as a central and reads the manager's log for drops, ScriptedServerTest answers the
// manager's reads as a peripheral. Both finish linking in SetUp, and time is virtual, so the
// limits in the waits cost no real waiting.
struct Sent {
  int from;
  Map dictionary;
  std::optional<Bytes> data;
};

class FaultSchedule {
 public:
  // Adds the three nodes before starting the first. nodes_ keeps the addresses of what net_.add
  // returns, so those nodes must not move while others are added.
  explicit FaultSchedule(std::uint64_t seed) : rng_(seed) {
    for (const char* uuid : {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "6fa459ea-ee8a-3ca4-894e-db77e160355e",
                             "0d2b7c1e-8a4f-4e43-9f5e-3c1a7e2b9d10"})
      nodes_.push_back(&net_.add("n" + std::to_string(nodes_.size()), uuid));
    for (auto* n : nodes_) net_.start(*n);
  }

  // Runs the faulty phase for `length`, one random action per step of 50 to 500 ms, and then a
  // further 90 s without new faults. check() relies on that second part, since it expects every
  // transfer to have ended.
  void run(platform::Duration length) {
    const auto end = net_.world.now() + length;
    while (net_.world.now() < end) {
      net_.world.advance(std::chrono::milliseconds(pick(50, 500)));
      // Faults last a few seconds.
      std::erase_if(heals_, [&](auto& h) {
        if (h.first > net_.world.now()) return false;
        h.second();
        return true;
      });
      act();
    }
    // Heals not yet due are run early, so no fault outlasts the schedule.
    for (auto& h : heals_) h.second();
    heals_.clear();
    // Everything heals, the queues drain, then the services stop and end what is left.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      net_.radio.setPowered(*nodes_[i]->device, true);
      for (std::size_t j = i + 1; j < nodes_.size(); ++j) net_.radio.setInRange(*nodes_[i]->device, *nodes_[j]->device, true);
      if (stopped_.count(i)) start(i);
    }
    net_.world.advance(60s);
    for (auto* n : nodes_) {
      // Starting, stopping and sending through a manager is done with its own device's scope open.
      DeviceScope scope(*n->device);
      n->manager->stopService();
    }
    // Leaves time for callbacks that follow the stop.
    net_.world.advance(30s);
  }

  // Meant to run once, after run(). Successes and failures are added up per sender and id, so a
  // transfer reported as both sent and failed counts 2 and is caught like a missing one.
  void check() const {
    std::size_t delivered = 0;
    std::size_t reportedSent = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto& rec = *nodes_[i]->recorder;
      std::map<int, int> callbacks;
      for (int id : rec.sent) ++callbacks[id];
      for (const auto& [id, error] : rec.failed) ++callbacks[id];
      reportedSent += rec.sent.size();
      for (const auto& [id, s] : sent_) {
        if (s.from != static_cast<int>(i)) continue;
        // For a transfer without a callback, operator[] adds a 0 that fails here. The added id is
        // one of sent_, so the loop below does not take it for an unknown one.
        EXPECT_EQ(callbacks[id], 1) << "transfer " << id << " from node " << i;
      }
      for (const auto& [id, count] : callbacks) EXPECT_TRUE(sent_.count(id)) << "callback for unknown " << id;
      std::set<int> seen;
      // Deliveries are compared with what was sent, not with the sender's callback: a transfer may
      // arrive and still be reported as failed.
      for (const auto& r : rec.received) {
        const auto* idValue = r.dictionary.find("id") != r.dictionary.end() ? &r.dictionary.at("id") : nullptr;
        ASSERT_NE(idValue, nullptr);
        // A value that is no integer becomes -1, which cannot be an id because they count up from
        // 1.
        const int id = static_cast<int>(idValue->toInt64().value_or(-1));
        // Stops here for an unknown id, as the at() calls below would throw.
        ASSERT_TRUE(sent_.count(id)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "delivered twice: " << id;
        EXPECT_EQ(r.dictionary, sent_.at(id).dictionary) << id;
        // Compares optionals, so an absent binary part and an empty one are different.
        EXPECT_EQ(r.data, sent_.at(id).data) << id;
        ++delivered;
      }
    }
    // The schedule leaves room for plenty to cross.
    EXPECT_GT(delivered, sent_.size() / 4) << delivered << " of " << sent_.size();
    EXPECT_GT(reportedSent, 0u);
  }

  // One line per node with its failures grouped by code and the first 20 characters of the
  // description; failures without an error count as "none". A line may read: node 0: sent 40
  // received 37 failed: [none] x3.
  std::string describe() const {
    std::string out;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto& rec = *nodes_[i]->recorder;
      std::map<std::string, int> codes;
      for (const auto& [id, e] : rec.failed) codes[e ? std::to_string(e->code) + " " + e->localizedDescription.substr(0, 20) : "none"]++;
      out += "node " + std::to_string(i) + ": sent " + std::to_string(rec.sent.size()) + " received " +
             std::to_string(rec.received.size()) + " failed:";
      for (const auto& [c, k] : codes) out += " [" + c + "] x" + std::to_string(k);
      out += "\n";
    }
    return out;
  }
  std::size_t accepted() const { return sent_.size(); }

 private:
  // Both bounds are included. The whole schedule draws from this one generator, so adding,
  // removing or reordering a draw changes what a seed does from that point on. The distribution's
  // results may also differ between standard libraries.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The heal falls due 0.5 to 4 s from now and runs at the first step of run() that reaches that
  // time.
  void later(std::function<void()> heal) {
    heals_.emplace_back(net_.world.now() + std::chrono::milliseconds(pick(500, 4000)), std::move(heal));
  }

  void start(std::size_t i) {
    DeviceScope scope(*nodes_[i]->device);
    nodes_[i]->manager->startService();
    stopped_.erase(i);
  }

  // Random content of 0 to 300 bytes goes into the dictionary, and one send in three adds a binary
  // part of 0 to 4000 bytes.
  void send(std::size_t from, std::size_t to) {
    Node& a = *nodes_[from];
    Node& b = *nodes_[to];
    const int id = nextId_++;
    Bytes noise(static_cast<std::size_t>(pick(0, 300)));
    for (auto& x : noise) x = static_cast<std::uint8_t>(pick(0, 255));
    Map dictionary = makeMap({{"id", id}, {"from", static_cast<int>(from)}, {"p", noise}});
    std::optional<Bytes> data;
    if (pick(0, 2) == 0) {
      data = Bytes(static_cast<std::size_t>(pick(0, 4000)));
      for (auto& x : *data) x = static_cast<std::uint8_t>(pick(0, 255));
    }
    // Noted whatever the state of the link, even when no record for the receiver is known yet;
    // such a send also owes exactly one callback.
    sent_[id] = Sent{static_cast<int>(from), dictionary, data};
    // Without a usable link the last record known is used: it may be suspended or removed.
    auto record = a.linkTo(b.uuid);
    // Keyed by direction, as the two ends hold separate records. The pointer is null until the
    // first usable link is found.
    auto& last = lastRecord_[{from, to}];
    if (record) last = record;
    DeviceScope scope(*a.device);
    a.manager->sendData(data, dictionary, record ? record : last, id);
  }

  void act() {
    const int n = static_cast<int>(nodes_.size());
    const std::size_t i = static_cast<std::size_t>(pick(0, n - 1));
    std::size_t j = static_cast<std::size_t>(pick(0, n - 2));
    // Picks a different second node without drawing again. With three nodes and i = 1, j is drawn
    // from 0 and 1; 0 stays and 1 becomes 2.
    if (j >= i) ++j;
    auto& di = *nodes_[i]->device;
    auto& dj = *nodes_[j]->device;
    // Of 100 rolls 92 send, 1 drops the links, 2 break the range, 1 cuts the power, 1 asks for
    // suspension, 1 stops a service and 2 lose a write answer. Sends have to dominate, or queues
    // would seldom be busy when a fault strikes.
    const int roll = pick(0, 99);
    if (roll < 92) {
      send(i, j);
    } else if (roll < 93) {
      net_.radio.dropLinks(di, dj);
    } else if (roll < 95) {
      net_.radio.setInRange(di, dj, false);
      // The captured references name the devices themselves, not locals of act(), so they hold
      // until the heal runs. If the same pair goes out of range twice, the earlier heal ends both
      // and the later one changes nothing.
      later([this, &di, &dj] { net_.radio.setInRange(di, dj, true); });
    } else if (roll < 96) {
      net_.radio.setPowered(di, false);
      later([this, &di] { net_.radio.setPowered(di, true); });
    } else if (roll < 97) {
      // Without a usable link this step does nothing.
      if (auto record = nodes_[i]->linkTo(nodes_[j]->uuid)) {
        DeviceScope scope(di);
        nodes_[i]->manager->sendSuspensionRequestToPeer(record);
      }
    } else if (roll < 98) {
      // A node already stopped is left alone, so it has at most one restart pending.
      if (!stopped_.count(i)) {
        DeviceScope scope(di);
        nodes_[i]->manager->stopService();
        stopped_.insert(i);
        later([this, i] {
          if (stopped_.count(i)) start(i);
        });
      }
    } else {
      net_.radio.loseNextWriteAnswers(di, dj, 1);
    }
  }

  // Declared first and so destroyed last: the nodes, records and pending heals below refer to what
  // it holds.
  TransferWorld net_;
  std::vector<Node*> nodes_;
  std::mt19937_64 rng_;
  // Shared by all nodes, so an id names one transfer of the whole schedule and not just of its
  // sender.
  int nextId_ = 1;
  std::map<int, Sent> sent_;
  std::map<std::pair<std::size_t, std::size_t>, BLEPeerPtr> lastRecord_;
  std::set<std::size_t> stopped_;
  std::vector<std::pair<platform::Duration, std::function<void()>>> heals_;
};

TEST(TransferFaultsTest, EveryTransferEndsOnceAndArrivesIntact) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FaultSchedule schedule(seed);
    schedule.run(90s);
    schedule.check();
    // Steps average 275 ms, so 90 s give about 327 actions, of which 92 % or about 300 are sends.
    // The limit leaves ample room for chance.
    EXPECT_GT(schedule.accepted(), 100u);
    // Stops at the first failing seed and adds its per-node summary to the failure.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << schedule.describe();
      break;
    }
  }
}


// A raw central subscribed to a manager's characteristic: it writes what no sender would, and
// records what the manager notifies.
class HostileWriterTest : public ::testing::Test {
 protected:
  // Must precede s and probeDevice, whose initialisers use it.
  TransferWorld net;
  Node& s = net.add("s", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  platform::DeviceContext& probeDevice = net.world.addDevice("probe");
  std::unique_ptr<tw::test::CentralProbe> probe;
  platform::ble::PeripheralPtr peripheral;
  platform::ble::CharacteristicPtr characteristic;
  // Running total over the whole test, because the probe's count of "written ok" is not reset
  // between calls.
  std::size_t written = 0;

  void SetUp() override {
    {
      // Logging has to be on for this device before its service runs, as dropRecords() finds its
      // evidence in that log.
      DeviceScope scope(*s.device);
      startLogging();
    }
    net.start(s);
    net.radio.attach(probeDevice);
    probe = std::make_unique<tw::test::CentralProbe>(probeDevice);
    // Each stage needs the result of the one before, so every request is followed by a wait for
    // its event.
    ASSERT_TRUE(net.runUntil([&] { return probe->manager->state() == platform::ble::ManagerState::PoweredOn; }, 5s));
    probe->manager->scanForPeripherals(std::vector<Uuid>{kTestService}, {});
    ASSERT_TRUE(net.runUntil([&] { return !probe->seen.empty(); }, 5s));
    peripheral = probe->seen.front();
    probe->manager->connect(peripheral);
    ASSERT_TRUE(net.runUntil([&] { return probe->has("connected"); }, 5s));
    peripheral->discoverServices(std::nullopt);
    ASSERT_TRUE(net.runUntil([&] { return probe->has("services ok"); }, 5s));
    peripheral->discoverCharacteristics(std::nullopt, peripheral->services().front());
    ASSERT_TRUE(net.runUntil([&] { return probe->has("characteristics ok"); }, 5s));
    characteristic = peripheral->services().front()->characteristics().front();
    peripheral->setNotifyValue(true, characteristic);
    ASSERT_TRUE(net.runUntil([&] { return probe->has("notifying on ok"); }, 5s));
  }

  // Queues all values at once and returns when each has been answered. The comparison is exact, so
  // a test that writes to the characteristic has to do it through here.
  void write(const std::vector<Bytes>& values) {
    for (const Bytes& v : values) peripheral->writeValue(v, characteristic, platform::ble::WriteType::WithResponse);
    written += values.size();
    ASSERT_TRUE(net.runUntil([&] { return probe->count("written ok") == written; }, 600s));
  }

  // Counts the drop messages in the manager's log since logging began, so callers compare the
  // counts before and after. A log that cannot be read counts as 0. The search text must match the
  // manager's wording.
  std::size_t dropRecords() {
    DeviceScope scope(*s.device);
    const auto text = platform::readFile(TWLogger::logFilePath(), 64u << 20).value_or(Bytes{});
    const std::string log(text.begin(), text.end());
    std::size_t n = 0;
    for (auto at = log.find("Dropped incoming data"); at != std::string::npos; at = log.find("Dropped incoming data", at + 1)) ++n;
    return n;
  }

  // Encrypts without compressing, which lets a test put content of its choice under a valid
  // encryption layer.
  Bytes seal(const Bytes& plain) {
    DeviceScope scope(probeDevice);
    return TWEncryptionManager::shared().aes128EncryptedData(plain).value();
  }
  Bytes encodedDictionary(const Map& m) {
    DeviceScope scope(probeDevice);
    return encodeTransactionDictionary(&m).bytes.value();
  }
  // Cuts a transfer into chunks as a sender would, with the dictionary first and typed by whether
  // binary data follows. Offsets advance by `size`: 1200 bytes at 500 give chunks at 0, 500 and
  // 1000.
  static std::vector<Bytes> cut(const Bytes& dict, const std::optional<Bytes>& data, std::int64_t size = 500) {
    std::vector<Bytes> out;
    const auto type = data ? BLEChunkPartDictionaryBeforeData : BLEChunkPartDictionaryOnly;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(dict.size()); i += size)
      out.push_back(createChunkToSendWithData(dict, i, type, BLEChunkCodeDictionary, size));
    if (data)
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(data->size()); i += size)
        out.push_back(createChunkToSendWithData(*data, i, BLEChunkPartData, BLEChunkCodeData, size));
    return out;
  }
};

TEST_F(HostileWriterTest, HostileValuesAreDroppedWithARecord) {
  Bytes noise(700);
  std::uint32_t x = 5;
  // A fixed pseudo-random sequence, wrapping at 32 bits, whose top byte is used. It hardly
  // compresses, so the dictionary needs more than one chunk of 500 bytes.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  const Map good = makeMap({{"et", 1}, {"p", noise}});
  const Bytes dict = encodedDictionary(good);
  auto reversed = cut(dict, std::nullopt, 100);
  std::reverse(reversed.begin(), reversed.end());
  // 24 MiB of zeros shrink to roughly 25 kB, since gzip reaches about 1000 to 1 on them; that is
  // some 50 chunks to write. The plain bytes are released right after sealing.
  Bytes bombPlain(24u << 20, 0);
  const Bytes bomb = seal(gzipCompress(bombPlain));
  bombPlain = Bytes();
  std::vector<Bytes> oversized{tw::test::fromHex("01 03")};
  oversized.front().insert(oversized.front().end(), 500, 1);
  // 300 chunks of 500 bytes make 150,000 bytes of binary data before the closing chunk.
  for (int i = 0; i < 300; ++i) {
    Bytes c{0x04};
    c.insert(c.end(), 500, 2);
    oversized.push_back(c);
  }
  oversized.push_back(tw::test::fromHex("02 04 aa"));
  Bytes lone = tw::test::fromHex("02 03");
  const Bytes garbage = seal(Bytes(32, 9));
  Bytes badPadding(garbage.begin(), garbage.end());
  // Changes bits without changing the length, and only at the end, where the padding lies.
  badPadding.back() ^= 0x77;
  lone.insert(lone.end(), badPadding.begin(), badPadding.end());
  Bytes notMap = tw::test::fromHex("02 03");
  // Properly compressed and encrypted, so that the one thing wrong is an array where a map is
  // expected.
  const Bytes arraySealed = seal(gzipCompress(msgpack::encode(Value(Array{1, 2, 3}))));
  notMap.insert(notMap.end(), arraySealed.begin(), arraySealed.end());
  Bytes truncatedTail = dict;
  truncatedTail.resize(dict.size() - 5);

  struct Case {
    const char* name;
    std::vector<Bytes> values;
  };
  const std::vector<Case> cases = {
      {"truncated dictionary", cut(truncatedTail, std::nullopt)},
      {"chunks in reverse order", reversed},
      {"binary part past its cap", oversized},
      {"marker alone", {tw::test::fromHex("01")}},
      {"unknown chunk code", {tw::test::fromHex("02 05 aa bb")}},
      {"unknown first byte", {tw::test::fromHex("09 00 00 00")}},
      {"malformed command", {tw::test::fromHex("05 00 00 00 00")}},
      {"bad padding", {lone}},
      {"dictionary gzip bomb", cut(bomb, std::nullopt)},
      {"not a map", {notMap}},
      {"dictionary chunk after binary", {tw::test::fromHex("01 03 aa"), tw::test::fromHex("04 bb"),
                                         tw::test::fromHex("02 03 cc")}},
  };
  // The cases share one link with no reset between them, so each also has to cope with what the
  // previous one left unfinished.
  for (const Case& c : cases) {
    const std::size_t before = dropRecords();
    write(c.values);
    EXPECT_GT(dropRecords(), before) << c.name;
    EXPECT_TRUE(s.recorder->received.empty()) << c.name;
  }
  // A read with nothing queued for this central is answered with an error and changes nothing.
  peripheral->readValue(characteristic);
  ASSERT_TRUE(net.runUntil([&] { return probe->has("value error 14"); }, 5s));
  // The link still carries a well-formed transfer, once.
  write(cut(dict, std::nullopt));
  // Exactly one in total, which again shows that none of the cases above was delivered.
  ASSERT_EQ(s.recorder->received.size(), 1u);
  EXPECT_EQ(s.recorder->received[0].dictionary, good);
  // A binary part that does not decrypt or inflate is left out: the dictionary arrives without it.
  const std::pair<const char*, Bytes> binaries[] = {{"binary gzip bomb", bomb}, {"binary with bad padding", badPadding}};
  for (const auto& [name, data] : binaries) {
    const std::size_t before = dropRecords();
    const std::size_t received = s.recorder->received.size();
    // cut() adds the chunk codes itself, hence the bare badPadding and not `lone`, which already
    // begins with its own.
    write(cut(dict, data));
    EXPECT_GT(dropRecords(), before) << name;
    ASSERT_EQ(s.recorder->received.size(), received + 1) << name;
    EXPECT_EQ(s.recorder->received.back().dictionary, good) << name;
    EXPECT_FALSE(s.recorder->received.back().data) << name;
  }
}

// Commands refused by a full notification queue are resent when there is room again: the one refused
// again waits behind those not yet tried, which keep their order.
TEST_F(HostileWriterTest, RefusedCommandsAreResentInTheirOrder) {
  platform::ble::CentralPtr central;
  for (const auto& p : s.manager->peers())
    if (p->connectionType() == BLEConnectionTypeCentral) central = p->central();
  ASSERT_TRUE(central);
  // With no room, each command below is refused and left for the manager to resend.
  net.radio.setNotifyQueueCapacity(*s.device, 0);
  {
    DeviceScope scope(*s.device);
    for (int command : {BLECommandReadRequest, BLECommandSuspend, BLECommandDisconnect})
      EXPECT_FALSE(s.manager->sendCommand(command, central));
  }
  // Room for one: the first goes, the second is refused again and waits behind the third.
  net.radio.setNotifyQueueCapacity(*s.device, 1);
  ASSERT_TRUE(net.runUntil([&] { return probe->with("value ").size() == 3; }, 5s));
  // The commands were given as 7, 6, 5. With room for one, 7 goes out and 6 is refused again, so
  // it moves behind 5; the remaining order is 5, then 6.
  EXPECT_EQ(probe->with("value "),
            (std::vector<std::string>{"value 07 00 00 00", "value 05 00 00 00", "value 06 00 00 00"}));
}

// A raw peripheral that a manager links to as its central: the test serves each of the manager's
// reads by hand after asking for them with command 7.
class ScriptedServerTest : public ::testing::Test {
 protected:
  TransferWorld net;
  Node& s = net.add("s", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  platform::DeviceContext& probeDevice = net.world.addDevice("probe");
  std::unique_ptr<tw::test::PeripheralProbe> probe;
  std::string probeUser;

  void SetUp() override {
    // A user whose CRC lets the manager connect to it.
    for (int i = 0; probeUser.empty(); ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      if (crc32(std::string(id)) < crc32(s.uuid)) probeUser = id;
    }
    net.start(s);
    net.radio.attach(probeDevice);
    probe = std::make_unique<tw::test::PeripheralProbe>(probeDevice);
    ASSERT_TRUE(net.runUntil([&] { return probe->manager->state() == platform::ble::ManagerState::PoweredOn; }, 5s));
    probe->publish(kTestService, kTestCharacteristic);
    // The advertised name is the version data followed by the user's UUID bytes, encoded as
    // Ascii85 because a name has to be text.
    Bytes name = BLEManager::createDataForCurrentVersion(kBLECurrentVersion, kBLELastCompatibleVersion);
    const auto id = BLEManager::createDataForUUID(probeUser).value();
    name.insert(name.end(), id.begin(), id.end());
    probe->advertise(kTestService, ascii85EncodedString(name).value());
    // Waits for both ends: the tests need the manager's record, and serve() addresses the first
    // subscriber.
    ASSERT_TRUE(net.runUntil([&] { return s.linkTo(probeUser) && !probe->subscribers.empty(); }, 10s));
  }

  Bytes encodedDictionary(const Map& m) {
    DeviceScope scope(probeDevice);
    return encodeTransactionDictionary(&m).bytes.value();
  }
  static Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Asks the manager to read and answers its reads with `values`, one each; false when a read
  // does not come.
  bool serve(const std::vector<Bytes>& values) {
    const std::size_t before = probe->reads.size();
    probe->manager->updateValue(commandData(BLECommandReadRequest), probe->characteristic,
                                std::vector<platform::ble::CentralPtr>{probe->subscribers.front()});
    for (std::size_t i = 0; i < values.size(); ++i) {
      // `reads` keeps growing across calls, so the wait is for entry before + i. The answers go
      // out one at a time because the manager's next read depends on the value it just got.
      if (!net.runUntil([&] { return probe->reads.size() > before + i; }, 5s)) return false;
      const auto& request = probe->reads[before + i];
      request->setValue(values[i]);
      probe->manager->respondToRequest(request, platform::ble::AttResult::Success);
    }
    return true;
  }
};

// Values that carry nothing, or are no chunk at all, keep the read cycle going: only a final chunk
// ends it.
TEST_F(ScriptedServerTest, OnlyAFinalChunkEndsTheReads) {
  using tw::test::fromHex;
  const Map good = makeMap({{"et", 1}, {"p", Bytes(120, 3)}});
  const Bytes dict = encodedDictionary(good);
  // Both `middle` and `tail` hold the second half of the dictionary, but only `tail` is marked as
  // final. A case that uses `middle` therefore has complete data and still needs a last value to
  // end the reads.
  const auto at = static_cast<std::ptrdiff_t>(dict.size() / 2);
  const Bytes head = cat(fromHex("01 03"), Bytes(dict.begin(), dict.begin() + at));
  const Bytes middle = cat(fromHex("03"), Bytes(dict.begin() + at, dict.end()));
  const Bytes tail = cat(fromHex("02 03"), Bytes(dict.begin() + at, dict.end()));
  struct Case {
    const char* name;
    std::vector<Bytes> values;
  };
  // Each case has three values and so expects three reads. A manager that stopped at the odd value
  // in the middle would make serve() return false.
  const std::vector<Case> cases = {
      {"unmarked unknown code", {head, fromHex("08 aa bb"), tail}},
      {"empty final chunk", {head, middle, fromHex("02 03")}},
      {"unknown code after the last marker", {head, middle, fromHex("02 05 aa")}},
      {"malformed command", {head, fromHex("07 00 00"), tail}},
      {"marker alone", {head, fromHex("01"), tail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t received = s.recorder->received.size();
    const std::size_t reads = probe->reads.size();
    ASSERT_TRUE(serve(c.values));
    ASSERT_TRUE(net.runUntil([&] { return s.recorder->received.size() > received; }, 5s));
    EXPECT_EQ(s.recorder->received.back().dictionary, good);
    // A read too many, or a second delivery, gets a second to show up before both are counted.
    net.world.advance(1s);
    EXPECT_EQ(probe->reads.size() - reads, c.values.size()) << "no read after the final chunk";
    EXPECT_EQ(s.recorder->received.size(), received + 1);
  }
}

}  // namespace
}  // namespace tw::ble::test
