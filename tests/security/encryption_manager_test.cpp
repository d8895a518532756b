// End-to-end sessions between simulated devices: bundles, session building, the first and later
// messages, replays and strangers, pre-key ids, identity renewal and the start-up lifecycle.

#include "security/TWEncryptionManager.h"

#include <gtest/gtest.h>

#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/session_pre_key.h>

#include <algorithm>
#include <functional>

#include "foundation/Ascii85.h"
#include "foundation/Json.h"
#include "platform/sim/SimWorld.h"
#include "security/KeychainUtil.h"
#include "security/SignalStores.h"
#include "security/WireForms.h"

namespace tw {
namespace {

using platform::DeviceContext;
using platform::DeviceScope;
using platform::sim::SimWorld;

// Each side addresses the other by these ids: calls on A's manager pass kUserB, calls on B's
// manager pass kUserA. Sessions and remembered identity keys are looked up by them, so a mixed-up
// id finds no session.
constexpr const char* kUserA = "6a1c3e2f-0000-4000-8000-00000000000a";
constexpr const char* kUserB = "6a1c3e2f-0000-4000-8000-00000000000b";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The scope makes the device current just for the call to shared(); the reference is used after it
// has ended. Manager methods can therefore be called without a scope in these tests, while the
// static stores and KeychainUtil need a DeviceScope of their own. After a relaunch the tests fetch
// the manager again instead of keeping an old reference.
TWEncryptionManager& managerOf(DeviceContext& device) {
  DeviceScope scope(device);
  return TWEncryptionManager::shared();
}

Map parseBundle(const std::string& text) {
  // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value.
  // Text that is not a JSON map marks the test failed and yields an empty map.
  auto v = json::decode(text);
  EXPECT_TRUE(v && v->isMap()) << text;
  return v && v->isMap() ? *v->ifMap() : Map{};
}

// A member that is no integer reads as -1, which no expected id or range check here accepts.
std::int64_t member(const Map& m, const char* key) { return m.at(key).toInt64().value_or(-1); }

// Counts by service alone, whatever the account, so one number shows whether a whole kind of
// record was kept or dropped.
std::size_t itemsOfService(SimWorld& world, DeviceContext& device, std::string_view service) {
  std::size_t n = 0;
  for (const auto& item : world.keychain(device).allItems()) n += item.service == service ? 1 : 0;
  return n;
}

// Every item of the device's keychain as one text, sorted, for comparing whole contents.
std::vector<std::string> keychainContent(SimWorld& world, DeviceContext& device) {
  std::vector<std::string> out;
  for (const auto& item : world.keychain(device).allItems()) {
    std::string line = item.service + "|" + item.account + "|" + item.accessGroup.value_or("-") + "|";
    if (item.generic) line.append(item.generic->begin(), item.generic->end());
    line += "|";
    line.append(item.value.begin(), item.value.end());
    out.push_back(std::move(line));
  }
  // A keychain that was changed and then restored may list its items in another order. Sorting
  // makes two snapshots equal whenever their contents are.
  std::sort(out.begin(), out.end());
  return out;
}

class EncryptionManagerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and a and b come from calls on world, so
  // world has to stay first. gtest builds a new fixture for each test, so no keychain content
  // passes from one test to the next.
  SimWorld world;
  DeviceContext& a = world.addDevice("a");
  DeviceContext& b = world.addDevice("b");

  // A's session with B from B's bundle, A's first message read by B and B's answer read by A.
  void establish() {
    // Callers rely on the whole exchange having run: afterwards both sides hold a session and A's
    // next message has type byte 0x03. An ASSERT that fails here leaves just this helper, and the
    // calling test goes on.
    auto bundle = managerOf(b).generatePreKeyBundle();
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(managerOf(a).processReceivedSerializedPreKeyBundle(*bundle, kUserB));
    auto first = managerOf(a).encryptData(bytes("hello"), kUserB);
    ASSERT_TRUE(first);
    // Reading the first message is what creates B's session. Without this step B could not encrypt
    // the answer.
    ASSERT_EQ(managerOf(b).decryptDataFromCipherTextData(*first, kUserA), bytes("hello"));
    auto answer = managerOf(b).encryptData(bytes("hi"), kUserA);
    ASSERT_TRUE(answer);
    // Until A has read an answer, its messages still take the opening form. This step moves A to
    // ordinary messages, which the malformed-form test depends on.
    ASSERT_EQ(managerOf(a).decryptDataFromCipherTextData(*answer, kUserB), bytes("hi"));
  }
};

TEST_F(EncryptionManagerTest, BundleBuildsSessionAndMessagesFlowBothWays) {
  TWEncryptionManager& ma = managerOf(a);
  TWEncryptionManager& mb = managerOf(b);
  EXPECT_FALSE(ma.encryptData(bytes("too early"), kUserB)) << "no session yet";

  auto bundle = mb.generatePreKeyBundle();
  ASSERT_TRUE(bundle);
  // Kept from the bundle so that the same key can be looked up in B's store before and after the
  // first message is read.
  const auto preKeyId = static_cast<std::uint32_t>(member(parseBundle(*bundle), "preKeyId"));
  {
    // TWSignalPreKeyStore is static and works on the current device, hence the scope. The braces
    // end it before A's manager is used.
    DeviceScope scope(b);
    EXPECT_TRUE(TWSignalPreKeyStore::containsPreKeyWithId(preKeyId));
  }

  // Only A gains a session here. B learns of the exchange when A's first message arrives, because
  // the bundle it gave out does not say who will use it.
  EXPECT_TRUE(ma.processReceivedSerializedPreKeyBundle(*bundle, kUserB));
  EXPECT_TRUE(ma.existsSessionForUUID(kUserB));
  EXPECT_FALSE(mb.existsSessionForUUID(kUserA)) << "the answering side has no session before the first message";

  auto first = ma.encryptData(bytes("first message"), kUserB);
  ASSERT_TRUE(first);
  // The first byte of a form tells its kind: 0x04 for a message that can open a session, 0x03 for
  // one inside a session.
  EXPECT_EQ((*first)[0], 0x04) << "the message that opens the session";

  // This has to come before the store check below, since it is the successful decryption that
  // removes the one-time pre-key.
  EXPECT_EQ(mb.decryptDataFromCipherTextData(*first, kUserA), bytes("first message"));
  EXPECT_TRUE(mb.existsSessionForUUID(kUserA));
  {
    DeviceScope scope(b);
    EXPECT_FALSE(TWSignalPreKeyStore::containsPreKeyWithId(preKeyId)) << "the one-time pre-key is used up";
  }
  // The refusal must also leave B's new session intact: the answer encrypted right below uses it.
  EXPECT_FALSE(mb.decryptDataFromCipherTextData(*first, kUserA)) << "a replay gives nothing";

  // B never processed a bundle of A's. The session built from the opening message is enough to
  // send in the other direction.
  auto answer = mb.encryptData(bytes("answer"), kUserA);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0], 0x03);
  EXPECT_EQ(ma.decryptDataFromCipherTextData(*answer, kUserB), bytes("answer"));
  EXPECT_FALSE(ma.decryptDataFromCipherTextData(*answer, kUserB)) << "a replay gives nothing";

  auto later = ma.encryptString("later", kUserB);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)[0], 0x03) << "ordinary once the other side has answered";
  EXPECT_EQ(mb.decryptStringFromCipherTextData(*later, kUserA), "later");

  // Empty payloads are messages too.
  auto empty = mb.encryptData({}, kUserA);
  ASSERT_TRUE(empty);
  // The result is a present optional holding zero bytes, which differs from the empty optional of
  // a failure. Callers must test the optional, not the length.
  EXPECT_EQ(ma.decryptDataFromCipherTextData(*empty, kUserB), Bytes{});
}

