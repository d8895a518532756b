// Advertisement and discovery: the advertised name with its version block, the scan's reports,
// decoding, the compatibility rule and the ignored devices.
#include <algorithm>
#include <charconv>

#include "ble/BLEManager.h"
#include "foundation/Ascii85.h"
#include "foundation/TWLogger.h"

namespace tw::ble {

namespace pb = platform::ble;
using Guard = std::lock_guard<std::recursive_mutex>;

namespace {

// The components of "a.b.c"; none unless exactly three runs of decimal digits.
std::optional<std::array<unsigned, 3>> versionComponents(const std::string& version) {
  std::array<unsigned, 3> out{};
  std::size_t part = 0;
  const char* p = version.data();
  const char* end = p + version.size();
  while (true) {
    const char* dot = std::find(p, end, '.');
    // An empty component ends the parse, which covers an empty string and a trailing dot as in
    // "1.2.". The part test refuses a fourth component before it could be written past the end of
    // the array.
    if (dot == p || part == 3) return std::nullopt;
    for (const char* c = p; c != dot; ++c)
      if (*c < '0' || *c > '9') return std::nullopt;
    unsigned value = 0;
    const auto r = std::from_chars(p, dot, value);
    // A run of digits too large for unsigned gives an error code here, so it counts as no version
    // rather than a wrapped number.
    if (r.ec != std::errc() || r.ptr != dot) return std::nullopt;
    out[part++] = value;
    if (dot == end) break;
    p = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

// Numeric, component by component; a missing component counts as 0.
int compareVersions(std::string_view a, std::string_view b) {
  // Cuts the front component off v and returns its number. from_chars leaves n at 0 when the piece
  // is empty or has no leading digits, which is how a missing component comes to count as 0.
  auto next = [](std::string_view& v) {
    unsigned long long n = 0;
    const auto dot = v.find('.');
    const auto piece = v.substr(0, dot);
    std::from_chars(piece.data(), piece.data() + piece.size(), n);
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    return n;
  };
  // Runs until both are used up: "1.2" and "1.2.0" compare 0 with 0 in the third round and are
  // equal, while "1.10" beats "1.9" because 10 > 9.
  while (!a.empty() || !b.empty()) {
    const auto l = next(a);
    const auto r = next(b);
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

std::string versionText(unsigned a, unsigned b, unsigned c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

}  // namespace

bool BLEManager::validateVersion(const std::string& version) {
  // The limits are the widths of the packed fields: 2 bits for the first component, 6 for the
  // second and 4 for the third. A larger value would spill into its neighbour.
  const auto c = versionComponents(version);
  return c && (*c)[0] <= 3 && (*c)[1] <= 63 && (*c)[2] <= 15;
}

Bytes BLEManager::createDataForCurrentVersion(const std::string& current, const std::string& lastCompatible) {
  if (!validateVersion(current)) throw InternalInconsistencyException("Current version " + current + " is not valid.");
  if (!validateVersion(lastCompatible))
    throw InternalInconsistencyException("Last compatible version " + lastCompatible + " is not valid");
  const auto c = *versionComponents(current);
  const auto l = *versionComponents(lastCompatible);
  // Two 12-bit versions in 24 bits, the second component of the last compatible one split across
  // bytes 1 and 2. Current 2.5.3 with last compatible 1.18.4 gives 0x85, 0x35, 0x24.
  return Bytes{static_cast<std::uint8_t>(c[0] << 6 | c[1]), static_cast<std::uint8_t>(c[2] << 4 | l[0] << 2 | l[1] >> 4),
               static_cast<std::uint8_t>((l[1] & 0x0F) << 4 | l[2])};
}

std::optional<Bytes> BLEManager::createDataForUUID(const std::string& uuid) {
  const auto parsed = Uuid::parse(uuid);
  if (!parsed) return std::nullopt;
  return Bytes(parsed->bytes().begin(), parsed->bytes().end());
}

std::string BLEManager::createAdvertisingName() const {
  Guard g(lock_);
  Bytes block = createDataForCurrentVersion(kBLECurrentVersion, kBLELastCompatibleVersion);
  const auto id = createDataForUUID(deviceUUID_.value_or(""));
  // Three version bytes plus the 16 of the UUID make 19. Without a parsable UUID zeros fill the
  // rest, as decodeAdvertisementString accepts no other length.
  if (id) block.insert(block.end(), id->begin(), id->end());
  else block.resize(19, 0);
  return ascii85EncodedString(block).value_or("");
}

void BLEManager::startAdvertising() {
  Guard g(lock_);
  // Does nothing until both the peripheral manager and the service UUID are set.
  // createAdvertisingName takes the lock again below, which the recursive mutex allows.
  if (!peripheralManager_ || !serviceUUID_) return;
  pb::AdvertisementData advertisement;
  advertisement.serviceUuids = {*serviceUUID_};
  advertisement.localName = createAdvertisingName();
  LogStatusEvent(2, 1, std::nullopt);
  peripheralManager_->startAdvertising(advertisement);
}

BLENearbyPeerPtr BLEManager::decodeAdvertisementString(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  const auto data = dataWithAscii85String(*text);
  if (!data || data->size() != 19) return nullptr;
  const auto& b = *data;
  auto nearby = std::make_shared<BLENearbyPeer>();
  nearby->currentVersion = versionText(b[0] >> 6, b[0] & 63, b[1] >> 4);
  // Undoes the packing: from 0x35, 0x24 it takes 1, then 1 << 4 | 2 = 18, then 4, hence "1.18.4".
  nearby->lastCompatibleVersion = versionText((b[1] >> 2) & 3, ((b[1] & 3) << 4) | (b[2] >> 4), b[2] & 15);
  Uuid::Storage id{};
  std::copy(b.begin() + 3, b.end(), id.begin());
  nearby->UUID = Uuid(id).lowercaseString();
  // The text is kept as received because the ignore list is matched against the advertised text,
  // not the UUID.
  nearby->advertisementString = *text;
  return nearby;
}

bool BLEManager::isNearbyPeerCompatibleWithLocalSDKVersions(const BLENearbyPeer& nearbyPeer) {
  // Each side's current version must reach the other's last compatible one. Both tests are needed:
  // a newer peer may have dropped support for us, or we for it.
  return compareVersions(kBLECurrentVersion, nearbyPeer.lastCompatibleVersion) >= 0 &&
         compareVersions(nearbyPeer.currentVersion, kBLELastCompatibleVersion) >= 0;
}

BLENearbyPeerPtr BLEManager::extractPeerInformationFrom(const pb::PeripheralPtr& peripheral,
                                                        const pb::AdvertisementData& advertisement) {
  Guard g(lock_);
  auto ignored = [this](const std::string& text) {
    return std::find(ignoredPeers_.begin(), ignoredPeers_.end(), text) != ignoredPeers_.end();
  };
  // Checked before decoding, and final: an ignored name also stops the search through the service
  // data. A name that is merely undecodable falls through to it.
  if (advertisement.localName && ignored(*advertisement.localName)) return nullptr;
  if (auto nearby = decodeAdvertisementString(advertisement.localName)) {
    nearby->platform = BLENearbyPlatformIOS;
    nearby->cbPeer = peripheral;
    return nearby;
  }
  if (advertisement.serviceData.empty()) return nullptr;
  for (const auto& uuid : listeningServiceUUIDs()) {
    const auto it = advertisement.serviceData.find(uuid);
    if (it == advertisement.serviceData.end()) continue;
    const auto& data = it->second;
    // The text ends at the first zero byte, or takes the whole data when there is none.
    const auto zero = std::find(data.begin(), data.end(), std::uint8_t{0});
    std::string text(data.begin(), zero);
    if (ignored(text)) return nullptr;
    if (auto nearby = decodeAdvertisementString(text)) {
      nearby->platform = BLENearbyPlatformAndroid;
      nearby->cbPeer = peripheral;
      return nearby;
    }
  }
  return nullptr;
}

void BLEManager::addIgnoredPeer(const std::string& text) {
  // A repeated text keeps its old place, so eviction goes by when an entry was first added, not
  // last seen.
  if (std::find(ignoredPeers_.begin(), ignoredPeers_.end(), text) != ignoredPeers_.end()) return;
  // Bounded, oldest out: a crowd of strangers cannot grow it for ever.
  if (ignoredPeers_.size() >= bletiming::kIgnoredPeersLimit) ignoredPeers_.erase(ignoredPeers_.begin());
  ignoredPeers_.push_back(text);
}

void BLEManager::didDiscoverPeripheral(pb::CentralManager& central, const pb::PeripheralPtr& peripheral,
                                       const pb::AdvertisementData& advertisement, int /*rssi*/) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  // Reports from a central manager other than the current one are dropped.
  if (&central != centralManager_.get() || !peripheral) return;
  auto nearby = extractPeerInformationFrom(peripheral, advertisement);
  if (!nearby) {
    checkToReportBackgroundActivity();
    return;
  }
  if (!isNearbyPeerCompatibleWithLocalSDKVersions(*nearby)) {
    // Later reports with this text stop in extractPeerInformationFrom. The text contains the
    // version block, so a peer that changes its version advertises a different text and is judged
    // afresh.
    addIgnoredPeer(nearby->advertisementString);
    return;
  }
  startConsistencyTimerIfNeeded();
  RegisterLogBLECRC(peripheral->identifier().uuidString(), nearby->UUID);
  // Whether and how to connect is left to the mode's own override.
  handleConnectionWith(nearby);
}

void BLEManager::didLoseConnectionWithNearbyPeer(const BLENearbyPeerPtr& nearbyPeer) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (!started_ || !nearbyPeer) return;
  didLoseNearbyPeer(nearbyPeer);
}

}  // namespace tw::ble
