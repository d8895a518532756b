// The demo: five simulated devices in a line (A - B - C - D - E), each running a transmitter over
// the in-memory transport on one virtual clock. A talks to its neighbour directly, in the clear and
// end to end encrypted, reaches E through the mesh relay, and C broadcasts to everyone.
//
// Usage: tw_demo [application-key]

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/UuidUtils.h"
#include "defaults/DefaultComponents.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TWTransmitterDelegate.h"
#include "transmitter/sim/InMemoryNetwork.h"

namespace {

using namespace std::chrono_literals;
using namespace tw;

platform::sim::SimWorld* gWorld = nullptr;

void say(const std::string& who, const std::string& text) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gWorld->now()).count();
  std::printf("[%7.3f s] %-2s %s\n", static_cast<double>(ms) / 1000.0, who.c_str(), text.c_str());
}

// Prints what the host hears.
class PrintingHost final : public TWTransmitterDelegate {
 public:
  PrintingHost(std::string name, const std::map<std::string, std::string>* names) : name_(std::move(name)), names_(names) {}

  std::uint32_t implementedOptionalCalls() const override {
    return kDidReachDestinationForPacket | kDidDetectSecureConnectionWithUser | kShouldConnectSecurelyWithUser |
           kMeshDidAddPacket | kDidOccurEvent;
  }
  bool wantsSecure = false;
  int received = 0;

  void didFailConnectingToUser(TWTransmitter&, const std::string& uuid, const Error& error) override {
    say(name_, tw::format("could not connect to %@: %@", who(uuid), error.localizedDescription));
  }
  void didSendDirectPacket(TWTransmitter&, const std::string& id) override { say(name_, "delivered " + shortId(id)); }
  void didFailForPacket(TWTransmitter&, const std::string& id, const Error& error) override {
    say(name_, tw::format("failed %@: %@ (%d)", shortId(id), error.localizedDescription, error.code));
  }
  void didReceiveDictionary(TWTransmitter&, const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                            const std::string& from, const std::string& id, bool broadcast, bool mesh) override {
    ++received;
    say(name_, tw::format("received %@ from %@: %@%@%@%@", shortId(id), who(from),
                          dictionary ? Value(*dictionary).describe() : std::string("(no dictionary)"),
                          data ? tw::format(" + %lu bytes", data->size()) : std::string(),
                          broadcast ? " [broadcast]" : "", mesh ? " [mesh]" : ""));
  }
  void didDetectNearbyUser(TWTransmitter&, const std::string& uuid) override { say(name_, "sees " + who(uuid)); }
  void userIsNotAvailable(TWTransmitter&, const std::string& uuid) override { say(name_, "lost " + who(uuid)); }
  void didDetectConnectionWithUser(TWTransmitter&, const std::string& uuid) override {
    say(name_, "connected to " + who(uuid));
  }
  void didDetectDisconnectionWithUser(TWTransmitter&, const std::string& uuid) override {
    say(name_, "disconnected from " + who(uuid));
  }
  void meshDidAddPacket(TWTransmitter&, const std::string& id) override { say(name_, "mesh took " + shortId(id)); }
  void didReachDestinationForPacket(TWTransmitter&, const std::string& id) override {
    say(name_, "confirmed: " + shortId(id) + " reached its destination");
  }
  void didOccurEvent(TWTransmitter&, std::uint64_t code, const std::string& text) override {
    say(name_, tw::format("event %llu: %@", code, text));
  }
  void didDetectSecureConnectionWithUser(TWTransmitter&, const std::string& uuid) override {
    say(name_, "secure session with " + who(uuid));
  }
  bool shouldConnectSecurelyWithUser(TWTransmitter&, const std::string&) override { return wantsSecure; }

 private:
  std::string who(const std::string& uuid) const {
    auto it = names_->find(uuid);
    return it == names_->end() ? uuid : it->second;
  }
  static std::string shortId(const std::string& id) { return id.substr(0, 8); }

  std::string name_;
  const std::map<std::string, std::string>* names_;
};

struct Device {
  std::string name;
  std::string uuid;
  std::shared_ptr<PrintingHost> host;
  std::shared_ptr<TWTransmitter> transmitter;
};

