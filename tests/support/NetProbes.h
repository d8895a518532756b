/*
 * Collects what network callbacks report and lets another thread poll it. Callbacks write under a
 * mutex and the getters copy under the same one, so a test never holds a reference into changing
 * data. ServiceProbe and BrowserProbe only record, while StreamPump also moves bytes: its send and
 * setReading change state under the lock and post the stream work to the run loop. A pump must
 * therefore outlive the tasks it has posted, and a test must pass the loop on which its streams
 * are scheduled.
 */
#pragma once
// Recording delegates for the network platform layer (platform/net/): what services, browsers
// and streams reported, safe to read from the test thread while a real run loop delivers.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/NetService.h"
#include "platform/net/RunLoop.h"
#include "platform/net/Stream.h"

namespace tw::test {

class ServiceProbe final : public platform::net::NetServiceDelegate {
 public:
  // Both handles are kept, so an accepted connection's streams stay alive until a test picks them
  // up, for example to build a StreamPump.
  struct Accepted {
    platform::net::InputStreamPtr input;
    platform::net::OutputStreamPtr output;
  };

  void netServiceDidPublish(platform::net::NetService& s) override {
    std::lock_guard lock(mutex_);
    ++published_;
    publishedName_ = s.name();
  }
  void didNotPublish(platform::net::NetService&, const platform::net::NetError& e) override {
    std::lock_guard lock(mutex_);
    publishErrors_.push_back(e);
  }
  void didAcceptConnectionWithInputStream(platform::net::NetService&, const platform::net::InputStreamPtr& in,
                                          const platform::net::OutputStreamPtr& out) override {
    std::lock_guard lock(mutex_);
    accepted_.push_back({in, out});
  }
  void netServiceDidResolveAddress(platform::net::NetService& s) override {
    std::lock_guard lock(mutex_);
    // The count changes under the same lock as port and host, so a test that has seen resolved()
    // above 0 will find both filled in. A later resolve overwrites them.
    ++resolved_;
    resolvedPort_ = s.port();
    resolvedHost_ = s.hostName();
  }
  void didNotResolve(platform::net::NetService&, const platform::net::NetError& e) override {
    std::lock_guard lock(mutex_);
    resolveErrors_.push_back(e);
  }

  template <class F>
  auto locked(F f) const {
    // The plain auto return type makes the result a value, copied before the lock is released. The
    // callable must not call another getter, because std::mutex can't be locked twice by one
    // thread.
    std::lock_guard lock(mutex_);
    return f();
  }

  int published() const { return locked([&] { return published_; }); }
  std::string publishedName() const { return locked([&] { return publishedName_; }); }
  std::vector<platform::net::NetError> publishErrors() const { return locked([&] { return publishErrors_; }); }
  std::vector<Accepted> accepted() const { return locked([&] { return accepted_; }); }
  int resolved() const { return locked([&] { return resolved_; }); }
  int resolvedPort() const { return locked([&] { return resolvedPort_; }); }
  std::string resolvedHost() const { return locked([&] { return resolvedHost_; }); }
  std::vector<platform::net::NetError> resolveErrors() const { return locked([&] { return resolveErrors_; }); }

 private:
  mutable std::mutex mutex_;
  int published_ = 0;
  std::string publishedName_;
  std::vector<platform::net::NetError> publishErrors_;
  std::vector<Accepted> accepted_;
  int resolved_ = 0;
  int resolvedPort_ = 0;
  std::string resolvedHost_;
  std::vector<platform::net::NetError> resolveErrors_;
};

class BrowserProbe final : public platform::net::NetServiceBrowserDelegate {
 public:
  void didFindService(platform::net::NetServiceBrowser&, const platform::net::NetServicePtr& s, bool) override {
    std::lock_guard lock(mutex_);
    // Entries are not taken out on removal, so find can return a service that has since gone;
    // present tells whether it is still there.
    found_.push_back(s);
    log_.push_back("+" + s->name());
  }
  void didRemoveService(platform::net::NetServiceBrowser&, const platform::net::NetServicePtr& s, bool) override {
    std::lock_guard lock(mutex_);
    log_.push_back("-" + s->name());
  }
  void didNotSearch(platform::net::NetServiceBrowser&, const platform::net::NetError& e) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(e);
  }

  // The last found service of that name, if any.
  platform::net::NetServicePtr find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // Searches from the newest, so after a service was lost and found again the latest object is
    // returned.
    for (auto it = found_.rbegin(); it != found_.rend(); ++it)
      if ((*it)->name() == name) return *it;
    return nullptr;
  }
  // Whether the service is present by the reports so far.
  bool present(const std::string& name) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // The first character is the sign and the rest the name. The reports "+a", "-a", "+a" sum to
    // 1, so a is present; two finds and one removal also leave it present.
    for (auto& e : log_)
      if (e.substr(1) == name) n += e[0] == '+' ? 1 : -1;
    return n > 0;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<platform::net::NetError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::net::NetServicePtr> found_;
  std::vector<std::string> log_;
  std::vector<platform::net::NetError> errors_;
};

