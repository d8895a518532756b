// Frames, write windows and the read pass of a stream peer, byte for byte.

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/Hex.h"
#include "wifi/NTSPeer.h"
#include "tests/wifi/WifiFakes.h"

namespace tw {
namespace {

using test::fromHex;
using test::toHex;
using wifitest::FakeInputStream;
using wifitest::FakeOutputStream;
using wifitest::RecordingPeerDelegate;

// Byte i is seed + 7i modulo 256, so seed 'a' (97) gives 97, 104, 111 and so on. Because 7 is odd,
// the sequence repeats only after 256 bytes, which makes lost, doubled or shifted bytes show up in
// a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The fixed generator seed keeps the bytes, and with them the compressed sizes, the same on every
// run.
Bytes randomBytes(std::size_t n) {
  std::mt19937 gen(42);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// Dereferences the result unchecked, so the payload must not exceed kMaxFramePayload.
Bytes frameOf(const Bytes& payload) { return *createflaggedData(payload); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NTSFrameTest, FrameHeaderIsMarkerAndBigEndianLength) {
  struct Case {
    std::size_t payload;
    const char* header;
  };
  // The header is one zero byte followed by the length in four bytes, highest first. 70000 is
  // 0x11170, hence 00 01 11 70; 256 checks that a carry lands in the second lowest byte.
  for (const Case& c : {Case{0, "00 00 00 00 00"}, Case{3, "00 00 00 00 03"}, Case{256, "00 00 00 01 00"},
                        Case{70000, "00 00 01 11 70"}}) {
    const Bytes payload = pattern(c.payload);
    const Bytes frame = frameOf(payload);
    ASSERT_EQ(frame.size(), 5 + c.payload);
    EXPECT_EQ(toHex(std::span(frame).first(5)), c.header) << c.payload;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 5));
  }
}

TEST(NTSFrameTest, PayloadOverTheCapIsRefusedSoTheLengthNeverLies) {
  // The cap is inclusive: a payload of exactly kMaxFramePayload bytes is framed, and one byte more
  // yields no frame at all.
  EXPECT_TRUE(createflaggedData(Bytes(kMaxFramePayload)).has_value());
  EXPECT_FALSE(createflaggedData(Bytes(kMaxFramePayload + 1)).has_value());

  NTSTransaction t;
  // The cap applies to the compressed payload, so the data has to be random; a repetitive blob of
  // this length would shrink far below it and encode without trouble.
  t.setDictionary(makeMap({{"blob", randomBytes(kMaxFramePayload + 64)}}));  // gzip cannot shrink it
  EXPECT_FALSE(t.serializationSuccess());
  EXPECT_FALSE(t.dataToSend().has_value());
}

TEST(NTSFrameTest, EmptyDictionaryIsTheGzipOfAnEmptyMap) {
  NTSTransaction t;
  t.setDictionary({});
  ASSERT_TRUE(t.serializationSuccess());
  const Bytes frame = *t.dataToSend();
  const Bytes payload(frame.begin() + 5, frame.end());
  // Framing the stripped payload again must give the same bytes, which proves the five header
  // bytes agree with the payload's real length.
  EXPECT_EQ(frame, frameOf(payload));
  // 0x80 is the MessagePack encoding of a map with no entries.
  EXPECT_EQ(toHex(*gzipDecompress(payload)), "80");
}

TEST(NTSFrameTest, ChunksOfATransaction) {
  const Bytes frame = pattern(10);
  const Bytes head(frame.begin(), frame.begin() + 4);
  const Bytes tail(frame.begin() + 4, frame.end());
  NTSTransaction t;
  t.setDataToSend(frame);
  // No chunk comes back both for zero capacity and for a used-up transaction, so a caller has to
  // ask finished() to tell the two apart.
  EXPECT_FALSE(t.processNextChunkWithCapacity(0).has_value());
  EXPECT_FALSE(t.finished());
  EXPECT_EQ(*t.processNextChunkWithCapacity(4), head);
  EXPECT_FALSE(t.finished());
  // dataToSend shrinks as chunks are taken: after 4 of the 10 bytes it holds the remaining 6.
  EXPECT_EQ(*t.dataToSend(), tail);
  EXPECT_EQ(*t.processNextChunkWithCapacity(6), tail);
  EXPECT_TRUE(t.finished());
  EXPECT_FALSE(t.dataToSend().has_value());
  EXPECT_FALSE(t.processNextChunkWithCapacity(100).has_value());
}

// One simulated device for the peer's queues and clock.
class NTSPeerTest : public ::testing::Test {
 protected:
  // These members depend on each other in declaration order: the device comes from the world, the
  // scope from the device, and makePeer reads input, output and recorder, so peer has to stay
  // last.
  platform::sim::SimWorld world;
  platform::DeviceContext& device = world.addDevice("peer");
  platform::DeviceScope scope{device};
  std::shared_ptr<FakeInputStream> input = std::make_shared<FakeInputStream>();
  std::shared_ptr<FakeOutputStream> output = std::make_shared<FakeOutputStream>();
  std::shared_ptr<RecordingPeerDelegate> recorder = std::make_shared<RecordingPeerDelegate>();
  NTSPeerPtr peer = makePeer();

