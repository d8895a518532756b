// The demo: five simulated devices in a line (A - B - C - D - E), each running a transmitter as a
// production host builds it (the Bluetooth operator of the connection mode and the mesh relay) over
// the simulated radio, on one virtual clock. In automatic mode A talks to its neighbour B directly,
// in the clear and end to end encrypted after the handshake's key exchange, reaches E through the
// mesh relay, and C broadcasts to everyone. Then everyone restarts in on-demand mode: A connects to
// B when it sees it, sends in the clear and encrypted, and the mesh and broadcast are refused.
// Last, two more devices on one simulated local network, with the Wi-Fi operator put into their
// operator sets, find each other and exchange a direct and an encrypted message.
//
// Exits 0 when everything above arrived as it should, 1 otherwise.
//
// Usage: tw_demo [application-key]

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/UuidUtils.h"
#include "defaults/DefaultComponents.h"
#include "mesh/MeshForwarder.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/net/sim/SimLocalNetwork.h"
#include "platform/sim/SimNetwork.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TWTransmitterDelegate.h"
#include "wifi/NTSMessageOperator.h"

namespace {

using namespace std::chrono_literals;
using namespace tw;

// Runs a scripted scenario as a self-checking program. main builds the simulated devices, sends
// through their transmitters and advances virtual time, while each transmitter reports back to its
// device's PrintingHost. The host prints what it hears and records much of it as text lines, and
// main's checks wait for exact lines among them. Every failed check raises one counter, which
// decides the closing message and the exit code. The pointer below gives the print helper its
// clock, so main sets it before it creates a device.
platform::sim::SimWorld* gWorld = nullptr;

// The stamp is virtual time cut to whole milliseconds, so 1234 ms prints as 1.234 s. gWorld is
// dereferenced without a test and must be set before the first call.
void say(const std::string& who, const std::string& text) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gWorld->now()).count();
  std::printf("[%7.3f s] %-2s %s\n", static_cast<double>(ms) / 1000.0, who.c_str(), text.c_str());
}

// Prints what the host hears.
class PrintingHost final : public TWTransmitterDelegate {
 public:
  // The map is borrowed and must outlive the host. It is read at each lookup, so names added later
  // are found too: A's host is built before B is in the map, yet prints B by name.
  PrintingHost(std::string name, const std::map<std::string, std::string>* names) : name_(std::move(name)), names_(names) {}

  // Each flag here has its override below, so a change to one side needs the same change on the
  // other.
  std::uint32_t implementedOptionalCalls() const override {
    return kDidReachDestinationForPacket | kDidDetectSecureConnectionWithUser | kShouldConnectSecurelyWithUser |
           kMeshDidAddPacket | kDidOccurEvent;
  }
  // The answer given to shouldConnectSecurelyWithUser, whichever user is asked about. main sets it
  // for A alone and before the start, so that A's first handshakes already see it.
  bool wantsSecure = false;
  // Counts every delivery, repeats included. Unlike heard it is not cleared between the modes, so
  // the summary covers the whole run.
  int received = 0;
  // main compares these lines as whole strings, so changing a prefix or a space here makes the
  // matching check run into its time limit. Callbacks that only print, such as userIsNotAvailable,
  // leave no line to wait for.
  std::vector<std::string> heard;  // "received <id>", "connected <uuid>", "secure <uuid>", "failed <id> <code>", ...

