// Received mesh content through a forwarder on a simulated device: whatever a neighbour sends, the
// lists stay within their capacities and hold only well-formed packets.
#include <chrono>
#include <memory>

#include "foundation/MessagePack.h"
#include "mesh/MeshForwarder.h"
#include "platform/sim/SimWorld.h"
#include "tests/fuzz/FuzzTarget.h"
#include "tests/mesh/MeshFakes.h"

namespace {

// Each input that decodes to a map goes to a new forwarder as content from kPeer, the queued work
// runs to its end, and the forward list and the received ids are then checked. The world, the
// source and the delegate stay from one input to the next. kLocal is the forwarder's own id; kPeer
// is also the id the fake operator is made with.
constexpr char kLocal[] = "3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40";
constexpr char kPeer[] = "a1b2c3d4-e5f6-4a0b-9c1d-2e3f4a5b6c7d";

struct Device {
  tw::platform::sim::SimWorld world;
  tw::platform::DeviceContext& device = world.addDevice("fuzz");
  std::shared_ptr<tw::meshtest::FakeSource> source = std::make_shared<tw::meshtest::FakeSource>();
  std::shared_ptr<tw::meshtest::FakeDelegate> delegate = std::make_shared<tw::meshtest::FakeDelegate>();
  Device() {
    world.setWallEpoch(std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)));
    source->operators.push_back(std::make_shared<tw::meshtest::FakeOperator>(std::vector<std::string>{kPeer}));
    source->gateway = std::make_shared<tw::meshtest::FakeGateway>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device* d = new Device;  // one world for the whole run
  auto value = tw::msgpack::decode(tw::fuzz::input(data, size));
  if (!value || !value->isMap()) return 0;
  // Declared before the forwarder, so this device is still the current one while the forwarder is
  // destroyed.
  tw::platform::DeviceScope scope(d->device);
  auto forwarder = tw::MeshForwarder::create(kLocal);
  forwarder->setMeshDelegate(d->delegate);
  forwarder->setMeshSource(d->source);
  forwarder->receiveForwardedContent(*value->ifMap(), std::string(kPeer));
  d->world.runUntilIdle();
  const auto listed = forwarder->forwardListSnapshot();
  TW_FUZZ_CHECK(listed.size() <= tw::ForwardList::kCapacity);
  for (const auto& object : listed) TW_FUZZ_CHECK(tw::MeshObject::isWellFormedPacket(tw::Value(object.forwardPacket())));
  TW_FUZZ_CHECK(forwarder->receivedPacketIDs().size() <= tw::ReceivedIds::kCapacity);
  // The operator outlives this input, so what it recorded is dropped here and does not pile up
  // over a long run.
  d->source->operators[0]->clearSent();
  return 0;
}
