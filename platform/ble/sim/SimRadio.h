#pragma once
// The simulated Bluetooth LE medium: many devices of one process (platform/sim/SimWorld.h), their
// central and peripheral managers, and the air between them, on the world's virtual clock.
//
// Attaching a device installs the radio as its Bluetooth backend, so CentralManager::create and
// PeripheralManager::create on that device make simulated managers. Every callback is a task on
// the receiving device's main queue; nothing is delivered from inside a call, and nothing runs
// unless the world runs.
//
// The medium:
// - Devices are in range of each other unless a test says otherwise (or the configuration puts
//   them out of range by default); no device hears itself.
// - Every advertising manager (and every raw advertisement) sends one event per interval plus a
//   seeded jitter; scanners in range whose filter matches hear it at once.
// - A link carries one attribute request at a time (discovery, subscription, read, write), each
//   answered before the next goes out; each direction of a link is first in, first out, with the
//   link's latency. Values are delivered whole.
// - A connect stays pending while the remote is out of range, off, not advertising or known only
//   under an identifier it has since rotated; it completes connectDelay after it becomes possible.
// - Identifiers: an observer sees a remote under one identifier, as peripheral and as central,
//   until the remote rotates it.
//
// Ends of links and what each side hears:
// - the central cancels: it hears a disconnection without error; the remote's peripheral
//   managers hear the central unsubscribe (one latency later);
// - the central manager is destroyed: the same for the remote, nothing for the central;
// - out of range or a dropped link: after the supervision time-out the central hears a
//   disconnection with ConnectionTimeout and the peripheral managers hear the unsubscription;
// - a radio switched off: its managers hear PoweredOff (still listing their links), then each of its links ends (disconnection
//   with PoweredOff, pending connects fail, local subscriptions end); its remotes hear a
//   disconnection with RemoteDisconnected and the end of the subscriptions one latency later;
// - a peripheral manager destroyed, or a service removed, while the link stays: the centrals that
//   discovered the service hear it invalidated (didModifyServices) and its notifications stop.
// Discovered services and characteristics are invalid once their link has ended. An end is
// reported (and traced) when it reaches its side, and only onto objects that have no newer link
// since: a link made again before an old link's end arrives keeps its records.
//
// Thread-safety: any thread may call; the world runs the tasks. The radio must outlive its
// managers' callbacks: destroying it ends the simulation for every manager (no further callback).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/ble/BleBackend.h"

namespace tw::platform::sim {
class SimWorld;
}

namespace tw::platform::ble::sim {

struct SimRadioConfig {
  std::uint64_t seed = 1;
  Duration advertisingInterval = std::chrono::seconds(1);
  Duration advertisingJitter = std::chrono::milliseconds(100);  // uniform in [0, jitter), added to every interval
  Duration stateReportDelay = std::chrono::milliseconds(1);     // creation to first state report
  Duration linkLatency = std::chrono::milliseconds(10);         // one way; setLinkLatency overrides per pair
  Duration latencyJitter = std::chrono::microseconds(500);      // seeded, uniform in [0, jitter), per delivery
  Duration connectDelay = std::chrono::milliseconds(30);        // from a possible connect to didConnectPeripheral
  Duration supervisionTimeout = std::chrono::milliseconds(500); // from a lost link to the reports of its end
  std::size_t notifyQueueCapacity = 16;
  std::size_t maximumWriteLength = 512;
  std::size_t traceCapacity = 1u << 18;  // later events are counted, not kept
  int rssi = -60;
  // Whether devices no setInRange call named are in range of each other. Only the pairs that
  // differ from it are recorded, so a large population placed pair by pair (false) costs what its
  // neighbourhoods hold, not the square of its size.
  bool inRangeByDefault = true;
};

enum class TraceKind {
  Advertisement,
  ConnectRequest,
  Connected,
  ConnectFailed,
  Disconnected,
  DiscoverServices,
  DiscoverCharacteristics,
  Subscribe,
  Unsubscribe,
  Write,
  WriteAnswer,
  Read,
  ReadAnswer,
  Notify,
  NotifyRefused,
  ServicesInvalidated,
  Drop,
  Power,
  Range,
  IdentifierRotated,
  Authorization,
};

const char* traceKindName(TraceKind kind);

struct TraceEvent {
  Duration time;       // virtual time since the radio's first device was attached
  TraceKind kind;
  std::string from;    // device names
  std::string to;
  std::size_t bytes = 0;
  std::string detail;  // the first value bytes in hex, an error, a service identifier ...

  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

enum class DiscoveryStep { Services, Characteristics };

enum class ConnectFault {
  None,
  StayPending,  // connects from that central device to that peripheral device never complete
  Fail,         // they fail (ConnectionFailed) after connectDelay
};

class SimRadio {
 public:
  explicit SimRadio(SimRadioConfig config = {});
  ~SimRadio();
  SimRadio(const SimRadio&) = delete;
  SimRadio& operator=(const SimRadio&) = delete;