  void didFailConnectingToUser(TWTransmitter&, const std::string& uuid, const Error& error) override {
    heard.push_back("connectFailed " + uuid);
    say(name_, tw::format("could not connect to %@: %@", who(uuid), error.localizedDescription));
  }
  void didSendDirectPacket(TWTransmitter&, const std::string& id) override {
    heard.push_back("sent " + id);
    say(name_, "delivered " + shortId(id));
  }
  void didFailForPacket(TWTransmitter&, const std::string& id, const Error& error) override {
    // The code is part of the line, so a check can demand one particular failure: an id followed
    // by 50024 matches, the same id with another code does not.
    heard.push_back(tw::format("failed %@ %@", id, error.code));
    say(name_, tw::format("failed %@: %@ (%d)", shortId(id), error.localizedDescription, error.code));
  }
  void didReceiveDictionary(TWTransmitter&, const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                            const std::string& from, const std::string& id, bool broadcast, bool mesh) override {
    ++received;
    // Only the id is recorded. A check on this line shows that the packet arrived under that id;
    // the contents are printed but not compared.
    heard.push_back("received " + id);
    say(name_, tw::format("received %@ from %@: %@%@%@%@", shortId(id), who(from),
                          dictionary ? Value(*dictionary).describe() : std::string("(no dictionary)"),
                          data ? tw::format(" + %lu bytes", data->size()) : std::string(),
                          broadcast ? " [broadcast]" : "", mesh ? " [mesh]" : ""));
  }
  void didDetectNearbyUser(TWTransmitter&, const std::string& uuid) override {
    heard.push_back("nearby " + uuid);
    say(name_, "sees " + who(uuid));
  }
  void userIsNotAvailable(TWTransmitter&, const std::string& uuid) override { say(name_, "lost " + who(uuid)); }
  void didDetectConnectionWithUser(TWTransmitter&, const std::string& uuid) override {
    heard.push_back("connected " + uuid);
    say(name_, "connected to " + who(uuid));
  }
  void didDetectDisconnectionWithUser(TWTransmitter&, const std::string& uuid) override {
    heard.push_back("disconnected " + uuid);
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
    heard.push_back("secure " + uuid);
    say(name_, "secure session with " + who(uuid));
  }
  bool shouldConnectSecurelyWithUser(TWTransmitter&, const std::string&) override { return wantsSecure; }
  // The whole line must be equal, not just its beginning. After a refused send the id is empty, so
  // main looks for "received " with nothing behind it, which a delivery with a real id does not
  // match.
  bool heardOf(const std::string& line) const { return std::find(heard.begin(), heard.end(), line) != heard.end(); }

 private:
  // A UUID missing from the map is shown as it is.
  std::string who(const std::string& uuid) const {
    auto it = names_->find(uuid);
    return it == names_->end() ? uuid : it->second;
  }
  // For display only; the recorded lines keep the full id. An id shorter than eight characters
  // comes back whole, since substr from position 0 does not throw.
  static std::string shortId(const std::string& id) { return id.substr(0, 8); }

  std::string name_;
  const std::map<std::string, std::string>* names_;
};

// What main keeps for one simulated node. The platform device belongs to the world and is only
// pointed to, while the host and the transmitter are held here through shared pointers.
struct Device {
  std::string name;
  std::string uuid;
  platform::DeviceContext* device = nullptr;
  std::shared_ptr<PrintingHost> host;
  std::shared_ptr<TWTransmitter> transmitter;
};