  // Wires a peer to whatever input, output and recorder hold at that moment. A test that replaces
  // one of them must call this again, or the old peer keeps using the old objects.
  NTSPeerPtr makePeer() {
    auto p = NTSPeer::create(input, output);
    p->setDelegate(recorder);
    return p;
  }
  // Sets raw bytes instead of a dictionary, so the frame has exactly the requested size and is not
  // compressed. The name's first letter seeds the pattern, which keeps the bytes of "a" and "b"
  // distinguishable in the output. The name is stored as a std::string because that is the type
  // the recorder casts the id back to.
  NTSTransactionPtr queue(const std::string& name, std::size_t frameSize) {
    auto t = std::make_shared<NTSTransaction>();
    t->setDataToSend(pattern(frameSize, static_cast<std::uint8_t>(name[0])));
    t->setTransaction_id(name);
    EXPECT_TRUE(peer->addTransaction(t));
    return t;
  }
  Bytes frameBytes(const std::string& name, std::size_t frameSize) {
    return pattern(frameSize, static_cast<std::uint8_t>(name[0]));
  }
};

TEST_F(NTSPeerTest, WindowsPackFramesInQueueOrder) {
  struct Case {
    const char* what;
    std::vector<std::size_t> frames;
    std::vector<std::size_t> writes;
    std::vector<std::string> events;
  };
  // A write offers at most 1024 bytes and may span frames. For {1500, 100} the first window takes
  // 1024 bytes of a, and the second takes a's last 476 plus all 100 of b, which makes 576.
  const std::vector<Case> cases = {
      {"one big frame", {3000}, {1024, 1024, 952}, {"finish a"}},
      {"three small frames share a write", {100, 100, 100}, {300}, {"finish a", "finish b", "finish c"}},
      {"a frame's tail and the next whole frame", {1500, 100}, {1024, 576}, {"finish a", "finish b"}},
      {"exactly one window", {1024, 10}, {1024, 10}, {"finish a", "finish b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with new streams and a new recorder, since calls, written and events only
    // accumulate.
    input = std::make_shared<FakeInputStream>();
    output = std::make_shared<FakeOutputStream>();
    recorder = std::make_shared<RecordingPeerDelegate>();
    peer = makePeer();
    Bytes expected;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const std::string name(1, static_cast<char>('a' + i));
      queue(name, c.frames[i]);
      const Bytes b = frameBytes(name, c.frames[i]);
      expected.insert(expected.end(), b.begin(), b.end());
    }
    peer->writeInternalToOutputStream();
    EXPECT_EQ(output->calls, c.writes);
    EXPECT_EQ(output->written, expected);
    EXPECT_EQ(recorder->events, c.events);
    EXPECT_FALSE(peer->hasPendingWritingInfo());
  }
}

TEST_F(NTSPeerTest, FinishedIsReportedByTheWindowThatEndsTheFrame) {
  // The fake reports space until one write has been recorded, so the pass stops after the first
  // 1024 bytes and leaves 476 of a.
  output->spaceForCalls = 1;
  queue("a", 1500);
  peer->writeInternalToOutputStream();
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(peer->writingTransactions().size(), 1u) << "its rest is still queued";
  output->spaceForCalls = SIZE_MAX;
  peer->writeInternalToOutputStream();
  EXPECT_EQ(recorder->events, std::vector<std::string>{"finish a"});
  EXPECT_EQ(output->calls, (std::vector<std::size_t>{1024, 476}));
}

TEST_F(NTSPeerTest, PingIsOneByteAndOnlyWhenNoFrameWaits) {
  peer->pendingPing = true;
  peer->writeInternalToOutputStream();
  EXPECT_EQ(toHex(output->written), "01");
  EXPECT_FALSE(peer->pendingPing);

  output->written.clear();
  // A waiting frame takes the place of the ping: the flag is cleared although no ping byte is
  // written.
  peer->pendingPing = true;
  queue("a", 20);
  peer->writeInternalToOutputStream();
  EXPECT_EQ(output->written, frameBytes("a", 20));
  EXPECT_FALSE(peer->pendingPing);
}

TEST_F(NTSPeerTest, ShortWriteKeepsTheRestAndTheStreamStaysWhole) {
  queue("a", 1500);
  queue("b", 100);
  // 512 of the first window, then 0 (full buffer), then the rest, then everything.
  output->limits = {512, 0};
  peer->writeInternalToOutputStream();  // ends at the full buffer
  EXPECT_EQ(output->written.size(), 512u);
  EXPECT_TRUE(recorder->events.empty());
  // The half-written window still counts as queued: 1600 bytes were added and only the 512
  // accepted ones are subtracted.
  EXPECT_EQ(peer->queuedBytes(), 1600u - 512u);
  peer->writeInternalToOutputStream();
  // The first pass offers 1024 and 512 bytes, the second of which is refused. The next pass offers
  // the same 512 again, then a's last 476 bytes together with b's 100. Resending or skipping any
  // part of the window would break the byte comparison below.
  EXPECT_EQ(output->calls, (std::vector<std::size_t>{1024, 512, 512, 576}));
  EXPECT_EQ(output->written, concat({frameBytes("a", 1500), frameBytes("b", 100)}));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"finish a", "finish b"}));
}

