/*
 * Keeps two kinds of OpenSSL state: algorithm handles in process-wide atomic slots, filled on
 * first use and kept from then on, and contexts in a thread_local struct, freed when their thread
 * ends. A cipher request goes to the calling thread's slot, which is keyed again if filled and
 * otherwise built from the shared handle. HMAC contexts are copied from a per-thread template
 * instead, so a caller may hold several at once.
 */
#include "security/OpenSslContexts.h"

#include <openssl/core_names.h>

#include <array>
#include <atomic>

namespace tw::openssl {

namespace {

// The first successful fetch wins; a failed one is tried again on the next call.
template <class T, class Fetch, class Free>
T* fetchOnce(std::atomic<T*>& slot, Fetch fetch, Free free) {
  // The acquire load pairs with the release half of the exchange below: a thread that sees the
  // pointer also sees the finished object behind it.
  if (T* known = slot.load(std::memory_order_acquire)) return known;
  T* fresh = fetch();
  if (!fresh) return nullptr;
  T* expected = nullptr;
  // Two threads may both fetch. The loser's exchange fails and puts the winner's pointer in
  // `expected`, so it frees its own copy and answers the shared one.
  if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  free(fresh);
  return expected;
}

// Indexed by the value of Cipher, so the order must match the enum: Aes256Cbc is 3 and picks
// "AES-256-CBC".
constexpr std::array<const char*, kCipherCount> kCipherNames = {
    "AES-128-ECB", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-128-CTR", "AES-192-CTR", "AES-256-CTR",
};

std::array<std::atomic<EVP_CIPHER*>, kCipherCount> gCiphers{};
std::atomic<EVP_MD*> gSha512{nullptr};
std::atomic<EVP_MAC*> gHmac{nullptr};

EVP_MAC* hmac() {
  return fetchOnce(gHmac, [] { return EVP_MAC_fetch(nullptr, "HMAC", nullptr); }, EVP_MAC_free);
}

struct ThreadContexts {
  std::array<EVP_CIPHER_CTX*, kCipherCount> ciphers{};
  EVP_MAC_CTX* hmac = nullptr;  // HMAC-SHA256 under an empty key: its digest is set up once
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    // Slots this thread did not use are null, which the OpenSSL free functions accept.
    for (EVP_CIPHER_CTX* c : ciphers) EVP_CIPHER_CTX_free(c);
    EVP_MAC_CTX_free(hmac);
  }
};

ThreadContexts& threadContexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

const std::uint8_t kZeros[EVP_MAX_KEY_LENGTH] = {};

}  // namespace

const EVP_CIPHER* cipher(Cipher which) {
  const auto i = static_cast<std::size_t>(which);
  return fetchOnce(gCiphers[i], [i] { return EVP_CIPHER_fetch(nullptr, kCipherNames[i], nullptr); }, EVP_CIPHER_free);
}

const EVP_MD* sha512() {
  return fetchOnce(gSha512, [] { return EVP_MD_fetch(nullptr, "SHA512", nullptr); }, EVP_MD_free);
}

EVP_CIPHER_CTX* cipherContext(Cipher which, const std::uint8_t* key, const std::uint8_t* iv, bool encrypt) {
  EVP_CIPHER_CTX*& slot = threadContexts().ciphers[static_cast<std::size_t>(which)];
  if (slot) {
    // No cipher given: the context keeps its algorithm state and is only keyed again, which also
    // clears whatever an earlier operation left in it.
    if (EVP_CipherInit_ex(slot, nullptr, nullptr, key, iv, encrypt ? 1 : 0) == 1) return slot;
    // A context that could not be keyed is dropped, and the same call goes on to build a new one.
    EVP_CIPHER_CTX_free(slot);
    slot = nullptr;
  }
  const EVP_CIPHER* algorithm = cipher(which);
  if (!algorithm) return nullptr;
  EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
  if (!fresh) return nullptr;
  if (EVP_CipherInit_ex(fresh, algorithm, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(fresh);
    return nullptr;
  }
  // Stored only after a successful initialisation: keying a filled slot again passes no cipher and
  // relies on the one already set.
  slot = fresh;
  return slot;
}

void forgetKey(Cipher which) {
  EVP_CIPHER_CTX*& slot = threadContexts().ciphers[static_cast<std::size_t>(which)];
  // The -1 keeps the direction and the null IV leaves the IV alone; only the key is replaced. An
  // empty slot holds no key to replace.
  if (slot && EVP_CipherInit_ex(slot, nullptr, nullptr, kZeros, nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(slot);  // freeing cleanses it
    slot = nullptr;
  }
}

EVP_MAC_CTX* newHmacSha256(const std::uint8_t* key, std::size_t keyLen) {
  static const std::uint8_t kEmpty = 0;
  EVP_MAC_CTX*& prepared = threadContexts().hmac;
  if (!prepared) {
    EVP_MAC* mac = hmac();
    if (!mac) return nullptr;
    EVP_MAC_CTX* fresh = EVP_MAC_CTX_new(mac);
    if (!fresh) return nullptr;
    char digest[] = "SHA256";
    // Length 0 makes OpenSSL measure the digest name itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (EVP_MAC_init(fresh, &kEmpty, 0, params) != 1) {
      EVP_MAC_CTX_free(fresh);
      return nullptr;
    }
    prepared = fresh;
  }
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(prepared);
  if (!ctx) return nullptr;
  // Null parameters keep the digest copied from the template. An empty key still needs a non-null
  // pointer, since a null key tells EVP_MAC_init to keep the earlier one.
  if (EVP_MAC_init(ctx, keyLen ? key : &kEmpty, keyLen, nullptr) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace tw::openssl
