#pragma once
// The simulated HTTP client of one device: a handler the test installs answers every request (it
// runs inside send, on the sending thread); the completion follows on the client's completion queue
// after the reply's latency on the virtual clock. A reply slower than the request's time-out ends
// in kUrlErrorTimedOut at the time-out; without a handler every request fails with
// kUrlErrorCannotConnectToHost. Failures can be injected for the next requests. Every request is
// recorded.

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Http.h"

namespace tw::platform::sim {

struct SimHttpReply {
  int status = 200;
  std::vector<std::uint8_t> body;
  std::optional<HttpTransportError> error;  // a transport failure instead of an answer
  std::optional<Duration> latency;          // instead of the client's latency
};

class SimHttpClient final : public HttpClient {
 public:
  using Handler = std::function<SimHttpReply(const HttpRequest&)>;

  // The device's client (its shared client must be this simulated one).
  static SimHttpClient& of(DeviceContext& device);

  explicit SimHttpClient(DeviceContext& device);

  void setHandler(Handler handler);
  void setLatency(Duration latency);  // 20 ms at first
  // The next request fails with `error` without reaching the handler (several queue up).
  void failNext(HttpTransportError error);
  std::vector<HttpRequest> requests() const;
  void clearRequests();  // forgets the record (a long run keeps it from growing)

  void send(HttpRequest request, HttpCompletion completion) override;
  Queue& completionQueue() override { return *queue_; }

 private:
  QueuePtr queue_;
  mutable std::mutex mutex_;
  Handler handler_;
  Duration latency_ = std::chrono::milliseconds(20);
  std::deque<HttpTransportError> failures_;
  std::vector<HttpRequest> requests_;
};

}  // namespace tw::platform::sim
