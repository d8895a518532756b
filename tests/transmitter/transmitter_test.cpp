/*
 * Runs a transmitter through identity changes, starts, stops, peer reports and radio changes on a
 * simulated device, with scripted operators and recording forwarders, gateway operators and
 * delegates around it. A test calls the transmitter or lets an operator report something, then
 * advances the simulated world so that the queued work runs and reaches the delegate. The checks
 * mostly compare recorded call lines in order, so the sequence and the exact text of host calls
 * are part of what is verified. The fixture's component log and delegate are shared by every
 * transmitter made through the short make(), which is why records are cleared before the step
 * under examination.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <chrono>

#include "foundation/Json.h"
#include "foundation/TWLogger.h"
#include "foundation/Uuid.h"
#include "platform/Files.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "security/KeychainUtil.h"
#include "tests/support/ScriptedOperator.h"
#include "tests/support/TransmitterFixture.h"
#include "transmitter/TWTransmitter.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::ComponentLog;
using test::RecordingDelegate;

// A whole line as RecordingDelegate writes it: the word event, the code, then the description. The
// tests compare full lines, so a change to the description text breaks them as well as a change to
// the code.
constexpr const char* kStarted = "event 1 The transmitter was started.";
// Comes in addition to the started event: a start while started records this line first and event
// 1 once the new components are up.
constexpr const char* kAlreadyStarted = "event 3 The transmitter was already started.";
// Expected lines are built by appending these ids to a verb such as "connected ", so they have to
// match the recorded text character for character.
constexpr const char* kUserA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kUserB = "0b0b0b0b-0000-4000-8000-00000000000b";
constexpr const char* kUserC = "0c0c0c0c-0000-4000-8000-00000000000c";

// Parses the text and compares it with its own lowercase rendering. For "ABCDEF01-..." the
// rendering begins with "abcdef01-", which differs from the input, so uppercase letters give false
// even when the parser takes them.
bool isLowercaseUuid(const std::string& s) {
  const auto u = Uuid::parse(s);
  return u && u->lowercaseString() == s;
}

// Adds the construction of transmitters to the one-device fixture. The world, the radio, the log
// and the delegate come from the base class and live as long as the test.
class TransmitterTest : public test::OneDeviceTransmitterTest {
 protected:
  // Builds a transmitter on the given device with its own serial queue. The device is current only
  // until this returns, so a caller that starts a transmitter on a device other than the fixture's
  // opens a scope of its own. The transmitter holds the delegate weakly, so the caller has to keep
  // it alive.
  std::shared_ptr<TWTransmitter> make(platform::DeviceContext& device, const std::shared_ptr<ComponentLog>& log,
                                      const std::shared_ptr<TWTransmitterDelegate>& delegate) {
    platform::DeviceScope scope(device);
    auto t = TWTransmitter::create("app-key", device.makeSerialQueue("transmitter"), test::scriptedComponents(log));
    t->setDelegate(delegate);
    return t;
  }
  // Two transmitters made this way share one log and one delegate, and lastOperator() then returns
  // whichever operator was built last, whatever transmitter it belongs to.
  std::shared_ptr<TWTransmitter> make() { return make(device_, log_, delegate_); }
};

// --- Construction and identity -------------------------------------------------------------------

TEST_F(TransmitterTest, ConstructionWithoutKeyThrows) {
  EXPECT_THROW(TWTransmitter::create(std::nullopt), InternalInconsistencyException);
  EXPECT_THROW(TWTransmitter::create(std::string()), InternalInconsistencyException);
  // Without an argument the key comes from the current device's default. None is set yet, so this
  // has to stay ahead of setApiKey below, after which the same call succeeds.
  EXPECT_THROW(TWTransmitter::create(), InternalInconsistencyException);
  // EXPECT_THROW gives no access to the exception, so the text is checked in a second attempt.
  // Nothing here fails if no exception comes; the checks above cover that.
  try {
    TWTransmitter::create(std::nullopt);
  } catch (const InternalInconsistencyException& e) {
    EXPECT_STREQ(e.what(), "TWTransmitter: an API key must be provided.");
  }
  TWTransmitter::setApiKey("default-key");
  auto t = TWTransmitter::create();
  EXPECT_EQ(t->appKey(), "default-key");
}

// The default key is stored for the device that is current when it is set. With "b" current the
// key of "a" is not found, and construction without a key throws.
TEST_F(TransmitterTest, DefaultKeyBelongsToItsDevice) {
  TWTransmitter::setApiKey("key-of-a");
  auto& other = world_.addDevice("b");
  // Covers the fixture's scope for the rest of the test, which makes "b" the current device when
  // create looks for a default key.
  platform::DeviceScope scope(other);
  EXPECT_THROW(TWTransmitter::create(), InternalInconsistencyException);
}

TEST_F(TransmitterTest, WorkingUuidIsLowercaseAndSurvivesRelaunch) {
  std::string first;
  {
    // The block ends this transmitter before the relaunch, so the second one can know the identity
    // only from what was stored.
    auto t = make();
    ASSERT_TRUE(t->workingUUID());
    first = *t->workingUUID();
    EXPECT_TRUE(isLowercaseUuid(first)) << first;
    EXPECT_TRUE(t->hasSession());
    EXPECT_EQ(TWKeychainStorage::stringForKey(kWorkingUUIDKeychainKey), first);
  }
  // The relaunch stands for a new process on the same device. The radio is attached again
  // afterwards, as the fixture's constructor did at first.
  world_.relaunch(device_);
  radio_.attach(device_);
  auto t = make();
  EXPECT_EQ(t->workingUUID(), first);
  EXPECT_TRUE(t->hasSession());
}

// A keychain that does not answer at construction says nothing about what is stored: the
// identity stays, and is read once the keychain answers again.
TEST_F(TransmitterTest, LockedKeychainAtConstructionKeepsTheStoredIdentity) {
  std::string stored;
  {
    auto t = make();
    stored = *t->workingUUID();
  }
  world_.relaunch(device_);
  radio_.attach(device_);
  auto& keychain = world_.keychain(device_);
  // Locked before construction, so that the constructor's own read of the identity goes
  // unanswered.
  keychain.lock();
  auto t = make();
  // No identity at all is the right answer here. A newly generated one would replace the stored
  // identity under which peers know this device.
  EXPECT_FALSE(t->workingUUID());
  keychain.unlock();
  // The same object recovers: once the keychain answers, asking for the identity yields the stored
  // one without another construction. The next check shows that nothing was written over it in the
  // meantime.
  EXPECT_EQ(t->workingUUID(), stored);
  EXPECT_EQ(TWKeychainStorage::stringForKey(kWorkingUUIDKeychainKey), stored);
  EXPECT_TRUE(t->hasSession());

  // A confirmed absence still makes a new identity.
  TWKeychainStorage::saveString(std::nullopt, kWorkingUUIDKeychainKey);
  world_.relaunch(device_);
  radio_.attach(device_);
  auto fresh = make();
  ASSERT_TRUE(fresh->workingUUID());
  EXPECT_NE(*fresh->workingUUID(), stored);
  EXPECT_TRUE(fresh->hasSession());
}

// A new session has to clear the relay state of the old one by one of two routes: through the
// running forwarder, or through the components' file reset when no forwarder exists.
TEST_F(TransmitterTest, SessionChangeResetsTheRelayStateWithOrWithoutForwarder) {
  int fileResets = 0;
  auto components = test::scriptedComponents(log_);
  // The callback counts the direct file resets. It refers to a local variable declared before the
  // transmitter, which therefore outlives it.
  components.resetMeshRelayFiles = [&] { ++fileResets; };
  auto t = TWTransmitter::create("app-key", device_.makeSerialQueue("transmitter"), components);
  t->setDelegate(delegate_);
  const int atConstruction = fileResets;  // a fresh installation generates its session
  t->generateSession();
  // Not started yet, so there is no forwarder and the reset goes to the files. If construction
  // left the count at 1, it is 2 now.
  EXPECT_EQ(fileResets, atConstruction + 1);
  t->start();
  run();
  t->generateSession();
  // With a forwarder running the count stays where it was, since the forwarder does the reset
  // itself. No run() comes in between, so the forwarder seen in the next check is still that of
  // the first start and not that of the restart.
  EXPECT_EQ(fileResets, atConstruction + 1);
  EXPECT_THAT(log_->lastForwarder()->calls(), ::testing::Contains("resetForwardData"));
}

// One text offered as an identity and the expected result. The stored text stays null for a
// refused row, and the test reads it only for accepted ones.
struct AdoptCase {
  const char* name;
  const char* text;
  bool accepted;
  const char* stored;  // when accepted
};

class AdoptIdentityTest : public TransmitterTest, public ::testing::WithParamInterface<AdoptCase> {};

// An accepted text must appear both in the transmitter and in the keychain. A refused one must
// leave the identity made at construction in place, which is why it is read beforehand.
TEST_P(AdoptIdentityTest, TakesOnlyUuidTextInLowercase) {
  auto t = make();
  const auto before = t->workingUUID();
  EXPECT_EQ(t->generateTarnwickSessionWithUUID(GetParam().text), GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_EQ(t->workingUUID(), GetParam().stored);
    EXPECT_EQ(TWKeychainStorage::stringForKey(kWorkingUUIDKeychainKey), GetParam().stored);
  } else {
    EXPECT_EQ(t->workingUUID(), before);
  }
}

// The first two rows differ only in letter case and lead to the same stored text, so one identity
// cannot exist in two spellings. The other rows are refused outright: nothing is trimmed or
// repaired, not even the braces around an otherwise valid UUID.
const AdoptCase kAdoptCases[] = {
    {"Uppercase", "ABCDEF01-2345-4678-89AB-CDEF01234567", true, "abcdef01-2345-4678-89ab-cdef01234567"},
    {"Lowercase", "abcdef01-2345-4678-89ab-cdef01234567", true, "abcdef01-2345-4678-89ab-cdef01234567"},
    {"Empty", "", false, nullptr},
    {"NotHex", "zzzzzzzz-2345-4678-89ab-cdef01234567", false, nullptr},
    {"Braced", "{abcdef01-2345-4678-89ab-cdef01234567}", false, nullptr},
    {"PathLike", "../../etc/passwd", false, nullptr},
};

// The row's name becomes the end of the test's name, so GoogleTest needs it to be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Texts, AdoptIdentityTest, ::testing::ValuesIn(kAdoptCases),
                         [](const auto& p) { return std::string(p.param.name); });

// On a running transmitter a new session implies a stop and a start, because operators, forwarder
// and gateway operator receive the identity when they are set up.
TEST_F(TransmitterTest, GenerateSessionRestartsUnderTheNewIdentity) {
  auto t = make();
  t->start();
  run();
  const auto oldUuid = *t->workingUUID();
  // Kept because the restart builds another forwarder, after which lastForwarder() no longer leads
  // to the one that has to be reset.
  auto oldForwarder = log_->lastForwarder();
  t->generateSession();
  run();
  const auto newUuid = *t->workingUUID();
  EXPECT_NE(newUuid, oldUuid);
  EXPECT_TRUE(isLowercaseUuid(newUuid));
  EXPECT_TRUE(t->isStarted());
  EXPECT_THAT(oldForwarder->calls(), ::testing::Contains("resetForwardData"));
  // The restart built a new operator that received one session id only, the new one. A second line
  // here would mean that it had been set up with the old identity first.
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("setSessionUUID"), ElementsAre("setSessionUUID " + newUuid));
  EXPECT_EQ(log_->lastForwarder()->uuid, newUuid);
  // Two plain starts and no event 3: the change of session ends the running state before it starts
  // again, so the host does not see a start while started.
  EXPECT_THAT(delegate_->callsStartingWith("event"), ElementsAre(kStarted, kStarted));
}

// Both ways of forgetting the identity leave a transmitter that refuses to start until a new one
// is generated.
class DestroyedIdentityTest : public TransmitterTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses the call: true for destroySession, false for destroyTarnwickSession. Both
// must stop the running transmitter and remove the identity from memory and from the keychain.
TEST_P(DestroyedIdentityTest, StartWithoutIdentityDoesNothing) {
  auto t = make();
  t->start();
  run();
  if (GetParam()) {
    t->destroySession();
  } else {
    t->destroyTarnwickSession();
  }
  run();
  EXPECT_FALSE(t->isStarted());
  EXPECT_FALSE(t->workingUUID());
  EXPECT_FALSE(t->hasSession());
  EXPECT_FALSE(TWKeychainStorage::stringForKey(kWorkingUUIDKeychainKey));
  // The first start built one operator. The refused start below must leave the count there, which
  // shows that it ended before any component was made.
  const auto built = log_->operators.size();
  delegate_->clear();

  t->start();
  run();
  EXPECT_FALSE(t->isStarted());
  EXPECT_EQ(log_->operators.size(), built);
  EXPECT_THAT(delegate_->calls(), IsEmpty());

  // The refusal is not permanent. A new identity is all that is missing, and the next start
  // reports event 1 as usual.
  t->generateSession();
  t->start();
  run();
  EXPECT_TRUE(t->isStarted());
  EXPECT_THAT(delegate_->calls(), ElementsAre(kStarted));
}

INSTANTIATE_TEST_SUITE_P(Ways, DestroyedIdentityTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "DestroySession" : "DestroyTarnwickSession"; });

// There is no separate setter for the private delegate. It is the ordinary delegate seen as the
// richer type, so it appears and disappears with setDelegate.
TEST_F(TransmitterTest, PrivateDelegateFollowsTheDelegate) {
  class PrivateDelegate : public TWTransmitterPrivateDelegate {
   public:
    void didFailConnectingToUser(TWTransmitter&, const std::string&, const Error&) override {}
    void didSendDirectPacket(TWTransmitter&, const std::string&) override {}
    void didFailForPacket(TWTransmitter&, const std::string&, const Error&) override {}
    void didReceiveDictionary(TWTransmitter&, const std::optional<Map>&, const std::optional<Bytes>&,
                              const std::string&, const std::string&, bool, bool) override {}
    void didDetectNearbyUser(TWTransmitter&, const std::string&) override {}
    void userIsNotAvailable(TWTransmitter&, const std::string&) override {}
    void didDetectConnectionWithUser(TWTransmitter&, const std::string&) override {}
    void didDetectDisconnectionWithUser(TWTransmitter&, const std::string&) override {}
    void TWDictionaryReceived(const std::optional<Map>&, const std::optional<Bytes>&, const std::string&,
                              const std::string&, const std::optional<Map>&, bool, bool) override {}
  };
  auto t = make();
  auto p = std::make_shared<PrivateDelegate>();
  t->setDelegate(p);
  EXPECT_EQ(t->privateDelegate(), p);
  t->setDelegate(delegate_);
  // A RecordingDelegate is not a private delegate, so the earlier one must not linger once it is
  // replaced.
  EXPECT_FALSE(t->privateDelegate());
  EXPECT_EQ(t->delegate(), delegate_);
  // Held weakly.
  auto weak = std::weak_ptr<RecordingDelegate>(delegate_);
  // Drops the fixture's reference, the last strong one. If the transmitter owned its delegate, the
  // weak pointer would not expire.
  delegate_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(t->delegate());
}

// --- Start and stop ----------------------------------------------------------------------------------

TEST_F(TransmitterTest, StartGivesOperatorsTheirSettersInOrder) {
  auto t = make();
  run();
  const std::string uuid = *t->workingUUID();
  t->start();
  EXPECT_FALSE(t->isStarted());  // the work runs on the transmitter queue
  run();
  // Setup happens in a fixed order, and the list below compares the complete record: delegate,
  // identity and queue are in place before the operator opens, because from then on it may report.
  // It is asked whether it works under status 8 before it is enabled, and it does, as that is the
  // Bluetooth bit it requires by default.
  ASSERT_EQ(log_->operators.size(), 1u);
  EXPECT_THAT(log_->lastOperator()->calls(),
              ElementsAre("setDelegate", "setEncryptionManager", "setSessionUUID " + uuid, "setBaseUUID app-key",
                          "setTransmitterQueue", "setConnectionMode 0", "worksUnderStatus 8", "setEnabled 1",
                          "openTransactions"));
  EXPECT_THAT(log_->lastGateway()->calls(),
              ElementsAre("setUserId " + uuid, "setAppKey app-key", "setDelegate", "setNetworkStatus 8"));
  EXPECT_EQ(log_->lastForwarder()->uuid, uuid);
  // Delegate, source and profile are set before the forwarder looks through its packets, so that
  // anything it finds there can already be reported.
  EXPECT_THAT(log_->lastForwarder()->calls(),
              ElementsAre("setMeshDelegate", "setMeshSource", "setTransmitterProfile 0", "discardInvalidPackets"));
  EXPECT_THAT(delegate_->calls(), ElementsAre(kStarted));
  EXPECT_TRUE(t->isStarted());
  EXPECT_FALSE(t->nearbyPeers());  // automatic mode keeps no nearby list
}

// The profile, the mode and the on-demand flag are read before run(), so they must be set by the
// call itself, on the caller's thread. The components see the same values only when the queued
// start runs.
TEST_F(TransmitterTest, StartRecordsProfileAndModeAtOnce) {
  auto t = make();
  t->startWithProfile(2, ConnectionModeOnDemand);
  EXPECT_EQ(t->profile(), 2u);
  EXPECT_EQ(t->connectionMode(), ConnectionModeOnDemand);
  EXPECT_TRUE(t->isOnDemandConnection());
  run();
  EXPECT_EQ(t->profileValues(), createProfileValues(2));
  EXPECT_THAT(log_->lastOperator()->callsStartingWith("setConnectionMode"), ElementsAre("setConnectionMode 1"));
  EXPECT_THAT(log_->lastForwarder()->callsStartingWith("setTransmitterProfile"),
              ElementsAre("setTransmitterProfile 2"));
  // On demand the list exists and is empty. In automatic mode there is no list at all, so a caller
  // has to tell an absent list from an empty one.
  ASSERT_TRUE(t->nearbyPeers());
  EXPECT_THAT(*t->nearbyPeers(), IsEmpty());
}

// An operator that cannot work does not make the start fail. It is disabled and left unopened, and
// the host hears both that an interface is needed and the operator's own error, before the started
// event.
TEST_F(TransmitterTest, OperatorThatCannotWorkReportsItsInterfaceError) {
  radio_.setPowered(device_, false);
  auto t = make();
  run();  // the radio reports it is off: bit 8 goes
  t->start();
  run();
  EXPECT_THAT(log_->lastOperator()->calls(), ::testing::Contains("setEnabled 0"));
  EXPECT_THAT(log_->lastOperator()->calls(), ::testing::Not(::testing::Contains("openTransactions")));
  // The operator's interface error reaches the host as an event with the error's code and
  // description: error 7 from the scripted operator turns into "event 7" with the same text.
  EXPECT_THAT(delegate_->calls(), ElementsAre("needsInterfaceActivation",
                                              "event 7 The bluetooth interface needs to be enabled.", kStarted));
  EXPECT_TRUE(t->isStarted());
  EXPECT_THAT(t->meshForwarderAvailableOpertators(), IsEmpty());
  // The operator stays listed as disabled instead of being thrown away, so that it can be opened
  // later without a restart when its interface returns.
  EXPECT_EQ(t->meshForwarderDisabledOpertators().size(), 1u);
}

// A start without radio and a second start would give a full delegate the activation request, the
// notice of another interface and events 7, 3 and 1. This one declares no optional call, so its
// record must stay empty.
TEST_F(TransmitterTest, OptionalCallsAreMadeOnlyWhenImplemented) {
  radio_.setPowered(device_, false);
  auto quiet = std::make_shared<RecordingDelegate>(0);
  auto t = make(device_, log_, quiet);
  run();
  t->start();
  run();
  t->start();
  run();
  EXPECT_THAT(quiet->calls(), IsEmpty());
}

// Every optional host call that a running transmitter makes goes only to a delegate that declares
// it, and is made when declared.
TEST_F(TransmitterTest, OptionalHostCallsFollowTheDelegatesDeclaration) {
  using Trigger = std::function<void(TWTransmitter&, test::ScriptedOperator&)>;
  // A message from kUserB as the mesh would hand it over. The test passes it straight to the
  // transmitter's mesh callbacks, without a forwarder in between.
  const auto meshMessage = [](const std::string& id) {
    auto m = std::make_shared<TWMessage>(id);
    m->setSender(std::string(kUserB));
    m->setOptions(SendingOptionMesh);
    m->setDictionary(makeMap({{"k", 1}}));
    return m;
  };
  const Map dictionary = makeMap({{"k", 1}});
  // Pairs one optional call with something that causes it. The line is the prefix of the call's
  // record, which allows counting it among other calls made by the same trigger.
  struct Case {
    const char* name;
    TWTransmitterDelegate::OptionalCall call;
    const char* line;  // how the call's record starts
    Trigger trigger;
  };
  const Case cases[] = {
      {"a message straight to the mesh", TWTransmitterDelegate::kMeshDidAddPacket, "meshAdded ",
       [&](TWTransmitter& t, test::ScriptedOperator&) { t.sendDictionary(dictionary, std::string(kUserB), SendingOptionMesh); }},
      {"a failed direct message to the mesh", TWTransmitterDelegate::kMeshDidStartProcessForPacket, "meshStarted ",
       [&](TWTransmitter& t, test::ScriptedOperator& op) {
         test::ScriptedOperator::SendResponse refuse;
         refuse.outcome = test::ScriptedOperator::Outcome::Refuse;
         // A send without a scripted response is accepted and succeeds. With a single refusal a
         // second attempt would go through, and the message would not be left to the mesh.
         for (int i = 0; i < 2; ++i) op.scriptSend(refuse);
         t.sendDictionary(dictionary, std::string(kUserB), SendingOptionDirect | SendingOptionMesh);
       }},
      {"a delivery confirmed", TWTransmitterDelegate::kDidReachDestinationForPacket, "reached ",
       [&](TWTransmitter& t, test::ScriptedOperator&) { t.meshDidDeliverMessage(meshMessage("m-reached")); }},
      {"packets discarded", TWTransmitterDelegate::kMeshDidDiscardPackets, "discarded ",
       [](TWTransmitter& t, test::ScriptedOperator&) { t.meshDidNotForwardMeshIDs({"m-discarded"}); }},
      {"a packet rejected by size", TWTransmitterDelegate::kMeshDidRejectPacketBySize, "rejected ",
       [&](TWTransmitter& t, test::ScriptedOperator&) { t.meshDidRejectMessageBySize(meshMessage("m-rejected")); }},
      {"a host event", TWTransmitterDelegate::kDidOccurEvent, "event 6 ",
       [](TWTransmitter&, test::ScriptedOperator& op) { op.reportBackgroundPeer(); }},
      {"a connection without a session", TWTransmitterDelegate::kShouldConnectSecurelyWithUser, "shouldConnectSecurely ",
       [](TWTransmitter&, test::ScriptedOperator& op) { op.reportConnected(kUserA); }},
      {"a secure connection", TWTransmitterDelegate::kDidDetectSecureConnectionWithUser, "secure ",
       [](TWTransmitter&, test::ScriptedOperator& op) {
         // The peer has to be connected first, since a secure report about an unknown peer is
         // ignored.
         op.reportConnected(kUserA);
         op.reportSecure(kUserA);
       }},
  };
  for (const Case& c : cases) {
    // The declared round sets just the bit under test, the other round sets every optional bit
    // except that one. Together they show that the call depends on its own bit and on no
    // neighbouring one.
    for (const bool declared : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (declared ? ", declared" : ", not declared"));
      auto log = std::make_shared<ComponentLog>();
      auto delegate = std::make_shared<RecordingDelegate>(declared ? c.call : TWTransmitterDelegate::kAllOptionalCalls & ~c.call);
      // Makes the delegate answer yes when asked about a secure connection, so the case without a
      // session goes on to a request to the operator.
      delegate->answerSecure = true;
      auto t = make(device_, log, delegate);
      t->start();
      run();
      delegate->clear();
      c.trigger(*t, *log->lastOperator());
      // Much longer than the 20 ms of run(), so that delayed work set off by the trigger also has
      // time to finish before the count.
      world_.advance(1s);
      EXPECT_EQ(delegate->callsStartingWith(c.line).size(), declared ? 1u : 0u) << ::testing::PrintToString(delegate->calls());
      // Without the declaration the host is not asked, and the absence of an answer counts as no:
      // the operator receives no request, although this delegate would have agreed.
      if (c.call == TWTransmitterDelegate::kShouldConnectSecurelyWithUser) {
        EXPECT_EQ(log->lastOperator()->callsStartingWith("establishSecure").size(), declared ? 1u : 0u);
      }
      // Ends the round on the shared device before the next transmitter starts there, which would
      // otherwise find another interface running.
      t->stop();
      run();
    }
  }
}

// The scripted components build operators for modes 0 and 1 only, so mode 7 gives none. The start
// still completes, with an empty operator list and not an absent one, and the host is asked for an
// interface because no operator is working.
TEST_F(TransmitterTest, ModeWithoutOperatorStillStarts) {
  auto t = make();
  t->startWithConnectionMode(static_cast<ConnectionMode>(7));
  run();
  EXPECT_TRUE(log_->operators.empty());
  ASSERT_TRUE(t->messageOperators());
  EXPECT_THAT(*t->messageOperators(), IsEmpty());
  EXPECT_TRUE(t->isStarted());
  EXPECT_THAT(delegate_->calls(), ElementsAre("needsInterfaceActivation", kStarted));
}

TEST_F(TransmitterTest, StartWhileStartedEndsTheOldComponentsFirst) {
  auto t = make();
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  // The old components are kept by hand, because after the second start the log's last entries are
  // the new ones.
  auto oldOp = log_->lastOperator();
  auto oldForwarder = log_->lastForwarder();
  oldOp->reportNearby(kUserB);
  oldOp->reportConnected(kUserA);
  run();
  delegate_->clear();

  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  // The order matters to a host: the two notices come first, then the peers of the old start
  // leave, and only then is the new start reported. A host that drops peers on these calls ends
  // with an empty list when event 1 arrives.
  EXPECT_THAT(delegate_->calls(), ElementsAre("anotherInterfaceStarted", kAlreadyStarted,
                                              std::string("disconnected ") + kUserA, std::string("lost ") + kUserB,
                                              kStarted));
  EXPECT_THAT(oldOp->calls(), ::testing::Contains("closeTransactions"));
  EXPECT_THAT(oldForwarder->calls(), ::testing::Contains("saveState"));
  ASSERT_EQ(log_->operators.size(), 2u);
  EXPECT_NE(log_->lastOperator(), oldOp);
  EXPECT_EQ(log_->gateways.size(), 2u);
  EXPECT_THAT(t->activePeers(), IsEmpty());
  EXPECT_FALSE(t->isUserNearby(kUserB));
}

TEST_F(TransmitterTest, StopReportsEveryDisconnectionAndLoss) {
  auto t = make();
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  auto op = log_->lastOperator();
  // kUserA is both nearby and connected, kUserB only nearby and kUserC only connected. kUserC
  // connects before kUserA, so that the order of the list can be told from the order of the names.
  op->reportNearby(kUserA);
  op->reportNearby(kUserB);
  op->reportConnected(kUserC);
  op->reportConnected(kUserA);
  run();
  EXPECT_THAT(t->activePeers(), ElementsAre(kUserC, kUserA));
  EXPECT_TRUE(t->isUserAvailable(kUserA));
  delegate_->clear();

  t->stop();
  run();
  // Disconnections come first, in the order in which the peers connected, then losses in the order
  // in which they were seen. kUserA was in both lists and leaves twice, once from each.
  EXPECT_THAT(delegate_->calls(),
              ElementsAre(std::string("disconnected ") + kUserC, std::string("disconnected ") + kUserA,
                          std::string("lost ") + kUserA, std::string("lost ") + kUserB));
  EXPECT_FALSE(t->isStarted());
  EXPECT_THAT(t->activePeers(), IsEmpty());
  ASSERT_TRUE(t->nearbyPeers());
  EXPECT_THAT(*t->nearbyPeers(), IsEmpty());
  // Closing is the last thing the operator hears and saving the last thing the forwarder hears, so
  // nothing is asked of either once it has been shut down.
  EXPECT_EQ(op->calls().back(), "closeTransactions");
  EXPECT_EQ(log_->lastForwarder()->calls().back(), "saveState");
  EXPECT_FALSE(t->meshForwarder());
  EXPECT_TRUE(t->gatewayOperator());  // the gateway operator stays

  delegate_->clear();
  t->stop();  // stopping a stopped transmitter reports nothing
  t->start();
  run();
  // The start after a stop is an ordinary one: neither event 3 nor the notice of another interface
  // appears.
  EXPECT_THAT(delegate_->calls(), ElementsAre(kStarted));
}


// A transport may report from its own thread as soon as it is open, while the start still runs: the
// peers it reports are kept, on a first start as on a start while started, and leave as usual.
TEST_F(TransmitterTest, PeersReportedAsTheOperatorOpensAreKept) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "start while started" : "first start");
    auto log = std::make_shared<ComponentLog>();
    auto delegate = std::make_shared<RecordingDelegate>();
    // The log applies this to each operator it builds before the transmitter sees it. In the
    // restart round the old and the new operator therefore both report the same two peers while
    // they open.
    log->configure = [](test::ScriptedOperator& op) {
      op.setOnOpen([](test::ScriptedOperator& o) {
        o.reportNearby(kUserA);
        o.reportConnected(kUserB);
      });
    };
    auto t = make(device_, log, delegate);
    // The peers of the first start have to be cleared and the same peers, reported anew by the
    // second operator, kept. Clearing the lists after opening would lose them.
    if (restart) {
      t->startWithConnectionMode(ConnectionModeOnDemand);
      run();
    }
    t->startWithConnectionMode(ConnectionModeOnDemand);
    run();
    EXPECT_TRUE(t->isUserNearby(kUserA));
    EXPECT_THAT(t->activePeers(), ElementsAre(kUserB));
    EXPECT_TRUE(t->isUserAvailable(kUserB));
    delegate->clear();
    log->lastOperator()->reportDisconnected(kUserB);
    log->lastOperator()->reportLost(kUserA);
    run();
    // The loss reaches the host before the disconnection although it was reported second, so the
    // order of these two calls does not follow the order of the reports.
    EXPECT_THAT(delegate->calls(), ElementsAre(std::string("lost ") + kUserA, std::string("disconnected ") + kUserB));
    t->stop();
    run();
  }
}
// Reports count only from the operators of the current start: a replaced or stopped operator
// invents no peers, and a peer it once reached is not kept online through it. The gateway
// operator belongs to no start and outlives a stop, so what it reports still counts.
TEST_F(TransmitterTest, ReportsOfReplacedOrStoppedOperatorsAreIgnored) {
  auto t = make();
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  auto old = log_->lastOperator();
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  auto current = log_->lastOperator();
  ASSERT_NE(current, old);
  delegate_->clear();

  // None of the three may create a peer or reach the host, although the old operator still exists
  // and still has its delegate.
  old->reportNearby(kUserB);
  old->reportConnected(kUserC);
  old->reportBackgroundPeer();
  run();
  EXPECT_FALSE(t->isUserNearby(kUserB));
  EXPECT_THAT(t->activePeers(), IsEmpty());
  EXPECT_THAT(delegate_->calls(), IsEmpty());

  // If the old operator's report counted as a second link to kUserA, the disconnection from the
  // current one would leave the peer active. The peer must go at once, with one disconnection
  // reported.
  current->reportConnected(kUserA);
  old->reportConnected(kUserA);
  current->reportDisconnected(kUserA);
  run();
  EXPECT_THAT(t->activePeers(), IsEmpty());
  EXPECT_THAT(delegate_->callsStartingWith("disconnected"), ElementsAre(std::string("disconnected ") + kUserA));

  // Reported nearby twice, listed once.
  current->reportNearby(kUserB);
  current->reportNearby(kUserB);
  ASSERT_TRUE(t->nearbyPeers());
  EXPECT_THAT(*t->nearbyPeers(), ElementsAre(kUserB));

  t->stop();
  run();
  delegate_->clear();
  current->reportConnected(kUserA);
  run();
  EXPECT_THAT(t->activePeers(), IsEmpty());
  EXPECT_THAT(delegate_->calls(), IsEmpty());
  auto gatewayMessage = std::make_shared<TWMessage>("gw-1");
  gatewayMessage->setGatewayOptions(1);
  // Names the gateway operator as the one that reports. It is the only operator left after the
  // stop, and the result is an ordinary sent call to the host.
  t->messageHasBeenSent(gatewayMessage, t->gatewayOperator());
  run();
  EXPECT_THAT(delegate_->calls(), ElementsAre("sent gw-1"));
}

// An operator whose reports no longer count, because a restart replaced it, a stop ended it or it
// is listed but disabled, reaches no host call and changes no list with any report: a message, a
// nearby user or its loss, a connection, a secure connection, a disconnection, a background peer.
TEST_F(TransmitterTest, NoReportOfAReplacedStoppedOrDisabledOperatorReachesTheHost) {
  // The ways in which an operator loses its right to report. The rounds share every stale report,
  // and only the state expected of the replacement differs.
  enum class Stale { Replaced, Stopped, Disabled };
  const std::pair<const char*, Stale> cases[] = {
      {"replaced by a restart", Stale::Replaced},
      {"stopped", Stale::Stopped},
      {"listed but disabled", Stale::Disabled},
  };
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    // The disabled round switches the radio off, so each round powers it again and allows time for
    // the notice. Without this, a round placed after it would begin with a disabled operator.
    radio_.setPowered(device_, true);
    world_.advance(2s);
    auto log = std::make_shared<ComponentLog>();
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->answerSecure = true;
    auto t = make(device_, log, delegate);
    t->startWithConnectionMode(ConnectionModeOnDemand);
    run();
    auto stale = log->lastOperator();
    switch (how) {
      case Stale::Replaced:
        t->startWithConnectionMode(ConnectionModeOnDemand);
        run();
        // What the stale operator might take away.
        log->lastOperator()->reportNearby(kUserB);
        // The stale operator below reports the loss of kUserB and the disconnection of kUserA, so
        // the replacement has to hold both peers for wrongly accepted reports to show.
        log->lastOperator()->reportConnected(kUserA);
        break;
      case Stale::Stopped:
        t->stop();
        break;
      case Stale::Disabled:
        radio_.setPowered(device_, false);
        world_.advance(2s);
        ASSERT_TRUE(t->messageOperators());
        // The operator must still be the listed one here. This shows that being listed is not
        // enough for its reports to count: it also has to be enabled.
        ASSERT_THAT(*t->messageOperators(), ElementsAre(stale));
        ASSERT_FALSE(stale->enabled());
        break;
    }
    run();
    const bool replaced = how == Stale::Replaced;
    delegate->clear();
    stale->clearCalls();

    auto message = std::make_shared<TWMessage>("m-stale");
    message->setSender(std::string(kUserC));
    message->setDictionary(makeMap({{"k", 1}}));
    message->setOptions(SendingOptionDirect);
    // kUserC is unknown everywhere and would appear if a report got through. kUserB and kUserA
    // belong to the replacement, if there is one, and would disappear or turn secure.
    stale->reportReceived(message);
    stale->reportNearby(kUserC);
    stale->reportLost(kUserB);
    stale->reportConnected(kUserC);
    stale->reportSecure(kUserA);
    stale->reportDisconnected(kUserA);
    stale->reportBackgroundPeer();
    run();
    EXPECT_THAT(delegate->calls(), IsEmpty());
    // The delegate would agree to a secure connection, so an accepted connection report would show
    // up here as a request back to the stale operator.
    EXPECT_THAT(stale->calls(), IsEmpty());
    EXPECT_FALSE(t->isUserNearby(kUserC));
    // Only the replaced round has a new operator with peers, and they must survive. In the stopped
    // and disabled rounds the expected lists are empty.
    EXPECT_EQ(t->isUserNearby(kUserB), replaced);
    EXPECT_EQ(t->activePeers(), replaced ? std::vector<std::string>{kUserA} : std::vector<std::string>{});
    EXPECT_FALSE(t->isSecureConnection(kUserA));
    t->stop();
    run();
  }
}

// An operator is published (and used by sends, the mesh and host requests) only once it has its
// delegate and is open. A host call that an opening operator triggers is queued rather than made
// inside the start, under its lock: another thread that needs that lock is not held up meanwhile.
TEST_F(TransmitterTest, OperatorsArePublishedOpenAndTheirEarlyReportsReachTheHostOutsideTheStart) {
  // Checks from inside a host call whether the transmitter's lock is free, by having another
  // thread call something that takes it.
  class ProbingDelegate : public RecordingDelegate {
   public:
    std::weak_ptr<TWTransmitter> transmitter;
    std::atomic<bool> otherThreadWaited{false};
    void didDetectNearbyUser(TWTransmitter& t, const std::string& uuid) override {
      RecordingDelegate::didDetectNearbyUser(t, uuid);
      auto self = transmitter.lock();
      if (!self) return;
      // Any lifecycle notice takes the lock; becoming active again does nothing here.
      auto other = std::async(std::launch::async, [self] { self->appDidEnterForeground(); });
      // A call made under the lock would keep the other thread waiting beyond the 300 ms. The
      // time-out turns what would be a deadlock into a failed check.
      if (other.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout) otherThreadWaited = true;
      // The destructor of a future from std::async waits for its task. Destroying it here could
      // block this call on a thread that waits for the lock held around it, so it is kept and
      // collected at the end of the test.
      pending.push_back(std::move(other));
    }
    std::vector<std::future<void>> pending;
  };
  auto delegate = std::make_shared<ProbingDelegate>();
  auto log = std::make_shared<ComponentLog>();
  std::vector<bool> publishedWhenOpened;
  std::weak_ptr<TWTransmitter> weak;
  log->configure = [&](test::ScriptedOperator& op) {
    op.setOnOpen([&](test::ScriptedOperator& o) {
      // A weak pointer, so that the callback stored in the operator does not keep the transmitter
      // alive. It is assigned before the start, and operators are built no earlier than that.
      auto t = weak.lock();
      const auto ops = t ? t->messageOperators() : std::nullopt;
      // Looks for the opening operator in the public list and records the answer. False is
      // expected: at this moment a send from another thread must not find an operator that is not
      // open yet.
      publishedWhenOpened.push_back(ops && std::find(ops->begin(), ops->end(), o.shared_from_this()) != ops->end());
      o.reportNearby(kUserA);
    });
  };
  auto t = make(device_, log, delegate);
  weak = t;
  delegate->transmitter = t;
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  // Waits for the helper threads, so that they have finished with the transmitter before the
  // checks and the end of the test.
  for (auto& f : delegate->pending) f.get();
  EXPECT_THAT(publishedWhenOpened, ElementsAre(false));
  EXPECT_FALSE(delegate->otherThreadWaited);
  EXPECT_THAT(delegate->callsStartingWith("nearby"), ElementsAre(std::string("nearby ") + kUserA));
  EXPECT_TRUE(t->isUserNearby(kUserA));
  ASSERT_TRUE(t->messageOperators());
  EXPECT_THAT(*t->messageOperators(), ElementsAre(log->lastOperator()));
}

TEST_F(TransmitterTest, AnotherInterfaceIsDetectedWithinOneDeviceOnly) {
  auto& deviceB = world_.addDevice("b");
  radio_.attach(deviceB);
  auto logB = std::make_shared<ComponentLog>();
  auto delegateB = std::make_shared<RecordingDelegate>();
  auto delegateA2 = std::make_shared<RecordingDelegate>();

  auto a1 = make();
  // On the same device as a1 but with a delegate of its own, so that the notices of the two can be
  // told apart.
  auto a2 = make(device_, log_, delegateA2);
  auto b = make(deviceB, logB, delegateB);
  a1->start();
  run();
  {
    // The transmitter of "b" is started with its own device current, since the fixture's scope
    // would otherwise make "a" the current one.
    platform::DeviceScope scope(deviceB);
    b->start();
  }
  run();
  // A transmitter is already running on "a", yet no notice of another interface appears, so the
  // flag belongs to the device and not to the process.
  EXPECT_THAT(delegateB->calls(), ElementsAre(kStarted));

  a2->start();
  run();
  EXPECT_THAT(delegateA2->calls(), ElementsAre("anotherInterfaceStarted", kStarted));

  // A stop of a started transmitter clears the device's flag.
  a1->stop();
  run();
  delegateA2->clear();
  a2->stop();
  run();
  a2->start();
  run();
  EXPECT_THAT(delegateA2->calls(), ElementsAre(kStarted));
}

// Destruction does the technical part of a stop, closing the operator and saving the forwarder's
// state, but makes no host call, even though a peer was still connected.
TEST_F(TransmitterTest, DestructionClosesWithoutReporting) {
  auto t = make();
  t->start();
  run();
  auto op = log_->lastOperator();
  auto forwarder = log_->lastForwarder();
  op->reportConnected(kUserA);
  run();
  delegate_->clear();
  t.reset();
  run();
  EXPECT_THAT(delegate_->calls(), IsEmpty());
  EXPECT_EQ(op->calls().back(), "closeTransactions");
  EXPECT_EQ(forwarder->calls().back(), "saveState");

  auto next = make();
  next->start();
  run();
  EXPECT_THAT(delegate_->calls(), ElementsAre(kStarted));  // the flag went with the started transmitter
}

// No run() comes before the reset, so the start, the stop and the save are still queued when the
// transmitter goes. The queued work must neither keep it alive nor touch it afterwards, and so no
// operator is ever built.
TEST_F(TransmitterTest, WorkQueuedBeforeDestructionDoesNothing) {
  auto t = make();
  t->start();
  t->stop();
  t->saveState();
  t.reset();
  run();
  EXPECT_TRUE(log_->operators.empty());
  EXPECT_THAT(delegate_->calls(), IsEmpty());
}

TEST_F(TransmitterTest, LifecycleWritesTransmitterRecords) {
  // Logging has to be on before construction, because the record of the generated session is
  // written there.
  startLogging();
  auto t = make();  // a fresh installation: a session is generated (record 2)
  t->start();       // record 0
  run();
  log_->lastOperator()->reportConnected(kUserA);  // record 4
  run();
  t->stop();  // records 1 and 5
  run();
  // The stop is recorded before the disconnections that it causes, so record 1 stands ahead of
  // record 5. The peer's id follows the event number in the records that concern a peer.
  EXPECT_THAT(transmitterRecords(), ElementsAre("2", "0", std::string("4 ") + kUserA, "1", std::string("5 ") + kUserA));
}

// --- Peers ---------------------------------------------------------------------------------------------

TEST_F(TransmitterTest, ConnectAndDisconnectFollowTheModeAndTheLists) {
  auto t = make();
  Error e;
  // Nothing has been started, so the mode is still the automatic one, in which connections are not
  // the host's to make or end. Both requests fail, whatever the peer lists hold.
  EXPECT_FALSE(t->connectToUser(kUserA, &e));
  EXPECT_EQ(e, (Error{"Tarnwick transmitter", 50021, "This function is only available in OnDemand mode."}));
  EXPECT_FALSE(t->disconnectFromUser(kUserA, &e));

  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  auto op = log_->lastOperator();
  EXPECT_FALSE(t->connectToUser(kUserA, &e));
  EXPECT_EQ(e.localizedDescription, std::string("User ") + kUserA + " is not nearby.");
  // No run() follows: the nearby list is updated on the reporting thread, and the next request
  // already finds the peer.
  op->reportNearby(kUserA);
  EXPECT_TRUE(t->connectToUser(kUserA, &e));
  EXPECT_TRUE(t->disconnectFromUser(kUserA));
  EXPECT_THAT(op->callsStartingWith("connectToPeer"), ElementsAre(std::string("connectToPeerWithUUID ") + kUserA));
  EXPECT_THAT(op->callsStartingWith("disconnectFromPeer"),
              ElementsAre(std::string("disconnectFromPeerWithUUID ") + kUserA));

  // The earlier request for kUserA was never confirmed by a report, so these are the only active
  // peers: peer-0 to peer-4, five in all. The limit is then reached, and a peer that is nearby is
  // refused all the same.
  for (int i = 0; i < 5; ++i) op->reportConnected("peer-" + std::to_string(i));
  EXPECT_FALSE(t->connectToUser(kUserA, &e));
  EXPECT_EQ(e, (Error{"Tarnwick transmitter", 50023, "Maximum number of connections has been reached."}));
}

TEST_F(TransmitterTest, ConnectRequestsWithoutOperatorDoNothing) {
  // On demand with a component set that builds no operator.
  auto components = test::scriptedComponents(log_);
  components.makeOperators = [](ConnectionMode) { return std::vector<MessageOperatorPtr>{}; };
  auto t = TWTransmitter::create("app-key", device_.makeSerialQueue("transmitter"), components);
  t->setDelegate(delegate_);
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  // Filled with a recognisable value beforehand. Code 0 afterwards shows that the refusal left the
  // error untouched, so a caller cannot rely on an error being set whenever the result is false.
  Error e{"none", 0, ""};
  EXPECT_FALSE(t->disconnectFromUser(kUserA, &e));
  EXPECT_EQ(e.code, 0);
}

TEST_F(TransmitterTest, PeerReachedThroughTwoReportsIsOneRecord) {
  auto t = make();
  t->start();
  run();
  auto op = log_->lastOperator();
  op->reportConnected(kUserA);
  // The repeated report adds neither a record nor a second host call, but the forwarder is asked
  // again for packets waiting for this peer, hence two checks below. One disconnection then ends
  // the single record.
  op->reportConnected(kUserA);
  run();
  EXPECT_THAT(t->activePeers(), ElementsAre(kUserA));
  EXPECT_THAT(delegate_->callsStartingWith("connected"), ElementsAre(std::string("connected ") + kUserA));
  EXPECT_THAT(log_->lastForwarder()->callsStartingWith("checkForForwardCache"), ::testing::SizeIs(2));
  op->reportDisconnected(kUserA);
  run();
  EXPECT_THAT(t->activePeers(), IsEmpty());
  EXPECT_THAT(delegate_->callsStartingWith("disconnected"), ElementsAre(std::string("disconnected ") + kUserA));
}

TEST_F(TransmitterTest, SecureConnectionIsReportedOncePerPeerRecord) {
  delegate_->answerSecure = true;
  auto t = make();
  t->start();
  run();
  auto op = log_->lastOperator();
  op->reportConnected(kUserA);
  run();
  EXPECT_THAT(op->callsStartingWith("establishSecure"), ElementsAre(std::string("establishSecureConnectionWithUUID ") + kUserA));
  // The state turns secure with the first report. The repetition, and the report about a peer that
  // is not connected, change nothing.
  op->reportSecure(kUserA);
  op->reportSecure(kUserA);
  op->reportSecure(kUserB);  // unknown: ignored
  run();
  EXPECT_TRUE(t->isSecureConnection(kUserA));
  EXPECT_THAT(delegate_->callsStartingWith("secure"), ElementsAre(std::string("secure ") + kUserA));

  op->reportDisconnected(kUserA);
  // The disconnection ended the old record, so the new one may report its secure state again. This
  // connection arrives secure already, and the separate report after it adds no further line: one
  // per record, two in total.
  op->reportConnected(kUserA, /*secure=*/true);
  op->reportSecure(kUserA);
  run();
  EXPECT_THAT(delegate_->callsStartingWith("connected"),
              ElementsAre(std::string("connected ") + kUserA, std::string("connected ") + kUserA));
  EXPECT_THAT(delegate_->callsStartingWith("secure"),
              ElementsAre(std::string("secure ") + kUserA, std::string("secure ") + kUserA));
}

