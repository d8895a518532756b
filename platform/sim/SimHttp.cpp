/*
 * Answers requests without a network: send records the request, settles its result at once on the
 * calling thread, and only the delivery waits, as a delayed task on the completion queue. The
 * mutex guards the settings and the record.
 */
#include "platform/sim/SimHttp.h"

#include "platform/DeviceContext.h"

namespace tw::platform::sim {

// Throws std::bad_cast when the device's client is of another type.
SimHttpClient& SimHttpClient::of(DeviceContext& device) { return dynamic_cast<SimHttpClient&>(httpClient(device)); }

SimHttpClient::SimHttpClient(DeviceContext& device) : queue_(device.makeSerialQueue("tw.http.completion")) {}

void SimHttpClient::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void SimHttpClient::setLatency(Duration latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}

void SimHttpClient::failNext(HttpTransportError error) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

std::vector<HttpRequest> SimHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimHttpClient::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void SimHttpClient::send(HttpRequest request, HttpCompletion completion) {
  Handler handler;
  Duration latency;
  std::optional<HttpTransportError> injected;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Copied so that the handler runs without the lock and may itself call this client.
    handler = handler_;
    latency = latency_;
    if (!failures_.empty()) {
      injected = std::move(failures_.front());
      failures_.pop_front();
    }
  }
  HttpResult result;
  // An injected failure goes first, so it is used up even by a request whose URL would be refused.
  if (injected) {
    result.error = std::move(injected);
  } else if (request.url.rfind("https://", 0) != 0) {
    result.error = urlError(kUrlErrorUnsupportedURL);
  } else if (!handler) {
    result.error = urlError(kUrlErrorCannotConnectToHost);
  } else {
    SimHttpReply reply = handler(request);
    if (reply.latency) latency = *reply.latency;
    if (reply.error) {
      result.error = std::move(reply.error);
    } else if (request.responseBody == ResponseBody::Discard) {
      // Tested before the size limit: a discarded body may be of any size.
      result.response = HttpResponse{reply.status, {}};
    } else if (reply.body.size() > kMaxResponseBody) {
      result.error = urlError(kUrlErrorDataLengthExceedsMaximum);
    } else {
      result.response = HttpResponse{reply.status, std::move(reply.body)};
    }
  }
  // Applies to errors too. With a latency of 20 ms and a time-out of 10 ms, the result becomes a
  // time-out delivered at 10 ms; equal values still deliver the reply.
  if (latency > request.timeout) {
    latency = request.timeout;
    result = HttpResult{std::nullopt, urlError(kUrlErrorTimedOut)};
  }
  queue_->asyncAfter(latency, [completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

}  // namespace tw::platform::sim
