#pragma once
// The real network backend: run loops on threads of their own waiting in epoll, non-blocking TCP
// sockets (MSG_NOSIGNAL, an output buffer of our own per connection) and DNS-SD through
// libavahi-client talking to the system's avahi-daemon over the system message bus.
//
// Each service and browser holds an Avahi client bound to the run loop it is scheduled on. When
// the daemon cannot be reached, publishing fails with didNotPublish and searching with
// didNotSearch, both with NotFound and a text naming avahi-daemon.
//
// A found service that lives on this machine (Avahi marks it local) is connected to over
// loopback, whatever address it was announced with.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/net/NetBackend.h"

namespace tw::platform::net::real {

struct RealNetOptions {
  // Where published services listen: an IPv4 address; "0.0.0.0" takes every interface.
  std::string listenAddress = "0.0.0.0";
  // Connect only to services of this machine (over loopback); others fail with ECONNREFUSED.
  bool loopbackOnly = false;
  // Bytes an output stream takes before write() becomes short.
  std::size_t outputBufferSize = 64 * 1024;
  Duration connectTimeout = std::chrono::seconds(10);
};

std::shared_ptr<NetBackend> makeRealNetBackend(RealNetOptions options = {});

// True when avahi-daemon answers on the system bus (tests use it to fail with a clear message).
bool avahiDaemonReachable(std::string* error = nullptr);

}  // namespace tw::platform::net::real
