#pragma once
// The IPv4 loopback address with a port, for tests that talk TCP to a device on this machine.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace tw::test {

inline sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace tw::test