TEST_F(EncryptionManagerTest, StrangerReadsNothing) {
  DeviceContext& c = world.addDevice("c");
  auto bundle = managerOf(b).generatePreKeyBundle();
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(managerOf(a).processReceivedSerializedPreKeyBundle(*bundle, kUserB));
  auto first = managerOf(a).encryptData(bytes("for b only"), kUserB);
  ASSERT_TRUE(first);

  // C tries before B does. If a failed attempt elsewhere could use up B's one-time pre-key, B's
  // own read further down would fail.
  EXPECT_FALSE(managerOf(c).decryptDataFromCipherTextData(*first, kUserA));
  EXPECT_FALSE(managerOf(c).existsSessionForUUID(kUserA));
  // B still reads it: the stranger's attempt touched nothing of B's.
  EXPECT_EQ(managerOf(b).decryptDataFromCipherTextData(*first, kUserA), bytes("for b only"));

  auto answer = managerOf(b).encryptData(bytes("for a only"), kUserA);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(managerOf(c).decryptDataFromCipherTextData(*answer, kUserB));
  // The message is bound to its sender's session: read as coming from another user it gives nothing.
  EXPECT_FALSE(managerOf(a).decryptDataFromCipherTextData(*answer, "someone-else"));
  // The same ciphertext was just refused under another sender's id. That it decrypts now shows the
  // refusal did not spend the message key of the real session.
  EXPECT_EQ(managerOf(a).decryptDataFromCipherTextData(*answer, kUserB), bytes("for a only"));
}

TEST_F(EncryptionManagerTest, MalformedCiphertextFormsGiveNothingAndHarmNothing) {
  // The session must be past its opening phase, otherwise the message below would start with 0x04
  // and the case that rewrites the byte to 0x04 would change nothing.
  establish();
  auto message = managerOf(a).encryptData(bytes("payload"), kUserB);
  ASSERT_TRUE(message);
  ASSERT_EQ((*message)[0], 0x03);

  // Works on a copy, because the untouched message is needed again after the loop.
  auto withFirst = [&](std::uint8_t first) {
    Bytes m = *message;
    m[0] = first;
    return m;
  };
  // The forms fail at different depths: some have no body, some carry a type byte that does not
  // match the body, and the cut or flipped ones keep the right type byte but no longer
  // authenticate. The name is printed with a failure to tell which one got through.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", Bytes{}},
      {"type byte only", Bytes{0x03}},
      {"read as opening message", withFirst(0x04)},
      {"type byte 0x00", withFirst(0x00)},
      {"type byte 0x02", withFirst(0x02)},
      {"type byte 0x05", withFirst(0x05)},
      {"type byte 0xff", withFirst(0xff)},
      {"cut short", Bytes(message->begin(), message->end() - 5)},
      {"one bit flipped", [&] {
         Bytes m = *message;
         // Flips the lowest bit of the middle byte and keeps the length, so the damage lies inside
         // the body and not in the type byte.
         m[m.size() / 2] ^= 0x01;
         return m;
       }()},
      {"garbage", Bytes(40, 0x5a)},
      {"opening message of garbage", [] {
         Bytes m(40, 0x33);
         m[0] = 0x04;
         return m;
       }()},
  };
  for (const auto& [name, form] : cases) {
    EXPECT_FALSE(managerOf(b).decryptDataFromCipherTextData(form, kUserA)) << name;
  }
  // Must run last: a message can be read once. Its success shows that none of the refused forms
  // advanced or replaced B's session.
  EXPECT_EQ(managerOf(b).decryptDataFromCipherTextData(*message, kUserA), bytes("payload"));
}

