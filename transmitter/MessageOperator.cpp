/*
 * Gives transport operators their shared field storage and the fallbacks for operations they don't
 * override. One mutex guards the strings and weak pointers, and the getters answer copies or
 * strong pointers, so no caller keeps a reference into a field that another thread may replace.
 * Operations without a sensible default throw through mustOverride, while three mesh operations
 * answer neutral values, so a transport without mesh support can leave them alone.
 */
#include "transmitter/MessageOperator.h"

#include "foundation/Format.h"

namespace tw {

void MessageOperator::mustOverride(const char* operation) {
  throw InternalInconsistencyException(format("You must override %@ in a subclass", operation));
}

std::shared_ptr<MessageOperatorDelegate> MessageOperator::delegate() const {
  std::lock_guard lock(mutex_);
  // Null when no delegate was set or it is gone; otherwise the strong pointer keeps it alive while
  // the caller uses it.
  return delegate_.lock();
}

void MessageOperator::setDelegate(std::weak_ptr<MessageOperatorDelegate> d) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(d);
}

std::string MessageOperator::sessionUUID() const {
  std::lock_guard lock(mutex_);
  return sessionUUID_;
}

void MessageOperator::setSessionUUID(std::string uuid) {
  std::lock_guard lock(mutex_);
  sessionUUID_ = std::move(uuid);
}

std::string MessageOperator::baseUUID() const {
  std::lock_guard lock(mutex_);
  return baseUUID_;
}

void MessageOperator::setBaseUUID(std::string uuid) {
  std::lock_guard lock(mutex_);
  baseUUID_ = std::move(uuid);
}

platform::QueuePtr MessageOperator::transmitterQueue() const {
  std::lock_guard lock(mutex_);
  return transmitterQueue_.lock();
}

void MessageOperator::setTransmitterQueue(const platform::QueuePtr& q) {
  std::lock_guard lock(mutex_);
  transmitterQueue_ = q;
}

std::vector<std::string> MessageOperator::availableContactsUUIDs() { mustOverride("availableContactsUUIDs"); }
std::vector<std::string> MessageOperator::allDetectedContactsUUIDs() { mustOverride("allDetectedContactsUUIDs"); }
bool MessageOperator::worksUnderStatus(NetworkOptions) { mustOverride("worksUnderStatus"); }
void MessageOperator::connectToPeerWithUUID(const std::string&) { mustOverride("connectToPeerWithUUID"); }
void MessageOperator::disconnectFromPeerWithUUID(const std::string&) { mustOverride("disconnectFromPeerWithUUID"); }
// Throws rather than answering false, because false already means that a real operator refused the
// message.
bool MessageOperator::sendMessage(const TWMessagePtr&, std::optional<Error>&) { mustOverride("sendMessage"); }
bool MessageOperator::availableForMesh() { return false; }
std::int64_t MessageOperator::forwardMeshContent(const Map&) { return 0; }
Error MessageOperator::enableInterfaceError() { mustOverride("enableInterfaceError"); }
void MessageOperator::forwardMeshContentToUUID(const Map&, const std::string&) {}
void MessageOperator::establishSecureConnectionWithUUID(const std::string&) {
  mustOverride("establishSecureConnectionWithUUID");
}
// An operator that overrides availableForMesh to answer true needs this one too: unlike the other
// mesh defaults, it throws.
std::uint64_t MessageOperator::maximumMeshPayloadSize() { mustOverride("maximumMeshPayloadSize"); }

}  // namespace tw
