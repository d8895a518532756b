#pragma once
// One connected user as the transmitter keeps it. Not synchronised itself: the transmitter reads
// and changes its records only under its list lock.

#include <memory>
#include <string>
#include <vector>

#include "transmitter/MessageOperator.h"

namespace tw {

class TWPeer {
 public:
  TWPeer() = default;
  explicit TWPeer(std::string uuid) : uuid_(std::move(uuid)) {}

  // Online while any of the operators that reach the user is enabled.
  bool isOnline() const;
  // Appends the operator unless that very object is already listed.
  void addMessageOperator(const MessageOperatorPtr& op);
  void removeMessageOperator(const MessageOperatorPtr& op);

  bool secure = false;
  bool connectionReported = false;
  bool secureConnectionReported = false;
  const std::string& uuid() const { return uuid_; }
  void setUuid(std::string uuid) { uuid_ = std::move(uuid); }
  const std::vector<MessageOperatorPtr>& operators() const { return operators_; }

 private:
  std::string uuid_;
  std::vector<MessageOperatorPtr> operators_;
};

using TWPeerPtr = std::shared_ptr<TWPeer>;

}  // namespace tw