// Shows what is derived from the key alone, before any device exists. The characteristic comes
// from the key with a fixed suffix, and the mode goes into each derivation.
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
  // size() counts bytes, so a key with non-ASCII letters in UTF-8 reaches the limit with fewer
  // than 256 characters. A rejected key ends with status 2, distinct from the 1 of a failed
  // scenario.
  if (appKey.empty() || appKey.size() > 256) {
    std::fprintf(stderr, "usage: %s [application-key of 1 to 256 characters]\n", argv[0]);
    return 2;
  }
  printIdentifiers(appKey);

  // Locals are destroyed in reverse order, so the world, declared first, outlives the radio, the
  // network and the devices. The name map likewise has to stand before the device lists, whose
  // hosts point into it.
  platform::sim::SimWorld world;
  gWorld = &world;
  platform::ble::sim::SimRadio radio;
  platform::net::sim::SimLocalNetwork lan{world};
  std::map<std::string, std::string> names;
  std::vector<Device> devices;
  int problems = 0;
  // A miss is counted and printed but does not stop the run, so later steps still execute and may
  // fail as a consequence.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      ++problems;
      std::printf("   !! expected: %s\n", what.c_str());
    }
  };
  // Advances in steps of 100 ms and stops as soon as the condition holds; a limit of 10 s means at
  // most 100 steps of virtual time. A condition already true costs no time. It is called
  // repeatedly, so it must have no side effects.
  auto runUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = world.now() + limit;
    while (!done() && world.now() < end) world.advance(100ms);
    // Asked once more after the loop, so that something arriving in the very last step still
    // counts.
    return done();
  };

  // In the order of the names in the loop below, which takes one entry per device.
  const char* const uuids[] = {"6a1c3e2f-0000-4000-8000-00000000000a", "6a1c3e2f-0000-4000-8000-00000000000b",
                               "6a1c3e2f-0000-4000-8000-00000000000c", "6a1c3e2f-0000-4000-8000-00000000000d",
                               "6a1c3e2f-0000-4000-8000-00000000000e"};
  int index = 0;
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    Device d;
    d.name = name;
    d.uuid = uuids[index++];
    names[d.uuid] = name;
    d.host = std::make_shared<PrintingHost>(name, &names);
    auto& device = world.addDevice(name);
    radio.attach(device);
    // Puts the new device out of range of every earlier one, so after the loop none of the ten
    // pairs can hear each other. The line topology is then switched on pair by pair.
    for (auto& other : devices) radio.setInRange(device, *other.device, false);
    d.device = &device;
    // Makes this device the current one for the rest of the iteration. The default components are
    // installed per device, so without the scope they would not go to the device whose transmitter
    // is created next.
    platform::DeviceScope scope(device);
    installDefaultComponents();  // the Bluetooth operator of the mode and the mesh relay, as a production host gets them
    d.transmitter = TWTransmitter::create(appKey);
    d.transmitter->generateTarnwickSessionWithUUID(d.uuid);
    d.transmitter->setDelegate(d.host);
    devices.push_back(std::move(d));
  }
  // Links A-B, B-C, C-D and D-E, four of the ten pairs.
  for (std::size_t i = 0; i + 1 < devices.size(); ++i) radio.setInRange(*devices[i].device, *devices[i + 1].device, true);
  // These references point into the vector, so no device may be added to it from here on.
  Device& a = devices[0];
  Device& b = devices[1];
  Device& c = devices[2];
  Device& e = devices[4];
  a.host->wantsSecure = true;  // A asks for an end-to-end session with whoever it meets

  // Sends as the given device and returns the packet's id, or an empty string when the transmitter
  // refuses at once. Later failures come through the host's didFailForPacket instead.
  auto send = [&](Device& from, const Map& dictionary, const std::optional<Bytes>& data,
                  const std::optional<std::string>& to, SendingOptions options, const char* what) {
    std::printf("\n-- %s\n", what);
    platform::DeviceScope scope(*from.device);
    Error error;
    auto id = from.transmitter->sendDictionary(dictionary, data, to, options, &error);
    if (!id) say(from.name, tw::format("refused: %@ (%d)", error.localizedDescription, error.code));
    return id.value_or("");
  };
  auto startAll = [&](ConnectionMode mode) {
    for (auto& d : devices) {
      platform::DeviceScope scope(*d.device);
      d.transmitter->startWithConnectionMode(mode);
    }
  };
  auto stopAll = [&] {
    for (auto& d : devices) {
      platform::DeviceScope scope(*d.device);
      d.transmitter->stop();
    }
    // Lets work that the stop leaves pending run for two virtual seconds before the next section
    // begins.
    world.advance(2s);
  };

  std::printf("== Automatic mode. Each device is in radio range only of its neighbours: A - B - C - D - E\n");
  startAll(ConnectionModeAutomatic);
  check(runUntil([&] {
          for (std::size_t i = 0; i < devices.size(); ++i) {
            // The two ends of the line have one neighbour and the others two: 1, 2, 2, 2, 1 from A
            // to E. The count must match exactly, so an extra peer also keeps the check waiting.
            const std::size_t want = (i == 0 || i + 1 == devices.size()) ? 1 : 2;
            if (devices[i].transmitter->activePeers().size() != want) return false;
          }
          // Awaited here because the encrypted message further down relies on this session.
          return a.host->heardOf("secure " + b.uuid);
        }, 60s),
        "every neighbour connected and A's secure session with B");

  auto id = send(a, makeMap({{"text", "hello B"}}), Bytes(1024, 0x42), b.uuid, SendingOptionDirect,
                 "A sends B a direct message with 1 KiB of binary data");
  check(runUntil([&] { return b.host->heardOf("received " + id) && a.host->heardOf("sent " + id); }, 10s),
        "B got A's direct message and A heard it sent");
  id = send(a, makeMap({{"text", "for your eyes only"}}), std::nullopt, b.uuid, SendingOptionDirect | SendingOptionEncrypted,
            "A sends B an end-to-end encrypted message");
  check(runUntil([&] { return b.host->heardOf("received " + id); }, 10s), "B decrypted A's message");
  // E is out of A's radio range, so the packet has to pass B, C and D on its way.
  id = send(a, makeMap({{"text", "hello E, through the mesh"}}), std::nullopt, e.uuid, SendingOptionMesh,
            "A sends E, four hops away, a mesh message");
  check(runUntil([&] { return e.host->heardOf("received " + id); }, 30s), "E got A's mesh message");
  id = send(c, makeMap({{"text", "hello everyone"}}), std::nullopt, std::nullopt, SendingOptionBroadcast, "C broadcasts");
  check(runUntil([&] {
          // The sender is left out by comparing addresses, which works because c refers to the
          // element in the vector itself.
          return std::all_of(devices.begin(), devices.end(), [&](const Device& d) { return &d == &c || d.host->heardOf("received " + id); });
        }, 30s),
        "everyone but C got the broadcast");
  // Nothing is checked here; the pause gives late callbacks time to appear before the next
  // section's heading.
  world.advance(3s);

  std::printf("\n== Everyone restarts in on-demand mode: links are made only when a host asks\n");
  stopAll();
  // Cleared after the stop and before the new start. Otherwise "connected" or "disconnected" lines
  // left from automatic mode would satisfy the on-demand checks at once.
  for (auto& d : devices) d.host->heard.clear();
  startAll(ConnectionModeOnDemand);
  // A must have seen B before it asks to connect, hence the wait for the "nearby" line.
  check(runUntil([&] { return a.host->heardOf("nearby " + b.uuid); }, 10s), "A sees B nearby");
  {
    platform::DeviceScope scope(*a.device);
    Error error;
    say(a.name, "asks to connect to B");
    if (!a.transmitter->connectToUser(b.uuid, &error)) say(a.name, "refused: " + error.localizedDescription);
  }
  check(runUntil([&] { return a.host->heardOf("connected " + b.uuid) && b.host->heardOf("connected " + a.uuid); }, 30s),
        "A and B connected");
  id = send(a, makeMap({{"text", "on demand, in the clear"}}), std::nullopt, b.uuid, SendingOptionDirect,
            "A sends B a direct message");
  check(runUntil([&] { return b.host->heardOf("received " + id); }, 10s), "B got it");
  id = send(a, makeMap({{"text", "on demand, encrypted"}}), std::nullopt, b.uuid, SendingOptionDirect | SendingOptionEncrypted,
            "A sends B an end-to-end encrypted message");
  check(runUntil([&] { return b.host->heardOf("received " + id); }, 10s), "B decrypted it");
  id = send(a, makeMap({{"text", "mesh?"}}), std::nullopt, e.uuid, SendingOptionMesh, "A tries a mesh message");
  // The send itself is expected to succeed and return an id, with the refusal following through
  // didFailForPacket. A refusal at the call would give an empty id and fail this check.
  check(runUntil([&] { return a.host->heardOf("failed " + id + " 50024"); }, 5s), "the mesh refused with 50024");
  id = send(a, makeMap({{"text", "broadcast?"}}), std::nullopt, std::nullopt, SendingOptionBroadcast, "A tries a broadcast");
  check(runUntil([&] { return a.host->heardOf("failed " + id + " 50024"); }, 5s), "the broadcast refused with 50024");
  {
    std::printf("\n-- A disconnects from B\n");
    platform::DeviceScope scope(*a.device);
    Error error;
    // The error is not looked at; the check below judges the result by what both hosts hear.
    a.transmitter->disconnectFromUser(b.uuid, &error);
  }
  check(runUntil([&] { return a.host->heardOf("disconnected " + b.uuid) && b.host->heardOf("disconnected " + a.uuid); }, 30s),
        "both ends heard the disconnection");

  std::printf("\n-- Everyone stops\n");
  stopAll();

  std::printf("\n== F and G share a local Wi-Fi network; their hosts put the Wi-Fi operator into the set\n");
  // A list of their own keeps F and G out of startAll and stopAll, and leaves the references into
  // the first vector valid.
  std::vector<Device> wifi;
  for (const char* name : {"F", "G"}) {
    Device d;
    d.name = name;
    d.uuid = name[0] == 'F' ? "6a1c3e2f-0000-4000-8000-00000000000f" : "6a1c3e2f-0000-4000-8000-000000000010";
    names[d.uuid] = name;
    d.host = std::make_shared<PrintingHost>(name, &names);
    auto& device = world.addDevice(name);
    // These two are attached to the local network and not to the radio, so Wi-Fi is their only
    // path to each other.
    lan.attach(device);
    d.device = &device;
    platform::DeviceScope scope(device);
    platform::sim::SimNetwork::of(device).setWifiAvailable(true);
    // Passed directly to create, as installDefaultComponents is not called for these devices. The
    // operator factory ignores the connection mode and supplies the Wi-Fi operator alone.
    TransmitterComponents components;
    components.makeOperators = [](ConnectionMode) -> std::vector<MessageOperatorPtr> {
      return {NTSMessageOperator::create()};
    };
    components.makeMeshForwarder = [](const std::string& u) -> MeshForwarderPtr { return MeshForwarder::create(u); };
    d.transmitter = TWTransmitter::create(appKey, nullptr, components);
    d.transmitter->generateTarnwickSessionWithUUID(d.uuid);
    d.transmitter->setDelegate(d.host);
    d.transmitter->start();
    wifi.push_back(std::move(d));
  }
  Device& f = wifi[0];
  Device& g = wifi[1];
  check(runUntil([&] { return f.host->heardOf("connected " + g.uuid) && g.host->heardOf("connected " + f.uuid); }, 30s),
        "F and G found each other and connected");
  id = send(f, makeMap({{"text", "hello over Wi-Fi"}}), Bytes(512, 0x17), g.uuid, SendingOptionDirect,
            "F sends G a direct message with 512 bytes of binary data");
  check(runUntil([&] { return g.host->heardOf("received " + id) && f.host->heardOf("sent " + id); }, 10s),
        "G got F's message and F heard it sent");
  {
    platform::DeviceScope scope(*f.device);
    Error error;
    say(f.name, "asks for a secure connection with G");
    // wantsSecure stays false for F and G, so the session is requested explicitly, and the
    // encrypted send waits until F has reported it.
    if (!f.transmitter->establishSecureConnection(g.uuid, &error)) say(f.name, "refused: " + error.localizedDescription);
  }
  check(runUntil([&] { return f.host->heardOf("secure " + g.uuid); }, 10s), "F's secure session with G");
  id = send(f, makeMap({{"text", "encrypted, over Wi-Fi"}}), std::nullopt, g.uuid,
            SendingOptionDirect | SendingOptionEncrypted, "F sends G an end-to-end encrypted message");
  check(runUntil([&] { return g.host->heardOf("received " + id); }, 10s), "G decrypted F's message");
  for (auto& d : wifi) {
    platform::DeviceScope scope(*d.device);
    d.transmitter->stop();
  }
  world.advance(2s);
  std::printf("\nSummary (what each host heard):\n");
  for (const auto* group : {&devices, &wifi})
    for (const auto& d : *group)
      std::printf("  %s: %d message%s received\n", d.name.c_str(), d.host->received, d.host->received == 1 ? "" : "s");
  std::printf("\n%s\n", problems == 0 ? "Everything arrived as expected." : "Something did not arrive as expected.");
  for (auto* group : {&devices, &wifi})
    for (auto& d : *group) {
      // Each transmitter is released while its own device is current. Left to the end of main, the
      // vectors would drop them with no such scope in place.
      platform::DeviceScope scope(*d.device);
      d.transmitter.reset();
    }
  return problems == 0 ? 0 : 1;
}
