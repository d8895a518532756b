#pragma once
// The seam through which a transmitter gets its operator set, gateway operator and mesh forwarder,
// which live in higher layers. A transmitter uses the hooks it was built with and, for each empty
// one, the device's default hook (defaultTransmitterComponents()), which those layers install. A
// hook that is empty everywhere, or returns nothing, leaves that component out: the transmitter then
// runs without it.

#include <functional>
#include <string>
#include <vector>

#include "transmitter/MeshForwarderInterface.h"
#include "transmitter/MessageOperator.h"

namespace tw {

struct TransmitterComponents {
  // The operator set of a start; asked only for the automatic and on-demand modes (any other mode
  // gets no operator). Production: the Bluetooth operator of the mode.
  std::function<std::vector<MessageOperatorPtr>(ConnectionMode)> makeOperators;
  // A new gateway operator (every start).
  std::function<GatewayOperatorPtr()> makeGatewayOperator;
  // A new mesh forwarder for the working user UUID (every start; it loads its persisted lists).
  std::function<MeshForwarderPtr(const std::string& uuid)> makeMeshForwarder;
  // Writes empty relay files for the current device: a session change while no forwarder exists
  // (a running forwarder resets through resetForwardData instead).
  std::function<void()> resetMeshRelayFiles;
};

// The current device's defaults: empty until the layers above install their hooks, which a host does
// with installDefaultComponents() (defaults/DefaultComponents.h) before it creates a transmitter.
// A start reads them under their own lock.
TransmitterComponents defaultTransmitterComponents();
void setDefaultTransmitterComponents(TransmitterComponents components);

}  // namespace tw
