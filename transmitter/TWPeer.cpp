/*
 * Keeps the operators that reach one user, compared by pointer, and works out the online state
 * from them on each call rather than storing it.
 */
#include "transmitter/TWPeer.h"

#include <algorithm>

namespace tw {

bool TWPeer::isOnline() const {
  return std::any_of(operators_.begin(), operators_.end(), [](const auto& op) { return op->enabled(); });
}

void TWPeer::addMessageOperator(const MessageOperatorPtr& op) {
  if (std::find(operators_.begin(), operators_.end(), op) == operators_.end()) operators_.push_back(op);
}

void TWPeer::removeMessageOperator(const MessageOperatorPtr& op) { std::erase(operators_, op); }

}  // namespace tw
