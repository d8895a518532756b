#pragma once
// The crypto provider the Signal library needs from its host, on OpenSSL: random bytes,
// HMAC-SHA256, SHA-512, AES-CBC with PKCS#5 padding and AES-CTR, for 128-, 192- and 256-bit keys.
// Stateless; any thread.

#include <signal/signal_protocol.h>

namespace tw {

const signal_crypto_provider& openSslCryptoProvider();

// A library context with the provider installed; nullptr when the library refuses. `userData` is
// handed to the locking functions, when the caller sets them.
signal_context* createSignalContext(void* userData);

}  // namespace tw
