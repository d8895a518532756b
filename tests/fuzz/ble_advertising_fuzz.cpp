// Advertisements of other devices through the decoding: a decoded peer has a canonical lowercase
// UUID and two versions the version block can carry, and its text encodes back to the same bytes; the
// extraction names the platform by where the text came from (the local name first, then the service
// data under the listening services, up to a zero byte).
// Input: one flag byte (bit 0: a local name; bits 1 and 2: service data under the two listening
// services; bit 3: under another service), then each present field as one length byte and its bytes.
#include <memory>

#include "ble/BLEAutomaticManager.h"
#include "foundation/Ascii85.h"
#include "foundation/Uuid.h"
#include "platform/sim/SimWorld.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

namespace pb = tw::platform::ble;
using tw::ble::BLEManager;

struct Scanner {
  tw::platform::sim::SimWorld world;
  tw::platform::DeviceContext& device = world.addDevice("scanner");
  std::shared_ptr<tw::ble::BLEAutomaticManager> manager;
  std::vector<tw::Uuid> listening;
  Scanner() {
    tw::platform::DeviceScope scope(device);
    manager = tw::ble::BLEAutomaticManager::create(device.makeSerialQueue("transmitter"));
    manager->setServiceUUID(*tw::Uuid::parse("6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
    manager->setCharacteristicUUID(*tw::Uuid::parse("6e400002-b5a3-f393-e0a9-e50e24dcca9e"));
    manager->setDeviceUUID("3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40");
    listening = manager->listeningServiceUUIDs();
  }
};

void checkDecoded(const tw::ble::BLENearbyPeer& peer, const std::string& text) {
  TW_FUZZ_CHECK(peer.advertisementString == text);
  const auto uuid = tw::Uuid::parse(peer.UUID);
  TW_FUZZ_CHECK(uuid && uuid->lowercaseString() == peer.UUID);
  TW_FUZZ_CHECK(BLEManager::validateVersion(peer.currentVersion) && BLEManager::validateVersion(peer.lastCompatibleVersion));
  tw::Bytes again = BLEManager::createDataForCurrentVersion(peer.currentVersion, peer.lastCompatibleVersion);
  const auto id = BLEManager::createDataForUUID(peer.UUID);
  TW_FUZZ_CHECK(id.has_value());
  again.insert(again.end(), id->begin(), id->end());
  TW_FUZZ_CHECK(tw::dataWithAscii85String(text) == std::optional<tw::Bytes>(again));
  (void)BLEManager::isNearbyPeerCompatibleWithLocalSDKVersions(peer);
}

std::string textOf(const tw::Bytes& data) {
  return std::string(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scanner scanner;
  if (size == 0) return 0;
  std::size_t at = 1;
  auto field = [&]() {
    if (at >= size) return tw::Bytes{};
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    tw::Bytes out(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    return out;
  };
  pb::AdvertisementData ad;
  if (data[0] & 1) {
    const auto name = field();
    ad.localName = std::string(name.begin(), name.end());
  }
  if (data[0] & 2) ad.serviceData[scanner.listening[0]] = field();
  if (data[0] & 4) ad.serviceData[scanner.listening[1]] = field();
  if (data[0] & 8) ad.serviceData[*tw::Uuid::parse("0000180f-0000-1000-8000-00805f9b34fb")] = field();

  const auto byName = BLEManager::decodeAdvertisementString(ad.localName);
  if (byName) checkDecoded(*byName, *ad.localName);
  tw::platform::DeviceScope scope(scanner.device);
  const auto nearby = scanner.manager->extractPeerInformationFrom(nullptr, ad);
  if (!nearby) {
    TW_FUZZ_CHECK(!byName);
    return 0;
  }
  if (nearby->platform == tw::ble::BLENearbyPlatformIOS) {
    TW_FUZZ_CHECK(byName && byName->UUID == nearby->UUID);
    checkDecoded(*nearby, *ad.localName);
    return 0;
  }
  TW_FUZZ_CHECK(!byName);
  // From the first listening service whose text decodes.
  std::optional<std::string> expected;
  for (const auto& uuid : scanner.listening) {
    const auto it = ad.serviceData.find(uuid);
    if (it == ad.serviceData.end()) continue;
    if (BLEManager::decodeAdvertisementString(textOf(it->second))) {
      expected = textOf(it->second);
      break;
    }
  }
  TW_FUZZ_CHECK(expected && nearby->advertisementString == *expected);
  checkDecoded(*nearby, *expected);
  return 0;
}
