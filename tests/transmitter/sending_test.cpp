// Sending through scripted operators: validation, the attempts and their reports, the mesh
// hand-off, the gateway path and the binary-only path, and on which queue the host hears each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/ScriptedOperator.h"
#include "tests/support/TransmitterFixture.h"
#include "transmitter/TWTransmitter.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using test::ComponentLog;
using test::RecordingDelegate;
using test::ScriptedOperator;
using Outcome = ScriptedOperator::Outcome;

// kUserA is used where a user has to be nearby. kUserB is the usual receiver, which no test
// reports as nearby; its text is repeated in the expected "is not nearby" message below, so both
// must change together.
constexpr const char* kUserA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kUserB = "0b0b0b0b-0000-4000-8000-00000000000b";
// Its message text ends up inside the reports to the host, while its code 204 does not: the host
// sees code 50004 with "Writing timeout" at the end.
const Error kLinkError{"BLEManager", 204, "Writing timeout"};

// Builds the line that the recording delegate keeps for a failed message, for example "failed id-1
// 50004 some text", so one comparison covers identifier, code and wording.
std::string failure(const std::string& id, std::int64_t code, const std::string& text) {
  return "failed " + id + " " + std::to_string(code) + " " + text;
}

class SendingTest : public test::OneDeviceTransmitterTest {
 protected:
  // The delegate is in place before anything starts, and it learns the transmitter's queue so that
  // callsOffQueue() can list reports made elsewhere.
  std::shared_ptr<TWTransmitter> make(TransmitterComponents components) {
    auto t = TWTransmitter::create("app-key", device_.makeSerialQueue("transmitter"), std::move(components));
    t->setDelegate(delegate_);
    delegate_->watchQueue(t->transmitterQueue());
    return t;
  }
  // Starts a transmitter, lets the queued start work run and then forgets what the delegate heard,
  // so a test's expectations cover its own calls alone. The operator, forwarder and gateway of
  // this transmitter are then reachable through log_.
  std::shared_ptr<TWTransmitter> started(ConnectionMode mode = ConnectionModeAutomatic) {
    auto t = make(test::scriptedComponents(log_));
    t->startWithConnectionMode(mode);
    run();
    delegate_->clear();
    return t;
  }
  std::vector<std::string> forwarded() { return log_->lastForwarder()->callsStartingWith("forwardMessage"); }
};

// --- Refusals through the error argument --------------------------------------------------------------

struct RefusalCase {
  const char* name;
  ConnectionMode mode;
  // Makes the request; answers whether it was accepted.
  std::function<bool(TWTransmitter&, Error*)> call;
  std::int64_t code;
  const char* text;
};

const Map kDict = makeMap({{"k", 1}});
const Bytes kData{1, 2, 3};

