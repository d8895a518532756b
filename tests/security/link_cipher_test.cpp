// The link cipher: block lengths, known answers under the zero key and provisioned keys, refusals,
// and the link key setting of the manager.

#include "security/LinkCipher.h"

#include <gtest/gtest.h>

#include "platform/sim/SimWorld.h"
#include "security/KeychainUtil.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/Hex.h"

namespace tw {
namespace {

using test::fromHex;
using test::toHex;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(LinkCipherTest, PaddedLengthsAndRoundTrips) {
  // Both ways of calling the cipher are covered: without a key text and with one shorter than a
  // block.
  for (std::optional<std::string_view> key : {std::optional<std::string_view>(), std::optional<std::string_view>("k")}) {
    // Padding adds 1 to 16 bytes, so the length is (n / 16 + 1) * 16: 15 gives 16, a full block of
    // 16 gives 32, and 100 gives (6 + 1) * 16 = 112.
    for (auto [n, expected] : {std::pair{0, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}}) {
      Bytes plain(static_cast<std::size_t>(n), 0x61);
      auto sealed = aes128Operation(plain, kLinkCipherEncrypt, key);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->size(), static_cast<std::size_t>(expected)) << n;
      EXPECT_EQ(aes128Operation(*sealed, kLinkCipherDecrypt, key), plain) << n;
    }
  }
}

TEST(LinkCipherTest, KnownAnswers) {
  struct Case {
    const char* name;
    std::optional<std::string_view> key;
    std::string_view plaintext;
    const char* ciphertext;
  };
  // A key text of 17 characters is not cut to 16: it is expected to give the same ciphertext as no
  // key at all. Shorter texts are filled up, longer ones count as no key.
  const Case cases[] = {
      {"no key: 16 zero bytes", std::nullopt, "", "0143db63ee66b0cdff9f69917680151e"},
      {"empty key text", "", "", "0143db63ee66b0cdff9f69917680151e"},
      {"17-byte key text: zero key", "0123456789abcdefg", "", "0143db63ee66b0cdff9f69917680151e"},
      {"three characters padded with zeros", "abc", "hello link", "d0991331dc118a01b4b623fcb1068f2f"},
      {"sixteen characters", "0123456789abcdef", "0123456789abcdefXYZ",
       "72727e881edcfd0100a718687909b565930b47791902f05c77343ae826df7c66"},
  };
  for (const Case& c : cases) {
    auto sealed = aes128Operation(bytes(c.plaintext), kLinkCipherEncrypt, c.key);
    ASSERT_TRUE(sealed) << c.name;
    // The expected text goes through fromHex and back, so that both sides are written in the same
    // hex style.
    EXPECT_EQ(toHex(*sealed), toHex(fromHex(c.ciphertext))) << c.name;
  }
  // The IV is not used.
  EXPECT_EQ(aes128Operation(bytes("x"), kLinkCipherEncrypt, "abc", "some iv"),
            aes128Operation(bytes("x"), kLinkCipherEncrypt, "abc"));
}

TEST(LinkCipherTest, EqualBlocksGiveEqualCiphertextBlocks) {
  Bytes plain(32, 0x42);
  auto sealed = aes128Operation(plain, kLinkCipherEncrypt, std::nullopt).value();
  // Two full blocks of plaintext and one block of padding, 32 + 16 bytes.
  ASSERT_EQ(sealed.size(), 48u);
  // Blocks are encrypted independently of one another. Any chaining would make these two halves
  // differ and break the exchange with devices that use the present form.
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 16), Bytes(sealed.begin() + 16, sealed.begin() + 32));
}

TEST(LinkCipherTest, BadCiphertextGivesNothing) {
  // Ciphertext is a whole number of 16-byte blocks, and 20 is not. Empty input is refused too,
  // since even an empty plaintext encrypts to one block.
  EXPECT_FALSE(aes128Operation(Bytes(20, 1), kLinkCipherDecrypt, std::nullopt));
  EXPECT_FALSE(aes128Operation(Bytes{}, kLinkCipherDecrypt, std::nullopt));
  EXPECT_FALSE(aes128Operation(Bytes(16, 1), 2, std::nullopt)) << "unknown operation";
  const Bytes plain = bytes("sixteen bytes!!!");
  auto sealed = aes128Operation(plain, kLinkCipherEncrypt, "one").value();
  auto other = aes128Operation(sealed, kLinkCipherDecrypt, "two");
  // The wrong key usually ends in invalid padding, but by chance the last bytes can look valid.
  // Either outcome is accepted as long as the plaintext does not come back.
  EXPECT_TRUE(!other || *other != plain);
  // A refused call leaves nothing behind for the next one.
  EXPECT_FALSE(aes128Operation(Bytes(sealed.begin(), sealed.end() - 1), kLinkCipherDecrypt, "one"));
  // The ciphertext is 32 bytes, so the call above was given 31. The full text must still decrypt
  // right after that refusal.
  EXPECT_EQ(aes128Operation(sealed, kLinkCipherDecrypt, "one"), plain);
}

class LinkKeyTest : public ::testing::Test {
 protected:
  // Declared first because the device references below are initialised from it.
  platform::sim::SimWorld world;
  platform::DeviceContext& a = world.addDevice("a");
  platform::DeviceContext& b = world.addDevice("b");
  TWEncryptionManager& manager(platform::DeviceContext& d) {
    platform::DeviceScope s(d);
    return TWEncryptionManager::shared();
  }
};