// One side of a connection: reads everything that comes, writes what it is given as space
// allows, and records events. Callbacks come on the streams' run loop.
class StreamPump final : public platform::net::StreamDelegate {
 public:
  StreamPump(platform::net::InputStreamPtr in, platform::net::OutputStreamPtr out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // The streams are shared and may outlive the pump, so they must not keep a pointer to it as
  // their delegate.
  ~StreamPump() override { detach(); }

  void start(const platform::net::RunLoopPtr& loop) {
    // Delegates are set before scheduling and opening, so the first events already find the pump.
    in_->setDelegate(this);
    out_->setDelegate(this);
    in_->scheduleInRunLoop(loop);
    out_->scheduleInRunLoop(loop);
    in_->open();
    out_->open();
  }
  // Only stops the callbacks; the streams are neither closed nor taken off the run loop.
  void detach() {
    in_->setDelegate(nullptr);
    out_->setDelegate(nullptr);
  }
  // Bytes to write; written on the loop as space allows (the first part at once when possible).
  void send(const std::vector<std::uint8_t>& bytes, const platform::net::RunLoopPtr& loop) {
    {
      std::lock_guard lock(mutex_);
      // Appending keeps the bytes of successive sends in order behind what is still waiting.
      outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    }
    // Posted with the lock released, since flush takes the same mutex. This also keeps the writes
    // on the loop, whichever thread called send.
    loop->post([this] { flush(); });
  }
  void setReading(bool on, const platform::net::RunLoopPtr& loop) {
    {
      std::lock_guard lock(mutex_);
      reading_ = on;
    }
    // A bytes-available event that came during the pause was dropped by drain, so resuming must
    // look at the stream itself rather than wait for another event.
    if (on) loop->post([this] { drain(); });
  }

  void handleEvent(const platform::net::StreamPtr& stream, platform::net::StreamEvent event) override {
    using platform::net::StreamEvent;
    {
      std::lock_guard lock(mutex_);
      // Recorded in a scope of its own, because drain and flush lock the mutex again.
      events_.push_back({stream.get() == in_.get() ? "in" : "out", event});
    }
    if (event == StreamEvent::HasBytesAvailable) drain();
    if (event == StreamEvent::HasSpaceAvailable) flush();
  }

  std::vector<std::uint8_t> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t receivedSize() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  // Zero means that the output stream took everything, not that the other side has read it.
  std::size_t unsent() const {
    std::lock_guard lock(mutex_);
    return outgoing_.size();
  }
  std::size_t shortWrites() const {
    std::lock_guard lock(mutex_);
    return shortWrites_;
  }
  int count(const std::string& which, platform::net::StreamEvent event) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](auto& e) {
      return e.first == which && e.second == event;
    }));
  }
  bool has(const std::string& which, platform::net::StreamEvent event) const { return count(which, event) > 0; }

  platform::net::InputStream& input() { return *in_; }
  platform::net::OutputStream& output() { return *out_; }

 private:
  void drain() {
    std::uint8_t buf[4096];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Checked before each chunk, so switching reading off from another thread lets at most one
        // more read of 4096 bytes through. Unread bytes stay in the stream.
        if (!reading_) return;
      }
      if (!in_->hasBytesAvailable()) return;
      const auto n = in_->read(buf, sizeof buf);
      // Zero or a negative count ends the loop without storing anything; end and error are visible
      // through the recorded events.
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      received_.insert(received_.end(), buf, buf + n);
    }
  }
  void flush() {
    // Held for the whole loop, because write uses a pointer into outgoing_ that a concurrent send
    // could invalidate by growing the vector.
    std::lock_guard lock(mutex_);
    while (!outgoing_.empty()) {
      // What is left stays queued, and the next space-available event or send continues from
      // there.
      if (!out_->hasSpaceAvailable()) return;
      const auto n = out_->write(outgoing_.data(), outgoing_.size());
      if (n <= 0) return;
      // With 10 bytes queued and 4 accepted, this counts one short write, the 4 are erased, and
      // the loop tries again with 6.
      if (static_cast<std::size_t>(n) < outgoing_.size()) ++shortWrites_;
      outgoing_.erase(outgoing_.begin(), outgoing_.begin() + n);
    }
  }

  platform::net::InputStreamPtr in_;
  platform::net::OutputStreamPtr out_;
  mutable std::mutex mutex_;
  bool reading_ = true;
  std::vector<std::uint8_t> outgoing_;
  std::vector<std::uint8_t> received_;
  std::size_t shortWrites_ = 0;
  std::vector<std::pair<std::string, platform::net::StreamEvent>> events_;
};

}  // namespace tw::test
