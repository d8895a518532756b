#include "foundation/Uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tw {

Uuid Uuid::random() {
  Storage b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a working generator no identity can be made safely.
    throw std::runtime_error("RAND_bytes failed");
  }
  return fromRandomBytes(b);
}

}  // namespace tw
