#pragma once
// The HTTP client of a device: POST requests with headers, a body and a time-out, answered once on
// the device's HTTP completion queue (a serial queue of the client). Every device has one shared
// client: the simulated one (platform/sim/SimHttp.h) on a simulated device, otherwise the libcurl
// one (platform/real/CurlHttpClient.h), unless the host installs another with installHttpClient.
//
// A request ends in exactly one completion: an HTTP answer (any status) with its body, or a
// transport failure (no answer) in the domain kUrlErrorDomain with one of the codes below. The
// client never holds more than kMaxResponseBody of an answer's body: a request that keeps its body
// fails on a longer one (kUrlErrorDataLengthExceedsMaximum); one that discards it gets the answer
// with an empty body whatever its length, so that its status alone decides.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"

namespace tw::platform {

class DeviceContext;

inline constexpr const char* kUrlErrorDomain = "tw.url";
inline constexpr std::int64_t kUrlErrorUnknown = -1;
inline constexpr std::int64_t kUrlErrorCancelled = -999;
inline constexpr std::int64_t kUrlErrorTimedOut = -1001;
inline constexpr std::int64_t kUrlErrorUnsupportedURL = -1002;
inline constexpr std::int64_t kUrlErrorCannotFindHost = -1003;
inline constexpr std::int64_t kUrlErrorCannotConnectToHost = -1004;
inline constexpr std::int64_t kUrlErrorNetworkConnectionLost = -1005;
inline constexpr std::int64_t kUrlErrorNotConnectedToInternet = -1009;
inline constexpr std::int64_t kUrlErrorDataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t kUrlErrorSecureConnectionFailed = -1200;
inline constexpr std::int64_t kUrlErrorServerCertificateUntrusted = -1202;

inline constexpr std::size_t kMaxResponseBody = 1 << 20;
inline constexpr Duration kDefaultHttpTimeout = std::chrono::seconds(30);

enum class ResponseBody { Keep, Discard };

struct HttpRequest {
  std::string url;  // https://host[:port]/path; other schemes fail with kUrlErrorUnsupportedURL
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  Duration timeout = kDefaultHttpTimeout;
  ResponseBody responseBody = ResponseBody::Keep;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::uint8_t> body;
};

struct HttpTransportError {
  std::string domain = kUrlErrorDomain;
  std::int64_t code = kUrlErrorUnknown;
  std::string description;
};

// Exactly one of the two is set.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<HttpTransportError> error;
};

using HttpCompletion = std::function<void(HttpResult)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Starts the request and returns at once; `completion` runs later on completionQueue(), never
  // inside the call.
  virtual void send(HttpRequest request, HttpCompletion completion) = 0;
  virtual Queue& completionQueue() = 0;
};

// The device's shared client (created on first use).
HttpClient& httpClient(DeviceContext& device);
HttpClient& httpClient();  // the current device's
// Replaces the device's client (before its first use; a host's own settings for the real client).
void installHttpClient(DeviceContext& device, std::shared_ptr<HttpClient> client);

// The transport failure of `code` with its standard description.
HttpTransportError urlError(std::int64_t code);
// The standard short text of an HTTP status ("not found" for 404), "server error" for an unknown
// 5xx status, and so on by class.
std::string localizedStringForStatusCode(int status);

}  // namespace tw::platform
