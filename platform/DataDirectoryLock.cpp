/*
 * Ties an flock on a file in the device's data directory to the life of a shared holder, while the
 * device's state remembers that holder only weakly, so the lock ends with its last user.
 */
#include "platform/DataDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/DeviceContext.h"

namespace tw::platform {
namespace {

struct HeldLock {
  int fd = -1;
  ~HeldLock() {
    if (fd >= 0) ::close(fd);  // releases the flock
  }
};

struct LockSlot {
  std::mutex mutex;
  std::weak_ptr<void> held;
};

}  // namespace

std::shared_ptr<void> lockDataDirectory(DeviceContext& device, std::string* why) {
  const std::filesystem::path dir = device.backend().dataDirectory();
  if (dir.empty()) return std::make_shared<HeldLock>();
  auto& slot = device.state<LockSlot>();
  std::lock_guard lock(slot.mutex);
  // flock belongs to the open file description, so a second open here would be refused even within
  // this process; a living holder is therefore shared.
  if (auto held = slot.held.lock()) return held;
  const std::filesystem::path file = dir / kDataDirectoryLockFileName;
  auto held = std::make_shared<HeldLock>();
  // An existing file is opened as it is; only a first holder creates it.
  held->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (held->fd < 0) {
    if (why) *why = "The data directory " + dir.string() + " cannot be locked: " + std::strerror(errno) + ".";
    return nullptr;
  }
  int rc;
  while ((rc = ::flock(held->fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Building the strings below may change errno, so it is copied first.
    const int error = errno;
    if (why) {
      *why = error == EWOULDBLOCK ? "The data directory " + dir.string() + " is in use by another process."
                                  : "The data directory " + dir.string() + " cannot be locked: " + std::strerror(error) + ".";
    }
    // Dropping `held` here closes the descriptor.
    return nullptr;
  }
  slot.held = held;
  return held;
}

}  // namespace tw::platform
