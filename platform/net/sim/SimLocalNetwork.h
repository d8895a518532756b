#pragma once
// The simulated local network: an in-process DNS-SD registry and in-memory stream pairs between
// the devices of one world (platform/sim/SimWorld.h), on its virtual clock.
//
// Attaching a device installs the network as its network backend: its run loops are serial
// queues of the device, and its services, browsers and streams are simulated. Everything is
// delivered as tasks on the receiving side's run loop; nothing runs unless the world runs.
//
// The model:
// - A publication is registered publishDelay after publishWithOptions; browsers of every device
//   on the network (the publisher's own included) hear it at once, and its removal (stop, the
//   device leaving the network, detach) as didRemoveService. Names are unique per type and domain:
//   a taken name is renamed "name (2)", "name (3)"... unless kNoAutoRename, then Collision.
// - A stream pair to a found service connects connectDelay after its first stream is opened;
//   the publisher hears didAcceptConnectionWithInputStream. No listener (stopped, gone, off the
//   network) refuses the connection (ErrorOccurred, ECONNREFUSED).
// - Each direction of a connection carries bytes in order with the connection's latency and holds
//   at most bufferCapacity bytes (in flight plus unread), so a reader that stops reading fills
//   its writer's buffer and the writer's writes become short and then take nothing.
// - Faults: write limits (short writes), resets (both ends hear ErrorOccurred with ECONNRESET),
//   devices leaving the network (their services go; their connections carry nothing more and
//   report nothing, as a link that vanished), failed publications, refused stream pairs.
//
// Thread-safety: any thread may call; the world runs the tasks. The network must outlive the
// devices' use of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/DeviceContext.h"
#include "platform/net/NetBackend.h"

namespace tw::platform::sim {
class SimWorld;
}

namespace tw::platform::net::sim {

struct SimLocalNetworkConfig {
  Duration publishDelay = std::chrono::milliseconds(5);
  Duration resolveDelay = std::chrono::milliseconds(2);
  Duration connectDelay = std::chrono::milliseconds(2);
  Duration latency = std::chrono::milliseconds(1);  // one way; setLatency overrides per pair
  std::size_t bufferCapacity = 64 * 1024;
};

class SimLocalNetwork {
 public:
  explicit SimLocalNetwork(platform::sim::SimWorld& world, SimLocalNetworkConfig config = {});
  ~SimLocalNetwork();
  SimLocalNetwork(const SimLocalNetwork&) = delete;
  SimLocalNetwork& operator=(const SimLocalNetwork&) = delete;

  // Installs the network on the device (on the network from now on).
  void attach(DeviceContext& device);
  // Takes the device off the network for good: its services go and its connections are reset.
  void detach(DeviceContext& device);

  // Leaving and joining the network: see the model above. Joining again makes the device's
  // published services visible again; connections that vanished stay silent.
  void setOnNetwork(DeviceContext& device, bool on);
  bool isOnNetwork(DeviceContext& device) const;

  // Latency of the connections between the two devices, both directions (new and open ones).
  void setLatency(DeviceContext& a, DeviceContext& b, Duration latency);
  // Every write on the device's output streams takes at most `maxBytes` (none: no limit).
  void setWriteLimit(DeviceContext& device, std::optional<std::size_t> maxBytes);
  // The next `count` writes on the device's output streams take at most `maxBytes` each.
  void limitNextWrites(DeviceContext& device, std::size_t maxBytes, int count = 1);
  // Resets every connection between the two devices (one of them: all of its connections).
  void resetConnections(DeviceContext& a, DeviceContext& b);
  void resetConnections(DeviceContext& device);
  // The device's next publication fails with `code`.
  void failNextPublish(DeviceContext& device, NetServiceErrorCode code);
  // getInputStream on the device answers false while set.
  void setRefuseStreams(DeviceContext& device, bool refuse);

  // Open connections (both ends not yet closed, not reset) between the two devices.
  std::size_t connectionCount(DeviceContext& a, DeviceContext& b) const;
  // Bytes the device's output streams have taken so far.
  std::uint64_t bytesWritten(DeviceContext& device) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::platform::net::sim
