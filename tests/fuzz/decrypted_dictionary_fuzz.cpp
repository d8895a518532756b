// The plaintext of an end-to-end-encrypted message, as a transmitter takes it apart after
// decrypting it: genuinely encrypted by a peer with a live session, then handed to the transmitter
// by its operator (first byte even) or by the mesh (odd). With bit 1 of the first byte set the rest
// is the packed content, which the target compresses as a sender does, so that the MessagePack side
// is reached too. The host gets exactly one dictionary, the map the plaintext's gzip stream carries
// in MessagePack, or nothing when it carries none.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "tests/fuzz/FuzzTarget.h"
#include "transmitter/MessageOperator.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TWTransmitterDelegate.h"

namespace {

constexpr char kUserA[] = "6a1c3e2f-0000-4000-8000-00000000000a";
constexpr char kUserB[] = "6a1c3e2f-0000-4000-8000-00000000000b";

// An operator that only hands over what the target gives it.
class FeedOperator final : public tw::MessageOperator {
 public:
  bool worksUnderStatus(tw::NetworkOptions) override { return true; }
  bool availableForMesh() override { return false; }
};

struct Host final : tw::TWTransmitterDelegate {
  void didFailConnectingToUser(tw::TWTransmitter&, const std::string&, const tw::Error&) override {}
  void didSendDirectPacket(tw::TWTransmitter&, const std::string&) override {}
  void didFailForPacket(tw::TWTransmitter&, const std::string&, const tw::Error&) override {}
  void didReceiveDictionary(tw::TWTransmitter&, const std::optional<tw::Map>& dictionary, const std::optional<tw::Bytes>&,
                            const std::string& fromUser, const std::string& packetID, bool, bool) override {
    TW_FUZZ_CHECK(fromUser == kUserB);
    received.push_back({packetID, dictionary});
  }
  void didDetectNearbyUser(tw::TWTransmitter&, const std::string&) override {}
  void userIsNotAvailable(tw::TWTransmitter&, const std::string&) override {}
  void didDetectConnectionWithUser(tw::TWTransmitter&, const std::string&) override {}
  void didDetectDisconnectionWithUser(tw::TWTransmitter&, const std::string&) override {}
  std::vector<std::pair<std::string, std::optional<tw::Map>>> received;
};

tw::TWEncryptionManager& managerOf(tw::platform::DeviceContext& device) {
  tw::platform::DeviceScope scope(device);
  return tw::TWEncryptionManager::shared();
}

struct Devices {
  tw::platform::sim::SimWorld world;
  tw::platform::DeviceContext& a = world.addDevice("a");
  tw::platform::DeviceContext& b = world.addDevice("b");
  std::shared_ptr<FeedOperator> op = std::make_shared<FeedOperator>();
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<tw::TWTransmitter> transmitter;
  std::uint64_t sent = 0;

  Devices() {
    tw::platform::DeviceScope scope(a);
    tw::TransmitterComponents components;
    components.makeOperators = [this](tw::ConnectionMode) { return std::vector<tw::MessageOperatorPtr>{op}; };
    transmitter = tw::TWTransmitter::create("fuzz-app-key", nullptr, components);
    TW_FUZZ_CHECK(transmitter->generateTarnwickSessionWithUUID(kUserA));
    transmitter->setDelegate(host);
    transmitter->start();
    world.advance(std::chrono::milliseconds(100));
    TW_FUZZ_CHECK(op->enabled() && op->delegate());
    const auto bundle = managerOf(a).generatePreKeyBundle();
    TW_FUZZ_CHECK(bundle && managerOf(b).processReceivedSerializedPreKeyBundle(*bundle, kUserA));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Devices* d = new Devices;
  if (size == 0) return 0;
  const tw::Bytes rest = tw::fuzz::bytes(data + 1, size - 1);
  const tw::Bytes plain = (data[0] & 2) ? tw::gzipCompress(rest) : rest;
  auto sealed = managerOf(d->b).encryptData(plain, kUserA);
  TW_FUZZ_CHECK(sealed);
  auto message = std::make_shared<tw::TWMessage>("m" + std::to_string(++d->sent));
  message->setOptions(tw::SendingOptionDirect | tw::SendingOptionEncrypted);
  message->setSender(std::string(kUserB));
  message->setEncryptedData(std::move(*sealed));
  {
    tw::platform::DeviceScope scope(d->a);
    if (data[0] % 2 == 0) {
      d->op->delegate()->messageReceived(message, d->op);
    } else {
      (void)d->transmitter->meshDidReceiveMessage(message);
    }
  }
  d->world.runUntilIdle();

  std::optional<tw::Map> expected;
  if (auto packed = tw::gzipDecompress(plain)) {
    if (auto value = tw::msgpack::decode(*packed); value && value->isMap()) expected = *value->ifMap();
  }
  if (expected) {
    TW_FUZZ_CHECK(d->host->received.size() == 1);
    TW_FUZZ_CHECK(d->host->received[0].first == message->identifier());
    TW_FUZZ_CHECK(d->host->received[0].second == expected);
  } else {
    TW_FUZZ_CHECK(d->host->received.empty());
  }
  d->host->received.clear();
  return 0;
}
