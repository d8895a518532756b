#include "defaults/DefaultComponents.h"

#include "gateway/GatewayMessageOperator.h"
#include "mesh/MeshForwarder.h"

namespace tw {

void installDefaultComponents() {
  installMeshComponents();
  installGatewayComponents();
}

}  // namespace tw
