/*
 * Adapts OpenSSL to the callback table through which the Signal protocol library asks for
 * randomness, HMAC-SHA256, SHA-512 and AES. The MAC and hash callbacks run as init, updates, final
 * and cleanup around an opaque context that init allocates and cleanup frees. AES runs whole in
 * one call on the thread's reused cipher context. Callbacks answer 0 or an SG_ERR code, and set
 * their output pointer only on success; the buffer then belongs to the library.
 */
#include "security/SignalCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <optional>

#include "security/OpenSslContexts.h"
#include "security/SignalPtr.h"

namespace tw {

namespace {

// Stands for a failed OpenSSL call; rejected AES arguments answer SG_ERR_INVAL and failed buffer
// allocations SG_ERR_NOMEM.
constexpr int kError = SG_ERR_UNKNOWN;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// RAND_bytes takes an int length, so larger requests go in pieces: 3,000,000,000 bytes become
// 2,147,483,647 and then 852,516,353. A zero length succeeds without touching `data`.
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

// The context is a fresh copy owned by the library until hmacCleanup, so several MACs can be in
// progress on one thread.
int hmacInit(void** context, const std::uint8_t* key, std::size_t keyLen, void*) {
  EVP_MAC_CTX* ctx = openssl::newHmacSha256(key, keyLen);
  if (!ctx) return kError;
  *context = ctx;
  return 0;
}

int hmacUpdate(void* context, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(context), data, len) == 1 ? 0 : kError;
}

int hmacFinal(void* context, signal_buffer** output, void*) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // `md` has room for the largest digest OpenSSL offers; `len` comes back as 32 for SHA-256.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(context), md, &len, sizeof md) != 1) return kError;
  signal_buffer* buffer = signal_buffer_create(md, len);
  if (!buffer) return SG_ERR_NOMEM;
  *output = buffer;
  return 0;
}

void hmacCleanup(void* context, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(context)); }

int sha512Init(void** context, void*) {
  const EVP_MD* md = openssl::sha512();
  if (!md) return kError;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The smart pointer frees the context if initialisation fails; release() below hands it to the
  // library, and sha512Cleanup frees it.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return kError;
  *context = ctx.release();
  return 0;
}

int sha512Update(void* context, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context), data, len) == 1 ? 0 : kError;
}

int sha512Final(void* context, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(context);
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return kError;
  // The library reuses the context after final.
  if (EVP_DigestInit_ex(ctx, openssl::sha512(), nullptr) != 1) return kError;
  // The digest is already in `md` and the context already restarted, so a failed allocation here
  // still leaves the context ready for new input.
  signal_buffer* buffer = signal_buffer_create(md, len);
  if (!buffer) return SG_ERR_NOMEM;
  *output = buffer;
  return 0;
}

void sha512Cleanup(void* context, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context)); }

// The mode comes from the library's constant and the AES variant from the key length in bytes: CBC
// with 32 gives Aes256Cbc. Another length, such as 20, or another mode gives nullopt, which
// aesOperation answers as SG_ERR_INVAL.
std::optional<openssl::Cipher> aesCipher(int cipher, std::size_t keyLen) {
  using openssl::Cipher;
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    switch (keyLen) {
      case 16: return Cipher::Aes128Cbc;
      case 24: return Cipher::Aes192Cbc;
      case 32: return Cipher::Aes256Cbc;
      default: return std::nullopt;
    }
  }
  if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (keyLen) {
      case 16: return Cipher::Aes128Ctr;
      case 24: return Cipher::Aes192Ctr;
      case 32: return Cipher::Aes256Ctr;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

int aesOperation(bool encrypt, signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
                 const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* input, std::size_t inputLen) {
  const auto kind = aesCipher(cipher, keyLen);
  if (!kind || !key || !iv || ivLen != 16) return SG_ERR_INVAL;
  // OpenSSL counts in int. The margin of 32 keeps the input length, and the output with its extra
  // padding block, within that range.
  if (inputLen > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 32) return SG_ERR_INVAL;
  if (inputLen > 0 && !input) return SG_ERR_INVAL;
  // The thread's context for this cipher; message keys are used once, so the key leaves it again
  // whatever the outcome.
  EVP_CIPHER_CTX* ctx = openssl::cipherContext(*kind, key, iv, encrypt);
  if (!ctx) return kError;
  // A destructor does the wiping so that each return below is covered, the failing ones included.
  struct Forget {
    openssl::Cipher kind;
    ~Forget() { openssl::forgetKey(kind); }
  } forget{*kind};
  // Set on each call, before any data goes in. CBC pads to whole blocks; CTR output is as long as
  // its input.
  EVP_CIPHER_CTX_set_padding(ctx, cipher == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0);

  // One block beyond the input is the most that can be written. The block size is 16 for CBC and 1
  // for CTR: encrypting 16 bytes in CBC gives 32, which fills the buffer exactly, and 20 bytes
  // also give 32, in a buffer of 36.
  SignalBufferPtr out(signal_buffer_alloc(inputLen + static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(ctx))));
  if (!out) return SG_ERR_NOMEM;
  std::uint8_t* data = signal_buffer_data(out.get());
  int written = 0;
  int finalLen = 0;
  static const std::uint8_t kEmpty = 0;
  // When decrypting CBC, the final step checks the padding, so a ciphertext of partial blocks or
  // with invalid padding ends here as kError. Empty plaintext is valid: CBC encrypts it to one
  // 16-byte block of padding.
  if (EVP_CipherUpdate(ctx, data, &written, inputLen ? input : &kEmpty, static_cast<int>(inputLen)) != 1 ||
      EVP_CipherFinal_ex(ctx, data + written, &finalLen) != 1) {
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

// The initialisers are positional and must follow the field order of the library's struct. The
// final null is the user data that the callbacks receive as their unnamed last parameter.
const signal_crypto_provider kProvider = {
    randomBytes,  hmacInit,   hmacUpdate, hmacFinal,  hmacCleanup, sha512Init, sha512Update,
    sha512Final,  sha512Cleanup, aesEncrypt, aesDecrypt, nullptr,
};

}  // namespace

const signal_crypto_provider& openSslCryptoProvider() { return kProvider; }

// Answers null on failure; otherwise the caller owns the context and ends it with
// signal_context_destroy. `userData` goes to the library's context, not to the crypto callbacks.
signal_context* createSignalContext(void* userData) {
  signal_context* context = nullptr;
  if (signal_context_create(&context, userData) < 0) return nullptr;
  if (signal_context_set_crypto_provider(context, &kProvider) < 0) {
    // The context exists by now, so it must be destroyed before answering null.
    signal_context_destroy(context);
    return nullptr;
  }
  return context;
}

}  // namespace tw
