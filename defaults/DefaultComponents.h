#pragma once
// The components a transmitter gets when its creator passes none: the layers above the transmitter
// (mesh relay; the Bluetooth operators and the gateway operator as those layers provide theirs)
// installed as the current device's defaults (transmitter/TransmitterComponents.h).
//
// A host calls installDefaultComponents() once, with its device current, before it creates its first
// TWTransmitter; production hosts do so on the default device at launch. Hooks given to
// TWTransmitter::create still take precedence over these. Defaults are per device, so in a
// simulation each device installs its own (or its transmitters pass their components directly).

namespace tw {

// Installs, for the current device: the Bluetooth operator of the connection mode, the mesh
// forwarder of every start (MeshForwarder::create), the reset of the relay files for a session
// change while no forwarder runs and the gateway operator of every start
// (GatewayMessageOperator::create; the host gives its settings with setGatewaySettings,
// gateway/GatewaySettings.h). Hooks already installed for the other components are kept.
// Idempotent; any thread.
void installDefaultComponents();

}  // namespace tw
