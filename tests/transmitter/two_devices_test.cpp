// Two simulated devices whose transmitters talk over the in-memory transport: direct messages,
// the secure connection and end-to-end encryption, and the mesh road with the real forwarder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "mesh/MeshForwarder.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/InMemoryNetwork.h"
#include "tests/support/ScriptedOperator.h"
#include "transmitter/TWTransmitter.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::DeviceScope;
using test::RecordingDelegate;

// Runs two complete transmitters against each other in simulated time and compares the exact
// events their delegates record. The fixture builds each host on its own simulated device, links
// the two through the in-memory network and sends on a host's behalf from within that device's
// scope. Nothing waits on a real clock: a test acts, advances the world, then reads the recorded
// lines. Events pile up until cleared, so a test either clears them first and matches the whole
// list, or searches it for the lines it needs.
struct Host {
  std::string uuid;
  std::shared_ptr<TWTransmitter> transmitter;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

class TwoDevicesTest : public ::testing::Test {
 protected:
  // The device scope is entered before the transmitter is created and lasts until it has started.
  // The session takes the UUID the network gave the device, so the ids in delegate lines can be
  // compared with those used for linking. The delegate is attached before the start so that start
  // events are recorded too. Without mesh the forwarder factory is left unset.
  Host makeHost(const std::string& name, bool withMesh) {
    Host h;
    h.uuid = net_.addDevice(name, {.requiredStatus = 0});
    DeviceScope scope(net_.device(h.uuid));
    TransmitterComponents components;
    components.makeOperators = net_.operatorFactory(h.uuid);
    if (withMesh) {
      components.makeMeshForwarder = [](const std::string& uuid) -> MeshForwarderPtr { return MeshForwarder::create(uuid); };
    }
    h.transmitter = TWTransmitter::create("two-devices-app-key", nullptr, components);
    EXPECT_TRUE(h.transmitter->generateTarnwickSessionWithUUID(h.uuid));
    h.transmitter->setDelegate(h.delegate);
    // No queue was passed to create, so the one to watch has to be asked of the transmitter;
    // callsOffQueue() in the tests depends on this.
    h.delegate->watchQueue(h.transmitter->transmitterQueue());
    h.transmitter->start();
    return h;
  }
  // Both started and connected, their start events cleared.
  void connect(bool withMesh = false) {
    a_ = makeHost("A", withMesh);
    b_ = makeHost("B", withMesh);
    net_.link(a_.uuid, b_.uuid);
    world_.advance(1s);
    // ASSERT compiles only in a function returning void, which is why makeHost and send, which
    // return values, use EXPECT. It leaves just this function, not the test that called it.
    ASSERT_THAT(a_.delegate->calls(), Contains("connected " + b_.uuid)) << net_;
    ASSERT_THAT(b_.delegate->calls(), Contains("connected " + a_.uuid)) << net_;
    a_.delegate->clear();
    b_.delegate->clear();
  }
  // Expects an id even for a message that is bound to fail: the encrypted send without a session
  // also gets one, and its failure comes later through the delegate.
  std::optional<std::string> send(Host& h, const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                                  const std::optional<std::string>& to, SendingOptions options) {
    DeviceScope scope(net_.device(h.uuid));
    Error e;
    auto id = h.transmitter->sendDictionary(dictionary, data, to, options, &e);
    EXPECT_TRUE(id) << e.localizedDescription;
    return id;
  }

