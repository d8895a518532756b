#pragma once
// The transfer side's own state inside a link manager (write time-out, watchdog).

namespace tw::ble {

struct BLETransferState {};

}  // namespace tw::ble
