/*
 * Checks how a TWMessage keeps its options, receiver and gateway flag in step, and what its two
 * dictionary forms contain. The option rules come from a table: a row lists setter calls, the test
 * replays them in order on one message and compares the end state, since the same setters in
 * another order give another result. The gateway form is compared as encoded MessagePack bytes,
 * with the date passed in so that the result does not depend on the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "foundation/MessagePack.h"
#include "transmitter/TWMessage.h"

namespace tw {
namespace {

TEST(TWMessageTest, NewMessageHasFreshIdentifierAndEmptyState) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    TWMessage m;
    EXPECT_EQ(m.retries(), 0);
    EXPECT_EQ(m.options(), 0u);
    EXPECT_FALSE(m.gateway());
    EXPECT_FALSE(m.receiver());
    EXPECT_FALSE(m.dictionary());
    EXPECT_FALSE(m.data());
    EXPECT_FALSE(m.identifier().empty());
    ids.insert(m.identifier());
  }
  // A set drops duplicates, so a size of 50 after 50 inserts means that no two default-built
  // messages shared an identifier.
  EXPECT_EQ(ids.size(), 50u);
}

// One writer step of the option rules.
struct Step {
  enum Kind { Options, Receiver, NoReceiver, Gateway } kind;
  std::uint64_t value = 0;
};

struct OptionCase {
  const char* name;
  std::vector<Step> steps;
  SendingOptions options;
  bool hasReceiver;
  bool gateway;
};

class OptionRulesTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionRulesTest, AppliesRulesInOrder) {
  const OptionCase& c = GetParam();
  TWMessage m("id");
  for (const Step& s : c.steps) {
    switch (s.kind) {
      case Step::Options: m.setOptions(s.value); break;
      case Step::Receiver: m.setReceiver("b0c1d2e3-0000-4000-8000-000000000001"); break;
      case Step::NoReceiver: m.setReceiver(std::nullopt); break;
      case Step::Gateway: m.setGatewayOptions(s.value); break;
    }
  }
  EXPECT_EQ(m.options(), c.options);
  EXPECT_EQ(m.receiver().has_value(), c.hasReceiver);
  EXPECT_EQ(m.gateway(), c.gateway);
  EXPECT_EQ(m.broadcast(), (c.options & SendingOptionBroadcast) != 0);
  EXPECT_EQ(m.mesh(), (c.options & SendingOptionMesh) != 0);
}

// Bit 8 is broadcast and bit 2 is mesh: setting 8 stores 8 + 2 = 10, and 9 becomes 11. A receiver
// set afterwards removes the broadcast bit but keeps the mesh bit, 10 to 2, while 7 has no
// broadcast bit and stays 7. Either setOptions or setReceiver also ends gateway mode.
const OptionCase kOptionCases[] = {
    {"DirectStays", {{Step::Options, 1}}, 1, false, false},
    {"BroadcastGainsMesh", {{Step::Options, 8}}, 10, false, false},
    {"DirectBroadcastGainsMesh", {{Step::Options, 9}}, 11, false, false},
    {"BroadcastDropsReceiver", {{Step::Receiver}, {Step::Options, 8}}, 10, false, false},
    {"ReceiverEndsBroadcast", {{Step::Options, 8}, {Step::Receiver}}, 2, true, false},
    {"ReceiverKeepsLowBits", {{Step::Options, 7}, {Step::Receiver}}, 7, true, false},
    {"NoReceiverKeepsOptions", {{Step::Options, 8}, {Step::NoReceiver}}, 10, false, false},
    {"GatewaySetsFlag", {{Step::Options, 0}, {Step::Gateway, 3}}, 0, false, true},
    {"OptionsClearGateway", {{Step::Gateway, 3}, {Step::Options, 1}}, 1, false, false},
    {"ReceiverClearsGateway", {{Step::Gateway, 3}, {Step::Receiver}}, 0, true, false},
};

// The row name becomes part of the test name, and googletest needs it to be unique within the
// suite and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Rules, OptionRulesTest, ::testing::ValuesIn(kOptionCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TWMessageTest, OptionsAfterGatewayKeepGatewayOptions) {
  TWMessage m("id");
  m.setGatewayOptions(5);
  // Leaves gateway mode but does not erase the 5 stored before, so the flag and the gateway
  // options have to be read separately.
  m.setOptions(2);
  EXPECT_FALSE(m.gateway());
  EXPECT_EQ(m.gatewayOptions(), 5u);
}

TEST(TWMessageTest, CopyKeepsEveryField) {
  TWMessage m("id-1");
  m.setOptions(5);
  m.setReceiver("r");
  m.setSender("s");
  m.setRetries(3);
  m.setData(Bytes{1, 2});
  m.setProfile(2);
  TWMessage copy(m);
  EXPECT_EQ(copy.identifier(), "id-1");
  EXPECT_EQ(copy.options(), 5u);
  EXPECT_EQ(copy.receiver(), "r");
  EXPECT_EQ(copy.retries(), 3);
  EXPECT_EQ(copy.data(), (Bytes{1, 2}));
  EXPECT_EQ(copy.profile(), 2u);
}

TEST(TWMessageTest, ToDictionaryHoldsOnlyPresentValues) {
  TWMessage empty("m0");
  EXPECT_EQ(Value(empty.toDictionary()), Value(makeMap({{"message_id", "m0"}})));

  TWMessage m("m1");
  m.setDictionary(makeMap({{"k", "v"}}));
  // Empty but present: the dictionary form reports the length, here 0, under the key spelled
  // "data_lenght", whereas the message above with no data has no such key.
  m.setData(Bytes{});
  m.setOptions(SendingOptionDirect);
  m.setSender("sender-uuid");
  m.setReceiver("receiver-uuid");
  EXPECT_EQ(Value(m.toDictionary()), Value(makeMap({{"dictionary", makeMap({{"k", "v"}})},
                                                    {"data_lenght", 0},
                                                    {"message_id", "m1"},
                                                    {"sending_options", 1},
                                                    {"sender_crc", "sender-uuid"},
                                                    {"receiver_crc", "receiver-uuid"}})));
}

// Neither the clear dictionary nor the encrypted bytes may appear, not even as a length: the whole
// map is the identifier and the options 1 + 4 = 5.
TEST(TWMessageTest, ToDictionaryNeverShowsEncryptedContent) {
  TWMessage m("m2");
  m.setDictionary(makeMap({{"secret", "text"}}));
  m.setOptions(SendingOptionDirect | SendingOptionEncrypted);
  m.setEncryptedData(Bytes{9, 9, 9});
  const Map d = m.toDictionary();
  EXPECT_EQ(d.find("dictionary"), d.end());
  EXPECT_EQ(Value(d), Value(makeMap({{"message_id", "m2"}, {"sending_options", 5}})));
}

struct GatewayCase {
  const char* name;
  std::chrono::nanoseconds sinceReference;
  const char* dateBytes;  // the float64, big-endian hex
};

class GatewayDictionaryTest : public ::testing::TestWithParam<GatewayCase> {};

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TEST_P(GatewayDictionaryTest, EncodesIdBytesAndWholeMilliseconds) {
  const GatewayCase& c = GetParam();
  const auto reference = std::chrono::system_clock::time_point(std::chrono::seconds(978307200));
  TWMessage m("AB");
  m.setEncryptedData(Bytes{0x01, 0x02, 0x03});
  const auto d = m.toGatewayDictionary(
      reference + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.sinceReference));
  ASSERT_TRUE(d);
  // Matches the 83 that opens the expected bytes, MessagePack's mark for a map of three. The
  // identifier goes out as raw bytes (c4, length 02, then 41 42), not as a string.
  EXPECT_EQ(d->size(), 3u);
  // {"date": float64, "id": bin "AB", "payload": bin 010203}, keys sorted.
  const std::string expected = std::string("83") + "a464617465" + "cb" + c.dateBytes + "a26964" + "c4024142" +
                               "a77061796c6f6164" + "c403010203";
  EXPECT_EQ(hex(msgpack::encode(Value(*d))), expected);
}

// Rounding goes towards the past: 10,000,900 microseconds are 10,000.9 ms and give 10,000, and
// -500 microseconds are -0.5 ms and give -1, where cutting off the fraction would give 0.
const GatewayCase kGatewayCases[] = {
    {"RoundsDown", std::chrono::microseconds(10'000'900), "40c3880000000000"},  // 10.0009 s -> 10000
    {"AtReference", std::chrono::nanoseconds(0), "0000000000000000"},
    {"BeforeReferenceRoundsDown", std::chrono::microseconds(-500), "bff0000000000000"},  // -0.5 ms -> -1
    {"LargeTime", std::chrono::seconds(788'000'000), "4266ef0eb9000000"},                  // 788e9 ms
};

INSTANTIATE_TEST_SUITE_P(Dates, GatewayDictionaryTest, ::testing::ValuesIn(kGatewayCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A plain dictionary is no substitute: without encrypted data the result is an empty optional.
TEST(TWMessageTest, GatewayDictionaryNeedsEncryptedData) {
  TWMessage m("x");
  m.setDictionary(makeMap({{"a", 1}}));
  EXPECT_FALSE(m.toGatewayDictionary(std::chrono::system_clock::time_point{}));
}

}  // namespace
}  // namespace tw
