#pragma once
// Helpers shared by the transmitter's source files; not part of the interface.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "foundation/Error.h"
#include "transmitter/TWErrors.h"
#include "transmitter/TWTransmitter.h"

namespace tw::transmitter_detail {


inline Error transmitterError(std::int64_t code, std::string text) {
  return Error{kTransmitterErrorDomain, code, std::move(text)};
}

inline void setError(Error* out, Error e) {
  if (out) *out = std::move(e);
}

// The unconditional console marker ("🍅 <operation>") of the identity operation that adopts an
// identity and of the retained stubs; printed whatever the log level.
inline void printMarker(const char* operation) { std::fprintf(stderr, "\xF0\x9F\x8D\x85 %s\n", operation); }

}  // namespace tw::transmitter_detail

namespace tw {

template <class F>
void TWTransmitter::queueToDelegate(F&& f) {
  queue_->async([weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
    auto t = weak.lock();
    if (!t) return;
    auto d = t->delegate();
    if (d) f(*t, *d);
  });
}

}  // namespace tw
