/*
 * Checks what a MessageOperator subclass does when it overrides nothing: its initial state, which
 * operations raise, which ones quietly do nothing, and how it holds its delegate. The raising
 * operations are table driven, with each row pairing a method name with a lambda that calls it,
 * and one parameterised body runs against every row. Each test builds its own operator, so no
 * state passes between them and their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>

#include "transmitter/MessageOperator.h"

namespace tw {
namespace {

// A subclass that provides nothing, to reach the base behaviour.
class BareOperator : public MessageOperator {};

TEST(MessageOperatorTest, SubclassStartsEnabledWithBroadcastOff) {
  BareOperator op;
  EXPECT_TRUE(op.enabled());
  EXPECT_FALSE(op.broadcastEnabled());
  EXPECT_EQ(op.connectionMode(), ConnectionModeAutomatic);
  EXPECT_EQ(op.encryptionManager(), nullptr);
  EXPECT_FALSE(op.delegate());
  EXPECT_FALSE(op.transmitterQueue());
}

// The name serves twice: as the method name expected in the exception text and as the suffix of
// the generated test name.
struct AbstractCase {
  const char* name;
  std::function<void(MessageOperator&)> call;
};

class AbstractOperationTest : public ::testing::TestWithParam<AbstractCase> {};

TEST_P(AbstractOperationTest, RaisesWithItsOwnName) {
  BareOperator op;
  try {
    GetParam().call(op);
    // Reached only if the call returned normally. By default FAIL records the failure and returns
    // from the test body without throwing, so the catch below does not see it.
    FAIL() << "no exception";
  } catch (const InternalInconsistencyException& e) {
    // The whole text must match, so the row "sendMessage" expects "You must override sendMessage
    // in a subclass". A misspelt name in the table fails here.
    EXPECT_EQ(std::string(e.what()), std::string("You must override ") + GetParam().name + " in a subclass");
  }
}

const AbstractCase kAbstract[] = {
    {"availableContactsUUIDs", [](MessageOperator& o) { o.availableContactsUUIDs(); }},
    {"allDetectedContactsUUIDs", [](MessageOperator& o) { o.allDetectedContactsUUIDs(); }},
    {"worksUnderStatus", [](MessageOperator& o) { o.worksUnderStatus(8); }},
    {"connectToPeerWithUUID", [](MessageOperator& o) { o.connectToPeerWithUUID("u"); }},
    {"disconnectFromPeerWithUUID", [](MessageOperator& o) { o.disconnectFromPeerWithUUID("u"); }},
    {"sendMessage",
     [](MessageOperator& o) {
       // Needed only to satisfy the signature; the test looks at the exception and never reads
       // this error.
       std::optional<Error> e;
       o.sendMessage(std::make_shared<TWMessage>(), e);
     }},
    {"enableInterfaceError", [](MessageOperator& o) { o.enableInterfaceError(); }},
    {"establishSecureConnectionWithUUID", [](MessageOperator& o) { o.establishSecureConnectionWithUUID("u"); }},
    {"maximumMeshPayloadSize", [](MessageOperator& o) { o.maximumMeshPayloadSize(); }},
};

// GoogleTest requires these suffixes to be unique and free of spaces or punctuation, so a method
// can have only one row under its plain name.
INSTANTIATE_TEST_SUITE_P(Base, AbstractOperationTest, ::testing::ValuesIn(kAbstract),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MessageOperatorTest, BaseMeshOperationsNeverCarryContent) {
  BareOperator op;
  EXPECT_FALSE(op.availableForMesh());
  EXPECT_EQ(op.forwardMeshContent(makeMap({{"mesh", Array{}}})), 0);
  EXPECT_NO_THROW(op.forwardMeshContentToUUID(makeMap({{"mesh", Array{}}}), "u"));
  EXPECT_NO_THROW(op.openTransactions());
  EXPECT_NO_THROW(op.closeTransactions());
  EXPECT_NO_THROW(op.applicationDidEnterBackground());
  EXPECT_NO_THROW(op.applicationDidbecomeActive());
}

TEST(MessageOperatorTest, HoldsDelegateWeakly) {
  // Empty bodies suffice because only the object's lifetime matters here. The override keywords
  // make a changed interface signature fail to compile.
  struct NullDelegate : MessageOperatorDelegate {
    void messageReceived(const TWMessagePtr&, const MessageOperatorPtr&) override {}
    void messageHasBeenSent(const TWMessagePtr&, const MessageOperatorPtr&) override {}
    void messageSendingFailed(const TWMessagePtr&, const MessageOperatorPtr&, const std::optional<Error>&) override {}
    void messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr&) override {}
    void newNearbyUserDetected(const std::string&, const MessageOperatorPtr&) override {}
    void nearbyUserGotLost(const std::string&, const MessageOperatorPtr&) override {}
    void newConnectionEstablishedWithUUID(const std::string&, bool, const MessageOperatorPtr&) override {}
    void didFailConnectingToUser(const std::string&) override {}
    void secureConnectionEstablishedWithUUID(const std::string&, const MessageOperatorPtr&) override {}
    void disconnectionWithUUID(const std::string&, const MessageOperatorPtr&) override {}
    void meshContenthasBeenReceived(const Map&, const std::optional<std::string>&) override {}
    void meshReachConfirmationReceived(const Map&) override {}
    void meshContentNotSent(const Map&, const std::string&, const MessageOperatorPtr&) override {}
  };
  BareOperator op;
  auto d = std::make_shared<NullDelegate>();
  op.setDelegate(d);
  // The pointer returned here is a temporary that dies with this statement. Keeping it in a
  // variable would hold the delegate alive past the reset below and break the last check.
  EXPECT_EQ(op.delegate(), d);
  d.reset();
  EXPECT_FALSE(op.delegate());
}

}  // namespace
}  // namespace tw