  // The order matters: the network is built on the world, and the hosts, declared last, are
  // destroyed before both.
  platform::sim::SimWorld world_;
  test::InMemoryNetwork net_{world_};
  Host a_, b_;
};

TEST_F(TwoDevicesTest, PlainMessageArrivesFromItsSender) {
  connect();
  const auto id = send(a_, makeMap({{"greeting", "hello"}, {"n", 7}}), Bytes(300, 0x5a), b_.uuid, SendingOptionDirect);
  world_.advance(1s);
  // The whole list must match, so a duplicate delivery would fail too. Of the data only the length
  // is recorded: 300 bytes give "data 300".
  EXPECT_THAT(b_.delegate->calls(),
              ElementsAre("received " + *id + " from " + a_.uuid +
                          " dictionary {\"greeting\": \"hello\", \"n\": 7} data 300 broadcast 0 mesh 0"))
      << net_;
  EXPECT_THAT(a_.delegate->calls(), ElementsAre("sent " + *id));
  EXPECT_THAT(a_.delegate->callsOffQueue(), IsEmpty());
  EXPECT_THAT(b_.delegate->callsOffQueue(), IsEmpty());
}

TEST_F(TwoDevicesTest, EncryptedSendBeforeAnySessionFails) {
  connect();
  const auto id = send(a_, makeMap({{"secret", 1}}), std::nullopt, b_.uuid, SendingOptionDirect | SendingOptionEncrypted);
  world_.advance(1s);
  EXPECT_THAT(a_.delegate->calls(),
              ElementsAre("failed " + *id +
                          " 50008 The message can't be encrypted because there isn't a key for this user or a secure "
                          "connection has never been established before."));
  EXPECT_THAT(a_.delegate->callsOffQueue(), IsEmpty());
  EXPECT_THAT(b_.delegate->calls(), IsEmpty());
  // The failure comes before the transport: no message left A, encrypted or plain.
  EXPECT_EQ(net_.count(a_.uuid, test::TraceEntry::Kind::MessageSent), 0u);
}

TEST_F(TwoDevicesTest, SecureConnectionThenEncryptedMessage) {
  // A answers yes when asked whether to connect securely; B is not asked to.
  a_ = makeHost("A", false);
  b_ = makeHost("B", false);
  // Set before the link, because A is asked while the connection comes up. That is why this test
  // does not use connect(), which links at once and clears the events checked below.
  a_.delegate->answerSecure = true;
  net_.link(a_.uuid, b_.uuid);
  world_.advance(1s);
  EXPECT_THAT(a_.delegate->calls(), Contains("shouldConnectSecurely " + b_.uuid));
  EXPECT_THAT(a_.delegate->calls(), Contains("secure " + b_.uuid)) << net_;
  EXPECT_TRUE(a_.transmitter->isSecureConnection(b_.uuid));
  EXPECT_THAT(a_.delegate->callsOffQueue(), IsEmpty());
  b_.delegate->clear();

  const auto id = send(a_, makeMap({{"secret", "s3"}}), Bytes{9, 9}, b_.uuid, SendingOptionDirect | SendingOptionEncrypted);
  world_.advance(1s);
  EXPECT_THAT(b_.delegate->calls(),
              ElementsAre("received " + *id + " from " + a_.uuid + " dictionary {\"secret\": \"s3\"} data 2 broadcast 0 mesh 0"))
      << net_;
  // A's events were not cleared after the secure connection, so this searches the list instead of
  // matching all of it.
  EXPECT_THAT(a_.delegate->calls(), Contains("sent " + *id));

  // And back: B got its session from the first message.
  a_.delegate->clear();
  const auto back = send(b_, makeMap({{"reply", 1}}), std::nullopt, a_.uuid, SendingOptionDirect | SendingOptionEncrypted);
  world_.advance(1s);
  EXPECT_THAT(a_.delegate->calls(),
              ElementsAre("received " + *back + " from " + b_.uuid + " dictionary {\"reply\": 1} data 0 broadcast 0 mesh 0"));
}

TEST_F(TwoDevicesTest, SecureConnectionOnRequestIsReportedOnce) {
  connect();
  Error e;
  {
    DeviceScope scope(net_.device(a_.uuid));
    // True means only that the request was accepted; the outcome is the "secure" event after the
    // clock has moved.
    EXPECT_TRUE(a_.transmitter->establishSecureConnection(b_.uuid, &e));
  }
  world_.advance(1s);
  EXPECT_THAT(a_.delegate->calls(), ElementsAre("secure " + b_.uuid)) << net_;
  // Asked again once secure: no new key exchange and no second report.
  const auto requests = net_.count(a_.uuid, test::TraceEntry::Kind::KeyRequested);
  {
    DeviceScope scope(net_.device(a_.uuid));
    EXPECT_TRUE(a_.transmitter->establishSecureConnection(b_.uuid, &e));
  }
  world_.advance(1s);
  // The list was not cleared in between, so a single entry proves the second request reported
  // nothing.
  EXPECT_THAT(a_.delegate->calls(), ElementsAre("secure " + b_.uuid));
  EXPECT_EQ(net_.count(a_.uuid, test::TraceEntry::Kind::KeyRequested), requests);
}

// A message whose direct attempts fail is handed to the mesh, which delivers it; the originator
// hears the failure, the reach confirmation and the mesh start.
TEST_F(TwoDevicesTest, FailedDirectMessageTravelsThroughTheMesh) {
  connect(/*withMesh=*/true);
  // Two faults cover the direct send and its retry. Later traffic from A to B is not affected, so
  // the mesh can deliver over the same link.
  net_.faultNextSends(a_.uuid, b_.uuid, test::Fault::failLater(), 2);
  const auto id = send(a_, makeMap({{"k", "v"}}), std::nullopt, b_.uuid, SendingOptionDirect | SendingOptionMesh);
  world_.advance(2s);
  EXPECT_THAT(b_.delegate->calls(),
              ElementsAre("received " + *id + " from " + a_.uuid + " dictionary {\"k\": \"v\"} data 0 broadcast 0 mesh 1"))
      << net_;
  // The mesh-start notice keeps its fixed 100 ms delay, longer than the confirmation's round trip.
  EXPECT_THAT(a_.delegate->calls(),
              ElementsAre("failed " + *id + " 50004 Error sending direct message. Writing timeout", "reached " + *id,
                          "meshStarted " + *id))
      << net_;
  EXPECT_THAT(a_.delegate->callsOffQueue(), IsEmpty());
  EXPECT_THAT(b_.delegate->callsOffQueue(), IsEmpty());
}

// A mesh message listed before the users meet reaches the other user through the initial dump of
// the new connection, whichever of the two dumps.
TEST_F(TwoDevicesTest, MeshMessageListedBeforeTheLinkArrivesThroughTheDump) {
  a_ = makeHost("A", true);
  b_ = makeHost("B", true);
  world_.advance(1s);
  const auto id = send(a_, makeMap({{"k", 2}}), std::nullopt, b_.uuid, SendingOptionMesh);
  world_.advance(100ms);
  EXPECT_THAT(a_.delegate->calls(), Contains("meshAdded " + *id));
  // The devices are not linked yet, so the message can only be waiting in A's list.
  EXPECT_THAT(b_.delegate->callsStartingWith("received"), IsEmpty());
  net_.link(a_.uuid, b_.uuid);
  world_.advance(2s);
  // Filtered by prefix because B's start and connection events are still in its list. Exactly one
  // delivery is expected, even though either side may dump.
  EXPECT_THAT(b_.delegate->callsStartingWith("received"),
              ElementsAre("received " + *id + " from " + a_.uuid + " dictionary {\"k\": 2} data 0 broadcast 0 mesh 1"))
      << net_;
}

}  // namespace
}  // namespace tw