TEST_F(EncryptionManagerTest, UnusableBundlesBuildNothing) {
  auto text = managerOf(b).generatePreKeyBundle();
  ASSERT_TRUE(text);
  Map good = parseBundle(*text);

  // Replaces one member in a copy of the good bundle, so each case differs from a valid bundle in
  // a single place and its refusal can be put down to that member.
  auto withMember = [&](const char* key, Value v) {
    Map m = good;
    m[key] = std::move(v);
    return *json::encode(Value(m));
  };
  auto signature = *dataWithAscii85String(*good.at("signedPreKeySignature").ifString());
  // One bit changes and the length stays, so the signature still decodes and fails only when it is
  // verified.
  signature[10] ^= 0x40;
  auto identity = *dataWithAscii85String(*good.at("identityKey").ifString());
  // Byte 0 of a serialized key is its type, so a later byte is changed and the key keeps its form.
  // The signature over the signed pre-key was made with the real identity and does not verify
  // under this one.
  identity[5] ^= 0x01;

  // The last case uses 32 bytes where a serialized public key has 33, a type byte and 32 key
  // bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "registrationId"},
      {"bad signature", withMember("signedPreKeySignature", *ascii85EncodedString(signature))},
      {"other identity", withMember("identityKey", *ascii85EncodedString(identity))},
      {"key too short", withMember("preKeyPublic", *ascii85EncodedString(Bytes(32, 5)))},
  };
  for (const auto& [name, bundle] : cases) {
    EXPECT_FALSE(managerOf(a).processReceivedSerializedPreKeyBundle(bundle, kUserB)) << name;
    // A refused bundle must not leave a half-built session, or a later encryptData would send
    // messages B cannot read.
    EXPECT_FALSE(managerOf(a).existsSessionForUUID(kUserB)) << name;
  }
  // The genuine bundle is accepted after the refusals. Had the altered identity key been
  // remembered as B's, this bundle would now count as a changed identity and be refused.
  EXPECT_TRUE(managerOf(a).processReceivedSerializedPreKeyBundle(*text, kUserB));

  // With a session in place a refused bundle is still refused, and the session stays.
  for (const auto& [name, bundle] : cases) {
    EXPECT_FALSE(managerOf(a).processReceivedSerializedPreKeyBundle(bundle, kUserB)) << name << ", old session";
    EXPECT_TRUE(managerOf(a).existsSessionForUUID(kUserB)) << name;
  }
  // The session has to work, not merely exist: a refusal that damaged the stored record would show
  // here.
  auto first = managerOf(a).encryptData(bytes("after refusals"), kUserB);
  ASSERT_TRUE(first);
  EXPECT_EQ(managerOf(b).decryptDataFromCipherTextData(*first, kUserA), bytes("after refusals"));
}

// An opening message that parses, names real keys and fails only where it authenticates (one byte
// of the inner message's MAC changed).
Bytes withBrokenMac(const Bytes& form, signal_context* context) {
  pre_key_signal_message* raw = nullptr;
  // The leading type byte belongs to the form and not to the library's message, so parsing starts
  // one byte in. The length test comes first because size() - 1 would wrap around for an empty
  // form.
  if (form.size() < 2 || pre_key_signal_message_deserialize(&raw, form.data() + 1, form.size() - 1, context) < 0) {
    ADD_FAILURE() << "no opening message";
    return form;
  }
  // Adopted only after a successful parse; from here the pointer releases the message on each way
  // out, the early return included.
  SignalPtr<pre_key_signal_message> message = adoptSignal(raw);
  const signal_buffer* inner = ciphertext_message_get_serialized(
      reinterpret_cast<const ciphertext_message*>(pre_key_signal_message_get_signal_message(message.get())));
  // The inner buffer belongs to the message, so its bytes are copied before they are searched for.
  const Bytes innerBytes = signalBufferBytes(inner);
  // Finding the inner message by its content avoids working out offsets in the outer
  // serialization.
  auto at = std::search(form.begin(), form.end(), innerBytes.begin(), innerBytes.end());
  if (at == form.end()) {
    ADD_FAILURE() << "inner message not found";
    return form;
  }
  Bytes forged = form;
  // The MAC closes the inner message, so its last byte is the one to change. With the inner
  // message at offset 60 and 80 bytes long, that is byte 60 + 80 - 1 = 139 of the form. No length
  // changes, so the outer message still parses.
  forged[static_cast<std::size_t>(at - form.begin()) + innerBytes.size() - 1] ^= 0x01;
  return forged;
}

TEST_F(EncryptionManagerTest, ForgedOpeningMessageDoesNotTakeTheSendersTrust) {
  // M, a device of its own, opens a session with B and sends B a damaged opening message as A.
  DeviceContext& m = world.addDevice("m");
  // M uses a real bundle of B's, so the forged message names pre-keys that B does hold and gets as
  // far as the authentication.
  ASSERT_TRUE(managerOf(m).processReceivedSerializedPreKeyBundle(managerOf(b).generatePreKeyBundle().value(), kUserB));
  auto opening = managerOf(m).encryptData(bytes("forged"), kUserB);
  ASSERT_TRUE(opening);
  const Bytes forged = withBrokenMac(*opening, managerOf(b).context());
  // The message carries M's identity key but is presented as A's. B meets that key before the MAC
  // fails, which is why the identity items are counted below.
  EXPECT_FALSE(managerOf(b).decryptDataFromCipherTextData(forged, kUserA));
  EXPECT_FALSE(managerOf(b).existsSessionForUUID(kUserA));
  EXPECT_EQ(itemsOfService(world, b, kServiceIdentityKey), 0u) << "the forger's key is not kept as A's";

  // A's own bundle builds B's session with A, and A's own opening message decrypts.
  ASSERT_TRUE(managerOf(b).processReceivedSerializedPreKeyBundle(managerOf(a).generatePreKeyBundle().value(), kUserA));
  // Both sides have now built a session from the other's bundle, so A's opening message reaches a
  // B that already has one for A. If M's key had been stored under A's id, B would have refused
  // A's bundle just before this.
  ASSERT_TRUE(managerOf(a).processReceivedSerializedPreKeyBundle(managerOf(b).generatePreKeyBundle().value(), kUserB));
  auto genuine = managerOf(a).encryptData(bytes("it is me"), kUserB);
  ASSERT_TRUE(genuine);
  EXPECT_EQ(managerOf(b).decryptDataFromCipherTextData(*genuine, kUserA), bytes("it is me"));

  // Once A is known, a later forgery removes nothing of A's.
  EXPECT_FALSE(managerOf(b).decryptDataFromCipherTextData(forged, kUserA));
  // The one item is A's key. Cleaning up after a failed opening message may remove a key that
  // arrived with that message, but not one that was known before it.
  EXPECT_EQ(itemsOfService(world, b, kServiceIdentityKey), 1u);
  auto later = managerOf(a).encryptData(bytes("still me"), kUserB);
  ASSERT_TRUE(later);
  EXPECT_EQ(managerOf(b).decryptDataFromCipherTextData(*later, kUserA), bytes("still me"));
}

