#pragma once
// Byte streams of a local-network connection: one input and one output stream per side, from a
// found service (NetService::getInputStream) or from an accepted connection
// (NetServiceDelegate::didAcceptConnectionWithInputStream). Streams come unopened and unscheduled.
//
// Events (StreamDelegate::handleEvent) arrive on the run loop the stream is scheduled on, never
// inside a call; events that come up while the stream is not scheduled wait until it is.
// - OpenCompleted: once, when the stream is open (for a connecting pair: once connected).
// - HasBytesAvailable (input): bytes are ready, or the end is. It is armed by open and by every
//   read call: after one event the next comes only once read has been called again, and then as
//   soon as bytes are ready (right away when some were left unread). Code that reads on another
//   thread must check hasBytesAvailable() after its last read, or it may miss bytes that came
//   between that read and the event.
// - HasSpaceAvailable (output): write would take at least one byte. Armed by open and by every
//   write call, in the same way.
// - ErrorOccurred: once; the stream's status becomes Error and streamError() tells why (a reset
//   peer, a refused connection, a service that could not be resolved). Reads and writes then fail.
// - EndEncountered (input): once, after the last byte the remote side wrote has been read.
// After close() a stream sends no event; nothing is sent to a delegate after setDelegate(nullptr).
//
// Reads and writes never block and may come from any thread, also while events are delivered.
// write() takes what fits in the stream's output buffer and may take less than it was given (a
// short write); the rest is the caller's to write later.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tw::platform::net {

class RunLoop;

enum class StreamEvent : int {
  None = 0,
  OpenCompleted = 1,
  HasBytesAvailable = 2,
  HasSpaceAvailable = 4,
  ErrorOccurred = 8,
  EndEncountered = 16,
};

enum class StreamStatus : int { NotOpen = 0, Opening = 1, Open = 2, AtEnd = 5, Closed = 6, Error = 7 };

// An error of a stream or a service. Stream errors carry errno values in the domain kPosixDomain
// (ECONNRESET for a reset peer, ECONNREFUSED, ETIMEDOUT, EPIPE), except a connection whose service
// could not be resolved (NotFound); service errors are NetServiceErrorCode values in
// kNetServicesDomain.
struct NetError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;  // a short text for logs
};

inline constexpr const char* kPosixDomain = "POSIX";

class Stream;

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void handleEvent(const std::shared_ptr<Stream>& stream, StreamEvent event) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Not owned; it must outlive the stream or be replaced with nullptr first. setDelegate waits for
  // an event being delivered on another thread, so don't call it holding a lock the delegate takes.
  virtual void setDelegate(StreamDelegate* delegate) = 0;
  // Events go to `loop` (one loop at a time; scheduling elsewhere moves the stream).
  virtual void scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void removeFromRunLoop(const std::shared_ptr<RunLoop>& loop) = 0;
  virtual void open() = 0;
  // Ends this stream; no event follows. Closing the output stream still delivers the bytes it
  // has taken, then ends the remote input. The connection goes once both streams are closed (or
  // both are gone); its socket is never used again.
  virtual void close() = 0;
  virtual StreamStatus streamStatus() const = 0;
  virtual std::optional<NetError> streamError() const = 0;
};

class InputStream : public Stream {
 public:
  // Up to `maxLength` bytes: the count read; 0 when nothing is ready (or at the end); -1 when the
  // stream is not open or has failed.
  virtual ssize_t read(std::uint8_t* buffer, std::size_t maxLength) = 0;
  virtual bool hasBytesAvailable() const = 0;
};

class OutputStream : public Stream {
 public:
  // Takes up to `length` bytes: the count taken (0 when the buffer is full); -1 when the stream is
  // not open or has failed.
  virtual ssize_t write(const std::uint8_t* data, std::size_t length) = 0;
  virtual bool hasSpaceAvailable() const = 0;
};

using StreamPtr = std::shared_ptr<Stream>;
using InputStreamPtr = std::shared_ptr<InputStream>;
using OutputStreamPtr = std::shared_ptr<OutputStream>;

}  // namespace tw::platform::net