TEST_F(NTSPeerTest, FailedWriteDiscardsTheWindowOnceAndStopsWriting) {
  queue("a", 1500);
  queue("b", 548);  // a's tail and b fill the second window exactly
  queue("c", 2000);
  // The first window is accepted whole; the second, 476 bytes of a plus 548 of b, fails.
  output->limits = {1024, -1};
  peer->writeInternalToOutputStream();
  // The second window held a's tail and b: both are reported; c was never touched.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"discard a", "discard b"}));
  EXPECT_EQ(output->written.size(), 1024u);
  // The scripted limits are used up by now, so the fake would accept everything offered. An
  // unchanged length therefore shows that the peer did not try.
  peer->writeInternalToOutputStream();
  EXPECT_EQ(output->written.size(), 1024u) << "a broken stream is not written again";
  // What is left is handed to whoever removes the peer, and only that.
  const auto rest = peer->takeUnreportedTransactions();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(RecordingPeerDelegate::name(rest[0]), "c");
}

TEST_F(NTSPeerTest, RemovalTakesTheWindowBeingWrittenAndNothingIsReportedTwice) {
  queue("a", 100);
  queue("b", 1500);
  // The window holds all 100 bytes of a and 924 of b. The 600 accepted bytes include the whole of
  // a, yet a is not reported as finished, because its window has not been completed.
  output->limits = {600, 0};
  peer->writeInternalToOutputStream();  // a and the head of b are in a half-written window
  auto taken = peer->takeUnreportedTransactions();
  std::vector<std::string> names;
  for (const auto& t : taken) names.push_back(RecordingPeerDelegate::name(t));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // After the hand-over a further pass must report nothing, or the caller who took the
  // transactions would see them settled twice.
  peer->writeInternalToOutputStream();
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_FALSE(peer->hasPendingTransactions());
}

TEST_F(NTSPeerTest, QueuedBytesAreCapped) {
  auto big = std::make_shared<NTSTransaction>();
  // Ten bytes of room remain, so 11 are refused and 10 fit exactly. The refused transaction is not
  // marked as queued and can be offered again.
  big->setDataToSend(Bytes(kMaxQueuedBytes - 10));
  EXPECT_TRUE(peer->addTransaction(big));
  auto more = std::make_shared<NTSTransaction>();
  more->setDataToSend(Bytes(11));
  EXPECT_FALSE(peer->addTransaction(more));
  EXPECT_FALSE(more->queued());
  more->setDataToSend(Bytes(10));
  EXPECT_TRUE(peer->addTransaction(more));
}