// Option values add up bits: 1 direct, 2 mesh, 4 encrypted, 8 broadcast. So 12 with a receiver
// breaks two rules at once, and the text shows which is tested first. 3 with binary data alone is
// refused although it has the direct bit, and a broadcast (8) without a dictionary falls under the
// same rule as mesh.
const RefusalCase kRefusals[] = {
    {"NoContent", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendDictionary(std::nullopt, std::nullopt, kUserB, 1, e).has_value(); },
     50000, "Neither data or dictionary were provided"},
    // The encryption rule comes first, also with a receiver.
    {"EncryptedBroadcastWithReceiver", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendDictionary(kDict, std::string(kUserB), 12, e).has_value(); }, 50001,
     "A message can't be encrypted and broadcasted at the same time"},
    {"BroadcastWithReceiver", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendDictionary(kDict, std::string(kUserB), 8, e).has_value(); }, 50001,
     "A message can't have a receiver user and be broadcast type at the same time"},
    {"DataOnlyThroughMesh", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendDictionary(std::nullopt, kData, kUserB, 2, e).has_value(); }, 50003,
     "A message with just binary data can't be sent with mesh options."},
    {"DataOnlyBroadcast", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendDictionary(std::nullopt, kData, std::nullopt, 8, e).has_value(); },
     50003, "A message with just binary data can't be sent with mesh options."},
    {"BinaryOnlyThroughMesh", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendData(kData, std::string(kUserB), 3, e).has_value(); }, 50003,
     "A message with just binary data can't be sent with mesh options."},
    // The mesh never hands a packet back to its originator's device.
    {"MeshToOwnUser", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendDictionary(kDict, t.workingUUID(), SendingOptionMesh, e).has_value(); },
     50001, "A mesh message can't be addressed to this device's own user"},
    {"DirectAndMeshToOwnUser", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) {
       return t.sendDictionary(kDict, t.workingUUID(), SendingOptionDirect | SendingOptionMesh, e).has_value();
     },
     50001, "A mesh message can't be addressed to this device's own user"},
    {"GatewayWithoutDictionary", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.sendDictionaryThroughGateway(std::nullopt, 1, e).has_value(); }, 50000,
     "No dictionary was provided."},
    {"ConnectInAutomaticMode", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.connectToUser(kUserB, e); }, 50021,
     "This function is only available in OnDemand mode."},
    {"DisconnectInAutomaticMode", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.disconnectFromUser(kUserB, e); }, 50021,
     "This function is only available in OnDemand mode."},
    {"ConnectToUserNotNearby", ConnectionModeOnDemand,
     [](TWTransmitter& t, Error* e) { return t.connectToUser(kUserB, e); }, 50023,
     "User 0b0b0b0b-0000-4000-8000-00000000000b is not nearby."},
    {"SecureConnectionWithUnknownUser", ConnectionModeAutomatic,
     [](TWTransmitter& t, Error* e) { return t.establishSecureConnection(kUserB, e); }, 50003,
     "The indicated user is not available, so a secure connection can't be established."},
};

class RefusalTest : public SendingTest, public ::testing::WithParamInterface<RefusalCase> {};

// Makes the same request twice, with and without an error argument; a refusal must not depend on
// having somewhere to write the reason.
TEST_P(RefusalTest, ReturnsTheErrorAndDoesNothing) {
  const auto& c = GetParam();
  auto t = started(c.mode);
  Error e;
  EXPECT_FALSE(c.call(*t, &e));
  EXPECT_EQ(e, (Error{"Tarnwick transmitter", c.code, c.text}));
  EXPECT_FALSE(c.call(*t, nullptr));  // no error argument: still refused
  // Gives any work queued by the calls time to run, so the empty lists below mean that nothing was
  // started, not that it is still waiting.
  world_.advance(1s);
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("sendMessage"), IsEmpty());
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("connectToPeer"), IsEmpty());
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("disconnectFromPeer"), IsEmpty());
  EXPECT_THAT(forwarded(), IsEmpty());
  EXPECT_THAT(log_->lastGateway()->calls(), Not(Contains(::testing::StartsWith("sendMessage"))));
  EXPECT_THAT(delegate_->calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SendingTest, ConnectionLimitRefusesTheSixth) {
  auto t = started(ConnectionModeOnDemand);
  auto op = log_->lastOperator();
  // kUserA must be nearby, or the request would be refused for that reason, which has the same
  // code 50023 and differs in the text.
  op->reportNearby(kUserA);
  // Fills five places with other peers, so the request for kUserA would be the sixth connection.
  for (int i = 0; i < 5; ++i) op->reportConnected("peer-" + std::to_string(i));
  Error e;
  EXPECT_FALSE(t->connectToUser(kUserA, &e));
  EXPECT_EQ(e, (Error{"Tarnwick transmitter", 50023, "Maximum number of connections has been reached."}));
  EXPECT_THAT(op->callsStartingWith("connectToPeer"), IsEmpty());
}

// --- Refusals found on the transmitter queue ------------------------------------------------------------

struct QueueRefusalCase {
  const char* name;
  ConnectionMode mode;
  SendingOptions options;
  bool withReceiver;
  std::int64_t code;
  const char* text;
};

