/*
 * Sends HTTPS requests through libcurl's multi interface on one worker thread and delivers each
 * outcome on a serial queue of the device. A request is wrapped in a Transfer, put on a locked
 * pending list, configured and driven by the worker, then turned into a response or a URL error
 * code. The factory checks the resolve overrides before a client is built. Destroying the client
 * stops and joins the worker, which first queues a cancelled result for every transfer still
 * pending or running.
 */
#include "platform/real/CurlHttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include "platform/DeviceContext.h"

namespace tw::platform::real {

namespace {

// Clients may be built on several threads, so call_once keeps the process-wide libcurl setup to a
// single run.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The character set leaves out ':', which separates the fields of the host:port:address entries
// built in the constructor.
bool isHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// osErrno separates a missing network from a host that refuses. overflow tells a write error
// caused by onBody's size cap from any other write error.
std::int64_t urlCodeFor(CURLcode rc, long osErrno, bool overflow) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return kUrlErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kUrlErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? kUrlErrorNotConnectedToInternet
                                                             : kUrlErrorCannotConnectToHost;
    case CURLE_PEER_FAILED_VERIFICATION: return kUrlErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE: return kUrlErrorSecureConnectionFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return kUrlErrorNetworkConnectionLost;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return kUrlErrorUnsupportedURL;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED: return overflow ? kUrlErrorDataLengthExceedsMaximum : kUrlErrorUnknown;
    default: return kUrlErrorUnknown;
  }
}

// Owns all that libcurl points into while a request runs: the body, the header list and this
// object's own address. It must stay at one heap address until its easy handle has left the multi
// handle.
struct Transfer {
  HttpRequest request;
  HttpCompletion completion;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::vector<std::uint8_t> received;
  bool overflow = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Runs on the worker inside curl_multi_perform. A body of exactly kMaxResponseBody bytes is
// accepted; one byte more sets overflow, which urlCodeFor then reports as
// kUrlErrorDataLengthExceedsMaximum.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->request.responseBody == ResponseBody::Discard) return n;
  if (t->received.size() + n > kMaxResponseBody) {
    t->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->received.insert(t->received.end(), data, data + n);
  return n;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(DeviceContext& device, CurlSettings settings)
      : settings_(std::move(settings)), queue_(device.makeSerialQueue("tw.http.completion")) {
    globalInit();
    for (const auto& r : settings_.resolve) {
      resolve_ = curl_slist_append(resolve_, (r.host + ":" + std::to_string(r.port) + ":" + r.address).c_str());
    }
    multi_ = curl_multi_init();
    // Started last, since run() reads multi_ and resolve_ without a lock.
    worker_ = std::thread([this] { run(); });
  }

  ~CurlHttpClient() override {
    stopping_.store(true);
    // Cuts short the worker's poll, which could otherwise delay the join by up to a second.
    curl_multi_wakeup(multi_);
    worker_.join();
    // The worker has detached its easy handles by now, and none of them can still refer to
    // resolve_ when it is freed.
    curl_multi_cleanup(multi_);
    if (resolve_) curl_slist_free_all(resolve_);
  }

  void send(HttpRequest request, HttpCompletion completion) override {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->completion = std::move(completion);
    if (t->request.url.rfind("https://", 0) != 0) {
      complete(std::move(t), HttpResult{std::nullopt, urlError(kUrlErrorUnsupportedURL)});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  Queue& completionQueue() override { return *queue_; }

 private:
  // Destroys the Transfer on return, and its easy handle with it, so the handle must already be
  // off the multi handle.
  void complete(std::unique_ptr<Transfer> t, HttpResult result) {
    queue_->async([completion = std::move(t->completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  }

  bool configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.request.timeout).count();
    // Zero would mean no timeout to libcurl, so a timeout of 500 microseconds, which truncates to
    // 0 ms, becomes 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
    // Replaces just the method name; CURLOPT_POST below still makes libcurl send the body, even an
    // empty one.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // A null field pointer would make libcurl read the body from a callback.
    static const char kEmpty[] = "";
    // libcurl keeps this pointer without copying the bytes, so request.body must not change while
    // the transfer runs.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                     t.request.body.empty() ? kEmpty : reinterpret_cast<const char*>(t.request.body.data()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    for (const auto& [name, value] : t.request.headers) {
      t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    }
    // No 100-continue round trip for larger bodies.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    if (settings_.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.caFile->c_str());
    if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    return true;
  }

  void run() {
    std::list<std::unique_ptr<Transfer>> running;
    while (!stopping_.load()) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        // Swapping keeps the lock short, so send() does not wait while handles are configured.
        fresh.swap(pending_);
      }
      for (auto& t : fresh) {
        if (!configure(*t) || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          complete(std::move(t), HttpResult{std::nullopt, urlError(kUrlErrorUnknown)});
          continue;
        }
        running.push_back(std::move(t));
      }
      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        // Removing the handle invalidates msg, which is why the handle and result code are copied
        // out first.
        curl_multi_remove_handle(multi_, easy);
        auto it = std::find_if(running.begin(), running.end(), [easy](const auto& t) { return t->easy == easy; });
        if (it == running.end()) continue;
        std::unique_ptr<Transfer> t = std::move(*it);
        running.erase(it);
        HttpResult result;
        // CURLE_OK means the exchange finished, whatever the status: a 404, or a 302 since
        // redirects are not followed, comes back as a response.
        if (rc == CURLE_OK) {
          long status = 0;
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
          result.response = HttpResponse{static_cast<int>(status), std::move(t->received)};
        } else {
          long osErrno = 0;
          curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
          result.error = urlError(urlCodeFor(rc, osErrno, t->overflow));
        }
        complete(std::move(t), std::move(result));
      }
      // Waits for socket activity, a libcurl timeout, a wakeup or one second. A wakeup sent before
      // the poll begins makes it return at once, so a request queued just after the swap is not
      // left waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& t : running) curl_multi_remove_handle(multi_, t->easy);
    std::vector<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard lock(mutex_);
      rest.swap(pending_);
    }
    for (auto& t : running) rest.push_back(std::move(t));
    for (auto& t : rest) complete(std::move(t), HttpResult{std::nullopt, urlError(kUrlErrorCancelled)});
  }

  const CurlSettings settings_;
  QueuePtr queue_;
  curl_slist* resolve_ = nullptr;
  CURLM* multi_ = nullptr;
  std::atomic<bool> stopping_{false};
  // Guards pending_ alone; the list of running transfers is local to the worker.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> pending_;
  std::thread worker_;
};

}  // namespace

// Returns null at the first bad entry and, if why is given, stores the reason there. Overrides can
// point a host name at loopback addresses and nowhere else.
std::shared_ptr<HttpClient> makeCurlHttpClient(DeviceContext& device, const CurlSettings& settings, std::string* why) {
  for (const auto& r : settings.resolve) {
    if (!isHostName(r.host) || r.port < 1 || r.port > 65535) {
      if (why) *why = "a resolve entry names no valid host and port";
      return nullptr;
    }
    if (!isLoopbackAddress(r.address)) {
      if (why) *why = "a resolve entry's address is not a loopback address";
      return nullptr;
    }
  }
  return std::make_shared<CurlHttpClient>(device, settings);
}

}  // namespace tw::platform::real