TEST_F(LinkKeyTest, ProvisionedKeyIsSpokenByEveryDeviceThatHasIt) {
  const Bytes payload = bytes("transfer");
  auto zero = manager(a).aes128EncryptedData(payload);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(manager(a).hasAESKey());
  EXPECT_EQ(manager(b).aes128DecryptedData(*zero), payload) << "without keys both speak the zero key";

  ASSERT_TRUE(manager(a).provisionLinkKey("app-link-key"));
  EXPECT_TRUE(manager(a).hasAESKey());
  auto sealed = manager(a).aes128EncryptedData(payload);
  ASSERT_TRUE(sealed);
  // Compares with the bare cipher, so the manager is shown to pass the key text on unchanged and
  // to add no header of its own.
  EXPECT_EQ(sealed, aes128Operation(payload, kLinkCipherEncrypt, "app-link-key"));
  auto atB = manager(b).aes128DecryptedData(*sealed);
  // No key check travels with the data, so a device with another key may get wrong bytes instead
  // of a failure.
  EXPECT_TRUE(!atB || *atB != payload) << "a device without the key cannot read it";
  ASSERT_TRUE(manager(b).provisionLinkKey("app-link-key"));
  EXPECT_EQ(manager(b).aes128DecryptedData(*sealed), payload);

  platform::DeviceScope scope(a);
  EXPECT_EQ(KeychainUtil::loadPasswordString("AESKey", "tw_aes", "tw_aes_local"), "app-link-key");
}

TEST_F(LinkKeyTest, UnreadableProvisionedKeyStopsTheCipherInsteadOfTheZeroKey) {
  const Bytes payload = bytes("transfer");
  ASSERT_TRUE(manager(a).provisionLinkKey("app-link-key"));
  const Bytes sealed = manager(a).aes128EncryptedData(payload).value();
  // The relaunch makes the manager load the key from the keychain again, and the lock is set
  // before that can happen.
  world.relaunch(a);
  world.keychain(a).lock();
  // A key that cannot be read is different from no key. Falling back here would encrypt the
  // payload under a key that other devices without a link key also use.
  EXPECT_FALSE(manager(a).aes128EncryptedData(payload));
  EXPECT_FALSE(manager(a).aes128DecryptedData(sealed));
  EXPECT_FALSE(manager(a).hasAESKey());
  world.keychain(a).unlock();
  // The key is read again without a restart. Equal input and key give equal ciphertext, so the
  // result can be compared with the one from before the lock.
  EXPECT_EQ(manager(a).aes128EncryptedData(payload), sealed);
  EXPECT_EQ(manager(a).aes128DecryptedData(sealed), payload);
}

TEST_F(LinkKeyTest, KeyProvisionedWhileTheFirstLaunchWipeWaitsSurvivesIt) {
  ASSERT_TRUE(manager(a).provisionLinkKey("old-installation"));
  world.reinstall(a);
  world.keychain(a).lock();
  TWEncryptionManager& m = manager(a);  // the first launch's wipe waits for the keychain
  EXPECT_FALSE(m.provisionLinkKey("new-installation")) << "nothing can be stored while locked";
  world.keychain(a).unlock();
  // The delayed wipe removes the earlier installation's link key. It has to run before the new key
  // is stored, or it would take that one along.
  ASSERT_TRUE(m.provisionLinkKey("new-installation"));
  // An operation that would complete a wipe still waiting. Asking here, before the key checks,
  // brings out a wipe that comes too late.
  EXPECT_TRUE(m.hasSessionValues());  // the wipe is behind us now
  EXPECT_TRUE(m.hasAESKey());
  EXPECT_EQ(m.aes128EncryptedData(bytes("p")), aes128Operation(bytes("p"), kLinkCipherEncrypt, "new-installation"));
  platform::DeviceScope scope(a);
  EXPECT_EQ(KeychainUtil::loadPasswordString("AESKey", "tw_aes", "tw_aes_local"), "new-installation");
}

TEST_F(LinkKeyTest, KeysThatDoNotFitAreRefused) {
  ASSERT_TRUE(manager(a).provisionLinkKey("good"));
  // Eight characters but sixteen bytes: the limit counts bytes, so this key just fits.
  const std::string sixteenBytes = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 8 x é
  // The refused keys are 17 ASCII bytes, two bytes that are not UTF-8, and nine characters that
  // take 8 * 2 + 1 = 17 bytes.
  for (std::string_view refused : {std::string_view("0123456789abcdefg"), std::string_view("\xff\xfe"),
                                   std::string_view("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x")}) {
    EXPECT_FALSE(manager(a).provisionLinkKey(refused));
  }
  EXPECT_EQ(manager(a).aes128EncryptedData(bytes("p")), aes128Operation(bytes("p"), kLinkCipherEncrypt, "good"))
      << "a refused key changes nothing";
  EXPECT_TRUE(manager(a).provisionLinkKey(sixteenBytes));

  // An item written elsewhere with a value that is no key loads as no key.
  platform::DeviceScope scope(a);
  for (const Bytes& stored : {bytes("0123456789abcdefg"), Bytes{0xff, 0xfe}}) {
    ASSERT_TRUE(KeychainUtil::saveGenericPassword(stored, "AESKey", "tw_aes", "tw_aes_local", true));
    // The item was written past the manager, which still holds the key provisioned earlier, so it
    // has to be told to load again.
    manager(a).loadAESKey();
    EXPECT_FALSE(manager(a).hasAESKey());
    // The keychain answered here and the value is simply no key, so the cipher goes on as if none
    // were provisioned. It stops only when the keychain cannot be read.
    EXPECT_EQ(manager(a).aes128EncryptedData(bytes("p")), aes128Operation(bytes("p"), kLinkCipherEncrypt, std::nullopt));
  }
}

}  // namespace
}  // namespace tw
