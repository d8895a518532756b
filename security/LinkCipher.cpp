#include "security/LinkCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <limits>

#include "security/OpenSslContexts.h"

namespace tw {

namespace {

// 17 zero bytes; the text and its terminating zero are copied in when they fit.
std::array<std::uint8_t, kLinkKeyMaxBytes + 1> keyBuffer(std::optional<std::string_view> text) {
  std::array<std::uint8_t, kLinkKeyMaxBytes + 1> buffer{};
  if (text && text->size() <= kLinkKeyMaxBytes) std::memcpy(buffer.data(), text->data(), text->size());
  return buffer;
}

}  // namespace

std::optional<Bytes> aes128Operation(const Bytes& data, std::uint32_t operation, std::optional<std::string_view> key,
                                     std::optional<std::string_view>) {
  if (operation != kLinkCipherEncrypt && operation != kLinkCipherDecrypt) return std::nullopt;
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 16) return std::nullopt;
  auto keyBytes = keyBuffer(key);
  // ECB takes no IV. The thread's context is keyed again for every call (the key is the
  // application's, shared by every device, so it may stay in the context).
  EVP_CIPHER_CTX* ctx =
      openssl::cipherContext(openssl::Cipher::Aes128Ecb, keyBytes.data(), nullptr, operation == kLinkCipherEncrypt);
  OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
  if (!ctx) return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx, 1);

  Bytes out(data.size() + 16);
  int written = 0;
  int finalLen = 0;
  static const std::uint8_t kEmpty = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &written, data.empty() ? &kEmpty : data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + written, &finalLen) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + finalLen));
  return out;
}

}  // namespace tw