TEST_F(EncryptionManagerTest, ChangedIdentityOfAKnownUserIsNotTrusted) {
  establish();
  // B's sessions are lost and B's identity is renewed; A still holds B's old identity key.
  managerOf(b).deleteAllKeychainEntries();
  // The wipe also removes the identity, and no bundle can be made without one, so new session
  // values come first.
  ASSERT_TRUE(managerOf(b).createSessionValues());
  auto bundle = managerOf(b).generatePreKeyBundle();
  ASSERT_TRUE(bundle);
  {
    DeviceScope scope(a);
    // Only A's session records go; its remembered identity keys are a different service and stay.
    // The refusal below therefore comes from the key that no longer matches, not from an old
    // session in the way.
    KeychainUtil::deleteGenericPasswordForService(kServiceSessionRecord);
  }
  EXPECT_FALSE(managerOf(a).processReceivedSerializedPreKeyBundle(*bundle, kUserB));
  EXPECT_FALSE(managerOf(a).existsSessionForUUID(kUserB));
}

TEST_F(EncryptionManagerTest, BundlesShareTheIdentityAndDifferInTheOneTimePreKey) {
  TWEncryptionManager& mb = managerOf(b);
  Map first = parseBundle(mb.generatePreKeyBundle().value());
  Map second = parseBundle(mb.generatePreKeyBundle().value());
  // These members describe the device and repeat from bundle to bundle; a second correspondent
  // must see the same identity as the first.
  for (const char* key : {"registrationId", "deviceId", "signedPreKeyId", "signedPreKeyPublic",
                          "signedPreKeySignature", "identityKey"}) {
    EXPECT_EQ(first.at(key), second.at(key)) << key;
  }
  EXPECT_EQ(member(first, "deviceId"), 0);
  // The next id is id % 0xFFFFFE + 1: 7 gives 8, and 0xFFFFFE gives 0 + 1 = 1. The counter thus
  // runs from 1 to 0xFFFFFE and does not produce 0.
  EXPECT_EQ(member(second, "preKeyId"), member(first, "preKeyId") % 0xFFFFFE + 1) << "ids come from a counter";
  EXPECT_NE(first.at("preKeyPublic"), second.at("preKeyPublic"));
  EXPECT_GE(member(first, "registrationId"), 1);
  EXPECT_LE(member(first, "registrationId"), 16380);
  EXPECT_EQ(static_cast<std::uint32_t>(member(first, "registrationId")), mb.registrationID());
  EXPECT_EQ(static_cast<std::uint32_t>(member(first, "signedPreKeyId")), mb.signedPreKeyID());
}

TEST_F(EncryptionManagerTest, PreKeyIdsWrapBelowTheLimitAndNeverReplaceAnOfferedKey) {
  TWEncryptionManager& mb = managerOf(b);
  {
    DeviceScope scope(b);
    // The stored index is the id the next bundle will take, not the last one used, so the bundle
    // below gets 0xFFFFFE itself.
    ASSERT_TRUE(TWSignalPreKeyStore::storeCurrentPreKeyIndex(0xFFFFFE));
  }
  auto offered = mb.generatePreKeyBundle();
  ASSERT_TRUE(offered);
  EXPECT_EQ(member(parseBundle(*offered), "preKeyId"), 0xFFFFFE);
  EXPECT_EQ(member(parseBundle(mb.generatePreKeyBundle().value()), "preKeyId"), 1);
  // More bundles after the wrap take low ids. None of them may overwrite or evict the key stored
  // under 0xFFFFFE, which the offered bundle still names.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mb.generatePreKeyBundle());

  // The first bundle still works after later ones were handed out.
  ASSERT_TRUE(managerOf(a).processReceivedSerializedPreKeyBundle(*offered, kUserB));
  auto first = managerOf(a).encryptData(bytes("late"), kUserB);
  ASSERT_TRUE(first);
  // Eviction must go by the order in which keys were made and not by the size of the id: the
  // offered key has the highest id here, and six newer keys have lower ones.
  EXPECT_EQ(mb.decryptDataFromCipherTextData(*first, kUserA), bytes("late"));
}

