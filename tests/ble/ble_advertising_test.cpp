// The advertised name and its version block, decoding other devices' advertisements and the
// compatibility rule.

#include <gtest/gtest.h>

#include "ble/BLEAutomaticManager.h"
#include "foundation/Ascii85.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleManagerProbes.h"

namespace {

using namespace std::chrono_literals;
using tw::Bytes;
using tw::ble::BLEManager;
namespace pb = tw::platform::ble;

// Checks the text a device advertises, which is Ascii85 over 19 bytes: a version block of 3 and
// the user's UUID of 16. Fixed texts and versions go straight into BLEManager's functions, while
// building a name and extracting a peer from an advertisement need an AutomaticDevice in a
// SimWorld. The extraction test hands the name built by one device to the manager of another, so
// both directions have to agree on the format. Compatibility is judged on a decoded peer's two
// versions against the local 0.0.2.
TEST(BleAdvertisingName, IsByteExactAndDecodesBack) {
  struct Case {
    const char* uuid;
    const char* name;
  };
  // For the all-zero UUID the bytes 00 20 02 00 give !$D=C, the next twelve zeros shrink to zzz,
  // and the last three give !!!!, because z only replaces a full group of four. In the second case
  // the fourth byte is 0x12, which raises the fifth character by 18, from C to U.
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000000", "!$D=Czzz!!!!"},
      {"123e4567-e89b-12d3-a456-426614174000", "!$D=U5\"0,JRhF2G<^LC4(I.s"},
  };
  tw::platform::sim::SimWorld world;
  for (const auto& c : cases) {
    tw::test::AutomaticDevice device(world, std::string("d") + c.uuid, c.uuid);
    EXPECT_EQ(device.manager->createAdvertisingName(), c.name);
    auto decoded = BLEManager::decodeAdvertisementString(std::string(c.name));
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->UUID, c.uuid);
    EXPECT_EQ(decoded->currentVersion, "0.0.2");
    EXPECT_EQ(decoded->lastCompatibleVersion, "0.0.2");
    EXPECT_EQ(decoded->advertisementString, c.name);
  }
}

TEST(BleAdvertisingName, VersionBlockPacksBothVersions) {
  // A version takes 12 bits: 2 for the first number, 6 for the second, 4 for the third. So 1.2.3
  // is 0x423 and 2.33.4 is 0xA14, and with the current version in front the three bytes are 42 3A
  // 14.
  EXPECT_EQ(BLEManager::createDataForCurrentVersion("0.0.2", "0.0.2"), (Bytes{0x00, 0x20, 0x02}));
  EXPECT_EQ(BLEManager::createDataForCurrentVersion("3.63.15", "3.63.15"), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(BLEManager::createDataForCurrentVersion("1.2.3", "2.33.4"), (Bytes{0x42, 0x3A, 0x14}));
  // 64 needs a seventh bit and 16 a fifth, so packing throws instead of letting a number spill
  // into its neighbour. Either argument can trigger it.
  EXPECT_THROW(BLEManager::createDataForCurrentVersion("0.64.0", "0.0.2"), tw::InternalInconsistencyException);
  EXPECT_THROW(BLEManager::createDataForCurrentVersion("0.0.2", "0.0.16"), tw::InternalInconsistencyException);

  // With every bit set, both versions decode to the largest the block can hold.
  Bytes all(19, 0xFF);
  auto decoded = BLEManager::decodeAdvertisementString(*tw::ascii85EncodedString(all));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->currentVersion, "3.63.15");
  EXPECT_EQ(decoded->lastCompatibleVersion, "3.63.15");
}

TEST(BleAdvertisingName, ValidVersions) {
  for (const char* v : {"0.0.2", "3.63.15", "0.0.0"}) EXPECT_TRUE(BLEManager::validateVersion(v)) << v;
  // Beyond the number ranges, a version needs exactly three parts made of digits alone: a sign, a
  // space or an empty part disqualifies it.
  for (const char* v : {"0.64.0", "0.0.16", "4.0.0", "0.0", "0.0.2.1", "a.0.2", "0..2", "", "0.0.-1", " 0.0.2"})
    EXPECT_FALSE(BLEManager::validateVersion(v)) << v;
}

TEST(BleAdvertisingName, UndecodableTextsGiveNothing) {
  EXPECT_FALSE(BLEManager::decodeAdvertisementString(std::nullopt));
  EXPECT_FALSE(BLEManager::decodeAdvertisementString(std::string("")));
  // The final !!!! stands for 3 bytes. One character less gives 2 and one more gives 4, so these
  // texts fail on their length even though their characters are valid Ascii85.
  EXPECT_FALSE(BLEManager::decodeAdvertisementString(std::string("!$D=Czzz!!!")));      // 18 bytes
  EXPECT_FALSE(BLEManager::decodeAdvertisementString(std::string("!$D=Czzz!!!!!")));    // 20 bytes
  EXPECT_FALSE(BLEManager::decodeAdvertisementString(std::string("!$D=Czzz!!!\xC3\xA9")));  // not ASCII
}

