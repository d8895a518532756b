#pragma once
// One process per data directory. Two processes on one directory would share one user and one
// keychain file without any coordination, so a transmitter holds the directory while it runs: an
// exclusive advisory lock (flock) on "<data directory>/tw.lock", taken at start and given back at
// stop, at the transmitter's end or when the process ends. The holders of one device in one
// process share the lock; the last one to let go releases it.

#include <memory>
#include <string>

namespace tw::platform {

class DeviceContext;

inline constexpr const char* kDataDirectoryLockFileName = "tw.lock";

// A holder of the device's data directory (any non-null value; dropping the last one unlocks).
// A device without a data directory (the simulation) gets a holder that locks nothing. Null when
// another process (or another device of this one) holds the directory, or when its lock file cannot
// be opened; `why` then names the directory. A refused caller has written nothing.
std::shared_ptr<void> lockDataDirectory(DeviceContext& device, std::string* why = nullptr);

}  // namespace tw::platform