TEST_F(EncryptionManagerTest, OnlyTheNewestOneTimePreKeysAreKept) {
  TWEncryptionManager& mb = managerOf(b);
  constexpr std::uint32_t kept = TWEncryptionManager::kMaxOneTimePreKeys;
  {
    // Near the end of the id range, so that the kept ids wrap; and keys left by an older version.
    DeviceScope scope(b);
    // The start leaves eleven ids, 0xFFFFF4 to 0xFFFFFE, before the counter goes back to 1, so the
    // loop below crosses the wrap. A rule that kept the highest ids would keep the wrong keys.
    ASSERT_TRUE(TWSignalPreKeyStore::storeCurrentPreKeyIndex(0xFFFFFE - 10));
    for (std::uint32_t stray : {5u, 70000u, 0xFFFFFFu}) ASSERT_TRUE(TWSignalPreKeyStore::storePreKey(Bytes{1}, stray));
  }
  std::vector<std::string> bundles;
  for (std::uint32_t i = 0; i < kept + 20; ++i) bundles.push_back(mb.generatePreKeyBundle().value());

  // The expected ids are read from the last bundles instead of being calculated, so the check
  // holds wherever the counter wraps and whichever ids it passes over.
  std::vector<std::uint32_t> expected;
  for (std::size_t i = bundles.size() - kept; i < bundles.size(); ++i) {
    expected.push_back(static_cast<std::uint32_t>(member(parseBundle(bundles[i]), "preKeyId")));
  }
  std::vector<std::uint32_t> stored;
  {
    DeviceScope scope(b);
    stored = TWSignalPreKeyStore::allPreKeyIds().value();
  }
  // Neither list has a promised order, so both are sorted. Equality then works both ways: a
  // missing key and a stray one that no recent bundle names both fail it.
  std::sort(expected.begin(), expected.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);

  // A message built on an evicted key fails and leaves B as it was; the newest bundle still works.
  ASSERT_TRUE(managerOf(a).processReceivedSerializedPreKeyBundle(bundles.front(), kUserB));
  // A can still encrypt, since it cannot know that B has dropped the key. The failure shows only
  // when B reads the message.
  auto late = managerOf(a).encryptData(bytes("too late"), kUserB);
  ASSERT_TRUE(late);
  EXPECT_FALSE(mb.decryptDataFromCipherTextData(*late, kUserA));
  EXPECT_FALSE(mb.existsSessionForUUID(kUserA));
  EXPECT_EQ(itemsOfService(world, b, kServiceIdentityKey), 0u);
  // A still has the session built on the evicted key. Processing a newer bundle has to replace it
  // as the one used for sending, or the next message would fail at B as well.
  ASSERT_TRUE(managerOf(a).processReceivedSerializedPreKeyBundle(bundles.back(), kUserB));
  auto fresh = managerOf(a).encryptData(bytes("in time"), kUserB);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(mb.decryptDataFromCipherTextData(*fresh, kUserA), bytes("in time"));
}

TEST_F(EncryptionManagerTest, FailedRenewalKeepsTheOldIdentity) {
  establish();
  TWEncryptionManager& ma = managerOf(a);
  const auto identity = ma.identityPublicKey();
  const auto registration = ma.registrationID();
  const auto signedPreKey = ma.signedPreKeyID();
  ASSERT_TRUE(identity);
  // Taken after establish(), so the comparison covers the session and B's identity key along with
  // A's own items.
  const auto content = keychainContent(world, a);
  // Each of the renewal's stores in turn cannot be written.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    // With later values of failing, earlier changes have already gone through when one is refused.
    // The renewal then has to take those back, not just stop.
    world.keychain(a).failChange(failing);
    EXPECT_FALSE(ma.createSessionValues());
    // The failure is switched off before the checks, so that reads and the next round meet a
    // working keychain.
    world.keychain(a).failChange(0);
    EXPECT_EQ(keychainContent(world, a), content) << "an item of the new identity stayed";
    // The keychain was compared above; these lines check the values the running manager reports,
    // which must not have moved on to the identity that could not be stored.
    EXPECT_EQ(ma.identityPublicKey(), identity);
    EXPECT_EQ(ma.registrationID(), registration);
    EXPECT_EQ(ma.signedPreKeyID(), signedPreKey);
    EXPECT_TRUE(ma.hasSessionValues());
    EXPECT_TRUE(ma.existsSessionForUUID(kUserB)) << "the old identity's sessions stay with it";
  }
  // A relaunch makes the manager start from the keychain again, which shows that the stored items
  // agree with what it held in memory.
  world.relaunch(a);
  TWEncryptionManager& again = managerOf(a);
  EXPECT_EQ(again.identityPublicKey(), identity) << "the stored identity is the old one";
  EXPECT_EQ(again.signedPreKeyID(), signedPreKey);
  auto message = again.encryptData(bytes("same me"), kUserB);
  ASSERT_TRUE(message);
  // B still has its session with the old identity, so a successful read shows that A's session
  // record survived the failed attempts in working order.
  EXPECT_EQ(managerOf(b).decryptDataFromCipherTextData(*message, kUserA), bytes("same me"));
  EXPECT_TRUE(again.createSessionValues()) << "a renewal that can store everything still works";
  EXPECT_NE(again.identityPublicKey(), identity);
}

TEST_F(EncryptionManagerTest, SignedPreKeyCarriesTheWallClock) {
  const auto epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123'456));
  // Set before c is added, so the signed pre-key made by c's first manager gets this time.
  world.setWallEpoch(epoch);
  DeviceContext& c = world.addDevice("c");
  TWEncryptionManager& mc = managerOf(c);
  DeviceScope scope(c);
  // Loads the stored record instead of asking the manager, so the timestamp has been through
  // serialization and back.
  auto key = TWSignalSignedPreKeyStore::loadSignedPreKeyObjectWithID(mc.signedPreKeyID().value(), mc.context());
  ASSERT_TRUE(key);
  // The stamp is in milliseconds and keeps its last digits. In seconds it would be 1'700'000'123.
  EXPECT_EQ(session_signed_pre_key_get_timestamp(key.get()), 1'700'000'123'456u);
}

