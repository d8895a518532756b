// Two simulated devices of one application exchange a direct message; exits 0 when it arrived.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "defaults/DefaultComponents.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TWTransmitterDelegate.h"
#include "transmitter/sim/InMemoryNetwork.h"

namespace {

struct Host final : tw::TWTransmitterDelegate {
  std::string text;
  void didFailConnectingToUser(tw::TWTransmitter&, const std::string&, const tw::Error&) override {}
  void didSendDirectPacket(tw::TWTransmitter&, const std::string&) override {}
  void didFailForPacket(tw::TWTransmitter&, const std::string&, const tw::Error&) override {}
  void didDetectNearbyUser(tw::TWTransmitter&, const std::string&) override {}
  void userIsNotAvailable(tw::TWTransmitter&, const std::string&) override {}
  void didDetectConnectionWithUser(tw::TWTransmitter&, const std::string&) override {}
  void didDetectDisconnectionWithUser(tw::TWTransmitter&, const std::string&) override {}
  void didReceiveDictionary(tw::TWTransmitter&, const std::optional<tw::Map>& dictionary,
                            const std::optional<tw::Bytes>&, const std::string&, const std::string&, bool,
                            bool) override {
    if (!dictionary) return;
    if (auto it = dictionary->find("text"); it != dictionary->end())
      if (const std::string* s = it->second.ifString()) text = *s;
  }
};

}  // namespace

int main() {
  using namespace std::chrono_literals;
  tw::platform::sim::SimWorld world;
  tw::sim::InMemoryNetwork net(world);
  std::shared_ptr<tw::TWTransmitter> transmitters[2];
  auto hosts = std::make_shared<Host>();
  std::string uuids[2];
  for (int i = 0; i < 2; ++i) {
    uuids[i] = net.addDevice(i == 0 ? "sender" : "receiver", {.requiredStatus = 0});
    tw::platform::DeviceScope scope(net.device(uuids[i]));
    tw::installDefaultComponents();
    tw::TransmitterComponents components;
    components.makeOperators = net.operatorFactory(uuids[i]);
    transmitters[i] = tw::TWTransmitter::create("host-test-key", nullptr, components);
    transmitters[i]->generateTarnwickSessionWithUUID(uuids[i]);
    transmitters[i]->setDelegate(hosts);
    transmitters[i]->start();
  }
  net.link(uuids[0], uuids[1]);
  world.advance(2s);
  {
    tw::platform::DeviceScope scope(net.device(uuids[0]));
    tw::Error error;
    if (!transmitters[0]->sendDictionary(tw::makeMap({{"text", "hello"}}), std::nullopt, uuids[1],
                                         tw::SendingOptionDirect, &error)) {
      std::fprintf(stderr, "send refused: %s\n", error.localizedDescription.c_str());
      return 1;
    }
  }
  world.advance(3s);
  for (int i = 0; i < 2; ++i) {
    tw::platform::DeviceScope scope(net.device(uuids[i]));
    transmitters[i]->stop();
  }
  world.runUntilIdle();
  std::printf("received: %s\n", hosts->text.c_str());
  return hosts->text == "hello" ? 0 : 1;
}
