#pragma once
// Scripted streams and a recording peer delegate for driving NTSPeer directly.

#include <algorithm>
#include <any>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Stream.h"
#include "wifi/NTSPeer.h"

namespace tw::wifitest {

namespace net = platform::net;

class FakeInputStream : public net::InputStream {
 public:
  // Each read hands out at most one chunk (and at most maxLength of it).
  std::deque<Bytes> chunks;
  std::optional<ssize_t> failWith;  // the next read answers this instead

  void setDelegate(net::StreamDelegate*) override {}
  void scheduleInRunLoop(const std::shared_ptr<net::RunLoop>&) override {}
  void removeFromRunLoop(const std::shared_ptr<net::RunLoop>&) override {}
  void open() override {}
  void close() override {}
  net::StreamStatus streamStatus() const override { return net::StreamStatus::Open; }
  std::optional<net::NetError> streamError() const override { return std::nullopt; }
  bool hasBytesAvailable() const override { return failWith.has_value() || !chunks.empty(); }
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    if (failWith) {
      const ssize_t r = *failWith;
      failWith.reset();
      return r;
    }
    if (chunks.empty()) return 0;
    Bytes& front = chunks.front();
    const std::size_t n = std::min(maxLength, front.size());
    std::copy_n(front.begin(), n, buffer);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks.pop_front();
    return static_cast<ssize_t>(n);
  }
};

class FakeOutputStream : public net::OutputStream {
 public:
  Bytes written;                   // everything taken so far
  std::vector<std::size_t> calls;  // the length offered to each write call
  std::deque<ssize_t> limits;      // per call: the most it takes (-1: fails); none left: takes all
  std::size_t spaceForCalls = SIZE_MAX;  // hasSpaceAvailable turns false after this many calls

  void setDelegate(net::StreamDelegate*) override {}
  void scheduleInRunLoop(const std::shared_ptr<net::RunLoop>&) override {}
  void removeFromRunLoop(const std::shared_ptr<net::RunLoop>&) override {}
  void open() override {}
  void close() override {}
  net::StreamStatus streamStatus() const override { return net::StreamStatus::Open; }
  std::optional<net::NetError> streamError() const override { return std::nullopt; }
  bool hasSpaceAvailable() const override { return calls.size() < spaceForCalls; }
  ssize_t write(const std::uint8_t* data, std::size_t length) override {
    calls.push_back(length);
    std::size_t n = length;
    if (!limits.empty()) {
      const ssize_t limit = limits.front();
      limits.pop_front();
      if (limit < 0) return -1;
      n = std::min(n, static_cast<std::size_t>(limit));
    }
    written.insert(written.end(), data, data + n);
    return static_cast<ssize_t>(n);
  }
};

// Records every delegate call in order, as text ("finish a", "discard b", "packet 12",
// "inconsistency"), and keeps the packets.
class RecordingPeerDelegate : public NTSPeerDelegate {
 public:
  std::vector<std::string> events;
  std::vector<NTSIncomingPacketPtr> packets;

  static std::string name(const NTSTransactionPtr& t) {
    const auto* s = std::any_cast<std::string>(&t->transaction_id());
    return s ? *s : "?";
  }
  void didReceivePacket(NTSPeer&, const NTSIncomingPacketPtr& packet) override {
    packets.push_back(packet);
    events.push_back("packet " + std::to_string(packet->readData().size()));
  }
  void didDiscardTransaction(NTSPeer&, const NTSTransactionPtr& t) override { events.push_back("discard " + name(t)); }
  void didFinishSendingTransaction(NTSPeer&, const NTSTransactionPtr& t) override {
    events.push_back("finish " + name(t));
  }
  void didDetectReadInconsistency(NTSPeer&) override { events.push_back("inconsistency"); }
};

}  // namespace tw::wifitest