TEST_F(EncryptionManagerTest, NewIdentityDropsSessionsMadeWithTheOldOne) {
  establish();
  TWEncryptionManager& ma = managerOf(a);
  const auto oldIdentity = ma.identityPublicKey();
  // The one item is B's identity key as A remembers it. It must be there first, or the count of
  // zero after the renewal would prove nothing.
  ASSERT_EQ(itemsOfService(world, a, kServiceIdentityKey), 1u);

  ASSERT_TRUE(ma.createSessionValues());
  EXPECT_NE(ma.identityPublicKey(), oldIdentity);
  // Sessions are tied to the identity they were made with, so a renewal that succeeds removes
  // them, whereas one that fails keeps them.
  EXPECT_FALSE(ma.existsSessionForUUID(kUserB));
  EXPECT_EQ(itemsOfService(world, a, kServiceIdentityKey), 0u);
  EXPECT_FALSE(ma.encryptData(bytes("x"), kUserB));
  EXPECT_TRUE(ma.hasSessionValues());
  auto bundle = ma.generatePreKeyBundle();
  ASSERT_TRUE(bundle);
  // The key offered to others must be the one the manager now uses; a bundle with the old key
  // would build sessions this device cannot answer.
  EXPECT_EQ(*dataWithAscii85String(*parseBundle(*bundle).at("identityKey").ifString()), *ma.identityPublicKey());
}

TEST_F(EncryptionManagerTest, WipeForgetsEverythingButTheStringStorage) {
  establish();
  TWEncryptionManager& ma = managerOf(a);
  {
    DeviceScope scope(a);
    // These string items are saved before the wipe and must outlast it, so the wipe cannot simply
    // clear the device's whole keychain.
    ASSERT_TRUE(TWKeychainStorage::saveString("uuid-of-a", "tw_uuid_jul"));
    ASSERT_TRUE(TWKeychainStorage::saveString("bearer", "gd_om_wp"));
  }
  ASSERT_TRUE(ma.provisionLinkKey("shared-key"));

  ma.deleteAllKeychainEntries();
  EXPECT_FALSE(ma.existsSessionForUUID(kUserB));
  EXPECT_FALSE(ma.encryptData(bytes("x"), kUserB));
  EXPECT_FALSE(ma.hasSessionValues());
  EXPECT_FALSE(ma.generatePreKeyBundle()) << "no bundle names keys that are gone";
  // Zero stands for no registration: ids in use start at 1. The identity key reports its absence
  // with an empty optional instead.
  EXPECT_EQ(ma.registrationID(), 0u);
  EXPECT_FALSE(ma.identityPublicKey());
  {
    DeviceScope scope(a);
    EXPECT_EQ(TWKeychainStorage::stringForKey("tw_uuid_jul"), "uuid-of-a");
    EXPECT_EQ(TWKeychainStorage::stringForKey("gd_om_wp"), "bearer");
    EXPECT_FALSE(KeychainUtil::genericPasswordExists("AESKey", "tw_aes", "tw_aes_local"));
  }

  // The manager does not make a new identity by itself after a wipe. The caller asks for it, and
  // the same object is usable again afterwards.
  ASSERT_TRUE(ma.createSessionValues());
  EXPECT_TRUE(ma.hasSessionValues());
  EXPECT_TRUE(ma.generatePreKeyBundle());
}