TEST(BleAdvertisingName, CompatibilityComparesNumbers) {
  struct Case {
    const char* current;
    const char* lastCompatible;
    bool compatible;
  };
  // A peer passes when its current version is at least 0.0.2 and its last compatible version is at
  // most 0.0.2. As plain text 0.0.10 would sort before 0.0.2 and be refused, hence the comparison
  // by number.
  const Case cases[] = {
      {"0.0.2", "0.0.2", true},  {"0.0.1", "0.0.1", false}, {"0.0.3", "0.0.3", false},
      {"0.0.10", "0.0.2", true}, {"1.0.0", "0.0.0", true},  {"0.0.2", "0.0.0", true},
  };
  for (const auto& c : cases) {
    tw::ble::BLENearbyPeer peer;
    peer.currentVersion = c.current;
    peer.lastCompatibleVersion = c.lastCompatible;
    EXPECT_EQ(BLEManager::isNearbyPeerCompatibleWithLocalSDKVersions(peer), c.compatible)
        << c.current << " / " << c.lastCompatible;
  }
}

TEST(BleNearbyPeer, DescriptionNamesThePlatform) {
  tw::ble::BLENearbyPeer peer;
  peer.advertisementString = "text";
  peer.currentVersion = "0.0.2";
  peer.lastCompatibleVersion = "0.0.1";
  peer.UUID = "u";
  // The platform is not set yet at this point, so Android is the default.
  EXPECT_NE(peer.debugDescription().find("\nPlatform = Android\n"), std::string::npos);
  peer.platform = tw::ble::BLENearbyPlatformIOS;
  const auto text = peer.debugDescription();
  // The object's address follows this prefix, so only the start of the text can be compared.
  EXPECT_EQ(text.rfind("<BLENearbyPeer: 0x", 0), 0u) << text;
  EXPECT_NE(text.find("\nAdvertising string = text\nPlatform = iOS\nCurrent version = 0.0.2\n"
                      "Last compatible version = 0.0.1\nUUID = u"),
            std::string::npos)
      << text;
}

// Extraction from the advertisement: the local name first, then service data under the listening
// services in order; ignored texts are never decoded.
TEST(BleAdvertisementExtraction, NameThenServiceDataAndIgnoredTexts) {
  tw::platform::sim::SimWorld world;
  tw::test::AutomaticDevice device(world, "a", "123e4567-e89b-12d3-a456-426614174000");
  tw::test::AutomaticDevice other(world, "b", "00000000-0000-0000-0000-000000000000");
  const std::string otherName = other.manager->createAdvertisingName();
  const auto listening = device.manager->listeningServiceUUIDs();
  ASSERT_EQ(listening.size(), 2u);
  EXPECT_EQ(listening[0], tw::test::bleServiceUUID("app-key", 0));
  EXPECT_EQ(listening[1], tw::uuid16BitFromUUID(listening[0], 0));

  auto asData = [](const std::string& s, bool zeroEnd) {
    Bytes b(s.begin(), s.end());
    // Bytes after a zero must not reach the decoder: with x and y attached the text would no
    // longer decode to 19 bytes.
    if (zeroEnd) b.insert(b.end(), {0, 'x', 'y'});
    return b;
  };
  tw::platform::DeviceScope scope(*device.context);
  ASSERT_TRUE(device.start());

  pb::AdvertisementData byName;
  byName.localName = otherName;
  auto n = device.manager->extractPeerInformationFrom(nullptr, byName);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->platform, tw::ble::BLENearbyPlatformIOS);

  pb::AdvertisementData byData;
  // Garbage under the first service must not end the search; the valid text under the second,
  // short form of the UUID still has to be found.
  byData.serviceData[listening[0]] = asData("garbage", false);
  byData.serviceData[listening[1]] = asData(otherName, true);
  n = device.manager->extractPeerInformationFrom(nullptr, byData);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->platform, tw::ble::BLENearbyPlatformAndroid);
  EXPECT_EQ(n->UUID, other.uuid);
  EXPECT_EQ(n->advertisementString, otherName);

  pb::AdvertisementData neither;
  neither.localName = "nothing";
  EXPECT_FALSE(device.manager->extractPeerInformationFrom(nullptr, neither));
}

}  // namespace