TEST_F(TransmitterTest, SecureConnectionRequestGoesToEveryEnabledOperator) {
  auto components = test::scriptedComponents(log_);
  std::vector<std::shared_ptr<test::ScriptedOperator>> ops;
  components.makeOperators = [&ops](ConnectionMode) {
    ops = {std::make_shared<test::ScriptedOperator>(), std::make_shared<test::ScriptedOperator>(),
           std::make_shared<test::ScriptedOperator>()};
    // This operator needs Wi-Fi while the device offers only Bluetooth. The two share no bit, so
    // the start leaves it disabled.
    ops[1]->setRequiredBits(NetworkOptionWifi);  // stays disabled
    return std::vector<MessageOperatorPtr>(ops.begin(), ops.end());
  };
  auto t = TWTransmitter::create("app-key", device_.makeSerialQueue("transmitter"), components);
  t->setDelegate(delegate_);
  t->start();
  run();
  ops[2]->reportConnected(kUserA);
  run();
  // True means only that the request was taken. It reaches the operators on the transmitter queue,
  // after the next run().
  EXPECT_TRUE(t->establishSecureConnection(kUserA));
  EXPECT_THAT(ops[0]->callsStartingWith("establishSecure"), IsEmpty());  // queued
  run();
  const std::string request = std::string("establishSecureConnectionWithUUID ") + kUserA;
  // The peer was reported by the third operator alone, yet the first gets the request too: it goes
  // to the enabled operators without regard to which of them reached the peer.
  EXPECT_THAT(ops[0]->callsStartingWith("establishSecure"), ElementsAre(request));
  EXPECT_THAT(ops[1]->callsStartingWith("establishSecure"), IsEmpty());
  EXPECT_THAT(ops[2]->callsStartingWith("establishSecure"), ElementsAre(request));

  // Once secure, a request only makes sure the host has heard it, once.
  ops[2]->reportSecure(kUserA);
  run();
  delegate_->clear();
  // Still answers true, but sends no new request and makes no host call, as the host already heard
  // of the secure state from the report above.
  EXPECT_TRUE(t->establishSecureConnection(kUserA));
  run();
  EXPECT_THAT(ops[0]->callsStartingWith("establishSecure"), ElementsAre(request));
  EXPECT_THAT(delegate_->calls(), IsEmpty());
}

