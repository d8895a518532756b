#pragma once
// Owning handles for the Signal library's reference-counted objects and buffers.

#include <signal/signal_protocol.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tw {

struct SignalUnref {
  void operator()(void* object) const {
    if (object) signal_type_unref(static_cast<signal_type_base*>(object));
  }
};

// One reference to a library object (identity key pair, pre-key, bundle, message, ...).
template <class T>
using SignalPtr = std::unique_ptr<T, SignalUnref>;

// Adopts a reference the library handed out (its out-parameters hold one reference).
template <class T>
SignalPtr<T> adoptSignal(T* object) {
  return SignalPtr<T>(object);
}

// Takes an additional reference to an object owned elsewhere.
template <class T>
SignalPtr<T> retainSignal(T* object) {
  if (object) signal_type_ref(static_cast<signal_type_base*>(static_cast<void*>(object)));
  return SignalPtr<T>(object);
}

struct SignalBufferFree {
  void operator()(signal_buffer* buffer) const { signal_buffer_bzero_free(buffer); }
};
using SignalBufferPtr = std::unique_ptr<signal_buffer, SignalBufferFree>;

inline std::vector<std::uint8_t> signalBufferBytes(const signal_buffer* buffer) {
  if (!buffer) return {};
  const std::uint8_t* data = signal_buffer_const_data(buffer);
  return std::vector<std::uint8_t>(data, data + signal_buffer_len(buffer));
}

}  // namespace tw
