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

// Calls the provider's function table directly, the way a C library would, and compares the
// results with fixed answers. Contexts are opened by init, fed by update, read by final and
// released by cleanup, while the AES functions do everything in one call. Output arrives as a
// newly made signal_buffer, which each test hands to a SignalBufferPtr so that it is released on
// every path. Success is 0 and the refusal tests expect a negative code with the output pointer
// still null.
const signal_crypto_provider& provider() { return openSslCryptoProvider(); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CryptoProviderTest, HmacSha256KnownAnswers) {
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  // The last case has an empty key and empty data, whose data() may be a null pointer; the
  // provider has to accept that together with a length of 0.
  const Case cases[] = {
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0x0b), bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{}, Bytes{}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Every context open at once, each fed in two pieces: they accumulate apart.
  void* ctx[std::size(cases)] = {};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(provider().hmac_sha256_init_func(&ctx[i], cases[i].key.data(), cases[i].key.size(), nullptr), 0);
  }
  // The first pass feeds the front half of every message, the second the rest: 28 bytes go in as
  // 14 and 14. The empty message gets two updates of length 0, which must succeed as well.
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Bytes& data = cases[i].data;
      const std::size_t from = half == 0 ? 0 : data.size() / 2;
      const std::size_t to = half == 0 ? data.size() / 2 : data.size();
      ASSERT_EQ(provider().hmac_sha256_update_func(ctx[i], data.data() + from, to - from, nullptr), 0);
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    signal_buffer* out = nullptr;
    ASSERT_EQ(provider().hmac_sha256_final_func(ctx[i], &out, nullptr), 0);
    SignalBufferPtr owner(out);
    // The context is released before the result is read, so the buffer must hold its own copy of
    // the MAC and not point into the context.
    provider().hmac_sha256_cleanup_func(ctx[i], nullptr);
    // Passing the expected text through fromHex and toHex gives both sides the same letter case,
    // and a mismatch prints as readable hex.
    EXPECT_EQ(toHex(signalBufferBytes(out)), toHex(fromHex(cases[i].mac))) << i;
  }
}

TEST(CryptoProviderTest, Sha512KnownAnswerAndReuseAfterFinal) {
  const Bytes abc = bytes("abc");
  const std::string expected = toHex(fromHex(
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  void* ctx = nullptr;
  ASSERT_EQ(provider().sha512_digest_init_func(&ctx, nullptr), 0);
  // The second round feeds the same context without another init. It gives the same digest only if
  // final put the context back to its starting state.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(provider().sha512_digest_update_func(ctx, abc.data(), abc.size(), nullptr), 0);
    signal_buffer* out = nullptr;
    ASSERT_EQ(provider().sha512_digest_final_func(ctx, &out, nullptr), 0);
    SignalBufferPtr owner(out);
    EXPECT_EQ(toHex(signalBufferBytes(out)), expected) << "round " << round;
  }
  provider().sha512_digest_cleanup_func(ctx, nullptr);
}

struct AesCase {
  const char* name;
  int cipher;
  const char* key;
  const char* iv;
  const char* firstBlock;  // ciphertext of the one plaintext block below
  // CBC with PKCS padding always adds at least one byte, so a full 16-byte block grows to 32. CTR
  // adds nothing and stays at 16.
  std::size_t length;      // of the whole ciphertext
};

TEST(CryptoProviderTest, AesKnownAnswers) {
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
  // Twice, each time after an operation under another key that leaves state behind (a refused CBC
  // decryption, a CTR encryption that stops inside a block): nothing carries over.
  for (int round = 0; round < 2; ++round) {
    for (const AesCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes key = fromHex(c.key);
      const Bytes iv = fromHex(c.iv);
      // 15 bytes is one short of a block: CBC must refuse it, while CTR accepts any length and
      // ends with one keystream byte unused. The other key has the same size as the real one, so
      // the same AES variant is used both times.
      const Bytes otherKey(key.size(), 0x77), partial(15, 0);
      signal_buffer* before = nullptr;
      const int rc = provider().decrypt_func(&before, c.cipher, otherKey.data(), otherKey.size(), iv.data(),
                                             iv.size(), partial.data(), partial.size(), nullptr);
      SignalBufferPtr beforeOwner(before);
      // Checks that the disturbing call did what it is there for: it succeeds for CTR and fails
      // for CBC.
      EXPECT_EQ(rc == 0, c.cipher == SG_CIPHER_AES_CTR_NOPADDING);

      signal_buffer* out = nullptr;
      ASSERT_EQ(provider().encrypt_func(&out, c.cipher, key.data(), key.size(), iv.data(), iv.size(), plaintext.data(),
                                        plaintext.size(), nullptr),
                0);
      SignalBufferPtr encrypted(out);
      Bytes ct = signalBufferBytes(out);
      // Has to stop the test on a mismatch, because the next line reads 16 bytes from the start.
      ASSERT_EQ(ct.size(), c.length);
      // Only the first block is compared with the table; in CBC the second one is nothing but
      // encrypted padding.
      EXPECT_EQ(toHex(Bytes(ct.begin(), ct.begin() + 16)), toHex(fromHex(c.firstBlock)));

      signal_buffer* back = nullptr;
      ASSERT_EQ(provider().decrypt_func(&back, c.cipher, key.data(), key.size(), iv.data(), iv.size(), ct.data(),
                                        ct.size(), nullptr),
                0);
      SignalBufferPtr decrypted(back);
      // For CBC this also shows that the padding is removed again, from 32 bytes back to 16.
      EXPECT_EQ(signalBufferBytes(back), plaintext);
    }
  }
}

TEST(CryptoProviderTest, AesRefusesBadParameters) {
  const Bytes key16(16, 1), key20(20, 1), iv16(16, 2), iv8(8, 2), data(16, 3);
  // key and iv are references to the buffers above, which therefore have to outlive the table.
  struct Case {
    const char* name;
    int cipher;
    const Bytes& key;
    const Bytes& iv;
  };
  // Each row breaks one parameter and keeps the others valid, so a refusal can be put down to that
  // one. AES keys are 16, 24 or 32 bytes long and the IV is one block of 16.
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
    EXPECT_EQ(out, nullptr) << c.name;
  }
  // CBC ciphertext that is no multiple of the block size, or whose padding is wrong.
  for (const Bytes& ct : {Bytes(15, 0), Bytes(16, 0)}) {
    signal_buffer* out = nullptr;
    // The 15-byte input fails on its length alone. The 16-byte one is a whole block, so it can
    // only be refused after decryption, when the padding is checked.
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
  // Two independent 64-byte fills agree with a chance of 1 in 2^512, so equality means a repeated
  // or missing fill.
  EXPECT_NE(a, b);
  // Catches a call that reports success but leaves the zeroed buffer untouched.
  EXPECT_NE(a, Bytes(64, 0));
}

}  // namespace
}  // namespace tw
