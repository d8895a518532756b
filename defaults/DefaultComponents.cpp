/*
 * Installs the default components of the mesh, gateway and Bluetooth layers through each layer's
 * own installer.
 */
#include "defaults/DefaultComponents.h"

#include "ble/BLEMessageOperator.h"
#include "gateway/GatewayMessageOperator.h"
#include "mesh/MeshForwarder.h"

namespace tw {

void installDefaultComponents() {
  installMeshComponents();
  installGatewayComponents();
  ble::installBluetoothComponents();
}

}  // namespace tw
