// The crypto provider the Signal library runs on: known answers for every primitive it asks for,
// and refusals of what it must not accept.

#include "security/SignalCrypto.h"

#include <gtest/gtest.h>

#include "security/SignalPtr.h"
#include "tests/support/Hex.h"

namespace tw {
namespace {

using test::fromHex;
using test::toHex;

// Returns the table of C callbacks that the tests call directly, without a Signal context; the
// user-data argument is null throughout.
const signal_crypto_provider& provider() { return openSslCryptoProvider(); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CryptoProviderTest, HmacSha256KnownAnswer) {
  const Bytes key = bytes("Jefe");
  const Bytes data = bytes("what do ya want for nothing?");
  void* ctx = nullptr;
  ASSERT_EQ(provider().hmac_sha256_init_func(&ctx, key.data(), key.size(), nullptr), 0);
  // Fed in two pieces: the context accumulates.
  ASSERT_EQ(provider().hmac_sha256_update_func(ctx, data.data(), 10, nullptr), 0);
  // The first 10 bytes went in before, the remaining 18 follow. A provider that kept just the last
  // piece would give another digest.
  ASSERT_EQ(provider().hmac_sha256_update_func(ctx, data.data() + 10, data.size() - 10, nullptr), 0);
  signal_buffer* out = nullptr;
  ASSERT_EQ(provider().hmac_sha256_final_func(ctx, &out, nullptr), 0);
  // The output buffer is separate from the context and needs its own release, which the owner does
  // at the end of the test even if a later check fails.
  SignalBufferPtr owner(out);
  provider().hmac_sha256_cleanup_func(ctx, nullptr);
  // Passing the expected text through fromHex and toHex gives both sides the same letter case.
  EXPECT_EQ(toHex(signalBufferBytes(out)),
            toHex(fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")));
}

TEST(CryptoProviderTest, Sha512KnownAnswerAndReuseAfterFinal) {
  const Bytes abc = bytes("abc");
  const std::string expected = toHex(fromHex(
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  void* ctx = nullptr;
  ASSERT_EQ(provider().sha512_digest_init_func(&ctx, nullptr), 0);
  // Round two feeds the same context without a new init. It yields the digest of "abc" again only
  // if final has reset the state; otherwise it would be that of "abcabc".
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(provider().sha512_digest_update_func(ctx, abc.data(), abc.size(), nullptr), 0);
    signal_buffer* out = nullptr;
    ASSERT_EQ(provider().sha512_digest_final_func(ctx, &out, nullptr), 0);
    // Scoped to the round, so each round's buffer is freed before the next is asked for.
    SignalBufferPtr owner(out);
    EXPECT_EQ(toHex(signalBufferBytes(out)), expected) << "round " << round;
  }
  provider().sha512_digest_cleanup_func(ctx, nullptr);
}

struct AesCase {
  const char* name;
  // One of the Signal library's cipher constants, which selects the mode and the padding; the AES
  // variant follows from the length of the key.
  int cipher;
  const char* key;
  // For CTR this is the initial counter block, also 16 bytes.
  const char* iv;
  const char* firstBlock;  // ciphertext of the one plaintext block below
  std::size_t length;      // of the whole ciphertext
};

TEST(CryptoProviderTest, AesKnownAnswers) {
  // Exactly one AES block. PKCS5 then adds a whole block of padding, so CBC gives 32 bytes, while
  // CTR keeps the length at 16.
  const Bytes plaintext = fromHex("6bc1bee22e409f96e93d7e117393172a");
  const char* cbcIv = "000102030405060708090a0b0c0d0e0f";
  const char* ctrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const AesCase cases[] = {
      {"cbc128", SG_CIPHER_AES_CBC_PKCS5, "2b7e151628aed2a6abf7158809cf4f3c", cbcIv, "7649abac8119b246cee98e9b12e9197d",
       32},
      {"cbc192", SG_CIPHER_AES_CBC_PKCS5, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", cbcIv,
       "4f021db243bc633d7178183a9fa071e8", 32},
      {"cbc256", SG_CIPHER_AES_CBC_PKCS5, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", cbcIv,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6", 32},
      {"ctr128", SG_CIPHER_AES_CTR_NOPADDING, "2b7e151628aed2a6abf7158809cf4f3c", ctrIv,
       "874d6191b620e3261bef6864990db6ce", 16},
      {"ctr192", SG_CIPHER_AES_CTR_NOPADDING, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", ctrIv,
       "1abc932417521ca24f2b0459fe7e6e0b", 16},
      {"ctr256", SG_CIPHER_AES_CTR_NOPADDING, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       ctrIv, "601ec313775789a5b7a7f504bbf3d228", 16},
  };
  for (const AesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key = fromHex(c.key);
    const Bytes iv = fromHex(c.iv);
    signal_buffer* out = nullptr;
    ASSERT_EQ(provider().encrypt_func(&out, c.cipher, key.data(), key.size(), iv.data(), iv.size(), plaintext.data(),
                                      plaintext.size(), nullptr),
              0);
    SignalBufferPtr encrypted(out);
    Bytes ct = signalBufferBytes(out);
    ASSERT_EQ(ct.size(), c.length);
    // Compares the first 16 bytes alone, because in CBC the second block holds nothing but
    // encrypted padding. That block is checked by the decryption below, which has to remove it.
    EXPECT_EQ(toHex(Bytes(ct.begin(), ct.begin() + 16)), toHex(fromHex(c.firstBlock)));

    signal_buffer* back = nullptr;
    // Takes the whole ciphertext, padding included, and must give back the 16 original bytes.
    ASSERT_EQ(provider().decrypt_func(&back, c.cipher, key.data(), key.size(), iv.data(), iv.size(), ct.data(),
                                      ct.size(), nullptr),
              0);
    SignalBufferPtr decrypted(back);
    EXPECT_EQ(signalBufferBytes(back), plaintext);
  }
}

TEST(CryptoProviderTest, AesRefusesBadParameters) {
  // AES takes keys of 16, 24 or 32 bytes and a 16-byte IV in these modes, so key20 and iv8 are
  // wrong in length while key16 and iv16 serve as the valid partner in each case.
  const Bytes key16(16, 1), key20(20, 1), iv16(16, 2), iv8(8, 2), data(16, 3);
  struct Case {
    const char* name;
    int cipher;
    // References to the locals above, which outlive the table.
    const Bytes& key;
    const Bytes& iv;
  };
  const Case cases[] = {
      {"key of 20 bytes", SG_CIPHER_AES_CBC_PKCS5, key20, iv16},
      {"iv of 8 bytes", SG_CIPHER_AES_CTR_NOPADDING, key16, iv8},
      {"unknown cipher", 99, key16, iv16},
  };
  for (const Case& c : cases) {
    signal_buffer* out = nullptr;
    EXPECT_LT(provider().encrypt_func(&out, c.cipher, c.key.data(), c.key.size(), c.iv.data(), c.iv.size(),
                                      data.data(), data.size(), nullptr),
              0)
        << c.name;
    // On failure the output must stay null, so a caller has nothing to free and cannot mistake a
    // partial result for a ciphertext.
    EXPECT_EQ(out, nullptr) << c.name;
  }
  // CBC ciphertext that is no multiple of the block size, or whose padding is wrong.
  for (const Bytes& ct : {Bytes(15, 0), Bytes(16, 0)}) {
    signal_buffer* out = nullptr;
    EXPECT_LT(provider().decrypt_func(&out, SG_CIPHER_AES_CBC_PKCS5, key16.data(), key16.size(), iv16.data(),
                                      iv16.size(), ct.data(), ct.size(), nullptr),
              0);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(CryptoProviderTest, RandomBytesFillTheBuffer) {
  Bytes a(64, 0), b(64, 0);
  ASSERT_EQ(provider().random_func(a.data(), a.size(), nullptr), 0);
  ASSERT_EQ(provider().random_func(b.data(), b.size(), nullptr), 0);
  // Two independent 64-byte draws agree with a chance of 1 in 2^512, so equality means the output
  // is not random.
  EXPECT_NE(a, b);
  // Catches a callback that reports success without writing to the buffer.
  EXPECT_NE(a, Bytes(64, 0));
}

}  // namespace
}  // namespace tw
