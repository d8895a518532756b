/*
 * Adapts OpenSSL to the callback table through which the Signal library does its cryptography. The
 * hash and MAC callbacks work in sequence on an opaque context: init allocates it, update feeds
 * it, final hands out a new signal_buffer, and cleanup frees it. AES runs in one call, with
 * encryption and decryption sharing a single routine. OpenSSL's success value 1 becomes 0 here,
 * and failures become negative library codes. createSignalContext ties the table to a new library
 * context.
 */
#include "security/SignalCrypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "security/SignalPtr.h"

namespace tw {

namespace {

constexpr int kError = SG_ERR_UNKNOWN;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// RAND_bytes takes an int count, so longer requests are filled in pieces of at most INT_MAX bytes.
// A failure part way leaves the rest of the buffer unfilled, and the caller must discard it all. A
// length of 0 succeeds without touching data.
int randomBytes(std::uint8_t* data, std::size_t len, void*) {
  while (len > 0) {
    int chunk = len > static_cast<std::size_t>(std::numeric_limits<int>::max())
                    ? std::numeric_limits<int>::max()
                    : static_cast<int>(len);
    if (RAND_bytes(data, chunk) != 1) return kError;
    data += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
  return 0;
}

int hmacInit(void** context, const std::uint8_t* key, std::size_t keyLen, void*) {
  // The MAC context keeps its own reference to the algorithm, so the fetched handle can be
  // released when this function returns.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) return kError;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return kError;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  static const std::uint8_t kEmpty = 0;
  // A null key tells EVP_MAC_init that no key is being supplied, so an empty key is passed as a
  // real address with length 0. The context is released to the library only after init succeeds;
  // until then the unique_ptr frees it.
  if (EVP_MAC_init(ctx.get(), keyLen ? key : &kEmpty, keyLen, params) != 1) return kError;
  *context = ctx.release();
  return 0;
}

int hmacUpdate(void* context, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(context), data, len) == 1 ? 0 : kError;
}

// SHA-256 gives 32 bytes, which are copied into a buffer the library then owns. The context stays
// allocated until hmacCleanup.
int hmacFinal(void* context, signal_buffer** output, void*) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(context), md, &len, sizeof md) != 1) return kError;
  signal_buffer* buffer = signal_buffer_create(md, len);
  if (!buffer) return SG_ERR_NOMEM;
  *output = buffer;
  return 0;
}

void hmacCleanup(void* context, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(context)); }

int sha512Init(void** context, void*) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return kError;
  *context = ctx.release();
  return 0;
}

int sha512Update(void* context, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context), data, len) == 1 ? 0 : kError;
}

int sha512Final(void* context, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(context);
  // EVP_MAX_MD_SIZE covers the 64 bytes of SHA-512; len carries the real size into the buffer.
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return kError;
  // The library reuses the context after final.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) return kError;
  signal_buffer* buffer = signal_buffer_create(md, len);
  if (!buffer) return SG_ERR_NOMEM;
  *output = buffer;
  return 0;
}

void sha512Cleanup(void* context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context)); }

// The key length in bytes picks the AES variant: 16, 24 or 32 for 128, 192 or 256 bits. Null for
// another length or mode becomes SG_ERR_INVAL in aesOperation.
const EVP_CIPHER* aesCipher(int cipher, std::size_t keyLen) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    switch (keyLen) {
      case 16: return EVP_aes_128_cbc();
      case 24: return EVP_aes_192_cbc();
      case 32: return EVP_aes_256_cbc();
      default: return nullptr;
    }
  }
  if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (keyLen) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
      default: return nullptr;
    }
  }
  return nullptr;
}

int aesOperation(bool encrypt, signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
                 const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* input, std::size_t inputLen) {
  const EVP_CIPHER* evp = aesCipher(cipher, keyLen);
  // CBC's IV and CTR's starting counter block are both one AES block, 16 bytes, whatever the key
  // size.
  if (!evp || !key || !iv || ivLen != 16) return SG_ERR_INVAL;
  if (inputLen > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 32) return SG_ERR_INVAL;
  if (inputLen > 0 && !input) return SG_ERR_INVAL;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return SG_ERR_NOMEM;
  if (EVP_CipherInit_ex(ctx.get(), evp, nullptr, key, iv, encrypt ? 1 : 0) != 1) return kError;
  // Padding belongs to CBC alone; CTR output is as long as its input.
  EVP_CIPHER_CTX_set_padding(ctx.get(), cipher == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0);

  // One block of headroom holds the padding. Ten bytes under CBC allocate 26 and encrypt to 16;
  // CTR has a block size of 1. The owner zeroes this working buffer when it frees it, which
  // matters when it holds plaintext.
  SignalBufferPtr out(signal_buffer_alloc(inputLen + static_cast<std::size_t>(EVP_CIPHER_block_size(evp))));
  if (!out) return SG_ERR_NOMEM;
  std::uint8_t* data = signal_buffer_data(out.get());
  int written = 0;
  int finalLen = 0;
  static const std::uint8_t kEmpty = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &written, inputLen ? input : &kEmpty, static_cast<int>(inputLen)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), data + written, &finalLen) != 1) {
    return kError;
  }
  // Only as many bytes as were produced: the buffer is copied to its exact length.
  signal_buffer* result = signal_buffer_create(data, static_cast<std::size_t>(written + finalLen));
  if (!result) return SG_ERR_NOMEM;
  *output = result;
  return 0;
}

int aesEncrypt(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* iv,
               std::size_t ivLen, const std::uint8_t* plaintext, std::size_t plaintextLen, void*) {
  return aesOperation(true, output, cipher, key, keyLen, iv, ivLen, plaintext, plaintextLen);
}

int aesDecrypt(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* iv,
               std::size_t ivLen, const std::uint8_t* ciphertext, std::size_t ciphertextLen, void*) {
  return aesOperation(false, output, cipher, key, keyLen, iv, ivLen, ciphertext, ciphertextLen);
}

// The initialisers are positional and must follow the order of the library's struct. The last
// entry is the user data, null because the callbacks ignore it.
const signal_crypto_provider kProvider = {
    randomBytes,  hmacInit,   hmacUpdate, hmacFinal,  hmacCleanup, sha512Init, sha512Update,
    sha512Final,  sha512Cleanup, aesEncrypt, aesDecrypt, nullptr,
};

}  // namespace

const signal_crypto_provider& openSslCryptoProvider() { return kProvider; }

// The caller owns the returned context. If the provider is refused, the half-built context is
// destroyed here, so nullptr leaves nothing to free.
signal_context* createSignalContext(void* userData) {
  signal_context* context = nullptr;
  if (signal_context_create(&context, userData) < 0) return nullptr;
  if (signal_context_set_crypto_provider(context, &kProvider) < 0) {
    signal_context_destroy(context);
    return nullptr;
  }
  return context;
}

}  // namespace tw
