/*
 * Runs one AES-128-ECB operation per call through an OpenSSL cipher context. The key text is laid
 * out in a zero-filled buffer, the context is set up from it, and the input then goes through
 * update and final into one output. Failures give nullopt.
 */
#include "security/LinkCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace tw {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// 17 zero bytes; the text and its terminating zero are copied in when they fit.
std::array<std::uint8_t, kLinkKeyMaxBytes + 1> keyBuffer(std::optional<std::string_view> text) {
  std::array<std::uint8_t, kLinkKeyMaxBytes + 1> buffer{};
  if (text && text->size() <= kLinkKeyMaxBytes) std::memcpy(buffer.data(), text->data(), text->size());
  return buffer;
}

}  // namespace

std::optional<Bytes> aes128Operation(const Bytes& data, std::uint32_t operation, std::optional<std::string_view> key,
                                     std::optional<std::string_view> iv) {
  if (operation != kLinkCipherEncrypt && operation != kLinkCipherDecrypt) return std::nullopt;
  // OpenSSL takes and reports lengths as int; the 16 bytes held back leave room for a full block
  // of padding.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 16) return std::nullopt;
  auto keyBytes = keyBuffer(key);
  auto ivBytes = keyBuffer(iv);  // unused by ECB

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, keyBytes.data(), ivBytes.data(),
                                     operation == kLinkCipherEncrypt ? 1 : 0) == 1;
  // The context holds its own key schedule after init, so this copy is wiped before the result is
  // looked at, on the failure path too.
  OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
  if (!ok) return std::nullopt;

  // Encrypting 20 bytes allocates 36; update writes 16, final writes 16, and the resize leaves 32.
  Bytes out(data.size() + 16);
  int written = 0;
  int finalLen = 0;
  static const std::uint8_t kEmpty = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.empty() ? &kEmpty : data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalLen) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + finalLen));
  return out;
}

}  // namespace tw
