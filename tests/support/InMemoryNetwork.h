#pragma once
// Tests name the in-memory transport as tw::test::InMemoryNetwork as well.
#include "transmitter/sim/InMemoryNetwork.h"

namespace tw::test {
using namespace tw::sim;
}  // namespace tw::test
