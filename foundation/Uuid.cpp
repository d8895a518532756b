#include "foundation/Uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "platform/DeviceContext.h"

namespace tw {

Uuid Uuid::random() {
  Storage b{};
  if (auto* device = platform::DeviceContext::currentOrNull();
      device && device->backend().identifierBytes(b.data(), b.size())) {
    return fromRandomBytes(b);
  }
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a working generator no identity can be made safely.
    throw std::runtime_error("RAND_bytes failed");
  }
  return fromRandomBytes(b);
}

}  // namespace tw