// These requests pass the checks made during the call; the mode, the session and the transmission
// type are looked at later. The last two rows share code 50008 and are told apart by their text.
// Nothing here sets up a session for kUserB, which is what the encrypted case relies on.
const QueueRefusalCase kQueueRefusals[] = {
    {"MeshInOnDemandMode", ConnectionModeOnDemand, SendingOptionMesh, false, 50024,
     "On-Demand mode only allows sending direct messages."},
    {"EncryptedWithoutSession", ConnectionModeAutomatic, SendingOptionDirect | SendingOptionEncrypted, true, 50008,
     "The message can't be encrypted because there isn't a key for this user or a secure connection has never been "
     "established before."},
    {"NoTransmissionType", ConnectionModeAutomatic, 0, true, 50008, "Indicate the transmission type for this packet."},
};

class QueueRefusalTest : public SendingTest, public ::testing::WithParamInterface<QueueRefusalCase> {};

// sendDictionary hands out an identifier, and the refusal comes later through the delegate under
// that same identifier, which is how a host can match the two.
TEST_P(QueueRefusalTest, ReachesTheHostOnTheQueue) {
  const auto& c = GetParam();
  auto t = started(c.mode);
  // A marker value: if the call wrote to the argument at all, even an empty error, the domain
  // would no longer match.
  Error e{"untouched", 0, ""};
  const auto id = t->sendDictionary(kDict, c.withReceiver ? std::optional<std::string>(kUserB) : std::nullopt,
                                    c.options, &e);
  ASSERT_TRUE(id);
  EXPECT_EQ(e.domain, "untouched");
  EXPECT_THAT(delegate_->calls(), IsEmpty());  // validation passed; the rest runs on the queue
  run();
  EXPECT_THAT(delegate_->calls(), ElementsAre(failure(*id, c.code, c.text)));
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("sendMessage"), IsEmpty());
  EXPECT_THAT(forwarded(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueRefusalTest, ::testing::ValuesIn(kQueueRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Attempts over one operator ---------------------------------------------------------------------

struct AttemptCase {
  const char* name;
  SendingOptions options;
  // Played back in order, one for each send the operator gets; a list with a single entry belongs
  // to a message settled by its first try.
  std::vector<ScriptedOperator::SendResponse> responses;
  std::size_t attempts;
  bool sent;
  const char* failureText;  // the one 50004 report, or none
  bool toMesh;
};

// A refusal is the operator's immediate answer to the send and may come with no error at all; the
// transmitter then uses a text of its own. It differs from failAfter(), where the send is accepted
// and the failure follows later.
ScriptedOperator::SendResponse refuse(std::optional<Error> e = kLinkError) {
  return {e ? Outcome::RefuseWithError : Outcome::Refuse, e, {}, nullptr};
}
ScriptedOperator::SendResponse succeedAfter(platform::Duration d) { return {Outcome::Succeed, std::nullopt, d, nullptr}; }
ScriptedOperator::SendResponse failAfter(platform::Duration d) { return {Outcome::Fail, kLinkError, d, nullptr}; }

// Two tries are the limit, whether the first ended in a refusal or in a later failure, and a first
// failure alone is not reported. After two, the host gets a single 50004 and the mesh bit decides
// what follows: hand-off to the forwarder with it, the end of the message without it.
const AttemptCase kAttempts[] = {
    {"Refuses", SendingOptionDirect | SendingOptionMesh, {refuse(), refuse()}, 2, false,
     "Error sending direct message. Writing timeout", true},
    {"RefusesWithoutError", SendingOptionDirect | SendingOptionMesh, {refuse(std::nullopt), refuse(std::nullopt)}, 2,
     false, "Error sending direct message. The operator did not accept the message.", true},
    {"AcceptsThenSucceeds", SendingOptionDirect | SendingOptionMesh, {succeedAfter(30ms)}, 1, true, nullptr, false},
    {"AcceptsThenFailsOnce", SendingOptionDirect | SendingOptionMesh, {failAfter(30ms), succeedAfter(30ms)}, 2, true,
     nullptr, false},
    {"RefusesThenSucceeds", SendingOptionDirect | SendingOptionMesh, {refuse(), succeedAfter(30ms)}, 2, true, nullptr,
     false},
    {"FailsTwice", SendingOptionDirect | SendingOptionMesh, {failAfter(30ms), failAfter(30ms)}, 2, false,
     "Error sending direct message. Writing timeout", true},
    {"FailsTwiceWithoutMeshBit", SendingOptionDirect, {failAfter(30ms), failAfter(30ms)}, 2, false,
     "Error sending direct message. Writing timeout", false},
};

class AttemptTest : public SendingTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(AttemptTest, TwoTriesThenOneReportAndTheMesh) {
  const auto& c = GetParam();
  auto t = started();
  auto op = log_->lastOperator();
  for (const auto& r : c.responses) op->scriptSend(r);
  const auto id = t->sendDictionary(kDict, std::string(kUserB), c.options);
  ASSERT_TRUE(id);

  // Up to the moment the message is settled: sent, or handed to the mesh (or dropped).
  const bool settled = world_.runUntil(
      [&] {
        // A failure report ends the wait just for cases without mesh; with mesh, the hand-off is
        // the moment to be timed, so the report does not count.
        return !delegate_->callsStartingWith("sent").empty() || !forwarded().empty() ||
               (!c.toMesh && !delegate_->callsStartingWith("failed").empty());
      },
      5s);
  ASSERT_TRUE(settled);
  const auto handOff = world_.now();
  if (c.toMesh) {
    EXPECT_TRUE(world_.runUntil([&] { return !delegate_->callsStartingWith("meshStarted").empty(); }, 1s));
    // handOff is the simulated time at which the forwarder got the message; the host hears of the
    // mesh start exactly 100 ms later.
    EXPECT_EQ(world_.now() - handOff, 100ms);
  }
  // Runs on well past the outcome, so a third try or a repeated report would show up in the counts
  // below.
  world_.advance(1s);

  EXPECT_THAT(op->callsStartingWith("sendMessage"), SizeIs(c.attempts));
  using Lines = std::vector<std::string>;
  EXPECT_EQ(delegate_->callsStartingWith("sent"), c.sent ? Lines{"sent " + *id} : Lines{});
  if (c.failureText) {
    EXPECT_THAT(delegate_->callsStartingWith("failed"), ElementsAre(failure(*id, 50004, c.failureText)));
  } else {
    EXPECT_THAT(delegate_->callsStartingWith("failed"), IsEmpty());
  }
  EXPECT_EQ(forwarded(), c.toMesh ? Lines{"forwardMessage " + *id} : Lines{});
  EXPECT_EQ(delegate_->callsStartingWith("meshStarted"), c.toMesh ? Lines{"meshStarted " + *id} : Lines{});
  // meshAdded belongs to messages sent straight to the mesh; one that falls back to it after
  // direct tries is announced with meshStarted instead.
  EXPECT_THAT(delegate_->callsStartingWith("meshAdded"), IsEmpty());
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AttemptTest, ::testing::ValuesIn(kAttempts),
                         [](const auto& p) { return std::string(p.param.name); });

// The second try runs on the thread of the failure report, not back on the transmitter queue.
TEST_F(SendingTest, RetryRunsOnTheReportingQueue) {
  auto t = started();
  auto op = log_->lastOperator();
  auto other = device_.makeSerialQueue("operator");
  op->scriptSend({Outcome::Fail, kLinkError, 30ms, other});
  op->scriptSend({Outcome::Succeed, std::nullopt, 30ms, other});
  const auto id = t->sendDictionary(kDict, std::string(kUserB), SendingOptionDirect);
  world_.advance(1s);
  // The first send ran on the transmitter queue, the second where the failure was reported, so an
  // operator has to accept sends from either. The host still gets its report on the transmitter
  // queue.
  EXPECT_THAT(op->sendsOnTransmitterQueue(), ElementsAre(true, false));
  EXPECT_THAT(delegate_->calls(), ElementsAre("sent " + *id));
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
}

// With no operator to try (stopped, or a mode without one) nothing is tried; a direct message hears
// that there was no medium, and one for the mesh that nothing could take it (no mesh start).
TEST_F(SendingTest, StoppedTransmitterReportsThatNothingTookTheMessage) {
  auto t = started();
  t->stop();
  run();
  delegate_->clear();
  const auto direct = t->sendDictionary(kDict, std::string(kUserB), SendingOptionDirect);
  const auto both = t->sendDictionary(kDict, std::string(kUserB), SendingOptionDirect | SendingOptionMesh);
  const auto mesh = t->sendDictionary(kDict, std::string(kUserB), SendingOptionMesh);
  world_.advance(1s);
  const std::string text = "The message could not be added to the mesh.";
  // The message with both bits gets the mesh text once, not a direct failure and a mesh failure.
  // The order of the three reports is left open.
  EXPECT_THAT(delegate_->calls(),
              UnorderedElementsAre(
                  failure(*direct, 50004, "Error sending direct message. There are no mediums available to send the packet."),
                  failure(*both, 50004, text), failure(*mesh, 50004, text)));
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("sendMessage"), IsEmpty());
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
}

TEST_F(SendingTest, ForwarderThatMakesNoPacketIsNoSuccess) {
  auto t = started();
  // With no packet produced, a hand-off counts as failed and the host hears neither meshAdded nor
  // meshStarted.
  log_->lastForwarder()->makesPackets = false;
  // Both refusals are used up by the second message; the first is for the mesh alone and does not
  // touch the operator.
  log_->lastOperator()->scriptSend(refuse());
  log_->lastOperator()->scriptSend(refuse());
  const auto mesh = t->sendDictionary(kDict, std::string(kUserB), SendingOptionMesh);
  const auto both = t->sendDictionary(kDict, std::string(kUserB), SendingOptionDirect | SendingOptionMesh);
  world_.advance(1s);
  const std::string text = "The message could not be added to the mesh.";
  // One report per packet: the direct failure already told the host about the second.
  EXPECT_THAT(delegate_->calls(),
              ElementsAre(failure(*mesh, 50004, text), failure(*both, 50004, "Error sending direct message. Writing timeout")));
}

// --- Mesh-only and broadcast messages -----------------------------------------------------------------

TEST_F(SendingTest, MeshAndBroadcastGoStraightToTheForwarder) {
  auto t = started();
  // Binary data is accepted for the mesh when a dictionary goes with it; the data is dropped and
  // the host is told by an event. The broadcast has no data, so there is one event for two
  // messages.
  const auto mesh = t->sendDictionary(kDict, kData, std::string(kUserB), SendingOptionMesh);
  const auto broadcast = t->sendDictionary(kDict, std::nullopt, std::nullopt, SendingOptionBroadcast);
  world_.advance(1s);
  EXPECT_THAT(forwarded(), ElementsAre("forwardMessage " + *mesh, "forwardMessage " + *broadcast));
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("sendMessage"), IsEmpty());
  // meshDidAddPacket comes at once on the queue; the event that the mesh carries no binary part is
  // queued behind it.
  EXPECT_THAT(delegate_->calls(),
              ElementsAre("meshAdded " + *mesh, "meshAdded " + *broadcast,
                          "event 9 Mesh messages can't contain binary data, the binary part will be discarded."));
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
  EXPECT_THAT(delegate_->callsStartingWith("meshStarted"), IsEmpty());
}

TEST_F(SendingTest, MessageCarriesWhatTheHostGave) {
  auto t = started();
  auto op = log_->lastOperator();
  // No encryption is asked for, so the message must reach the operator with its content in the
  // clear and encryptedData() unset. The sender is not an argument; the transmitter fills in its
  // own workingUUID().
  const auto id = t->sendDictionary(kDict, kData, std::string(kUserB), SendingOptionDirect, std::uint64_t{3});
  run();
  ASSERT_THAT(op->sentMessages(), SizeIs(1));
  const auto m = op->sentMessages()[0];
  EXPECT_EQ(m->identifier(), *id);
  EXPECT_EQ(m->dictionary(), kDict);
  EXPECT_EQ(m->data(), kData);
  EXPECT_EQ(m->receiver(), kUserB);
  EXPECT_EQ(m->sender(), t->workingUUID());
  EXPECT_EQ(m->options(), SendingOptionDirect);
  EXPECT_EQ(m->profile(), 3u);
  EXPECT_FALSE(m->encryptedData());
}

// Records 6 (direct send), 8 (mesh start, with the message id and the receiver) and 11 (gateway).
TEST_F(SendingTest, SendsWriteTheirRecords) {
  startLogging();
  auto t = started();
  // Two refusals use up the direct tries and send the message on to the mesh, so one call yields
  // both record 6 and record 8.
  log_->lastOperator()->scriptSend(refuse());
  log_->lastOperator()->scriptSend(refuse());
  const auto id = t->sendDictionary(kDict, std::string(kUserB), SendingOptionDirect | SendingOptionMesh);
  world_.advance(1s);
  const auto records = transmitterRecords();
  EXPECT_THAT(records, Contains("6 " + *id + " " + kUserB));
  EXPECT_THAT(records, Contains("8 " + *id + " " + kUserB));
  stopLogging();
}

// --- A failure from an operator that no longer belongs to the transmitter ---------------------------------

// A restart ends the sends its operators still carry, once each; what the earlier operator reports
// about them later changes nothing.
TEST_F(SendingTest, RestartEndsASendInFlightAndTheEarlierOperatorsLateFailureIsIgnored) {
  auto t = started();
  auto old = log_->lastOperator();
  auto oldForwarder = log_->lastForwarder();
  old->scriptSend(failAfter(200ms));
  const auto id = t->sendDictionary(kDict, std::string(kUserB), SendingOptionDirect | SendingOptionMesh);
  run();
  t->start();  // a restart before the failure arrives
  run();
  auto current = log_->lastOperator();
  ASSERT_NE(current, old);
  delegate_->clear();
  // Covers the 100 ms until the mesh start is announced and the earlier operator's failure at 200
  // ms. That failure must bring neither a report nor a try on the new operator.
  world_.advance(1s);
  EXPECT_THAT(delegate_->calls(), ElementsAre("meshStarted " + *id));
  EXPECT_THAT(current->callsStartingWith("sendMessage"), IsEmpty());
  // Handed to the forwarder that was running, which saved it for the next one.
  EXPECT_THAT(oldForwarder->callsStartingWith("forwardMessage"), ElementsAre("forwardMessage " + *id));
  EXPECT_THAT(forwarded(), IsEmpty());
}

// Every send an operator accepted ends in exactly one report, also when the transmitter stops
// before the outcome: a direct message fails with a stop error, one with the mesh bit goes to the
// mesh; the operator's late outcome is not reported again.
TEST_F(SendingTest, StopEndsEverySendInFlightInOneReport) {
  struct Case {
    const char* name;
    SendingOptions options;
    ScriptedOperator::SendResponse late;
    bool toMesh;
  };
  const Case cases[] = {
      {"direct, late success", SendingOptionDirect, succeedAfter(200ms), false},
      {"direct, late failure", SendingOptionDirect, failAfter(200ms), false},
      {"direct and mesh, late success", SendingOptionDirect | SendingOptionMesh, succeedAfter(200ms), true},
      {"direct and mesh, late failure", SendingOptionDirect | SendingOptionMesh, failAfter(200ms), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = started();
    auto op = log_->lastOperator();
    auto forwarder = log_->lastForwarder();
    op->scriptSend(c.late);
    const auto id = t->sendDictionary(kDict, std::string(kUserB), c.options);
    run();
    // The send has to be with the operator before the stop, or the case would test a message that
    // nothing had taken yet.
    ASSERT_THAT(op->callsStartingWith("sendMessage"), SizeIs(1));
    t->stop();
    world_.advance(1s);
    using Lines = std::vector<std::string>;
    if (c.toMesh) {
      // The delegate was not cleared after stop(), so this exact list also shows that stopping
      // adds no report of its own and the late outcome no second one.
      EXPECT_THAT(delegate_->calls(), ElementsAre("meshStarted " + *id));
      EXPECT_EQ(forwarder->callsStartingWith("forwardMessage"), Lines{"forwardMessage " + *id});
    } else {
      EXPECT_THAT(delegate_->calls(), ElementsAre(failure(*id, 50004,
                                                          "Error sending direct message. The transmitter stopped before "
                                                          "the message was sent.")));
      EXPECT_THAT(forwarder->callsStartingWith("forwardMessage"), IsEmpty());
    }
    EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
    delegate_->clear();
  }
}

// --- Binary-only sends ---------------------------------------------------------------------------------

TEST_F(SendingTest, BinaryOnlySendRunsOnTheQueueAndClaimsNoEncryption) {
  auto t = started();
  auto op = log_->lastOperator();
  Error e{"untouched", 0, ""};
  // Asks for 1 + 4 = 5, but binary-only content goes out unencrypted. The request is not refused;
  // the message arrives with options 1, so its bits do not claim an encryption that did not
  // happen.
  const auto id = t->sendData(kData, std::string(kUserB), SendingOptionDirect | SendingOptionEncrypted, &e);
  ASSERT_TRUE(id);
  EXPECT_EQ(e.domain, "untouched");
  EXPECT_THAT(op->callsStartingWith("sendMessage"), IsEmpty());  // not on the caller's thread
  run();
  ASSERT_THAT(op->sentMessages(), SizeIs(1));
  const auto m = op->sentMessages()[0];
  EXPECT_EQ(m->identifier(), *id);
  EXPECT_EQ(m->data(), kData);
  EXPECT_FALSE(m->dictionary());
  EXPECT_EQ(m->options(), SendingOptionDirect);
  EXPECT_EQ(m->sender(), t->workingUUID());
  EXPECT_EQ(m->receiver(), kUserB);
  // Nothing was scripted: a send without a script succeeds without delay, so run() is enough to
  // see the report.
  EXPECT_THAT(delegate_->calls(), ElementsAre("sent " + *id));
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
}

// --- Gateway --------------------------------------------------------------------------------------------

class GatewaySendingTest : public SendingTest {
 protected:
  // An end-to-end session for the gateway's reserved user, built from another device's bundle.
  void makeGatewaySession() {
    auto& relay = world_.addDevice("relay");
    std::optional<std::string> bundle;
    {
      // The bundle has to come from a device other than the one under test, and the scope makes
      // shared() answer for the relay while it is generated. The scope must close before the
      // bundle is processed, so that the session lands on the transmitter's own device.
      platform::DeviceScope scope(relay);
      bundle = TWEncryptionManager::shared().generatePreKeyBundle();
    }
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(TWEncryptionManager::shared().processReceivedSerializedPreKeyBundle(*bundle, "eef_krgq"));
  }
};

TEST_F(GatewaySendingTest, WithoutGatewaySessionFailsOnTheQueue) {
  auto t = started();
  // Accepted with an identifier: the missing session is found on the queue and reported with
  // 50008, as for a user without a key, but with a text of its own.
  const auto id = t->sendDictionaryThroughGateway(kDict, 1);
  ASSERT_TRUE(id);
  run();
  EXPECT_THAT(delegate_->calls(),
              ElementsAre(failure(*id, 50008, "The message can't be encrypted because there isn't a key for gateway "
                                              "transmission.")));
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
}

TEST_F(GatewaySendingTest, DictionaryThatIsNoJsonFailsWithoutThrowing) {
  auto t = started();
  // The session is set up so that a missing key can't be the reason for the failure.
  makeGatewaySession();
  // Raw bytes have no JSON form. The gateway content is serialized as JSON, so a value that
  // MessagePack could hold still fails here.
  const auto id = t->sendDictionaryThroughGateway(makeMap({{"blob", Bytes{1, 2}}}), 1);
  ASSERT_TRUE(id);
  run();
  EXPECT_THAT(delegate_->calls(),
              ElementsAre(failure(*id, 50004, "The message can't be encrypted because there is an issue serializing the "
                                              "dictionary.")));
  EXPECT_THAT(log_->lastGateway()->calls(), Not(Contains("sendMessage " + *id)));
}

TEST_F(GatewaySendingTest, EncryptedMessageGoesToTheGatewayAndFailsIntoTheMesh) {
  auto t = started();
  makeGatewaySession();
  startLogging();
  const auto id = t->sendDictionaryThroughGateway(makeMap({{"gateway-secret", 1}}), 2, std::uint64_t{1});
  ASSERT_TRUE(id);
  run();
  // Record 11, without the content: it travels encrypted.
  EXPECT_THAT(transmitterRecords(), Contains("11 " + *id + " *"));
  const auto logText = platform::readTextFile(*TemporalMeshLogFilePath(), 1 << 20);
  ASSERT_TRUE(logText);
  // The dictionary's key serves as a search word: its absence from the log text shows that the
  // content was not written in the clear.
  EXPECT_EQ(logText->find("gateway-secret"), std::string::npos) << *logText;
  stopLogging();
  auto gateway = log_->lastGateway();
  EXPECT_THAT(gateway->calls(), Contains("sendMessage " + *id));
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("sendMessage"), IsEmpty());
  // Handing the message to the gateway is not reported as sent; the host hears nothing until an
  // outcome comes.
  EXPECT_THAT(delegate_->calls(), IsEmpty());

  // The gateway's later failure: one 50020, then the mesh takes the message.
  auto message = std::make_shared<TWMessage>(*id);
  message->setGatewayOptions(2);
  message->setEncryptedData(Bytes{3, 1});
  // The test plays the gateway's part by calling the failure callback itself, with a message
  // rebuilt under the same identifier. The error's code 10 is replaced by 50020 in the report, and
  // its text is kept.
  t->messageSendingFailed(message, gateway, Error{"TWTransmitter", 10, "No internet"});
  world_.advance(1s);
  EXPECT_THAT(delegate_->calls(),
              ElementsAre(failure(*id, 50020, "Error sending gateway message. No internet"), "meshStarted " + *id));
  EXPECT_THAT(forwarded(), ElementsAre("forwardMessage " + *id));
  EXPECT_THAT(delegate_->callsOffQueue(), IsEmpty());
}

// --- Size estimate ----------------------------------------------------------------------------------------

TEST(TransmissionSize, EncryptionRoundsUpToWholeBlocksOf256) {
  // Text that does not compress, so each extra character adds one byte to the packed size.
  std::string text;
  // A fixed start value gives the same text on each run. The unsigned arithmetic wraps at 2^32 by
  // definition, and the higher bits are used because the low ones of such a generator repeat
  // quickly.
  std::uint32_t x = 12345;
  std::map<std::size_t, Map> bySize;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    text += static_cast<char>('!' + (x >> 16) % 90);
    Map d = makeMap({{"t", text}});
    // emplace keeps the first dictionary found for a size and ignores later ones of the same size.
    bySize.emplace(gzipCompress(msgpack::encode(Value(d))).size(), d);
  }
  // Needed before the lookups: operator[] would add an empty dictionary for a missing size, and
  // the checks would then measure the wrong content.
  ASSERT_TRUE(bySize.count(256) && bySize.count(257) && bySize.count(100));
  EXPECT_EQ(TWTransmitter::transmissionSizeFor(bySize[100], false), 100u);
  EXPECT_EQ(TWTransmitter::transmissionSizeFor(bySize[100], true), 256u);
  EXPECT_EQ(TWTransmitter::transmissionSizeFor(bySize[256], true), 256u);
  // One byte over a block costs a whole further block: 257 needs two, 2 x 256 = 512, while 256
  // fits exactly and stays 256.
  EXPECT_EQ(TWTransmitter::transmissionSizeFor(bySize[257], true), 512u);
  EXPECT_EQ(TWTransmitter::transmissionSizeFor(bySize[257], false), 257u);
}

}  // namespace
}  // namespace tw
