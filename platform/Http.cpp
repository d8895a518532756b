/*
 * Keeps one HTTP client per device in the device's state and supplies the texts for transport
 * errors and HTTP statuses. The client is chosen at the first httpClient() call: an installed one
 * wins, then the backend's own, then the libcurl one. Later calls return that same client until
 * installHttpClient replaces it.
 */
#include "platform/Http.h"

#include <mutex>

#include "platform/DeviceContext.h"
#include "platform/real/CurlHttpClient.h"

namespace tw::platform {

namespace {

struct HttpClientSlot {
  std::mutex mutex;
  std::shared_ptr<HttpClient> client;
};

}  // namespace

HttpClient& httpClient(DeviceContext& device) {
  auto& slot = device.state<HttpClientSlot>();
  std::lock_guard lock(slot.mutex);
  if (!slot.client) {
    // The slot's mutex is held during creation, so concurrent first calls share one client. It is
    // not recursive: a makeHttpClient that called httpClient() for the same device would deadlock.
    slot.client = device.backend().makeHttpClient(device);
    if (!slot.client) slot.client = real::makeCurlHttpClient(device, {});
  }
  return *slot.client;
}

HttpClient& httpClient() { return httpClient(DeviceContext::current()); }

void installHttpClient(DeviceContext& device, std::shared_ptr<HttpClient> client) {
  auto& slot = device.state<HttpClientSlot>();
  std::lock_guard lock(slot.mutex);
  // This drops the slot's share of the previous client, and references from httpClient() do not
  // keep it alive. Installing null makes the next httpClient() call choose afresh.
  slot.client = std::move(client);
}

HttpTransportError urlError(std::int64_t code) {
  const char* text = "unknown error";
  switch (code) {
    case kUrlErrorCancelled: text = "cancelled"; break;
    case kUrlErrorTimedOut: text = "The request timed out."; break;
    case kUrlErrorUnsupportedURL: text = "unsupported URL"; break;
    case kUrlErrorCannotFindHost: text = "A server with the specified hostname could not be found."; break;
    case kUrlErrorCannotConnectToHost: text = "Could not connect to the server."; break;
    case kUrlErrorNetworkConnectionLost: text = "The network connection was lost."; break;
    case kUrlErrorNotConnectedToInternet: text = "The Internet connection appears to be offline."; break;
    case kUrlErrorDataLengthExceedsMaximum: text = "resource exceeds maximum size"; break;
    case kUrlErrorSecureConnectionFailed:
      text = "An SSL error has occurred and a secure connection to the server cannot be made.";
      break;
    case kUrlErrorServerCertificateUntrusted: text = "The certificate for this server is invalid."; break;
    default: break;
  }
  // The code is passed on even without a text of its own: -1 gives "unknown error" with code -1.
  return HttpTransportError{kUrlErrorDomain, code, text};
}

std::string localizedStringForStatusCode(int status) {
  switch (status) {
    case 200: return "no error";
    case 201: return "created";
    case 204: return "no content";
    case 301: return "moved permanently";
    case 302: return "found";
    case 304: return "not modified";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timed out";
    case 409: return "conflict";
    case 413: return "request too large";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 501: return "unimplemented";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    default: break;
  }
  // Statuses without their own text fall back to their class: 418 gives "client error", 599
  // "server error", while 0 and 600 match no range.
  if (status >= 100 && status < 200) return "informational";
  if (status >= 200 && status < 300) return "success";
  if (status >= 300 && status < 400) return "redirected";
  if (status >= 400 && status < 500) return "client error";
  if (status >= 500 && status < 600) return "server error";
  return "unknown status code";
}

}  // namespace tw::platform
