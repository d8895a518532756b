// Wi-Fi stream bytes from a peer through the read pass, and what the frames carry: the peer never
// holds more than it was given, a frame that decodes re-frames to a packet that decodes the same, and
// packet, message, mesh and handshake fields are read without surprises (version comparison is
// antisymmetric). The first input byte sets how the rest is cut into reads.
#include <memory>
#include <vector>

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "platform/sim/SimWorld.h"
#include "tests/fuzz/FuzzTarget.h"
#include "tests/wifi/WifiFakes.h"
#include "wifi/NTSPackets.h"
#include "wifi/NTSPeer.h"
#include "wifi/NTSTransaction.h"

namespace {

struct Device {
  tw::platform::sim::SimWorld world;
  tw::platform::DeviceContext& device = world.addDevice("wifi");
};

// Every packet a peer cuts from `reads`.
std::vector<tw::NTSIncomingPacketPtr> cut(Device& d, const std::vector<tw::Bytes>& reads, std::size_t fed) {
  auto recorder = std::make_shared<tw::wifitest::RecordingPeerDelegate>();
  auto peer = tw::NTSPeer::create(std::make_shared<tw::wifitest::FakeInputStream>(),
                                  std::make_shared<tw::wifitest::FakeOutputStream>());
  peer->setDelegate(recorder);
  for (const auto& r : reads) {
    peer->addReceivedReadData(r);
    TW_FUZZ_CHECK(peer->bufferedIncomingBytes() <= fed);
  }
  d.world.runUntilIdle();
  return recorder->packets;
}

void checkVersions(const tw::Value* v, const tw::Value* lcv) {
  const std::string* a = v ? v->ifString() : nullptr;
  const std::string* b = lcv ? lcv->ifString() : nullptr;
  if (!a || !b) return;
  auto ab = tw::nts::compareVersions(*a, *b);
  auto ba = tw::nts::compareVersions(*b, *a);
  TW_FUZZ_CHECK(ab.has_value() == ba.has_value());
  if (ab) TW_FUZZ_CHECK((*ab > 0) == (*ba < 0) && (*ab == 0) == (*ba == 0));
}

void checkPacket(const tw::Map& dictionary) {
  auto packet = tw::nts::readPacket(dictionary);
  if (!packet) return;
  (void)tw::nts::readMessageContent(packet->content, "6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13");
  (void)tw::nts::classifyMeshContent(packet->content);
  if (const tw::Map* content = packet->content.ifMap()) {
    const tw::Value* v = packet->content.find("v");
    const tw::Value* lcv = packet->content.find("lcv");
    (void)tw::nts::isLocalSDKVersionCompatibleWithVersion(v, lcv);
    checkVersions(v, lcv);
    if (const tw::Value* name = packet->content.find("name"); name && name->ifString())
      (void)tw::nts::extractIdentifiersFromServiceName(*name->ifString());
    (void)content;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device* d = new Device;
  if (size == 0) return 0;
  tw::platform::DeviceScope scope(d->device);
  const std::size_t step = 1 + data[0] % 64;
  std::vector<tw::Bytes> reads;
  for (std::size_t at = 1; at < size; at += step)
    reads.emplace_back(data + at, data + std::min(size, at + step));
  for (const auto& packet : cut(*d, reads, size - 1)) {
    TW_FUZZ_CHECK(packet->readData().size() <= size);
    const auto& dictionary = packet->readDictionary();
    if (!dictionary) continue;
    checkPacket(*dictionary);
    const tw::Bytes encoded = tw::msgpack::encode(tw::Value(*dictionary));
    auto frame = tw::createflaggedData(tw::gzipCompress(encoded));
    TW_FUZZ_CHECK(frame.has_value());
    auto again = cut(*d, {*frame}, frame->size());
    TW_FUZZ_CHECK(again.size() == 1);
    const auto& back = again[0]->readDictionary();
    TW_FUZZ_CHECK(back && tw::msgpack::encode(tw::Value(*back)) == encoded);
  }
  return 0;
}