TEST_F(NTSPeerTest, WriteStallIsMeasuredFromTheLastProgress) {
  using namespace std::chrono_literals;
  const auto now = [&] { return device.clock().monotonicNow(); };
  // Even an hour without progress is no stall while the queue is empty.
  EXPECT_FALSE(peer->isWriteStalled(now() + 1h, 6s)) << "nothing waits";
  output->limits = {100, 0};
  queue("a", 3000);
  world.advance(1s);
  peer->writeInternalToOutputStream();  // progress at 1 s
  // The clock now stands at 7 s, exactly 6 s after the progress at 1 s. The limit itself is not
  // yet a stall; one millisecond more is.
  world.advance(6s);
  EXPECT_FALSE(peer->isWriteStalled(now(), 6s));
  world.advance(1ms);
  EXPECT_TRUE(peer->isWriteStalled(now(), 6s));
  // No scripted limits remain, so this pass sends everything and the stall ends.
  peer->writeInternalToOutputStream();
  EXPECT_FALSE(peer->isWriteStalled(now(), 6s));
}

TEST_F(NTSPeerTest, AddDictionaryToSendAttachesTheIdAndQueuesOnlyWhatEncodes) {
  auto ok = peer->addDictionaryToSend(makeMap({{"a", 1}}), std::string("m"));
  EXPECT_TRUE(ok->serializationSuccess());
  EXPECT_TRUE(ok->queued());
  EXPECT_EQ(RecordingPeerDelegate::name(ok), "m");
  // The caller gets a transaction back even when encoding fails, and has to look at
  // serializationSuccess or queued to notice.
  auto bad = peer->addDictionaryToSend(makeMap({{"blob", randomBytes(kMaxFramePayload + 64)}}), std::string("x"));
  EXPECT_FALSE(bad->serializationSuccess());
  EXPECT_FALSE(bad->queued());
  EXPECT_EQ(peer->writingTransactions().size(), 1u);
}

// --- Reading ---

struct CutCase {
  const char* what;
  std::vector<const char*> arrivals;  // hex, one addReceivedReadData each
  std::vector<std::string> events;
  // Bytes the peer still holds after the last arrival.
  std::size_t buffered;
};

TEST_F(NTSPeerTest, CuttingFrames) {
  // Fewer than five bytes cannot form a header, so they wait without being judged, except that
  // leading pings are removed at once. With a length of 0x0a a frame needs 5 + 10 = 15 bytes, so
  // 14 are held back and the next one releases it. An inconsistency empties the buffer, which lets
  // the next arrival start cleanly at a frame boundary.
  const std::vector<CutCase> cases = {
      {"a lone ping is dropped", {"01"}, {}, 0},
      {"pings before a frame", {"01 01 00 00 00 00 02 aa bb"}, {"packet 2"}, 0},
      {"a short buffer waits whatever its first byte", {"07", "07 07", "07"}, {}, 4},
      {"the fifth byte makes it an inconsistency", {"07 07 07 07", "07"}, {"inconsistency"}, 0},
      {"a frame waits for its payload", {"00 00 00 00 0a 01 02 03 04 05 06 07 08 09"}, {}, 14},
      {"the fifteenth byte completes it", {"00 00 00 00 0a 01 02 03 04 05 06 07 08 09", "0a"}, {"packet 10"}, 0},
      {"two frames and a ping in one read", {"00 00 00 00 01 aa 01 00 00 00 00 02 bb cc"}, {"packet 1", "packet 2"}, 0},
      {"an empty frame", {"00 00 00 00 00"}, {"packet 0"}, 0},
      {"bytes after an inconsistency are read afresh", {"05 00 00 00 00", "00 00 00 00 01 ee"}, {"inconsistency", "packet 1"}, 0},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    recorder = std::make_shared<RecordingPeerDelegate>();
    peer = makePeer();
    for (const char* hex : c.arrivals) peer->addReceivedReadData(fromHex(hex));
    EXPECT_EQ(recorder->events, c.events);
    EXPECT_EQ(peer->bufferedIncomingBytes(), c.buffered);
  }
}