  // Installs the radio on the device (again after a relaunch, which drops per-device state and
  // with it the installation and the device's settings here; attached anew, the device is a new
  // remote to the others, with new identifiers).
  void attach(DeviceContext& device);
  void attach(tw::platform::sim::SimWorld& world);  // every device of the world
  // Takes the device off the air: its links end as if it went out of range of everyone.
  void detach(DeviceContext& device);

  // Environment.
  void setInRange(DeviceContext& a, DeviceContext& b, bool inRange);
  bool isInRange(DeviceContext& a, DeviceContext& b) const;
  void setPowered(DeviceContext& device, bool on);
  bool isPowered(DeviceContext& device) const;
  // Every manager of the device reports its state again: Unauthorized while restricted or denied
  // (which ends its links as a power-off does), powered on otherwise (NotDetermined included).
  void setAuthorization(DeviceContext& device, Authorization authorization);
  // From now on the device is seen under new identifiers; existing links keep theirs.
  void rotateIdentifier(DeviceContext& device);
  // One-way latency of the links between the two devices, either role.
  void setLinkLatency(DeviceContext& a, DeviceContext& b, Duration latency);
  void setNotifyQueueCapacity(DeviceContext& device, std::size_t capacity);
  void setMaximumWriteLength(DeviceContext& central, DeviceContext& peripheral, std::size_t length);

  // Faults.
  void setConnectFault(DeviceContext& central, DeviceContext& peripheral, ConnectFault fault);
  // Loses every link between the two devices (supervision time-out on both sides).
  void dropLinks(DeviceContext& a, DeviceContext& b);
  // The next `count` writes from central to peripheral fail with `result` without reaching it.
  void failNextWrites(DeviceContext& central, DeviceContext& peripheral, int count,
                      AttResult result = AttResult::UnlikelyError);
  // The next `count` answers to writes from central to peripheral are lost: the remote gets the
  // write, the central never hears back, and the link carries no further request.
  void loseNextWriteAnswers(DeviceContext& central, DeviceContext& peripheral, int count);
  // The same for the answers to reads.
  void loseNextReadAnswers(DeviceContext& central, DeviceContext& peripheral, int count);
  // The next `count` reads from central to peripheral ask for the value from `offset` on (as a
  // long read's continuation does).
  void readNextWithOffset(DeviceContext& central, DeviceContext& peripheral, std::size_t offset, int count = 1);
  // The next `count` service (or characteristic) discoveries from central to peripheral are
  // answered with `result`.
  void failNextDiscoveries(DeviceContext& central, DeviceContext& peripheral, DiscoveryStep step, int count,
                           AttResult result = AttResult::UnlikelyError);
  // The peripheral device ends the central device's subscriptions: the central hears its
  // notifications stop, the peripheral managers hear the central unsubscribe.
  void stopNotifications(DeviceContext& peripheral, DeviceContext& central);
  // While resetting, the device's managers report Resetting and its links end as at a power-off.
  void setResetting(DeviceContext& device, bool resetting);
  // Replaces the configured per-delivery latency jitter (zero: exact latencies).
  void setLatencyJitter(Duration jitter);

  // A device of another platform: advertises `advertisement` as given (service data included),
  // beside whatever its peripheral managers advertise.
  void startRawAdvertising(DeviceContext& device, AdvertisementData advertisement);
  void stopRawAdvertising(DeviceContext& device);

  // What crossed the air.
  std::vector<TraceEvent> trace() const;
  std::size_t traceDropped() const;
  std::string traceText() const;
  void clearTrace();

  struct Medium;

 private:
  std::shared_ptr<Medium> medium_;
};

std::string formatTrace(const std::vector<TraceEvent>& events);

}  // namespace tw::platform::ble::sim