TEST_F(TransmitterTest, SecureStateTurnsWithoutTheOptionalReport) {
  auto quiet = std::make_shared<RecordingDelegate>(0);
  auto t = make(device_, log_, quiet);
  t->start();
  run();
  auto op = log_->lastOperator();
  op->reportConnected(kUserA);
  op->reportSecure(kUserA);
  run();
  // The state belongs to the peer's record and does not depend on whether the host wants to hear
  // of it.
  EXPECT_TRUE(t->isSecureConnection(kUserA));
  EXPECT_THAT(quiet->callsStartingWith("secure"), IsEmpty());
  EXPECT_THAT(op->callsStartingWith("establishSecure"), IsEmpty());
}

TEST_F(TransmitterTest, OperatorReportsReachTheHost) {
  auto t = make();
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  auto op = log_->lastOperator();
  auto plain = std::make_shared<TWMessage>("m-plain");
  plain->setSender(std::string(kUserA));
  plain->setDictionary(makeMap({{"k", 1}}));
  plain->setOptions(SendingOptionDirect);
  auto undecryptable = std::make_shared<TWMessage>("m-enc");
  undecryptable->setSender(std::string(kUserA));
  undecryptable->setOptions(SendingOptionDirect | SendingOptionEncrypted);
  undecryptable->setEncryptedData(Bytes{4, 1, 2, 3});
  // A readable dictionary beside the encrypted content. It must not be handed on in place of
  // content that could not be decrypted.
  undecryptable->setDictionary(makeMap({{"stale", 1}}));
  delegate_->clear();

  op->reportConnectFailed(kUserB);
  op->reportReceived(plain);
  op->reportReceived(undecryptable);
  op->reportBackgroundPeer();
  run();
  EXPECT_THAT(delegate_->calls(),
              ElementsAre(std::string("connectFailed ") + kUserB + " 50023",
                          std::string("received m-plain from ") + kUserA + " dictionary {\"k\": 1} data 0 broadcast 0 mesh 0",
                          // The undecryptable one is dropped, not handed on under the claimed sender.
                          "event 6 A nearby peer was detected meanwhile the app was in background."));
}