// Stored records are read back by the library: damaged bytes fail the operation, nothing more.
TEST(DamagedRecordsTest, StoredRecordsThatDoNotDecodeGiveNothing) {
  struct Case {
    const char* name;
    bool atSender;  // the item damaged is A's, else B's
    std::string_view service;
  };
  const Case cases[] = {
      {"sender's session record", true, kServiceSessionRecord},
      {"receiver's one-time pre-key", false, kServicePreKey},
      {"receiver's signed pre-key", false, kServiceSignedPreKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own world, since the damage to one record would otherwise still be there
    // in the next case.
    SimWorld w;
    DeviceContext& da = w.addDevice("a");
    DeviceContext& db = w.addDevice("b");
    auto bundle = managerOf(db).generatePreKeyBundle();
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(managerOf(da).processReceivedSerializedPreKeyBundle(*bundle, kUserB));
    std::optional<Bytes> first;
    // When the receiver's records are the target, the message must exist before they are damaged.
    // For the sender the encryption is itself the operation under test and runs later.
    if (!c.atSender) first = managerOf(da).encryptData(bytes("first"), kUserB);

    DeviceContext& owner = c.atSender ? da : db;
    std::size_t damaged = 0;
    for (const auto& item : w.keychain(owner).allItems()) {
      // The pre-key service also holds the id counter. It is no key record, so it is passed over
      // and only the keys are overwritten.
      if (item.service != c.service || item.account == "tw_signal_current_pre_key_index") continue;
      platform::KeychainQuery q;
      q.service = item.service;
      q.account = item.account;
      ASSERT_EQ(w.keychain(owner).update(q, Bytes{0x0a, 0x05, 0xff, 0x01, 0x02}), platform::kStatusSuccess);
      ++damaged;
    }
    // Without this check a case whose service matched nothing would go on with undamaged records.
    ASSERT_GE(damaged, 1u);

    if (c.atSender) {
      EXPECT_FALSE(managerOf(da).encryptData(bytes("first"), kUserB));
    } else {
      ASSERT_TRUE(first);
      EXPECT_FALSE(managerOf(db).decryptDataFromCipherTextData(*first, kUserA));
      // A failed opening message leaves no session behind, so the sender can try again with a new
      // bundle.
      EXPECT_FALSE(managerOf(db).existsSessionForUUID(kUserA));
    }
  }
}

TEST_F(EncryptionManagerTest, LockedKeychainFailsAnOperationWithoutLosingState) {
  establish();
  // Encrypted before the lock, so the message is known to be good and a failure to read it can
  // only come from B's keychain.
  auto message = managerOf(a).encryptData(bytes("while locked"), kUserB);
  ASSERT_TRUE(message);
  world.keychain(b).lock();
  EXPECT_FALSE(managerOf(b).decryptDataFromCipherTextData(*message, kUserA));
  EXPECT_FALSE(managerOf(b).generatePreKeyBundle());
  world.keychain(b).unlock();
  // The same message decrypts after the unlock. Had the failed attempt spent the message key, this
  // would look like a replay and give nothing.
  EXPECT_EQ(managerOf(b).decryptDataFromCipherTextData(*message, kUserA), bytes("while locked"));
}

// --- the start-up lifecycle ---------------------------------------------------------------------

struct Snapshot {
  // Held by value, because the manager the values came from is not used again after a relaunch.
  Bytes identity;
  std::uint32_t registrationID = 0;
  std::uint32_t signedPreKeyID = 0;
};

struct LifecycleCase {
  const char* name;
  // Between the two launches: relaunch, reinstall, damage an item, lock the keychain ...
  std::function<void(SimWorld&, DeviceContext&, const Snapshot&)> between;
  int lockedAtStart;  // 0: no; -1: locked until after the start; n: the first n keychain calls refused
  bool renewed;  // a new identity (and everything of the old one gone)
};

TEST(EncryptionLifecycleTest, StartUpKeepsOrRenewsTheIdentity) {
  const LifecycleCase cases[] = {
      {"plain restart", [](SimWorld& w, DeviceContext& d, const Snapshot&) { w.relaunch(d); }, 0, false},
      {"first launch with leftovers", [](SimWorld& w, DeviceContext& d, const Snapshot&) { w.reinstall(d); }, 0,
       true},
      {"signed pre-key item deleted",
       [](SimWorld& w, DeviceContext& d, const Snapshot& s) {
         DeviceScope scope(d);
         // Without its signed pre-key the stored identity is incomplete and cannot offer a bundle,
         // so the next start has to replace all of it, not just the missing item.
         ASSERT_TRUE(TWSignalSignedPreKeyStore::removeSignedPreKeyWithId(s.signedPreKeyID));
         w.relaunch(d);
       },
       0, true},
      {"signed pre-key item damaged",
       [](SimWorld& w, DeviceContext& d, const Snapshot& s) {
         DeviceScope scope(d);
         std::string account = TWSignalSignedPreKeyStore::accountFromSignedPreKeyId(s.signedPreKeyID);
         // The item is still present under its account, so a start that merely checked for its
         // existence would keep an unusable identity.
         ASSERT_TRUE(KeychainUtil::updateGenericPassword(Bytes{0x0a, 0x03, 1, 2}, account, kServiceSignedPreKey,
                                                         account));
         w.relaunch(d);
       },
       0, true},
      {"identity item damaged",
       [](SimWorld& w, DeviceContext& d, const Snapshot&) {
         DeviceScope scope(d);
         ASSERT_TRUE(KeychainUtil::updateGenericPassword(Bytes{0x01, 0xff, 0xff},
                                                         TWSignalLocalIdentityStore::accountForLocalIdentityKeyPair(),
                                                         kServiceLocalIdentity, "tw_signal_identity_key_pair"));
         w.relaunch(d);
       },
       0, true},
      {"signed pre-key of another identity",
       [](SimWorld& w, DeviceContext& d, const Snapshot&) {
         // A new key pair stored without its signed pre-key (a renewal cut short).
         {
           DeviceScope scope(d);
           TWEncryptionManager& m = TWEncryptionManager::shared();
           ratchet_identity_key_pair* pair = nullptr;
           ASSERT_EQ(signal_protocol_key_helper_generate_identity_key_pair(&pair, m.context()), 0);
           // Adopting the pair releases it at the end of the block, so the raw pointer stays valid
           // for the store call that follows.
           auto owner = adoptSignal(pair);
           // Both items decode on their own here. The fault lies between them: the old signed
           // pre-key was signed by another identity, so the start must compare the two.
           ASSERT_TRUE(TWSignalLocalIdentityStore::storeLocalIdentityKeyPair(pair));
         }
         w.relaunch(d);
       },
       0, true},
      {"locked keychain at start", [](SimWorld& w, DeviceContext& d, const Snapshot&) { w.relaunch(d); }, -1, false},
      {"first launch with leftovers, locked keychain at start",
       [](SimWorld& w, DeviceContext& d, const Snapshot&) { w.reinstall(d); }, -1, true},
      {"first read refused at start", [](SimWorld& w, DeviceContext& d, const Snapshot&) { w.relaunch(d); }, 1,
       false},
  };

  for (const LifecycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimWorld world;
    DeviceContext& d = world.addDevice("d");
    DeviceContext& peer = world.addDevice("peer");

    // The first launch: an identity, a session with the peer, a link key, the string items.
    Snapshot before;
    {
      TWEncryptionManager& m = managerOf(d);
      before = {m.identityPublicKey().value(), m.registrationID(), m.signedPreKeyID().value()};
      // The peer's bundle is filed under kUserB, the id used for all later session checks in this
      // test.
      ASSERT_TRUE(m.processReceivedSerializedPreKeyBundle(managerOf(peer).generatePreKeyBundle().value(), kUserB));
      ASSERT_TRUE(m.generatePreKeyBundle());
      ASSERT_TRUE(m.provisionLinkKey("link"));
      DeviceScope scope(d);
      ASSERT_TRUE(TWKeychainStorage::saveString("uuid-of-d", "tw_uuid_jul"));
      ASSERT_TRUE(TWKeychainStorage::saveString("bearer", "gd_om_wp"));
      // A sender key is stored directly, so that the renewal has an item of this kind to remove as
      // well.
      ASSERT_TRUE(TWSignalSenderKeyStore::storeSenderKey(Bytes{1, 2, 3}, UserAddress::addressWithUUID(kUserB).address(),
                                                         "group"));
    }

    c.between(world, d, before);
    if (c.lockedAtStart < 0) world.keychain(d).lock();
    if (c.lockedAtStart > 0) world.keychain(d).lockForCalls(c.lockedAtStart);
    // The manager is fetched after the lock is set, because the start-up reads happen when it is
    // created for the relaunched device.
    TWEncryptionManager& m = managerOf(d);
    if (c.lockedAtStart != 0) {
      // Holds even when a single call was refused and the keychain answers again: the identity is
      // missing until a later operation fetches it.
      EXPECT_FALSE(m.identityPublicKey()) << "the identity could not be read";
    }
    if (c.lockedAtStart < 0) world.keychain(d).unlock();

    if (c.renewed) {
      EXPECT_NE(m.identityPublicKey(), before.identity);
      // After a locked start this is the first operation that can carry out the delayed wipe, so
      // it has to come before the item counts below.
      EXPECT_FALSE(m.existsSessionForUUID(kUserB));
      EXPECT_FALSE(m.hasAESKey());
      EXPECT_EQ(itemsOfService(world, d, kServiceSessionRecord), 0u);
      EXPECT_EQ(itemsOfService(world, d, kServiceIdentityKey), 0u);
      EXPECT_EQ(itemsOfService(world, d, kServiceSenderKey), 0u);
      // The id counter shares this service, so zero means that it went too. The count has to be
      // taken before the bundle below stores a new pre-key.
      EXPECT_EQ(itemsOfService(world, d, kServicePreKey), 0u);
      EXPECT_EQ(itemsOfService(world, d, kServiceSignedPreKey), 1u);
      EXPECT_EQ(itemsOfService(world, d, kServiceLocalIdentity), 3u);
      EXPECT_EQ(itemsOfService(world, d, "tw_aes"), 0u);
    } else {
      EXPECT_TRUE(m.existsSessionForUUID(kUserB));
      EXPECT_TRUE(m.hasAESKey()) << "read again once the keychain answers";
      EXPECT_EQ(itemsOfService(world, d, kServiceSenderKey), 1u);
    }
    auto bundle = m.generatePreKeyBundle();
    ASSERT_TRUE(bundle);
    Map parsed = parseBundle(*bundle);
    const Bytes identity = *dataWithAscii85String(*parsed.at("identityKey").ifString());
    // Taken from the bundle, this is a real key even if the start had none. The comparison covers
    // both directions: a kept identity must match and a renewed one must differ.
    EXPECT_EQ(identity == before.identity, !c.renewed);
    // A kept identity needs both ids unchanged; for a renewed one it is enough that one of them
    // differs.
    EXPECT_EQ(static_cast<std::uint32_t>(member(parsed, "signedPreKeyId")) == before.signedPreKeyID &&
                  static_cast<std::uint32_t>(member(parsed, "registrationId")) == before.registrationID,
              !c.renewed);
    EXPECT_TRUE(m.hasSessionValues());
    DeviceScope scope(d);
    EXPECT_EQ(TWKeychainStorage::stringForKey("tw_uuid_jul"), "uuid-of-d");
    EXPECT_EQ(TWKeychainStorage::stringForKey("gd_om_wp"), "bearer");
  }
}

TEST(EncryptionLifecycleTest, FirstLaunchWipeWaitsForTheKeychainAcrossRestarts) {
  SimWorld world;
  DeviceContext& d = world.addDevice("d");
  DeviceContext& peer = world.addDevice("peer");
  Bytes oldIdentity;
  {
    TWEncryptionManager& m = managerOf(d);
    oldIdentity = m.identityPublicKey().value();
    ASSERT_TRUE(m.processReceivedSerializedPreKeyBundle(managerOf(peer).generatePreKeyBundle().value(), kUserB));
    ASSERT_TRUE(m.provisionLinkKey("old-link-key"));
  }

  // A new installation whose first start, and the one after it, meet a locked keychain.
  world.reinstall(d);
  world.keychain(d).lock();
  EXPECT_EQ(managerOf(d).sessionValuesState(), TWEncryptionManager::SessionValuesState::Unavailable);
  EXPECT_FALSE(managerOf(d).existsSessionForUUID(kUserB));
  // The second start is still a new process with a locked keychain. The pending wipe has to be
  // remembered across it, or the old installation's items would be taken for current ones.
  world.relaunch(d);
  EXPECT_EQ(managerOf(d).sessionValuesState(), TWEncryptionManager::SessionValuesState::Unavailable);
  EXPECT_EQ(itemsOfService(world, d, kServiceSessionRecord), 1u) << "nothing wiped while locked";

  // The first operation that finds the keychain answering does the wipe of the first launch.
  world.keychain(d).unlock();
  TWEncryptionManager& m = managerOf(d);
  // No restart lies between the unlock and this call; the operation itself brings the delayed
  // start-up to its end before it answers.
  EXPECT_FALSE(m.existsSessionForUUID(kUserB)) << "the earlier installation's session is gone";
  EXPECT_FALSE(m.hasAESKey()) << "and so is its link key";
  EXPECT_EQ(m.sessionValuesState(), TWEncryptionManager::SessionValuesState::Usable);
  ASSERT_TRUE(m.identityPublicKey());
  EXPECT_NE(*m.identityPublicKey(), oldIdentity);

  // Recorded now: the next start keeps the new identity.
  const Bytes renewed = *m.identityPublicKey();
  // If the first launch were not marked as done, this start would wipe again and the identity
  // would differ.
  world.relaunch(d);
  EXPECT_EQ(managerOf(d).identityPublicKey(), renewed);
}

}  // namespace
}  // namespace tw
