// A hostile peer against a live Wi-Fi operator on the simulated local network: it connects, then
// plays whatever the input says (packets given as MessagePack and sent as frames, raw bytes, the
// general information that passes the handshake, pauses), while the operator sends messages, mesh
// content and key requests to it. Whatever the peer does: the operator holds at most its one peer,
// reports the connection at most once and the disconnection only after it, hears messages and mesh
// content only from the user the handshake accepted, and reports every message it accepted to send
// exactly once (sent or failed) by the time it has closed.
//
// Input: records of [kind][length, 2 bytes big-endian][payload]; kind % 5: 0 a packet (MessagePack,
// sent as a frame when it is a map), 1 raw bytes, 2 the peer's general information, 3 a pause of
// (payload[0] + 1) * 100 ms, 4 the operator acts (payload[0] % 3: a message, mesh content, a secure
// connection).
#include <map>
#include <memory>
#include <string>

#include "foundation/MessagePack.h"
#include "tests/fuzz/FuzzTarget.h"
#include "tests/wifi/RawPeer.h"
#include "tests/wifi/WifiSimulation.h"

namespace {

using namespace std::chrono_literals;

const std::string kOperatorUser = "66666666-6666-4666-8666-666666666666";
const std::string kRawUser = "55555555-5555-4555-8555-555555555555";

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

void checkLines(const std::vector<std::string>& lines, const std::map<std::string, int>& sends, bool closed) {
  std::string user;  // the user whose connection was reported
  int connected = 0;
  int disconnected = 0;
  std::map<std::string, int> outcomes;
  for (const std::string& line : lines) {
    if (startsWith(line, "connected ")) {
      ++connected;
      user = line.substr(10, 36);
      TW_FUZZ_CHECK(connected == 1);
    } else if (startsWith(line, "disconnected ")) {
      ++disconnected;
      TW_FUZZ_CHECK(disconnected == 1 && connected == 1 && line == "disconnected " + user);
    } else if (startsWith(line, "received ")) {
      TW_FUZZ_CHECK(connected == 1 && disconnected == 0 && line.find(" from " + user + " options ") != std::string::npos);
    } else if (startsWith(line, "mesh ")) {
      TW_FUZZ_CHECK(connected == 1 && disconnected == 0 && line == "mesh " + user);
    } else if (startsWith(line, "sent ") || startsWith(line, "failed ")) {
      const std::string id = line.substr(line.find(' ') + 1, line.find(' ', line.find(' ') + 1) - line.find(' ') - 1);
      TW_FUZZ_CHECK(sends.count(id) == 1);
      TW_FUZZ_CHECK(++outcomes[id] == 1);
    }
  }
  if (closed)
    for (const auto& [id, n] : sends) TW_FUZZ_CHECK(outcomes[id] == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::wifitest::WifiOperatorSimulation sim;
  tw::wifitest::WifiNode& a = sim.add("a", kOperatorUser);
  auto& rawDevice = sim.world().addDevice("raw");
  sim.net().attach(rawDevice);
  sim.open(a);
  auto raw = std::make_unique<tw::wifitest::RawPeer>(rawDevice, a.uuid);
  {
    tw::platform::DeviceScope scope(rawDevice);
    raw->start();
  }
  sim.run(500ms);
  TW_FUZZ_CHECK(raw->connected());

  std::map<std::string, int> sends;  // messages the operator accepted to send
  int acts = 0;
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::uint8_t kind = data[at] % 5;
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    const std::span<const std::uint8_t> payload(data + at + 3, length);
    at += 3 + length;
    {
      tw::platform::DeviceScope scope(rawDevice);
      switch (kind) {
        case 0:
          if (auto value = tw::msgpack::decode(payload); value && value->isMap()) raw->writeFrame(*value->ifMap());
          break;
        case 1:
          raw->write(tw::Bytes(payload.begin(), payload.end()));
          break;
        case 2:
          raw->sendInfo(kRawUser, a.op->serviceGroupId());
          break;
        default:
          break;
      }
    }
    if (kind == 3) sim.run((payload.empty() ? 1 : payload[0] + 1) * 100ms);
    if (kind == 4) {
      const int what = payload.empty() ? 0 : payload[0] % 3;
      if (what == 0) {
        const std::string id = "m" + std::to_string(++acts);
        auto m = std::make_shared<tw::TWMessage>(id);
        m->setOptions(tw::SendingOptionDirect);
        m->setReceiver(kRawUser);
        m->setData(tw::Bytes(payload.begin(), payload.end()));
        std::optional<tw::Error> error;
        if (a.op->sendMessage(m, error)) sends[id] = 1;
      } else if (what == 1) {
        a.op->forwardMeshContentToUUID(tw::makeMap({{"mesh_reach", "p"}}), kRawUser);
      } else {
        a.op->establishSecureConnectionWithUUID(kRawUser);
      }
    }
    sim.run(10ms);
    TW_FUZZ_CHECK(a.op->connectedPeers().size() <= 1);
    checkLines(a.lines(), sends, false);
  }
  sim.run(1s);
  checkLines(a.lines(), sends, false);
  sim.close(a);
  sim.run(1s);
  TW_FUZZ_CHECK(a.op->connectedPeers().empty());
  checkLines(a.lines(), sends, true);
  {
    tw::platform::DeviceScope scope(rawDevice);
    raw.reset();
  }
  return 0;
}
