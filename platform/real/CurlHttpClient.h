#pragma once
// The real HTTP client: libcurl, one multi handle driven by one worker thread per client (one
// client per device). HTTPS only, peer and host verification always on, no signals, no redirects,
// no cookies; each request's time-out (30 s unless set) bounds the whole exchange. Transport
// failures map to the URL error codes of platform/Http.h. Completions run on the client's serial
// completion queue. Destroying the client ends the transfers still running (kUrlErrorCancelled)
// and joins the worker.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Http.h"

namespace tw::platform::real {

struct CurlSettings {
  // Trust anchors in place of the system's (a private deployment, a test server); verification
  // stays on.
  std::optional<std::filesystem::path> caFile;
  // Fixed answers for host names: only loopback addresses (127.0.0.0/8, ::1) are taken.
  struct Resolve {
    std::string host;
    int port = 443;
    std::string address;
  };
  std::vector<Resolve> resolve;
};

// Nothing when a setting is refused (`why` says which).
std::shared_ptr<HttpClient> makeCurlHttpClient(DeviceContext& device, const CurlSettings& settings,
                                               std::string* why = nullptr);

}  // namespace tw::platform::real
