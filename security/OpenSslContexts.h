#pragma once
// OpenSSL algorithms fetched once per process, and contexts kept per thread.
//
// Each fetch looks its name up in the provider's store under a lock, and the legacy EVP_aes_*() and
// EVP_sha*() handles fetch again on every initialisation: on short messages that cost more than the
// cryptography. The fetched algorithms are immutable and shared by every thread; a context belongs
// to the thread that asked for it and stays valid until that thread asks for the same kind again.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace tw::openssl {

enum class Cipher { Aes128Ecb, Aes128Cbc, Aes192Cbc, Aes256Cbc, Aes128Ctr, Aes192Ctr, Aes256Ctr };
inline constexpr std::size_t kCipherCount = 7;

// Nothing when the default provider lacks the algorithm (or has no memory to fetch it).
const EVP_CIPHER* cipher(Cipher which);
const EVP_MD* sha512();

// The calling thread's context for `which`, ready for a new operation under `key` and `iv` (the
// IV may be null for ECB). Nothing when OpenSSL fails; the thread then gets a fresh context next time.
EVP_CIPHER_CTX* cipherContext(Cipher which, const std::uint8_t* key, const std::uint8_t* iv, bool encrypt);

// Replaces the key in the thread's context for `which` by zeros, so that a one-time key does not
// outlive its use in memory.
void forgetKey(Cipher which);

// A new HMAC-SHA256 context keyed with `key` (owned by the caller: EVP_MAC_CTX_free); nothing when
// OpenSSL fails. Made by duplicating the thread's prepared context rather than setting one up.
EVP_MAC_CTX* newHmacSha256(const std::uint8_t* key, std::size_t keyLen);

}  // namespace tw::openssl
