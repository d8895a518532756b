// The transmitter's small public operations: its description, the host's encryption utilities and
// the operations kept with fixed results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/ScriptedOperator.h"
#include "tests/support/TransmitterFixture.h"
#include "transmitter/TWTransmitter.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Checks the transmitter's side operations on one simulated device: the text that describes its
// state, the shared log level, encryption of dictionaries for a user, and calls that answer the
// same whatever they are given. The tests build a transmitter over scripted operators and start it
// only where the state matters. The encryption test adds a second device to make the key bundle
// and decrypt the results, switching between the two with device scopes.
class UtilitiesTest : public test::OneDeviceTransmitterTest {
 protected:
  std::shared_ptr<TWTransmitter> make() {
    return TWTransmitter::create("app-key", device_.makeSerialQueue("transmitter"), test::scriptedComponents(log_));
  }
};

TEST_F(UtilitiesTest, DescriptionShowsIdentityStateAndNetwork) {
  auto t = make();
  world_.advance(2s);  // the radio's state reaches the network bits
  t->start();
  world_.advance(20ms);
  log_->lastOperator()->reportConnected("peer-1");
  const std::string uuid = *t->workingUUID();
  // The address is printed with the same "%p" the description is compared against, since its
  // format depends on the platform.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(t.get()));
  EXPECT_EQ(t->description(), std::string("<TWTransmitter:") + address + "> has-session: YES; current-uuid: " + uuid +
                                  "; started: YES; background-mode: NO; broadcast-reception: YES; active-peers: 1; "
                                  "internet-access: NO; wifi-access: NO; bluetooth-access: YES;");
  EXPECT_FALSE(t->hasInternet());

  // Destroying the session also stops the transmitter: the text goes from "started: YES" to
  // "started: NO" without a call to stop().
  t->destroyTarnwickSession();
  world_.advance(20ms);
  const std::string after = t->description();
  EXPECT_NE(after.find("has-session: NO; current-uuid: (none); started: NO;"), std::string::npos) << after;
}

TEST_F(UtilitiesTest, LogLevelIsTheConsoleLevel) {
  // The level is shared by the whole process, so it is put back at the end. The checks use EXPECT,
  // which carries on after a failure, so that the restore is still reached.
  const auto before = logLevel();
  TWTransmitter::setLogLevel(2);
  EXPECT_EQ(TWTransmitter::logLevel(), 2u);
  EXPECT_EQ(logLevel(), 2u);
  TWTransmitter::setLogLevel(before);
}

TEST_F(UtilitiesTest, RawDictionaryIsEncryptedAsJsonForTheUser) {
  auto t = make();
  auto& other = world_.addDevice("b");
  std::optional<std::string> bundle;
  {
    // The bundle must be made in the other device's scope; outside it, shared() would work for the
    // first device.
    platform::DeviceScope scope(other);
    bundle = TWEncryptionManager::shared().generatePreKeyBundle();
  }
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(t->encryptRawDictionary(makeMap({{"k", 1}}), "user-b"));  // no session yet
  ASSERT_TRUE(TWEncryptionManager::shared().processReceivedSerializedPreKeyBundle(*bundle, "user-b"));

  // The session exists by now, so this fails for another reason than the call above: raw bytes
  // have no JSON form.
  EXPECT_FALSE(t->encryptRawDictionary(makeMap({{"blob", Bytes{1}}}), "user-b"));  // no JSON
  const auto cipher = t->encryptRawDictionary(makeMap({{"k", 1}, {"s", "x"}}), "user-b");
  ASSERT_TRUE(cipher);
  const auto b64 = t->encryptDictionaryToB64(makeMap({{"k", 2}}), "user-b");
  ASSERT_TRUE(b64);
  const auto second = decodedbase64Data(*b64);
  ASSERT_TRUE(second);

  // From here to the end of the test the code acts as the second device. It decrypts in the order
  // of encryption, and "user-a" is its own name for the sender, used for both messages.
  platform::DeviceScope scope(other);
  const auto plain = TWEncryptionManager::shared().decryptDataFromCipherTextData(*cipher, "user-a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "{\"k\":1,\"s\":\"x\"}");
  const auto plain2 = TWEncryptionManager::shared().decryptDataFromCipherTextData(*second, "user-a");
  ASSERT_TRUE(plain2);
  EXPECT_EQ(std::string(plain2->begin(), plain2->end()), "{\"k\":2}");
}

TEST_F(UtilitiesTest, RetainedOperationsGiveTheirFixedResults) {
  auto t = make();
  const std::string never = "99999999-0000-4000-8000-000000000000";
  EXPECT_FALSE(t->decryptRawDictionaryData(Bytes{3, 1, 2}, never));
  for (const char* text : {"", "AAAA", "not base64 !", "\xff\xfe"}) EXPECT_FALSE(t->decryptDictionaryB64Data(text));
  // No key was made for this user, yet both answers are true.
  EXPECT_TRUE(t->existsKeyForUser(never));
  EXPECT_TRUE(t->existsSecretKeyForUser(never));
  EXPECT_EQ(t->secureConnectionExpirationLimit(), 0);
  // The setter has no effect: the limit reads 0 before and after 60 is set.
  t->setSecureConnectionExpirationLimit(60);
  EXPECT_EQ(t->secureConnectionExpirationLimit(), 0);
  EXPECT_EQ(TWTransmitter::currentEnvironment(), 0);
  EXPECT_FALSE(t->detectedPeers());
  EXPECT_FALSE(t->localPublicKey());
  // These return nothing to check; the test only needs them to come back, with the session still
  // there at the end.
  t->savePublicKey("k", never);
  t->savePrivateKey("k", never);
  t->availableContactsHaveChanged();

  // The older key operations print their marker every time, whatever the log level.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(t->crc32ForUUID(never), 1u);
  EXPECT_EQ(t->crc32ForUUID("other"), 1u);
  EXPECT_EQ(t->crc32StringForUUID(never), "");
  EXPECT_EQ(t->crc32ForMasterKey(), 1u);
  EXPECT_EQ(t->crc32StringForMasterKey(), "");
  EXPECT_EQ(t->encryptText("text", never), "");
  EXPECT_EQ(t->decryptText("text"), "");
  EXPECT_EQ(t->publicKey(), "");
  t->deletePublicKeyForUUID(never);
  t->destroyAppKeys();
  t->generateAppKeys();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line for each of the 11 calls since the capture began, crc32ForUUID counted twice. It is
  // an ASSERT because lines[0] to lines[10] are read below.
  ASSERT_EQ(lines.size(), 11u) << printed;
  // The two calls had different arguments, so equal lines show that the argument is not printed.
  EXPECT_EQ(lines[0], lines[1]);
  // With position 0, rfind can match only at the very start, so a result of 0 means the line
  // begins with the marker.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("\xF0\x9F\x8D\x85 ", 0), 0u) << line;
  EXPECT_NE(lines[0].find("TWTransmitter::crc32ForUUID"), std::string::npos) << lines[0];
  EXPECT_NE(lines[10].find("TWTransmitter::generateAppKeys"), std::string::npos) << lines[10];
  EXPECT_TRUE(t->hasSession());  // none of them touched the identity
}

}  // namespace
}  // namespace tw
