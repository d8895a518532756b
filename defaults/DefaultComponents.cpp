#include "defaults/DefaultComponents.h"

#include "mesh/MeshForwarder.h"

namespace tw {

void installDefaultComponents() { installMeshComponents(); }

}  // namespace tw