TEST_F(NTSPeerTest, FramePayloadsArriveUnchangedAndInOrder) {
  peer->addReceivedReadData(fromHex("00 00 00 00 01 aa 01 00 00 00 00 02 bb cc"));
  ASSERT_EQ(recorder->packets.size(), 2u);
  EXPECT_EQ(toHex(recorder->packets[0]->readData()), "aa");
  EXPECT_EQ(toHex(recorder->packets[1]->readData()), "bb cc");
  EXPECT_EQ(recorder->packets[1]->peer(), peer);
}

// What a hostile or broken peer can send: each case must end in an inconsistency or a packet that
// decodes to nothing, holding no more than the input.
TEST_F(NTSPeerTest, HostileInput) {
  // Zeros compress to a tiny frame, but expand to 1024 bytes beyond the decoding limit.
  const Bytes bomb = gzipCompress(Bytes(kMaxFrameDecodedSize + 1024, 0));
  const Bytes goodGzip = gzipCompress(msgpack::encode(Value(makeMap({{"et", 1}}))));
  // A gzip stream ends with an eight-byte checksum and length trailer; cutting six bytes leaves it
  // incomplete.
  const Bytes truncated(goodGzip.begin(), goodGzip.end() - 6);
  const Bytes notAMap = gzipCompress(msgpack::encode(Value(Array{1, 2})));
  const Bytes plainMsgpack = msgpack::encode(Value(makeMap({{"et", 1}})));
  struct Case {
    const char* what;
    Bytes input;
    std::vector<std::string> events;
    bool decodes;
  };
  // Framing and decoding fail separately. A bad length or marker is an inconsistency, while a
  // well-framed payload is delivered as a packet and fails only in readDictionary. In the garbage
  // case the second good frame is lost too, because the inconsistency discards everything still
  // buffered from that read.
  const std::vector<Case> cases = {
      {"length 0xffffffff is refused at once", fromHex("00 ff ff ff ff"), {"inconsistency"}, false},
      {"a length just over the cap", fromHex("00 00 80 00 01"), {"inconsistency"}, false},
      {"garbage between frames", concat({frameOf(goodGzip), fromHex("42 42 42 42 42"), frameOf(goodGzip)}),
       {"packet " + std::to_string(goodGzip.size()), "inconsistency"}, true},
      {"truncated gzip", frameOf(truncated), {"packet " + std::to_string(truncated.size())}, false},
      {"a gzip bomb", frameOf(bomb), {"packet " + std::to_string(bomb.size())}, false},
      {"MessagePack that is no map", frameOf(notAMap), {"packet " + std::to_string(notAMap.size())}, false},
      {"payload that is not gzip", frameOf(plainMsgpack), {"packet " + std::to_string(plainMsgpack.size())}, false},
      {"random bytes inside a frame", frameOf(randomBytes(300)), {"packet 300"}, false},
  };
  // Ties the hex lengths written in these tests to the constant: 00 80 00 00 is the cap and 00 80
  // 00 01 is one above it.
  static_assert(kMaxFramePayload == 0x800000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder = std::make_shared<RecordingPeerDelegate>();
    peer = makePeer();
    peer->addReceivedReadData(c.input);
    EXPECT_EQ(recorder->events, c.events);
    EXPECT_EQ(peer->bufferedIncomingBytes(), 0u);
    // Cases that end in an inconsistency before any packet have nothing to decode.
    if (!recorder->packets.empty()) {
      EXPECT_EQ(recorder->packets[0]->readDictionary().has_value(), c.decodes);
    }
  }
}

