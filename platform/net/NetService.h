#pragma once
// Local-network services (DNS-SD): publishing one with a name, type and domain and accepting
// connections on it; browsing for the services of a type; resolving a found service; connecting
// to it through a stream pair (platform/net/Stream.h).
//
// Names: instance names are at most 63 bytes of UTF-8 (kMaxServiceNameLength); a longer one is
// refused (didNotPublish with BadArgument). Types look like "_twkn._tcp."; domains like "local."
// (a missing final dot is added, so "local" and "local." are one domain).
//
// Callbacks arrive on the run loop the object is scheduled on (platform/net/RunLoop.h), never
// inside a call; while it is not scheduled they wait. Delegates are not owned: a delegate must
// outlive its object or be replaced with nullptr first, after which it is never called again;
// setDelegate waits for a callback running on another thread. Any thread may call.
//
// Where the implementation comes from: the device's network backend (platform/net/NetBackend.h):
// the Avahi daemon and TCP sockets on the real backend, an in-process registry and in-memory
// streams in the simulation (platform/net/sim/SimLocalNetwork.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/net/Stream.h"

namespace tw::platform::net {

inline constexpr std::size_t kMaxServiceNameLength = 63;
inline constexpr const char* kNetServicesDomain = "NetServices";

enum class NetServiceErrorCode : std::int64_t {
  Unknown = 1,
  Collision = 2,          // the name is taken and renaming was switched off
  NotFound = 3,           // the service (or the daemon) is not there
  BadArgument = 4,        // a malformed name, type or domain
  Cancelled = 5,          // stopped before it completed
  Timeout = 6,
};

// Publishing options (bits).
namespace netservice {
inline constexpr unsigned kNoAutoRename = 1;          // a name conflict fails instead of renaming
inline constexpr unsigned kListenForConnections = 2;  // accept connections, handing over stream pairs
}  // namespace netservice

class NetService;
using NetServicePtr = std::shared_ptr<NetService>;

// A listening socket that services of one device publish on one after another, so that the port
// stays the same: a peer that resolved the previous service still reaches the next one. It stays
// open while anyone holds it (between two services connections wait in its backlog) and closes
// with the last reference. One service uses it at a time.
class NetListener {
 public:
  virtual ~NetListener() = default;
  virtual int port() const = 0;
};
using NetListenerPtr = std::shared_ptr<NetListener>;

class NetServiceDelegate {
 public:
  virtual ~NetServiceDelegate() = default;
  // The service is registered under name() (which a conflict may have changed).
  virtual void netServiceDidPublish(NetService& /*service*/) {}
  virtual void didNotPublish(NetService& /*service*/, const NetError& /*error*/) {}
  // A connection to a service published with kListenForConnections; the streams are unopened and
  // unscheduled, and the receiver owns them.
  virtual void didAcceptConnectionWithInputStream(NetService& /*service*/, const InputStreamPtr& /*input*/,
                                                  const OutputStreamPtr& /*output*/) {}
  virtual void netServiceDidResolveAddress(NetService& /*service*/) {}
  virtual void didNotResolve(NetService& /*service*/, const NetError& /*error*/) {}
};

class NetService : public std::enable_shared_from_this<NetService> {
 public:
  // A service of this device to publish; port 0 with kListenForConnections lets the platform
  // choose the listening port.
  static NetServicePtr create(DeviceContext& device, const std::string& domain, const std::string& type,
                              const std::string& name, int port);

  virtual ~NetService() = default;

  virtual const std::string& name() const = 0;
  virtual const std::string& type() const = 0;
  virtual const std::string& domain() const = 0;
  // Equality of the platform: the same name, type and domain (one service, however it was found).
  bool isEqual(const NetService& other) const {
    return name() == other.name() && type() == other.type() && domain() == other.domain();
  }

  virtual void setDelegate(NetServiceDelegate* delegate) = 0;
  virtual void setIncludesPeerToPeer(bool includes) = 0;
  virtual void scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void removeFromRunLoop(const std::shared_ptr<RunLoop>& loop) = 0;

  // Registers the service (options: netservice bits); the delegate hears netServiceDidPublish or
  // didNotPublish. Ignored while it is published or publishing.
  virtual void publishWithOptions(unsigned options) = 0;
  // Looks up a found service's host and port; the delegate hears netServiceDidResolveAddress or
  // didNotResolve (Timeout once `timeout` has passed).
  virtual void resolveWithTimeout(Duration timeout) = 0;
  // Ends publishing (the listener too, unless someone else holds it; accepted connections stay)
  // or a pending resolution; no callback follows for what it ends.
  virtual void stop() = 0;

  // With kListenForConnections, publish on `listener` (an earlier service's listener() on this
  // device) instead of a new socket; call before publishWithOptions. A backend whose services
  // have no sockets ignores it.
  virtual void setListener(NetListenerPtr /*listener*/) {}
  // The socket this service listens on once publishing has started with kListenForConnections;
  // none otherwise, and none on a backend whose services have no sockets.
  virtual NetListenerPtr listener() const { return nullptr; }

  // After resolution: the host name and port; otherwise empty and 0 (a published service answers
  // its own port once published).
  virtual std::string hostName() const = 0;
  virtual int port() const = 0;

  // A stream pair to the service, unopened: opening either stream resolves the service and
  // connects; failure arrives as ErrorOccurred on the opened streams. False (and no streams)
  // when no connection can be attempted at all.
  virtual bool getInputStream(InputStreamPtr& input, OutputStreamPtr& output) = 0;
};

class NetServiceBrowser;
using NetServiceBrowserPtr = std::shared_ptr<NetServiceBrowser>;

class NetServiceBrowserDelegate {
 public:
  virtual ~NetServiceBrowserDelegate() = default;
  // moreComing: another report follows at once (a batch).
  virtual void didFindService(NetServiceBrowser& /*browser*/, const NetServicePtr& /*service*/,
                              bool /*moreComing*/) {}
  virtual void didRemoveService(NetServiceBrowser& /*browser*/, const NetServicePtr& /*service*/,
                                bool /*moreComing*/) {}
  virtual void didNotSearch(NetServiceBrowser& /*browser*/, const NetError& /*error*/) {}
};

class NetServiceBrowser {
 public:
  static NetServiceBrowserPtr create(DeviceContext& device);

  virtual ~NetServiceBrowser() = default;
  virtual void setDelegate(NetServiceBrowserDelegate* delegate) = 0;
  virtual void setIncludesPeerToPeer(bool includes) = 0;
  virtual void scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void removeFromRunLoop(const std::shared_ptr<RunLoop>& loop) = 0;
  // Reports every present service of the type (this device's own included) and then each one
  // that comes or goes. A new search replaces the current one and reports everything again.
  virtual void searchForServicesOfType(const std::string& type, const std::string& domain) = 0;
  // Ends the search; no report follows.
  virtual void stop() = 0;
};

}  // namespace tw::platform::net
