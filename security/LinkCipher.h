#pragma once
// The link cipher: AES-128 in ECB mode with PKCS#7 padding under a key text shared by every device of
// the application. A key text of at most 16 UTF-8 bytes is padded with zero bytes to the 16 key
// bytes; no text, or a longer one, gives the 16 zero bytes. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/Value.h"

namespace tw {

inline constexpr std::uint32_t kLinkCipherEncrypt = 0;
inline constexpr std::uint32_t kLinkCipherDecrypt = 1;
inline constexpr std::size_t kLinkKeyMaxBytes = 16;

// Encrypts or decrypts `data`; nullopt for an unknown operation, or for ciphertext whose length is
// no multiple of 16 or whose padding is not valid under the key. The IV is accepted for the form's
// sake; ECB does not use it.
std::optional<Bytes> aes128Operation(const Bytes& data, std::uint32_t operation, std::optional<std::string_view> key,
                                     std::optional<std::string_view> iv = std::nullopt);

}  // namespace tw