void printIdentifiers(const std::string& key) {
  std::printf("Application key \"%s\" gives these Bluetooth identifiers:\n", key.c_str());
  for (std::int64_t mode : {0, 1}) {
    const Uuid service = uuidFromString(key, mode, true);
    const Uuid characteristic = uuidFromString(key + "CHARACTERISTIC", mode, false);
    std::printf("  %-9s service %s (16-bit %s), characteristic %s\n", mode == 0 ? "automatic" : "on demand",
                service.uuidString().c_str(), uuid16BitFromUUID(service, mode).uuidString().c_str(),
                characteristic.uuidString().c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string appKey = argc > 1 ? argv[1] : "demo-application-key";
  if (appKey.empty() || appKey.size() > 256) {
    std::fprintf(stderr, "usage: %s [application-key of 1 to 256 characters]\n", argv[0]);
    return 2;
  }
  printIdentifiers(appKey);

  platform::sim::SimWorld world;
  gWorld = &world;
  sim::InMemoryNetwork net(world);
  std::map<std::string, std::string> names;
  std::vector<Device> devices;
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    Device d;
    d.name = name;
    d.uuid = net.addDevice(name, {.requiredStatus = 0});
    names[d.uuid] = name;
    d.host = std::make_shared<PrintingHost>(name, &names);
    platform::DeviceScope scope(net.device(d.uuid));
    installDefaultComponents();  // the mesh relay, as a production host gets it
    TransmitterComponents components;
    components.makeOperators = net.operatorFactory(d.uuid);
    d.transmitter = TWTransmitter::create(appKey, nullptr, components);
    d.transmitter->generateTarnwickSessionWithUUID(d.uuid);
    d.transmitter->setDelegate(d.host);
    d.transmitter->start();
    devices.push_back(std::move(d));
  }
  Device& a = devices[0];
  Device& b = devices[1];
  Device& c = devices[2];
  Device& e = devices[4];
  a.host->wantsSecure = true;  // A asks for an end-to-end session with whoever it meets

  std::printf("Five devices start; each is in range only of its neighbours: A - B - C - D - E\n");
  std::vector<std::string> line;
  for (const auto& d : devices) line.push_back(d.uuid);
  net.linkLine(line);
  world.advance(2s);

  auto send = [&](Device& from, const Map& dictionary, const std::optional<Bytes>& data,
                  const std::optional<std::string>& to, SendingOptions options, const char* what) {
    std::printf("\n-- %s\n", what);
    platform::DeviceScope scope(net.device(from.uuid));
    Error error;
    auto id = from.transmitter->sendDictionary(dictionary, data, to, options, &error);
    if (!id) say(from.name, tw::format("refused: %@ (%d)", error.localizedDescription, error.code));
    world.advance(3s);
  };

  send(a, makeMap({{"text", "hello B"}}), Bytes(1024, 0x42), b.uuid, SendingOptionDirect,
       "A sends B a direct message with 1 KiB of binary data");
  send(a, makeMap({{"text", "for your eyes only"}}), std::nullopt, b.uuid, SendingOptionDirect | SendingOptionEncrypted,
       "A sends B an end-to-end encrypted message");
  send(a, makeMap({{"text", "hello E, through the mesh"}}), std::nullopt, e.uuid, SendingOptionMesh,
       "A sends E, four hops away, a mesh message");
  send(c, makeMap({{"text", "hello everyone"}}), std::nullopt, std::nullopt, SendingOptionBroadcast,
       "C broadcasts");

  std::printf("\n-- D goes out of range of C and E; C sends D a mesh message, then D comes back\n");
  net.unlink(line[2], line[3]);
  net.unlink(line[3], line[4]);
  world.advance(2s);
  {
    platform::DeviceScope scope(net.device(c.uuid));
    Error error;
    c.transmitter->sendDictionary(makeMap({{"text", "kept for you"}}), std::nullopt, devices[3].uuid,
                                  SendingOptionMesh, &error);
  }
  world.advance(3s);
  net.link(line[2], line[3]);
  world.advance(3s);

  std::printf("\n-- Everyone stops\n");
  for (auto& d : devices) {
    platform::DeviceScope scope(net.device(d.uuid));
    d.transmitter->stop();
  }
  world.runUntilIdle();
  std::printf("\nSummary (what crossed the in-memory links):\n");
  for (const auto& d : devices) {
    const auto n = net.counters(d.uuid);
    std::printf("  %s: messages sent %zu, received %zu; mesh contents sent %zu, received %zu; host got %d\n",
                d.name.c_str(), n.messagesSent, n.messagesReceived, n.meshSent, n.meshReceived, d.host->received);
  }
  return 0;
}