TEST_F(NTSPeerTest, IncompleteFramesShareOneBudgetThatCompletedAndEndedPeersGiveBack) {
  auto budget = std::make_shared<IncomingFrameBudget>(100);
  auto recorder2 = std::make_shared<RecordingPeerDelegate>();
  auto other = NTSPeer::create(std::make_shared<FakeInputStream>(), std::make_shared<FakeOutputStream>());
  other->setDelegate(recorder2);
  peer->setIncomingBudget(budget);
  other->setIncomingBudget(budget);
  const Bytes first = frameOf(pattern(75));  // 80 bytes
  const Bytes second = frameOf(pattern(55));  // 60 bytes

  peer->addReceivedReadData(std::span(first).first(60));
  EXPECT_EQ(budget->used(), 60u);
  // 60 + 50 would pass 100: this peer is dropped, the first one keeps its bytes.
  other->addReceivedReadData(std::span(second).first(50));
  EXPECT_EQ(recorder2->events, std::vector<std::string>{"inconsistency"});
  EXPECT_EQ(other->bufferedIncomingBytes(), 0u);
  EXPECT_EQ(budget->used(), 60u);

  peer->addReceivedReadData(std::span(first).subspan(60));
  EXPECT_EQ(recorder->events, std::vector<std::string>{"packet 75"});
  EXPECT_EQ(budget->used(), 0u) << "a completed frame gives its bytes back";

  other->addReceivedReadData(std::span(second).first(40));
  peer->addReceivedReadData(std::span(first).first(60));
  EXPECT_EQ(budget->used(), 100u) << "the limit itself is allowed";
  other.reset();
  EXPECT_EQ(budget->used(), 60u) << "a peer that ends gives back what it held";
}

TEST_F(NTSPeerTest, LengthAtTheCapWaitsForItsBytes) {
  peer->addReceivedReadData(fromHex("00 00 80 00 00 01 02"));
  // The cap is a legal length, so the five header bytes and two payload bytes are simply kept.
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(peer->bufferedIncomingBytes(), 7u);
}

TEST_F(NTSPeerTest, DecodedDictionaryRoundTrips) {
  const Map dict = makeMap({{"et", 1}, {"ct", makeMap({{"pld", makeMap({{"a", 1}})}, {"id", "x"}})}});
  auto t = peer->addDictionaryToSend(dict);
  peer->writeInternalToOutputStream();
  // The reader reports to the same recorder; the sending peer received nothing, so the one packet
  // must be the reader's.
  auto reader = makePeer();
  reader->addReceivedReadData(output->written);
  ASSERT_EQ(recorder->packets.size(), 1u);
  EXPECT_EQ(*recorder->packets[0]->readDictionary(), dict);
}

TEST_F(NTSPeerTest, ReadPassReadsWhileBytesAreAvailableAndStopsOnErrors) {
  using namespace std::chrono_literals;
  // Moves the clock off its starting value, so that a read time left over from construction could
  // not pass the check below.
  world.advance(3s);
  const Bytes stream = concat({frameOf(pattern(1500)), fromHex("01"), frameOf(pattern(10))});
  input->chunks = {stream};
  peer->readInternalInputStream();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"packet 1500", "packet 10"}));
  EXPECT_EQ(peer->lastReadActivity(), device.clock().monotonicNow());

  // A read of 0 and a read of -1 must both end the pass without losing what is buffered.
  for (ssize_t failure : {ssize_t{0}, ssize_t{-1}}) {
    recorder->events.clear();
    input->chunks = {fromHex("00 00 00 00 02 aa")};
    peer->readInternalInputStream();  // reads the head
    input->chunks = {fromHex("bb")};
    // Used up by the next read, which leaves the "bb" chunk in place for the pass after it. That
    // pass joins it to the six held bytes and completes the two-byte payload.
    input->failWith = failure;
    peer->readInternalInputStream();  // the failing read ends the pass, the buffer keeps the head
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(peer->bufferedIncomingBytes(), 6u);
    peer->readInternalInputStream();
    EXPECT_EQ(recorder->events, std::vector<std::string>{"packet 2"});
  }
}

TEST_F(NTSPeerTest, PassRequestsAreCoalescedAndNoneIsLost) {
  queue("a", 10);
  peer->writeToOutputStream();
  peer->writeToOutputStream();
  world.runUntilIdle();
  // Two requests before the queue runs lead to a single write.
  EXPECT_EQ(output->calls, std::vector<std::size_t>{10});
  // A request made while a pass runs is served after it.
  output->spaceForCalls = 1;
  queue("b", 10);
  world.runUntilIdle();
  EXPECT_EQ(output->calls.size(), 1u);
  output->spaceForCalls = SIZE_MAX;
  peer->writeToOutputStream();
  world.runUntilIdle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"finish a", "finish b"}));
}

}  // namespace
}  // namespace tw
