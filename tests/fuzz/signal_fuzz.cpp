// Bundle texts and ciphertexts from a peer, against a live session between two simulated devices:
// whatever arrives labelled as B, A still reads B's next genuine message. The first input byte picks
// the form (even: ciphertext, odd: bundle text).
#include <string_view>

#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

constexpr char kUserA[] = "6a1c3e2f-0000-4000-8000-00000000000a";
constexpr char kUserB[] = "6a1c3e2f-0000-4000-8000-00000000000b";

struct Pair {
  tw::platform::sim::SimWorld world;
  tw::platform::DeviceContext& a = world.addDevice("a");
  tw::platform::DeviceContext& b = world.addDevice("b");

  static tw::TWEncryptionManager& managerOf(tw::platform::DeviceContext& device) {
    tw::platform::DeviceScope scope(device);
    return tw::TWEncryptionManager::shared();
  }
  // B -> A, as A reads it.
  std::optional<tw::Bytes> roundTrip(const tw::Bytes& text) {
    auto sealed = managerOf(b).encryptData(text, kUserA);
    if (!sealed) return std::nullopt;
    return managerOf(a).decryptDataFromCipherTextData(*sealed, kUserB);
  }
  Pair() {
    auto bundle = managerOf(a).generatePreKeyBundle();
    TW_FUZZ_CHECK(bundle && managerOf(b).processReceivedSerializedPreKeyBundle(*bundle, kUserA));
    TW_FUZZ_CHECK(roundTrip(tw::Bytes{1, 2, 3}) == tw::Bytes({1, 2, 3}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair* pair = new Pair;  // one session for the whole run
  if (size == 0) return 0;
  tw::TWEncryptionManager& a = Pair::managerOf(pair->a);
  if (data[0] % 2 == 0) {
    auto plain = a.decryptDataFromCipherTextData(tw::fuzz::bytes(data + 1, size - 1), kUserB);
    (void)plain;  // a replayed genuine message may decrypt; nothing else may change
  } else {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    a.processReceivedSerializedPreKeyBundle(text, kUserB);
  }
  const tw::Bytes probe{0x70, 0x69, 0x6e, 0x67};
  TW_FUZZ_CHECK(pair->roundTrip(probe) == probe);
  return 0;
}