TEST_F(TransmitterTest, MeshBroadcastsFollowBroadcastReception) {
  auto t = make();
  t->start();
  run();
  auto broadcast = std::make_shared<TWMessage>("b1");
  broadcast->setSender(std::string(kUserA));
  broadcast->setOptions(SendingOptionBroadcast);
  broadcast->setDictionary(makeMap({{"k", 1}}));
  t->setBroadcastReceptionEnabled(false);
  // True although the host gets nothing: the message counts as received, and only its delivery to
  // the host is suppressed. The same message is delivered once reception is enabled, so the
  // suppressed one was not remembered as already handed over.
  EXPECT_TRUE(t->meshDidReceiveMessage(broadcast));
  run();
  EXPECT_THAT(delegate_->callsStartingWith("received"), IsEmpty());
  t->setBroadcastReceptionEnabled(true);
  EXPECT_TRUE(t->meshDidReceiveMessage(broadcast));
  run();
  EXPECT_THAT(delegate_->callsStartingWith("received"),
              ElementsAre(std::string("received b1 from ") + kUserA + " dictionary {\"k\": 1} data 0 broadcast 1 mesh 1"));

  auto encrypted = std::make_shared<TWMessage>("e1");
  encrypted->setSender(std::string(kUserA));
  encrypted->setOptions(SendingOptionMesh | SendingOptionEncrypted);
  encrypted->setEncryptedData(Bytes{4, 9});
  EXPECT_FALSE(t->meshDidReceiveMessage(encrypted));  // no session: dropped
}

