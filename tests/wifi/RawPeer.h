#pragma once
// A device that speaks the Wi-Fi stream by hand: it finds the service of one user, connects to it
// and writes whatever bytes a test gives it, so that tests can play a broken or hostile peer. What
// it receives is kept and cut into frames. Runs on a run loop of its own device (simulated or real).

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "platform/net/NetService.h"
#include "platform/net/RunLoop.h"
#include "wifi/NTSPackets.h"
#include "wifi/NTSTransaction.h"

namespace tw::wifitest {

class RawPeer : public platform::net::NetServiceBrowserDelegate, public platform::net::StreamDelegate {
 public:
  RawPeer(platform::DeviceContext& device, std::string targetUser) : device_(device), target_(std::move(targetUser)) {}
  ~RawPeer() override { shutdown(); }

  // Starts browsing; connects to the first service of the target user.
  void start() {
    loop_ = platform::net::RunLoop::create(device_, "raw-peer");
    browser_ = platform::net::NetServiceBrowser::create(device_);
    browser_->setDelegate(this);
    browser_->scheduleInRunLoop(loop_);
    browser_->searchForServicesOfType(nts::kServiceType, "local");
  }
  void shutdown() {
    if (!loop_) return;
    if (browser_) browser_->setDelegate(nullptr);
    closeStreams();
    loop_->stop();
    loop_.reset();
  }

  // Queues bytes; written as the stream takes them.
  void write(const Bytes& bytes) {
    {
      std::lock_guard lock(mutex_);
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    loop_->post([this] { flush(); });
  }
  void writeFrame(const Map& packet) {
    NTSTransaction t;
    t.setDictionary(packet);
    write(*t.dataToSend());
  }
  // Answers the operator's first handshake packet with general information of `user`.
  void sendInfo(const std::string& user, const std::string& groupId) {
    writeFrame(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", nts::infoResponse(user, groupId)}})));
  }
  // Stops reading (what arrives stays in the stream) or starts again.
  void setReading(bool reading) {
    reading_ = reading;
    if (reading) loop_->post([this] { readAll(); });
  }
  // Closes both streams now, whatever was not yet written.
  void closeStreams() {
    if (!loop_) return;
    loop_->post([this] {
      for (const platform::net::StreamPtr& s : {platform::net::StreamPtr(in_), platform::net::StreamPtr(out_)}) {
        if (!s) continue;
        s->setDelegate(nullptr);
        s->close();
      }
    });
  }

  bool connected() const { return connected_; }
  bool ended() const { return ended_; }
  // The packet dictionaries received so far (pings dropped).
  std::vector<Map> packets() const {
    std::lock_guard lock(mutex_);
    std::vector<Map> out;
    std::size_t at = 0;
    while (at < received_.size()) {
      if (received_[at] == kPingByte) {
        ++at;
        continue;
      }
      if (received_.size() - at < 5) break;
      std::uint64_t n = 0;
      for (int i = 1; i <= 4; ++i) n = n << 8 | received_[at + static_cast<std::size_t>(i)];
      if (received_.size() - at - 5 < n) break;
      auto inflated = gzipDecompress(std::span(received_).subspan(at + 5, static_cast<std::size_t>(n)));
      auto value = inflated ? msgpack::decode(*inflated) : std::nullopt;
      if (value && value->isMap()) out.push_back(*value->ifMap());
      at += 5 + static_cast<std::size_t>(n);
    }
    return out;
  }

  void didFindService(platform::net::NetServiceBrowser&, const platform::net::NetServicePtr& service, bool) override {
    if (in_ || nts::extractUUIDFromServiceName(service->name()) != target_) return;
    if (!service->getInputStream(in_, out_)) return;
    service_ = service;
    for (const platform::net::StreamPtr& s : {platform::net::StreamPtr(in_), platform::net::StreamPtr(out_)}) {
      s->setDelegate(this);
      s->scheduleInRunLoop(loop_);
      s->open();
    }
  }
  void handleEvent(const std::shared_ptr<platform::net::Stream>& stream, platform::net::StreamEvent event) override {
    using platform::net::StreamEvent;
    switch (event) {
      case StreamEvent::OpenCompleted:
        if (stream == out_) connected_ = true;
        break;
      case StreamEvent::HasBytesAvailable:
        if (reading_) readAll();
        break;
      case StreamEvent::HasSpaceAvailable:
        flush();
        break;
      case StreamEvent::ErrorOccurred:
      case StreamEvent::EndEncountered:
        if (!connected_) {
          // A service that was already gone (a stale record): try the next report of the user.
          for (const platform::net::StreamPtr& s : {platform::net::StreamPtr(in_), platform::net::StreamPtr(out_)}) {
            s->setDelegate(nullptr);
            s->close();
          }
          in_.reset();
          out_.reset();
          break;
        }
        ended_ = true;
        break;
      default:
        break;
    }
  }

 private:
  void flush() {
    if (!out_) return;
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && out_->hasSpaceAvailable()) {
      const ssize_t n = out_->write(pending_.data(), pending_.size());
      if (n <= 0) break;
      pending_.erase(pending_.begin(), pending_.begin() + n);
    }
  }
  void readAll() {
    if (!in_) return;
    std::uint8_t buffer[4096];
    while (in_->hasBytesAvailable()) {
      const ssize_t n = in_->read(buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      received_.insert(received_.end(), buffer, buffer + n);
    }
  }

  platform::DeviceContext& device_;
  std::string target_;
  platform::net::RunLoopPtr loop_;
  platform::net::NetServiceBrowserPtr browser_;
  platform::net::NetServicePtr service_;
  platform::net::InputStreamPtr in_;
  platform::net::OutputStreamPtr out_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> reading_{true};
  mutable std::mutex mutex_;
  Bytes pending_;
  Bytes received_;
};

}  // namespace tw::wifitest
