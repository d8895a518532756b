// The link handshake as logic: version comparison, the exchange between a link's two ends with real
// key managers, refusals, and what a peer's content may and may not change.

#include "ble/BLEHandshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"

namespace tw::ble {
namespace {

using platform::DeviceContext;
using platform::DeviceScope;
using platform::sim::SimWorld;

// Runs the handshake without radio or link manager, by passing content maps directly between two
// End values. The fixture gives each end the key manager of its own simulated device, and deliver
// feeds every reply to the opposite end until one falls silent, noting what a host would be told.
// Tests open the exchange with start or build content by hand to play a faulty or forged peer.
// State carries over between calls, so the order of steps within a test matters.
constexpr const char* kUserC = "6a1c3e2f-0000-4000-8000-00000000000c";
constexpr const char* kUserP = "6a1c3e2f-0000-4000-8000-00000000000d";
constexpr const char* kStranger = "6a1c3e2f-0000-4000-8000-0000000000ee";

TEST(HandshakeVersions, NumericComparisonAndCompatibility) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Parts compare as numbers from the left: 0.1 beats 0.0.9 at the second part, leading zeros do
  // not count, and a version with an extra part is the larger when the rest is equal.
  const Case comparisons[] = {
      {"0.0.2", "0.0.2", 0},   {"0.0.10", "0.0.9", 1}, {"0.0.9", "0.0.10", -1}, {"0.0.02", "0.0.2", 0},
      {"0.1", "0.0.9", 1},     {"0.0.2", "0.0.2.1", -1}, {"1.0.0", "0.99.99", 1},
      // Runs longer than any integer type compare without overflow.
      {"0.0.99999999999999999999999", "0.0.99999999999999999999998", 1},
      {"0.0.2", "0.0.99999999999999999999999", -1},
  };
  for (const auto& c : comparisons) {
    EXPECT_EQ(compareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and a tie must stay 0.
    EXPECT_EQ(compareVersionStrings(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }

  struct Compat {
    std::optional<std::string> v, lcv;
    bool compatible;
  };
  // The remote's v must not be below the oldest version accepted here, and its lcv must not be
  // above the local 0.0.2. A version that is absent is no reason to refuse, so older or terse
  // content still passes.
  const Compat compat[] = {
      {"0.0.2", "0.0.2", true},
      {"0.0.10", "0.0.2", true},   // a newer remote that still speaks ours
      {"0.0.3", "0.0.3", false},   // a remote that no longer speaks ours
      {"0.0.1", "0.0.1", false},   // a remote older than we accept
      {std::nullopt, "0.0.2", true},
      {"0.0.2", std::nullopt, true},
      {"0.0.99999999999999999999999", "0.0.99999999999999999999999", false},
  };
  for (const auto& c : compat) {
    EXPECT_EQ(isLocalSDKVersionCompatibleWithVersion(c.v, c.lcv), c.compatible)
        << c.v.value_or("(none)") << " / " << c.lcv.value_or("(none)");
  }
}

// One end of a link: its handshake state and what it reported.
struct End {
  HandshakeState state;
  HandshakeContext context;
  std::vector<std::string> reports;
  bool removed = false;
  std::optional<std::int32_t> deviceType;
};

class HandshakeExchangeTest : public ::testing::Test {
 protected:
  HandshakeExchangeTest() {
    // The fields are the end's own user, the user its peer advertised (none here) and the key
    // manager.
    c.context = {kUserC, std::nullopt, &managerOf(devC)};
    p.context = {kUserP, std::nullopt, &managerOf(devP)};
  }

  static TWEncryptionManager& managerOf(DeviceContext& device) {
    // shared() depends on the device in scope. Without the scope both ends could not be given
    // separate managers, and a session made at one would not be told apart from the other's.
    DeviceScope scope(device);
    return TWEncryptionManager::shared();
  }

  // Delivers `content` to `to`; its reply goes back, and so on until an end has nothing to say.
  void deliver(Map content, End& to, End& from) {
    End* receiver = &to;
    End* sender = &from;
    // Each turn is one message. The bound turns two ends that keep answering each other into a
    // failure instead of an endless loop.
    for (int turns = 0; turns < 10; ++turns) {
      if (receiver->removed) return;  // a removed user's link carries nothing further
      HandshakeStep step = processHandshakeContent(content, receiver->state, receiver->context);
      if (step.deviceType) receiver->deviceType = step.deviceType;
      // Removal does not stop the turn, because a refusal may be in the same step's reply and the
      // other end still has to hear it.
      if (step.removeUser) receiver->removed = true;
      if (step.reportConnection) {
        // The prefix is read after the content was processed, so it shows whether a key was
        // confirmed by the time the connection was reported.
        receiver->reports.push_back(std::string(receiver->state.confirmedKey ? "secure " : "") + "connected " +
                                    *receiver->state.uuid);
      }
      if (step.reportSecureConnection) receiver->reports.push_back("secured " + *receiver->state.uuid);
      if (!step.reply) return;
      content = *step.reply;
      // The end that just received now speaks, so its reply goes to the former sender.
      std::swap(receiver, sender);
    }
    FAIL() << "the handshake did not settle";
  }

  void start() { deliver(*initialHandshakeContent(c.state, c.context), p, c); }

  // The world has to come first, since the device references below are initialized from it.
  SimWorld world;
  DeviceContext& devC = world.addDevice("c");
  DeviceContext& devP = world.addDevice("p");
  End c, p;
};

TEST_F(HandshakeExchangeTest, IdentifiesBothEndsThenSecuresOnRequest) {
  start();
  // Both ends learn each other's user from the single opening message and the replies it sets off.
  EXPECT_EQ(c.reports, (std::vector<std::string>{std::string("connected ") + kUserP}));
  EXPECT_EQ(p.reports, (std::vector<std::string>{std::string("connected ") + kUserC}));
  EXPECT_EQ(c.deviceType, 2);
  EXPECT_EQ(p.deviceType, 2);
  EXPECT_EQ(initialHandshakeContent(c.state, c.context), std::nullopt) << "nothing more to say once identified";

  // The host asks for a secure connection on the central's side.
  c.state.needsKey = true;
  auto ask = initialHandshakeContent(c.state, c.context);
  ASSERT_EQ(ask, makeMap({{"rq", HandshakeRequestKey}}));
  // The call above marked the request as in flight in c.state, so asking again yields nothing
  // until an answer releases it.
  EXPECT_EQ(initialHandshakeContent(c.state, c.context), std::nullopt) << "one key request in flight per link";
  deliver(*ask, p, c);
  EXPECT_TRUE(c.state.confirmedKey);
  EXPECT_TRUE(c.context.keys->existsSessionForUUID(kUserP));
  EXPECT_EQ(c.reports.back(), std::string("secured ") + kUserP);
  // Only the end that asked builds a session from the bundle, so the other one has no secure
  // connection to announce.
  EXPECT_EQ(p.reports.size(), 1u) << "the answering side reports nothing new";

  // A repeated information exchange reports nothing twice; a known session is secure at once.
  deliver(makeMap({{"rq", HandshakeRequestInfo}, {"rp", informationResponse(kUserC)}}), p, c);
  EXPECT_EQ(c.reports.size(), 2u);
  EXPECT_EQ(p.reports.size(), 1u);
}

TEST_F(HandshakeExchangeTest, StoredSessionReportsSecureConnectionAtOnce) {
  auto bundle = p.context.keys->generatePreKeyBundle();
  ASSERT_TRUE(bundle);
  // The session is stored at the central under the peripheral's user before any handshake. That is
  // why the central's connection is secure from its first report, while the peripheral, which
  // holds no session, reports a plain one.
  ASSERT_TRUE(c.context.keys->processReceivedSerializedPreKeyBundle(*bundle, kUserP));
  start();
  EXPECT_EQ(c.reports, (std::vector<std::string>{std::string("secure connected ") + kUserP,
                                                 std::string("secured ") + kUserP}));
  EXPECT_EQ(p.reports, (std::vector<std::string>{std::string("connected ") + kUserC}));
}

TEST_F(HandshakeExchangeTest, KeyResponsesAreTakenOnlyWhenAskedAndOnlyIntoRealSessions) {
  start();
  auto bundle = p.context.keys->generatePreKeyBundle();
  ASSERT_TRUE(bundle);
  // Unsolicited: ignored, no session built.
  deliver(makeMap({{"rp", makeMap({{"type", HandshakeResponseKey}, {"key", *bundle}})}}), c, p);
  EXPECT_FALSE(c.state.confirmedKey);
  // A bundle nobody asked for must not create a session, or a peer could choose the keys used for
  // its user.
  EXPECT_FALSE(c.context.keys->existsSessionForUUID(kUserP));

  // Asked for, but the bundle is garbage: the request is released and nothing claims security.
  c.state.needsKey = true;
  ASSERT_TRUE(initialHandshakeContent(c.state, c.context));
  deliver(makeMap({{"rp", makeMap({{"type", HandshakeResponseKey}, {"key", "not a bundle"}})}}), c, p);
  EXPECT_FALSE(c.state.confirmedKey);
  // needsKey stays set while the in-flight mark is cleared. If the mark stayed, no further request
  // could leave this link.
  EXPECT_FALSE(c.state.keyRequestInFlight);
  EXPECT_EQ(c.reports.size(), 1u) << "no secure connection reported";
  EXPECT_TRUE(initialHandshakeContent(c.state, c.context)) << "a new request may go out";
}

TEST_F(HandshakeExchangeTest, RepeatedKeyRequestsGetTheSameBundle) {
  start();
  const Map ask = makeMap({{"rq", HandshakeRequestKey}});
  // Both calls use the same p.state, as when a request is repeated on one link. The answer must
  // not change, so it does not matter which of the two the asking end takes.
  auto first = processHandshakeContent(ask, p.state, p.context);
  auto second = processHandshakeContent(ask, p.state, p.context);
  ASSERT_TRUE(first.reply && second.reply);
  EXPECT_EQ(*first.reply, *second.reply);
  EXPECT_EQ(first.reply->at("rp").find("type")->toInt64(), HandshakeResponseKey);
}

TEST_F(HandshakeExchangeTest, IncompatibleVersionsAreRefusedOnBothSidesWithoutReports) {
  // The central claims versions that pass no check.
  Map info = informationResponse(kUserC);
  // 0.0.1 is below the accepted 0.0.2, so the peripheral refuses. Its refusal travels back through
  // deliver and makes the central remove its user too.
  info["v"] = "0.0.1";
  info["lcv"] = "0.0.1";
  deliver(makeMap({{"rq", HandshakeRequestInfo}, {"rp", info}}), p, c);
  EXPECT_TRUE(p.removed);
  EXPECT_TRUE(c.removed);
  EXPECT_TRUE(p.reports.empty());
  EXPECT_TRUE(c.reports.empty()) << "a refusal with a compatible response reports nothing";
}

TEST_F(HandshakeExchangeTest, RefusalTogetherWithCompatibleResponseReportsNothing) {
  auto step = processHandshakeContent(
      makeMap({{"rq", HandshakeRequestRefused}, {"rp", informationResponse(kUserC)}}), p.state, p.context);
  // The response alone would identify the user and report a connection; the refusal beside it
  // takes precedence.
  EXPECT_TRUE(step.removeUser);
  EXPECT_FALSE(step.reportConnection);
  EXPECT_FALSE(step.reportSecureConnection);
}

TEST_F(HandshakeExchangeTest, ResponseTypeTwoAndUnknownCodes) {
  // A response of type 2 is answered by asking for information. The request code 9 is unknown and
  // adds nothing, as the second call shows, where an unknown response type leaves no reply at all.
  auto step = processHandshakeContent(makeMap({{"rp", makeMap({{"type", 2}})}, {"rq", 9}}), p.state, p.context);
  ASSERT_TRUE(step.reply);
  EXPECT_EQ(*step.reply, makeMap({{"rq", HandshakeRequestInfo}}));
  step = processHandshakeContent(makeMap({{"rp", makeMap({{"type", 7}})}, {"rq", 9}}), p.state, p.context);
  EXPECT_FALSE(step.reply);
}

TEST_F(HandshakeExchangeTest, ForgedOrMalformedContentChangesNothing) {
  start();
  // The exchange has already tied p to the central's user, and this copy is what each case is
  // compared with.
  const HandshakeState before = p.state;
  auto infoWith = [](const char* key, Value v) {
    // The helper starts from a complete response and replaces one entry, so a case shows what that
    // entry does. It also asks for information, which valid content would get answered.
    Map info = informationResponse(kStranger);
    info[key] = std::move(v);
    return makeMap({{"rq", HandshakeRequestInfo}, {"rp", info}});
  };
  Map ownUuid = informationResponse(kUserP);
  // One bad entry discards the whole content, including the request beside it. Among the cases, 2
  // to the power of 40 is a number but does not fit the 32-bit device type, and a version of 100
  // digits is text but not acceptable.
  const Map cases[] = {
      infoWith("uuid", kStranger),                // renaming a known user
      makeMap({{"rp", ownUuid}}),                 // claiming this device's user
      infoWith("uuid", "not-a-uuid"),
      infoWith("uuid", 42),
      infoWith("v", 2),
      infoWith("lcv", std::string(100, '1')),
      infoWith("dt", "2"),
      infoWith("dt", std::int64_t{1} << 40),
      makeMap({{"rq", "0"}}),
      makeMap({{"rp", "info"}}),
      makeMap({{"rp", makeMap({{"uuid", kUserC}})}}),  // no type
      makeMap({{"rp", makeMap({{"type", HandshakeResponseKey}, {"key", 5}})}}),
      makeMap({{"rp", makeMap({{"type", HandshakeResponseKey}})}}),
  };
  // The state is not reset between cases, so a change let through by one would still show in those
  // after it.
  for (const Map& content : cases) {
    auto step = processHandshakeContent(content, p.state, p.context);
    EXPECT_FALSE(step.reply) << Value(content).describe();
    EXPECT_FALSE(step.removeUser) << Value(content).describe();
    EXPECT_EQ(p.state.uuid, before.uuid);
    EXPECT_EQ(p.state.confirmedKey, before.confirmedKey);
  }
}

TEST_F(HandshakeExchangeTest, AdvertisedUserMustMatchTheHandshake) {
  c.context.advertisedUUID = kStranger;
  // An opening message already carries the sender's user, so the mismatch with the advertisement
  // shows on first contact. The user is removed without a reply, and no UUID is kept.
  auto step = processHandshakeContent(*initialHandshakeContent(p.state, p.context), c.state, c.context);
  EXPECT_TRUE(step.removeUser);
  EXPECT_FALSE(step.reply);
  EXPECT_FALSE(step.reportConnection);
  EXPECT_FALSE(c.state.uuid);

  // Upper-case text names the same user and is kept in the one lowercase form.
  End other;
  // Identification works without a key manager; the null pointer here only means that no session
  // can be looked up.
  other.context = {kUserC, std::string(kUserP), nullptr};
  Map info = informationResponse("6A1C3E2F-0000-4000-8000-00000000000D");
  step = processHandshakeContent(makeMap({{"rp", info}}), other.state, other.context);
  EXPECT_FALSE(step.removeUser);
  EXPECT_EQ(other.state.uuid, std::string(kUserP));
  EXPECT_TRUE(step.reportConnection);
}

TEST_F(HandshakeExchangeTest, InformationWithoutUuidLeavesTheLinkUnidentified) {
  Map info = informationResponse(kUserC);
  // A missing uuid is treated differently from a malformed one: the rest of the response is still
  // used, so the device type arrives, but no connection is reported while the user is unknown.
  info.erase("uuid");
  auto step = processHandshakeContent(makeMap({{"rp", info}}), p.state, p.context);
  EXPECT_FALSE(p.state.uuid);
  EXPECT_FALSE(step.reportConnection);
  EXPECT_EQ(step.deviceType, 2);
}

}  // namespace
}  // namespace tw::ble