// --- Application notices -----------------------------------------------------------------------------

void post(const char* name) { platform::NotificationCenter::current().post(name, nullptr); }

TEST_F(TransmitterTest, BackgroundStopsAndActiveRestarts) {
  auto t = make();
  t->startWithConnectionMode(ConnectionModeOnDemand);
  run();
  auto op = log_->lastOperator();
  op->reportNearby(kUserA);
  op->reportConnected(kUserB);
  run();
  delegate_->clear();

  // Without background mode this amounts to a stop: the peers are reported as gone, in the same
  // order as for stop().
  post(platform::kApplicationDidEnterBackgroundNotification);
  run();
  EXPECT_FALSE(t->isStarted());
  EXPECT_EQ(op->calls().back(), "closeTransactions");
  EXPECT_THAT(delegate_->calls(), ElementsAre(std::string("disconnected ") + kUserB, std::string("lost ") + kUserA));

  delegate_->clear();
  post(platform::kApplicationDidBecomeActiveNotification);
  run();
  EXPECT_TRUE(t->isStarted());
  EXPECT_EQ(log_->operators.size(), 2u);
  // The new operator hears of the activation after it has been set up and opened, so it is the
  // last call in its record.
  EXPECT_THAT(log_->lastOperator()->calls().back(), "applicationDidbecomeActive");
  EXPECT_THAT(delegate_->calls(), ElementsAre(kStarted));  // no event 3, no other interface

  post(platform::kApplicationWillTerminateNotification);
  run();
  EXPECT_FALSE(t->isStarted());
}

