// Signal records as the keychain hands them back to the library: a session, the one-time and
// signed pre-keys, this device's identity key pair and another user's identity key, each replaced
// by the input (the first byte picks which, modulo 5). Whatever a record holds, a decryption gives
// nothing or the genuine plaintext, and a session is never rebuilt with an identity that differs
// from the stored one. Every input starts from the same keychains.
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/SimWorld.h"
#include "security/SignalStores.h"
#include "security/TWEncryptionManager.h"
#include "security/WireForms.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

using tw::Bytes;
using tw::platform::DeviceContext;

constexpr char kUserA[] = "6a1c3e2f-0000-4000-8000-00000000000a";
constexpr char kUserB[] = "6a1c3e2f-0000-4000-8000-00000000000b";
constexpr char kUserC[] = "6a1c3e2f-0000-4000-8000-00000000000c";
constexpr char kUserD[] = "6a1c3e2f-0000-4000-8000-00000000000d";
constexpr char kPreKeyIndexAccount[] = "tw_signal_current_pre_key_index";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

tw::TWEncryptionManager& managerOf(DeviceContext& device) {
  tw::platform::DeviceScope scope(device);
  return tw::TWEncryptionManager::shared();
}

// A and B have talked both ways and B's next message to A waits; C has built its session from D's
// bundle and its first message to D waits, and D has offered a second bundle.
struct Devices {
  tw::platform::sim::SimWorld world;
  DeviceContext& a = world.addDevice("a");
  DeviceContext& b = world.addDevice("b");
  DeviceContext& c = world.addDevice("c");
  DeviceContext& d = world.addDevice("d");
  Bytes later, first;
  std::string secondBundle;
  std::vector<tw::platform::KeychainItem> saved[4];

  Devices() {
    auto bundle = managerOf(b).generatePreKeyBundle();
    TW_FUZZ_CHECK(bundle && managerOf(a).processReceivedSerializedPreKeyBundle(*bundle, kUserB));
    auto hello = managerOf(a).encryptData(text("hello"), kUserB);
    TW_FUZZ_CHECK(hello && managerOf(b).decryptDataFromCipherTextData(*hello, kUserA) == text("hello"));
    auto next = managerOf(b).encryptData(text("later"), kUserA);
    TW_FUZZ_CHECK(next);
    later = *next;

    bundle = managerOf(d).generatePreKeyBundle();
    TW_FUZZ_CHECK(bundle && managerOf(c).processReceivedSerializedPreKeyBundle(*bundle, kUserD));
    auto opening = managerOf(c).encryptData(text("first"), kUserD);
    TW_FUZZ_CHECK(opening);
    first = *opening;
    bundle = managerOf(d).generatePreKeyBundle();
    TW_FUZZ_CHECK(bundle);
    secondBundle = *bundle;
    for (int i = 0; i < 4; ++i) saved[i] = world.keychain(device(i)).allItems();
  }

  DeviceContext& device(int i) { return i == 0 ? a : i == 1 ? b : i == 2 ? c : d; }

  void restore(int i) {
    auto& keychain = world.keychain(device(i));
    keychain.remove(tw::platform::KeychainQuery{});
    for (const auto& item : saved[i]) TW_FUZZ_CHECK(keychain.add(item) == tw::platform::kStatusSuccess);
  }

  // Replaces the value of every item of `service` (of `account` when given) on device i.
  std::size_t replace(int i, std::string_view service, const Bytes& value, std::string_view account = {}) {
    auto& keychain = world.keychain(device(i));
    std::size_t n = 0;
    for (const auto& item : keychain.allItems()) {
      if (item.service != service || item.account == kPreKeyIndexAccount) continue;
      if (!account.empty() && item.account != account) continue;
      tw::platform::KeychainQuery q;
      q.service = item.service;
      q.account = item.account;
      TW_FUZZ_CHECK(keychain.update(q, value) == tw::platform::kStatusSuccess);
      ++n;
    }
    return n;
  }

  std::optional<Bytes> sessionOfCWithD() {
    tw::platform::DeviceScope scope(c);
    return tw::TWSignalSessionStore::sessionRecordForAddress(tw::UserAddress::addressWithUUID(kUserD).address());
  }
};

// Decryption with a replaced record: nothing, or exactly what was sent.
void checkDecrypts(DeviceContext& reader, const Bytes& message, const char* sender, std::string_view plain) {
  const auto got = managerOf(reader).decryptDataFromCipherTextData(message, sender);
  TW_FUZZ_CHECK(!got || *got == text(plain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Devices* w = new Devices;
  if (size == 0) return 0;
  const Bytes record = tw::fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:  // A's session with B
      TW_FUZZ_CHECK(w->replace(0, tw::kServiceSessionRecord, record) == 1);
      checkDecrypts(w->a, w->later, kUserB, "later");
      (void)managerOf(w->a).encryptData(text("again"), kUserB);
      w->restore(0);
      break;
    case 1:  // D's one-time pre-keys
      TW_FUZZ_CHECK(w->replace(3, tw::kServicePreKey, record) == 2);
      checkDecrypts(w->d, w->first, kUserC, "first");
      w->restore(3);
      break;
    case 2:  // D's signed pre-key
      TW_FUZZ_CHECK(w->replace(3, tw::kServiceSignedPreKey, record) == 1);
      checkDecrypts(w->d, w->first, kUserC, "first");
      w->restore(3);
      break;
    case 3:  // D's own identity key pair
      TW_FUZZ_CHECK(w->replace(3, tw::kServiceLocalIdentity, record,
                               tw::TWSignalLocalIdentityStore::accountForLocalIdentityKeyPair()) == 1);
      checkDecrypts(w->d, w->first, kUserC, "first");
      w->restore(3);
      break;
    default: {  // the identity key of D that C trusts
      const auto before = w->sessionOfCWithD();
      Bytes trusted;
      for (const auto& item : w->saved[2]) {
        if (item.service == tw::kServiceIdentityKey) trusted = item.value;
      }
      TW_FUZZ_CHECK(!trusted.empty() && w->replace(2, tw::kServiceIdentityKey, record) == 1);
      (void)managerOf(w->c).processReceivedSerializedPreKeyBundle(w->secondBundle, kUserD);
      if (record != trusted) TW_FUZZ_CHECK(w->sessionOfCWithD() == before);
      w->restore(2);
      break;
    }
  }
  return 0;
}