TEST_F(TransmitterTest, BackgroundModeKeepsRunning) {
  auto t = make();
  // The bundle does not declare the Bluetooth background modes yet. The request throws and must
  // leave the setting off.
  EXPECT_THROW(t->setBackgroundModeEnabled(true), InternalInconsistencyException);
  EXPECT_FALSE(t->isBackgroundModeEnabled());
  device_.bundle().backgroundModes = {"bluetooth-central", "bluetooth-peripheral"};
  t->setBackgroundModeEnabled(true);
  t->start();
  run();
  auto op = log_->lastOperator();
  post(platform::kApplicationDidEnterBackgroundNotification);
  post(platform::kApplicationDidBecomeActiveNotification);
  run();
  EXPECT_TRUE(t->isStarted());
  // In background mode the operator is told of both changes and keeps running. The count below
  // confirms that none was built in its place.
  EXPECT_THAT(op->calls(), ::testing::IsSupersetOf({"applicationDidEnterBackground", "applicationDidbecomeActive"}));
  EXPECT_EQ(log_->operators.size(), 1u);
}

// --- Network notices -----------------------------------------------------------------------------------

TEST_F(TransmitterTest, BluetoothOffAndOnClosesAndReopensTheOperator) {
  auto t = make();
  t->start();
  run();
  auto op = log_->lastOperator();
  op->reportConnected(kUserA);
  run();
  delegate_->clear();
  op->clearCalls();

  radio_.setPowered(device_, false);
  world_.advance(2s);
  // Status 0 shares no bit with what the operator requires, so it is closed and then disabled. The
  // same operator is opened again when the radio returns, and there opening precedes enabling, the
  // reverse of the order at a start.
  EXPECT_THAT(op->calls(), ElementsAre("worksUnderStatus 0", "closeTransactions", "setEnabled 0"));
  // The disconnection is reported although the transmitter itself goes on running, because the
  // peer was reached through the operator that has just closed.
  EXPECT_THAT(delegate_->calls(), ElementsAre("needsInterfaceActivation", std::string("disconnected ") + kUserA,
                                              "event 7 The bluetooth interface needs to be enabled."));
  EXPECT_THAT(log_->lastGateway()->calls().back(), "setNetworkStatus 0");

  op->clearCalls();
  radio_.setPowered(device_, true);
  world_.advance(2s);
  EXPECT_THAT(op->calls(), ElementsAre("worksUnderStatus 8", "openTransactions", "setEnabled 1"));
}

TEST_F(TransmitterTest, NetworkNoticeWhileStoppedChangesNothing) {
  auto t = make();
  t->start();
  run();
  t->stop();
  run();
  auto op = log_->lastOperator();
  // The gateway operator outlives the stop and could still be given a status. Its record cannot be
  // cleared, so the number of calls is compared instead.
  const auto gatewayCalls = log_->lastGateway()->calls().size();
  op->clearCalls();
  delegate_->clear();
  radio_.setPowered(device_, false);
  world_.advance(2s);
  EXPECT_THAT(op->calls(), IsEmpty());
  EXPECT_EQ(log_->lastGateway()->calls().size(), gatewayCalls);
  EXPECT_THAT(delegate_->calls(), IsEmpty());
}

}  // namespace
}  // namespace tw
