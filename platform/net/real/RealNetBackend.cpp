/*
 * Finds, publishes and connects to services over Avahi and carries their TCP connections on
 * non-blocking sockets, all driven by an EpollLoop. A service or browser hands its work to a core
 * that owns the Avahi objects; the work runs on the loop's thread, or is kept until the object has
 * been scheduled. Results go back to the delegate through a CallbackSink. A connection is one
 * SocketConn shared by an input and an output stream: once a stream is both opened and scheduled,
 * resolve, connect and watch follow in turn, while an accepted socket enters already connected.
 * The connection's state is guarded by its mutex, which is let go before a stream is told of a
 * change.
 */
#include "platform/net/real/RealNetBackend.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/net/detail/CallbackSink.h"
#include "platform/net/detail/StreamBase.h"
#include "platform/net/real/EpollLoop.h"

namespace tw::platform::net::real {

namespace {

using detail::CallbackSink;
using detail::StreamBase;

// `code` is a positive errno value. A caller that makes another system call first has to save
// errno, as resolved() does around its close.
NetError posixError(int code) { return NetError{kPosixDomain, code, std::strerror(code)}; }

NetError serviceError(NetServiceErrorCode code, const std::string& text) {
  return NetError{kNetServicesDomain, static_cast<std::int64_t>(code), text};
}

std::string withDot(const std::string& s) { return normalizedDomain(s); }
// Avahi is handed types and domains without the final dot: "_http._tcp." becomes "_http._tcp".
// Only one dot is taken off, and a text that does not end in one comes back unchanged.
std::string withoutDot(const std::string& s) {
  return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s;
}

// Null for a null loop as well as for another kind of loop; callers then act as if nothing had
// been scheduled.
std::shared_ptr<EpollLoop> asEpoll(const RunLoopPtr& loop) { return std::dynamic_pointer_cast<EpollLoop>(loop); }

// Whether the IPv4 address is one of this machine's.
bool isOwnAddress(const in_addr& addr) {
  // The address is in network byte order, so it is swapped before its top byte is taken. The whole
  // 127 block counts as this machine, whatever the interfaces list.
  if ((ntohl(addr.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed the address counts as foreign, and resolved() then
  // refuses it if loopbackOnly is set.
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  // An interface without an address has a null ifa_addr and other families share the list, so both
  // are passed over. The walk stops at the first match.
  for (auto* i = list; i && !own; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      own = reinterpret_cast<const sockaddr_in*>(static_cast<const void*>(i->ifa_addr))->sin_addr.s_addr == addr.s_addr;
  ::freeifaddrs(list);
  return own;
}

class SocketInput;
class SocketOutput;

// One TCP connection shared by its two streams. Every use of the descriptor happens under the
// mutex and checks it first, and it is closed exactly once (release), so a closed socket is never
// used again even when its number is reused.
struct SocketConn : std::enable_shared_from_this<SocketConn> {
  // A connection to a service goes Idle, Resolving, Connecting, Connected; an accepted one is put
  // in Connected directly. Failed is final: each step forward checks for the state before it, so a
  // late callback cannot revive the connection.
  enum class State { Idle, Resolving, Connecting, Connected, Failed };

  std::mutex mutex;
  // -1 before the connect and again after releaseLocked. The state may still say Connected once
  // the descriptor is gone, so users test both.
  int fd = -1;
  State state = State::Idle;
  // Bytes taken from the writer that the kernel has not accepted yet. Those before outHead are
  // already sent: with 100 bytes here and outHead at 60, buffered() is 40.
  std::vector<std::uint8_t> outbuf;
  std::size_t outHead = 0;
  // The limit on unsent bytes, not on the vector's size. It has to be at least 1, or
  // hasSpaceAvailable() could never be true.
  std::size_t capacity = 64 * 1024;
  // The peer has finished sending and everything received has been read. Set by read() and
  // ready(), which see it as a recv of 0; atEnd() only reports it.
  bool eof = false;
  bool inClosed = false, outClosed = false;
  // The write side has been shut down, which happens once, after the last buffered byte has gone.
  bool writeShut = false;
  // The error that ended the connection. The first one stays, so a timeout or lost client reported
  // later does not hide the real cause.
  std::optional<NetError> error;
  // A socket error seen while received bytes still waited to be read: the output has failed, the
  // input reads them and then fails with it.
  std::optional<NetError> resetError;
  // Weak, because each stream holds the connection strongly; strong pointers here would be a cycle
  // that never frees the socket.
  std::weak_ptr<SocketInput> in;
  std::weak_ptr<SocketOutput> out;
  std::weak_ptr<EpollLoop> loop;  // the loop watching the descriptor
  // 0 while the descriptor is not watched; watchOn relies on that to add a single watch.
  EpollLoop::WatchId watch = 0;
  // The timer that limits resolving and connecting together; 0 when there is none.
  std::uint64_t timeout = 0;
  // The grace timer for unsent bytes has been started; it keeps a second one from being added.
  bool lingering = false;

  // Connecting side: the service to reach.
  std::string name, type, domain;
  bool localHint = false;
  RealNetOptions options;
  AvahiServiceResolver* resolver = nullptr;  // loop thread only
  // The registration for the loss of the Avahi client, held only while a resolution is in
  // progress; 0 otherwise.
  std::uint64_t lostListener = 0;

  std::size_t buffered() const { return outbuf.size() - outHead; }

  // Under the mutex: the error that ends the connection; the descriptor goes at once.
  void failLocked(NetError e) {
    // A reset noted earlier came before `e`, so it is the one reported.
    if (!error) error = resetError ? *resetError : std::move(e);
    state = State::Failed;
    releaseLocked();
  }
  // Under the mutex: an error of the connected socket. A reset does not take away the bytes the
  // kernel has already received, so while some wait for an open input the descriptor stays for
  // them; otherwise the connection fails. Either way failBoth() then reports it.
  void socketErrorLocked(NetError e) {
    // Peeks at one byte to learn whether received data is still waiting; the byte stays in the
    // kernel for the input to read.
    std::uint8_t c = 0;
    // With a reset already noted this is the second error, and waiting longer gains nothing. A
    // closed input will not read the bytes either, so there is no reason to keep the descriptor.
    if (resetError || state != State::Connected || inClosed || fd < 0 ||
        ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      failLocked(std::move(e));
      return;
    }
    resetError = std::move(e);
    // Nothing more can be sent on a reset socket, so the unsent output is dropped while the
    // descriptor stays open for reading.
    outbuf.clear();
    outHead = 0;
  }
  // No lock is needed: this was the last reference, and the watch's callback holds only a weak
  // pointer that no longer locks.
  ~SocketConn() { releaseLocked(); }

  void cancelTimeoutLocked() {
    if (timeout)
      if (auto l = loop.lock()) l->cancelTimeout(timeout);
    timeout = 0;
  }
  // Needs the mutex, and may be called again: with no descriptor it does nothing. Unsent output is
  // lost, so callers that care about it go through maybeFinishLocked.
  void releaseLocked() {
    if (fd < 0) return;
    // The watch goes before the close. The other way round, the number could be given to a new
    // socket while the loop still had it registered for this connection.
    if (watch)
      if (auto l = loop.lock()) l->removeWatch(watch, fd);
    watch = 0;
    ::close(fd);
    fd = -1;
    outbuf.clear();
    outHead = 0;
  }
  // Sends what is buffered; false with the connection failed on a socket error.
  bool flushLocked() {
    while (fd >= 0 && buffered() > 0) {
      // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error;
      // without it the process would get SIGPIPE.
      const auto n = ::send(fd, outbuf.data() + outHead, buffered(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outHead += static_cast<std::size_t>(n);
        continue;
      }
      // The kernel takes no more for now. This is not a failure: the rest stays in outbuf, and
      // onEvents calls here again when the socket becomes writable.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      socketErrorLocked(posixError(n < 0 ? errno : EPIPE));
      return false;
    }
    if (buffered() == 0) {
      outbuf.clear();
      outHead = 0;
      // The peer sees the end of the data only after the last buffered byte, which is why the
      // shutdown waits for an empty buffer. The input side stays usable until it is closed too.
      if (outClosed && !writeShut && fd >= 0 && state == State::Connected && !resetError) {
        ::shutdown(fd, SHUT_WR);
        writeShut = true;
      }
    }
    return true;
  }
  // Both streams are closed and nothing is left to send: the connection is done.
  // With bytes still to send they get a while (the timer keeps the connection), then it goes.
  void maybeFinishLocked() {
    if (!inClosed || !outClosed) return;
    // Before the connection is up, or after it failed, buffered bytes have nowhere to go, so they
    // do not delay the release.
    if (buffered() == 0 || state != State::Connected) {
      releaseLocked();
      return;
    }
    auto l = loop.lock();
    // Without a loop no event could drain the buffer and no timer could run; the descriptor then
    // goes with the last reference to the connection.
    if (lingering || !l) return;
    lingering = true;
    // The task holds the connection strongly, since both streams may be gone by now. If the buffer
    // empties earlier, onEvents releases the descriptor through this same method and the timer
    // later finds nothing to do.
    l->addTimeout(std::chrono::seconds(5), [self = shared_from_this()] {
      std::lock_guard lock(self->mutex);
      self->releaseLocked();
    });
  }

  void watchOn(const std::shared_ptr<EpollLoop>& l);
  void onEvents(std::uint32_t events);
  void signalBoth();
  void failBoth();
  void startConnect(const std::shared_ptr<EpollLoop>& l);
  void resolved(const AvahiAddress* address, std::uint16_t port, bool local);
  void connectFailed(NetError e);
};

// The reading end. It keeps no buffer of its own: bytes stay in the kernel until read() takes
// them, and availability is found by peeking. Dropping the stream without closing it closes its
// side as well.
class SocketInput final : public StreamBase<InputStream> {
 public:
  explicit SocketInput(std::shared_ptr<SocketConn> conn) : conn_(std::move(conn)) {}
  ~SocketInput() override { closeSide(); }

  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    // Returns the bytes read, 0 when nothing is waiting or the peer has finished, and -1 on
    // failure. Callers tell the two meanings of 0 apart through eof.
    if (!usable()) return -1;
    ssize_t result = 0;
    bool failed = false;
    {
      std::lock_guard lock(conn_->mutex);
      if (conn_->fd < 0 || conn_->error) return -1;
      const auto n = ::recv(conn_->fd, buffer, maxLength, MSG_DONTWAIT);
      if (n > 0) {
        result = n;
      } else if (n == 0) {
        // A recv into an empty buffer also returns 0, so only a request for at least one byte may
        // be taken as the end. If a reset was noted, the waiting bytes are now used up and the
        // input fails with it here instead of ending normally.
        if (maxLength > 0 && conn_->resetError) {
          conn_->failLocked(*conn_->resetError);
          failed = true;
          result = -1;
        } else if (maxLength > 0) {
          conn_->eof = true;
        }
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        conn_->failLocked(posixError(errno));
        failed = true;
        result = -1;
      }
    }
    // Outside the block, because failBoth() locks the same mutex, which is not recursive.
    if (failed) conn_->failBoth();
    arm();
    return result;
  }
  bool hasBytesAvailable() const override {
    std::lock_guard lock(conn_->mutex);
    // While a connect is in progress the descriptor already exists, so the state is checked too.
    if (conn_->fd < 0 || conn_->state != SocketConn::State::Connected) return false;
    std::uint8_t c = 0;
    return ::recv(conn_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  void connected() { markOpen(); }
  void fail(const NetError& e) { markError(e); }
  // Asks the stream to look at its readiness again; used by signalBoth() and for an input that
  // still has bytes to read after a reset.
  void poke() { signal(); }

 protected:
  // Besides answering whether bytes wait, this is where the end of the data or a socket error is
  // noticed when nobody is reading. It records eof or fails the connection, and returns false in
  // both cases.
  bool ready() override {
    bool failed = false;
    bool bytes = false;
    {
      std::lock_guard lock(conn_->mutex);
      if (conn_->fd < 0 || conn_->state != SocketConn::State::Connected) return false;
      std::uint8_t c = 0;
      const auto n = ::recv(conn_->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        bytes = true;
      } else if (n == 0 && conn_->resetError) {
        // The last bytes received before the reset have been read, so the failure held back for
        // the input is due now.
        conn_->failLocked(*conn_->resetError);
        failed = true;
      } else if (n == 0) {
        conn_->eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        conn_->failLocked(posixError(errno));
        failed = true;
      }
    }
    if (failed) conn_->failBoth();
    return bytes;
  }
  bool atEnd() override {
    std::lock_guard lock(conn_->mutex);
    return conn_->eof;
  }
  void onOpen() override { opening(); }
  void onClose() override { closeSide(); }
  void onScheduled(const RunLoopPtr& loop) override;

 private:
  void opening();
  // Runs on close and again in the destructor; the second call changes nothing that
  // maybeFinishLocked does not guard against.
  void closeSide() {
    std::lock_guard lock(conn_->mutex);
    conn_->inClosed = true;
    conn_->maybeFinishLocked();
  }
  friend struct SocketConn;
  std::shared_ptr<SocketConn> conn_;
};

// The writing end. Bytes go straight to the kernel when they can, and what it refuses waits in the
// connection's outbuf, up to its capacity, for onEvents to send.
class SocketOutput final : public StreamBase<OutputStream> {
 public:
  explicit SocketOutput(std::shared_ptr<SocketConn> conn) : conn_(std::move(conn)) {}
  ~SocketOutput() override { closeSide(); }

  // May take fewer bytes than offered, even 0 when the buffer is full; the caller has to offer the
  // rest again. -1 means the output is closed or has failed.
  ssize_t write(const std::uint8_t* data, std::size_t length) override {
    if (!usable()) return -1;
    std::size_t taken = 0;
    bool failed = false;
    {
      std::lock_guard lock(conn_->mutex);
      auto& c = *conn_;
      if (c.fd < 0 || c.error || c.resetError || c.outClosed) return -1;
      // Sending directly is allowed only when nothing is queued; otherwise the new bytes would
      // overtake older ones.
      if (c.buffered() == 0) {
        while (taken < length) {
          const auto n = ::send(c.fd, data + taken, length - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          c.socketErrorLocked(posixError(n < 0 ? errno : EPIPE));
          failed = true;
          break;
        }
      }
      if (!failed && taken < length) {
        // Drops the sent prefix once it is at least half of the vector, so the bytes moved never
        // outnumber those dropped. With 100 bytes and outHead at 60, 60 are erased and 40 moved;
        // with outHead at 30 it is left alone.
        if (c.outHead > 0 && c.outHead >= c.outbuf.size() / 2) {
          c.outbuf.erase(c.outbuf.begin(), c.outbuf.begin() + static_cast<std::ptrdiff_t>(c.outHead));
          c.outHead = 0;
        }
        // With a capacity of 65536 and 65000 bytes unsent there is room for 536, so a write of
        // 1000 takes 536 and returns that.
        const std::size_t room = c.capacity > c.buffered() ? c.capacity - c.buffered() : 0;
        const std::size_t more = std::min(length - taken, room);
        c.outbuf.insert(c.outbuf.end(), data + taken, data + taken + more);
        taken += more;
      }
    }
    // The write reports -1 even if the kernel took some bytes before the error; how many reached
    // the peer is unknown in any case.
    if (failed) {
      conn_->failBoth();
      return -1;
    }
    arm();
    return static_cast<ssize_t>(taken);
  }
  // A noted reset ends the output at once, although the input may still be reading.
  bool hasSpaceAvailable() const override {
    std::lock_guard lock(conn_->mutex);
    return conn_->fd >= 0 && conn_->state == SocketConn::State::Connected && !conn_->error && !conn_->resetError &&
           !conn_->outClosed &&
           conn_->buffered() < conn_->capacity;
  }
  void connected() { markOpen(); }
  void fail(const NetError& e) { markError(e); }
  void poke() { signal(); }

 protected:
  bool ready() override { return hasSpaceAvailable(); }
  void onOpen() override;
  void onClose() override { closeSide(); }
  void onScheduled(const RunLoopPtr& loop) override;

 private:
  void closeSide() {
    std::lock_guard lock(conn_->mutex);
    // close and the destructor both come here; only the first call flushes.
    if (conn_->outClosed) return;
    // Set before the flush, because flushLocked shuts down the write side only when it finds the
    // output closed.
    conn_->outClosed = true;
    conn_->flushLocked();
    conn_->maybeFinishLocked();
  }
  std::shared_ptr<SocketConn> conn_;
};

// Must be called without the mutex, since the streams' readiness checks lock it. A stream that is
// already gone is skipped.
void SocketConn::signalBoth() {
  if (auto i = in.lock()) i->poke();
  if (auto o = out.lock()) o->poke();
}

// The input fails with the output only when it has nothing left to read.
void SocketConn::failBoth() {
  std::optional<NetError> e;
  bool inputToo = true;
  {
    std::lock_guard lock(mutex);
    e = error;
    // A reset without a final error means received bytes are still waiting: the output fails now,
    // while the input is only woken to read them and meets the error in read() or ready().
    if (!e && resetError) {
      e = resetError;
      inputToo = false;
    }
  }
  if (!e) return;
  if (auto i = in.lock()) inputToo ? i->fail(*e) : i->poke();
  if (auto o = out.lock()) o->fail(*e);
}

void SocketConn::watchOn(const std::shared_ptr<EpollLoop>& l) {
  // Under the mutex, with a descriptor.
  if (watch || fd < 0 || !l) return;
  loop = l;
  // Edge-triggered, so a socket that stays writable does not wake the loop over and over. Adding a
  // descriptor reports what is already ready, so data that came before the watch is not missed.
  // The callback holds the connection weakly, so being watched does not keep it alive.
  watch = l->addWatch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                      [w = weak_from_this()](std::uint32_t events) {
                        if (auto c = w.lock()) c->onEvents(events);
                      });
}

// Runs on the loop's thread. Changes are made under the mutex, and the streams are told afterwards
// from the local flags.
void SocketConn::onEvents(std::uint32_t events) {
  bool opened = false, failed = false;
  {
    std::lock_guard lock(mutex);
    // The descriptor may have been released by another thread between the event and the lock.
    if (fd < 0) return;
    if (state == State::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // A non-blocking connect has finished when the socket becomes writable, and SO_ERROR tells
      // whether it worked. With neither an error nor EPOLLOUT it is still under way and the timer
      // keeps running.
      if (err == 0 && (events & EPOLLOUT)) {
        state = State::Connected;
        cancelTimeoutLocked();
        opened = true;
      } else if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
        cancelTimeoutLocked();
        // A hang-up may come without an error code; it is then reported as a refused connection.
        failLocked(posixError(err ? err : ECONNREFUSED));
        failed = true;
      }
    } else if (state == State::Connected) {
      // Reading SO_ERROR also clears it, so the value is passed on right away.
      if (events & EPOLLERR) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          socketErrorLocked(posixError(err));
          failed = true;
        }
      }
      if (!failed && (events & EPOLLOUT)) failed = !flushLocked();
      // Covers the case of both streams closed with bytes left over: once the flush has sent them,
      // the descriptor is released before the grace timer fires.
      if (!failed) maybeFinishLocked();
    }
  }
  if (failed) {
    failBoth();
    return;
  }
  // The streams are marked open before they are signalled below, so data that arrived together
  // with the connection is announced on an open stream.
  if (opened) {
    if (auto i = in.lock()) i->connected();
    if (auto o = out.lock()) o->connected();
  }
  signalBoth();
}

// Ends an attempt that never got through, from the resolver, the timer or a lost client. Takes the
// mutex itself, so the caller must not hold it.
void SocketConn::connectFailed(NetError e) {
  {
    std::lock_guard lock(mutex);
    cancelTimeoutLocked();
    // When the timeout came first and the resolver answers later, this runs twice and the timeout
    // stays the error.
    if (!error) error = e;
    state = State::Failed;
    releaseLocked();
  }
  failBoth();
}

// Resolutions in progress, by the number Avahi carries as user data, so that neither the
// connection's end nor the client's can leave Avahi holding a pointer to freed memory.
struct PendingResolutions {
  std::mutex mutex;
  std::map<std::uintptr_t, std::weak_ptr<SocketConn>> byId;
  // Starts at 1 and only goes up, so a late callback with an old number finds nothing instead of
  // another connection.
  std::uintptr_t next = 1;

  std::uintptr_t add(std::weak_ptr<SocketConn> c) {
    std::lock_guard lock(mutex);
    byId[next] = std::move(c);
    return next++;
  }
  // Finds and removes in one step, so of the resolver's callback and the client's loss only the
  // first to come gets the connection. Null when the number was taken already or the connection is
  // gone.
  std::shared_ptr<SocketConn> take(std::uintptr_t id) {
    std::lock_guard lock(mutex);
    auto it = byId.find(id);
    if (it == byId.end()) return nullptr;
    auto c = it->second.lock();
    byId.erase(it);
    return c;
  }
};

// One table for the process. The numbers are therefore unique across loops, and its mutex guards
// it between their threads.
PendingResolutions& pendingResolutions() {
  static PendingResolutions p;
  return p;
}

void resolverCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                      const char*, const char*, const char*, const AvahiAddress* address, std::uint16_t port,
                      AvahiStringList*, AvahiLookupResultFlags flags, void* userdata) {
  // The user data is a number, not a pointer, so it can be looked up even if the connection was
  // destroyed long ago.
  auto conn = pendingResolutions().take(reinterpret_cast<std::uintptr_t>(userdata));
  // Freed before the check below, because the resolver must go even when its connection no longer
  // exists. One answer is enough; the resolver would otherwise go on reporting changes.
  avahi_service_resolver_free(r);
  if (!conn) return;
  {
    std::lock_guard lock(conn->mutex);
    conn->resolver = nullptr;
    // The resolver is gone, so the loss of the client no longer matters to this connection: an
    // established socket works without avahi-daemon.
    if (conn->lostListener)
      if (auto l = conn->loop.lock()) l->removeClientLostListener(conn->lostListener);
    conn->lostListener = 0;
  }
  if (event != AVAHI_RESOLVER_FOUND || !address) {
    conn->connectFailed(serviceError(NetServiceErrorCode::NotFound, "The service could not be resolved."));
    return;
  }
  conn->resolved(address, port, (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0);
}

void SocketConn::startConnect(const std::shared_ptr<EpollLoop>& l) {
  // On the loop's thread.
  std::string why;
  AvahiClient* client = l->avahiClient(&why);
  {
    std::lock_guard lock(mutex);
    // Both streams may have posted a connect; the second one finds the state changed and leaves.
    if (state != State::Idle) return;
    loop = l;
    if (client) {
      state = State::Resolving;
      // The number is entered before the resolver is made, because it is passed to Avahi as the
      // callback's user data.
      const auto id = pendingResolutions().add(weak_from_this());
      resolver = avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(),
                                            withoutDot(type).c_str(), withoutDot(domain).c_str(), AVAHI_PROTO_INET,
                                            static_cast<AvahiLookupFlags>(0), resolverCallback,
                                            reinterpret_cast<void*>(id));
      if (!resolver) {
        // No callback will come for this number, so its entry is removed here.
        pendingResolutions().take(id);
        why = "avahi-daemon refused the resolution: " + avahiErrorText(avahi_client_errno(client));
      } else {
        // The client's end frees the resolver: forget it then.
        lostListener = l->onClientLost([id] {
          if (auto c = pendingResolutions().take(id)) {
            {
              std::lock_guard l2(c->mutex);
              c->resolver = nullptr;
              c->lostListener = 0;
            }
            c->connectFailed(serviceError(NetServiceErrorCode::NotFound, "avahi-daemon went away."));
          }
        });
        // Counts from the start of the resolution, and onEvents cancels it once connected. If it
        // fires while resolving, the resolver is left for its callback to free, and what that
        // finds is ignored because the state is Failed.
        timeout = l->addTimeout(options.connectTimeout, [w = weak_from_this()] {
          if (auto c = w.lock()) c->connectFailed(posixError(ETIMEDOUT));
        });
        return;
      }
    }
  }
  // Reached without a client or without a resolver; `why` holds the reason. The lock above has
  // ended, as connectFailed takes it again.
  connectFailed(serviceError(NetServiceErrorCode::NotFound, why));
}

void SocketConn::resolved(const AvahiAddress* address, std::uint16_t port, bool local) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (address->proto != AVAHI_PROTO_INET) {
    connectFailed(posixError(EAFNOSUPPORT));
    return;
  }
  in_addr announced{};
  announced.s_addr = address->data.ipv4.address;
  // A service on this machine is reached through loopback, whichever of its addresses was
  // announced, so one that listens on loopback alone can be reached too.
  const bool own = local || isOwnAddress(announced);
  if (own) {
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (options.loopbackOnly) {
    connectFailed(posixError(ECONNREFUSED));
    return;
  } else {
    sa.sin_addr = announced;
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    connectFailed(posixError(errno));
    return;
  }
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  // EINPROGRESS is the normal result of a non-blocking connect. One that succeeds at once takes
  // the same path: the first EPOLLOUT moves it to Connected.
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(s);
    connectFailed(posixError(err));
    return;
  }
  std::lock_guard lock(mutex);
  // The connection may have failed, for example by its timeout, before this point. The new socket
  // is not yet in `fd`, so it has to be closed here.
  if (state != State::Resolving) {
    ::close(s);
    return;
  }
  fd = s;
  state = State::Connecting;
  watchOn(loop.lock());
}

// Either stream of a connection, opened or scheduled, may be the one that starts its connect.
void postConnect(const std::shared_ptr<SocketConn>& conn, const std::shared_ptr<EpollLoop>& loop) {
  // The task keeps the connection alive until it runs but holds the loop weakly, so a queued task
  // does not prolong the loop's life.
  loop->post([c = conn, w = std::weak_ptr<EpollLoop>(loop)] { if (auto l = w.lock()) c->startConnect(l); });
}

// A stream was opened: whether the connection is up already, and the loop to connect on when nothing
// has started the connect yet.
std::shared_ptr<EpollLoop> connectOnOpen(SocketConn& conn, const RunLoopPtr& scheduled, bool& connectedNow) {
  // Together with connectOnSchedule this lets a stream be opened and scheduled in either order:
  // whichever comes second finds both conditions met. Null when the connect has begun, or when the
  // stream is on no EpollLoop yet.
  std::lock_guard lock(conn.mutex);
  connectedNow = conn.state == SocketConn::State::Connected;
  return conn.state == SocketConn::State::Idle ? asEpoll(scheduled) : nullptr;
}

// A stream was scheduled on `l`: the descriptor is watched there, and an open stream of an idle
// connection starts the connect.
void connectOnSchedule(const std::shared_ptr<SocketConn>& conn, const RunLoopPtr& l, bool streamOpen) {
  auto loop = asEpoll(l);
  bool connect = false;
  {
    std::lock_guard lock(conn->mutex);
    // Only a descriptor without a watch is taken on; an accepted one is normally watched already
    // by the loop that accepted it.
    if (loop && conn->fd >= 0 && !conn->watch) conn->watchOn(loop);
    connect = loop && conn->state == SocketConn::State::Idle && streamOpen;
  }
  if (connect) postConnect(conn, loop);
}

void SocketInput::opening() {
  bool connectedNow = false;
  auto loop = connectOnOpen(*conn_, scheduledLoop(), connectedNow);
  // An accepted connection is up before its streams are opened, so no event would come to mark
  // them open.
  if (connectedNow) markOpen();
  if (loop) postConnect(conn_, loop);
}

void SocketInput::onScheduled(const RunLoopPtr& l) { connectOnSchedule(conn_, l, isOpened()); }

void SocketOutput::onOpen() {
  bool connectedNow = false;
  auto loop = connectOnOpen(*conn_, scheduledLoop(), connectedNow);
  if (connectedNow) markOpen();
  if (loop) postConnect(conn_, loop);
}

void SocketOutput::onScheduled(const RunLoopPtr& l) { connectOnSchedule(conn_, l, isOpened()); }

// A connected pair for an accepted socket.
std::pair<std::shared_ptr<SocketInput>, std::shared_ptr<SocketOutput>> makePair(std::shared_ptr<SocketConn> conn) {
  // The streams own the connection and it knows them weakly, so the caller must keep the returned
  // pair.
  auto i = std::make_shared<SocketInput>(conn);
  auto o = std::make_shared<SocketOutput>(conn);
  conn->in = i;
  conn->out = o;
  return {i, o};
}

// ---- services ----------------------------------------------------------------------------------

// A listening socket; it closes with its last holder.
struct RealListener final : NetListener {
  RealListener(int s, int p) : fd(s), port_(p) {}
  ~RealListener() override { ::close(fd); }
  RealListener(const RealListener&) = delete;
  RealListener& operator=(const RealListener&) = delete;
  int port() const override { return port_; }
  const int fd;
  const int port_;
};

// A service's or browser's core (mutex, loop, pending): the work asked for before it was scheduled
// runs on its loop once it is.
template <class Core>
void scheduleCore(Core& core, const RunLoopPtr& loop) {
  // For a loop of another kind the core is left without one and its pending work stays where it
  // is.
  auto l = asEpoll(loop);
  std::vector<Task> pending;
  {
    std::lock_guard lock(core.mutex);
    core.loop = l;
    if (l) pending.swap(core.pending);
  }
  // Posted in the order it was asked for, and after the mutex is released, because the tasks lock
  // it themselves.
  for (auto& t : pending) l->post(std::move(t));
}

// Runs `task` on the core's loop thread: now when called there, else posted; kept until scheduled.
template <class Core>
void runOnCoreLoop(Core& core, Task task) {
  std::shared_ptr<EpollLoop> l;
  {
    // Looking up the loop and queuing happen under one lock, so a task cannot slip in between
    // scheduleCore's swap and the moment the loop is set, where it would be left waiting.
    std::lock_guard lock(core.mutex);
    l = core.loop.lock();
    if (!l) {
      core.pending.push_back(std::move(task));
      return;
    }
  }
  if (l->isCurrent())
    task();
  else
    l->post(std::move(task));
}

// Publishes a service of our own or resolves one that a browser found. The object itself holds
// plain values; what touches Avahi lives in Core and is reached through tasks that hold the core,
// not the service.
class RealService final : public NetService {
 public:
  RealService(DeviceContext& /*device*/, RealNetOptions options, std::string domain, std::string type, std::string name,
              int port, bool found, bool local)
      : options_(std::move(options)),
        name_(std::move(name)),
        type_(withDot(type)),
        domain_(withDot(domain)),
        port_(port),
        found_(found),
        localHint_(local),
        sink_(std::make_shared<CallbackSink<NetService, NetServiceDelegate>>(this)),
        core_(std::make_shared<Core>()) {
    core_->sink = sink_;
    core_->options = options_;
  }
  ~RealService() override {
    // The core can still deliver through the sink from the loop's thread until its shutdown has
    // run there, so the sink lets go of this object first.
    sink_->detachOwner();
    shutdownCore();
  }

  const std::string& name() const override { return name_; }
  const std::string& type() const override { return type_; }
  const std::string& domain() const override { return domain_; }
  void setDelegate(NetServiceDelegate* delegate) override { sink_->setDelegate(delegate); }
  void setIncludesPeerToPeer(bool) override {}
  void scheduleInRunLoop(const RunLoopPtr& loop) override {
    sink_->schedule(loop);
    scheduleCore(*core_, loop);
  }
  // Only the sink leaves the loop. The core keeps it, so a publication or a resolution goes on
  // until stop() or destruction.
  void removeFromRunLoop(const RunLoopPtr& loop) override { sink_->unschedule(loop); }

  void publishWithOptions(unsigned options) override {
    // A service that a browser found belongs to someone else, so publishing it is silently
    // ignored.
    if (found_) return;
    // The values are copied into the task, since the service may be gone or renamed by the time it
    // runs.
    onLoop([c = core_, options, name = name_, type = type_, domain = domain_, port = port_] {
      c->publish(options, name, type, domain, port);
    });
  }
  void resolveWithTimeout(Duration timeout) override {
    onLoop([c = core_, timeout, name = name_, type = type_, domain = domain_] { c->resolve(timeout, name, type, domain); });
  }
  void stop() override {
    onLoop([c = core_] { c->stopAll(); });
  }
  void setListener(NetListenerPtr listener) override {
    std::lock_guard lock(core_->mutex);
    // Used by the next publish that listens. A listener of another kind becomes null here, and
    // that publish then opens its own socket.
    core_->given = std::dynamic_pointer_cast<RealListener>(listener);
  }
  NetListenerPtr listener() const override {
    std::lock_guard lock(core_->mutex);
    return core_->listener;
  }
  std::string hostName() const override {
    std::lock_guard lock(core_->mutex);
    return core_->host;
  }
  // 0 until a publish or a resolve has set it, even when the constructor was given a port.
  // Publishing on port 0 with listening on makes this the port the kernel picked.
  int port() const override {
    std::lock_guard lock(core_->mutex);
    return core_->resolvedPort;
  }

  // Each call makes a separate connection, and success says nothing about reachability: resolving
  // and connecting begin once a stream is open and scheduled, and failures arrive through the
  // streams.
  bool getInputStream(InputStreamPtr& input, OutputStreamPtr& output) override {
    auto conn = std::make_shared<SocketConn>();
    conn->name = name_;
    conn->type = type_;
    conn->domain = domain_;
    conn->localHint = localHint_;
    conn->options = options_;
    conn->capacity = std::max<std::size_t>(options_.outputBufferSize, 1);
    auto [i, o] = makePair(conn);
    input = i;
    output = o;
    return true;
  }

 private:
  // What runs on the loop's thread (the Avahi objects and the listener); it outlives the
  // service until the loop has let go of it.
  struct Core : std::enable_shared_from_this<Core> {
    std::mutex mutex;  // loop, pending, host, resolvedPort, given, listener
    std::weak_ptr<EpollLoop> loop;
    std::vector<Task> pending;
    std::string host;
    int resolvedPort = 0;
    std::shared_ptr<RealListener> given;     // to publish on instead of a new socket
    std::shared_ptr<RealListener> listener;  // the socket being listened on
    std::shared_ptr<CallbackSink<NetService, NetServiceDelegate>> sink;
    RealNetOptions options;

    // Loop thread only.
    bool publishing = false;
    // The options of the current publication, kept for the name collision that may be reported
    // much later.
    unsigned options_ = 0;
    std::string name, type, domain;
    AvahiEntryGroup* group = nullptr;
    EpollLoop::WatchId listenWatch = 0;
    AvahiServiceResolver* resolver = nullptr;
    std::uint64_t resolveTimeout = 0;
    std::uint64_t lostListener = 0;
    // Tells one resolution's timer from the next. It goes up at each cancel and each start: a
    // first resolve moves it to 1 and then 2, its timer remembers 2, and a later cancel makes it
    // 3, so that timer does nothing even if it still runs.
    std::uint64_t generation = 0;

    std::shared_ptr<EpollLoop> currentLoop() {
      std::lock_guard lock(mutex);
      return loop.lock();
    }

    void fail(const NetError& e) {
      sink->deliver([e](NetService& s, NetServiceDelegate& d) { d.didNotPublish(s, e); });
    }

    void watchClient(const std::shared_ptr<EpollLoop>& l) {
      // One registration serves both publishing and resolving. It is set back to 0 when it fires,
      // so the next publish or resolve registers anew.
      if (lostListener) return;
      lostListener = l->onClientLost([w = weak_from_this()] {
        auto c = w.lock();
        if (!c) return;
        c->lostListener = 0;
        // Noted before the pointers are cleared, because they decide which of the two failures is
        // reported.
        const bool wasPublishing = c->group != nullptr;
        const bool wasResolving = c->resolver != nullptr;
        c->group = nullptr;  // freed with the client
        c->resolver = nullptr;
        if (wasPublishing) {
          c->closeListener();
          c->publishing = false;
          c->fail(serviceError(NetServiceErrorCode::NotFound, "avahi-daemon went away."));
        }
        if (wasResolving) c->resolveFailed(serviceError(NetServiceErrorCode::NotFound, "avahi-daemon went away."));
      });
    }

    // Stops listening; the socket closes unless someone else holds it.
    void closeListener() {
      std::shared_ptr<RealListener> dropped;
      {
        std::lock_guard lock(mutex);
        // Swapped out under the mutex and let go at the end of the method, after the watch is
        // removed, so the socket is not closed while the loop still watches it.
        dropped.swap(listener);
      }
      if (!dropped) return;
      if (auto l = currentLoop()) l->removeWatch(listenWatch, dropped->fd);
      listenWatch = 0;
    }

    // The given listener, or a new socket on `port`; none with `error` set when it cannot listen.
    std::shared_ptr<RealListener> takeListener(int port, std::string& error) {
      {
        std::lock_guard lock(mutex);
        // A given listener is used once: moving it out leaves `given` empty, and `port` is then
        // ignored in favour of the listener's own.
        if (given) return std::move(given);
      }
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(std::clamp(port, 0, 65535)));
      const int one = 1;
      // Lets the same port be bound again soon after a restart, while old connections still sit in
      // TIME_WAIT.
      if (s >= 0) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      socklen_t len = sizeof sa;
      if (s < 0 || ::inet_pton(AF_INET, options.listenAddress.c_str(), &sa.sin_addr) != 1 ||
          ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 64) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        error = std::strerror(errno);
        if (s >= 0) ::close(s);
        return nullptr;
      }
      return std::make_shared<RealListener>(s, ntohs(sa.sin_port));
    }

    void publish(unsigned opts, const std::string& n, const std::string& t, const std::string& d, int port) {
      auto l = currentLoop();
      // A second publish is ignored while one is active; stop() has to come first.
      if (!l || publishing) return;
      options_ = opts;
      name = n;
      type = t;
      domain = d;
      // DNS limits one label of a name to 63 bytes. Bytes are counted, not characters, so accented
      // letters use up more of it.
      if (name.empty() || name.size() > kMaxServiceNameLength) {
        fail(serviceError(NetServiceErrorCode::BadArgument, "The service name is empty or longer than 63 bytes."));
        return;
      }
      int announcedPort = port;
      if (opts & netservice::kListenForConnections) {
        std::string error;
        auto socket = takeListener(port, error);
        if (!socket) {
          fail(serviceError(NetServiceErrorCode::Unknown, "Could not listen: " + error));
          return;
        }
        // Listening comes before announcing, so a client that reacts to the announcement at once
        // finds the port open. A given listener's port replaces the one asked for.
        announcedPort = socket->port();
        // Level-triggered: connections that waited while no service used the socket come at once.
        listenWatch = l->addWatch(socket->fd, EPOLLIN, [w = weak_from_this()](std::uint32_t) {
          if (auto c = w.lock()) c->acceptAll();
        });
        std::lock_guard lock(mutex);
        listener = std::move(socket);
      }
      {
        std::lock_guard lock(mutex);
        resolvedPort = announcedPort;
      }
      std::string why;
      AvahiClient* client = l->avahiClient(&why);
      if (!client) {
        closeListener();
        fail(serviceError(NetServiceErrorCode::NotFound, why));
        return;
      }
      watchClient(l);
      publishing = true;
      // Avahi holds the core as a raw pointer here, so the group has to be gone before the core
      // is; shutdown() frees it on the loop's thread.
      group = avahi_entry_group_new(client, groupCallback, this);
      if (!group || !addService()) {
        // The text is fetched before the group is freed and anything else can change the client's
        // last error.
        const std::string text = avahiErrorText(avahi_client_errno(client));
        if (group) avahi_entry_group_free(group);
        group = nullptr;
        publishing = false;
        closeListener();
        fail(serviceError(NetServiceErrorCode::BadArgument, "avahi-daemon refused the service: " + text));
      }
    }

    bool addService() {
      // Called for the first publication and again after a rename; `name` is then the new one and
      // the port is the same. Success means only that the request was accepted: the result comes
      // through groupCallback.
      int port;
      {
        std::lock_guard lock(mutex);
        port = resolvedPort;
      }
      if (avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                        name.c_str(), withoutDot(type).c_str(), withoutDot(domain).c_str(), nullptr,
                                        static_cast<std::uint16_t>(port), nullptr) < 0)
        return false;
      return avahi_entry_group_commit(group) >= 0;
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
      auto* c = static_cast<Core*>(userdata);
      // The callback can run inside avahi_entry_group_new, before `group` is assigned, so a null
      // group is let through. Any other group is one already replaced.
      if (c->group && c->group != g) return;
      switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: {
          // Copied, as the name may change again before the delivery runs. After a rename it
          // differs from the name asked for, and the service takes it over just before its
          // delegate is told.
          const std::string published = c->name;
          c->sink->deliver([published](NetService& s, NetServiceDelegate& d) {
            static_cast<RealService&>(s).setPublishedName(published);
            d.netServiceDidPublish(s);
          });
          break;
        }
        case AVAHI_ENTRY_GROUP_COLLISION: {
          if (c->options_ & netservice::kNoAutoRename) {
            c->withdrawLater();
            c->fail(serviceError(NetServiceErrorCode::Collision, "The service name is taken."));
            break;
          }
          // Avahi counts upwards: "Printer" becomes "Printer #2", then "Printer #3" at the next
          // collision. The result is allocated by Avahi and goes back through avahi_free.
          char* alt = avahi_alternative_service_name(c->name.c_str());
          c->name = alt ? alt : c->name + " 2";
          avahi_free(alt);
          // Empties the group so that the service can be entered again under its new name. If that
          // is taken too, this case runs once more.
          avahi_entry_group_reset(g);
          if (!c->addService()) {
            c->withdrawLater();
            c->fail(serviceError(NetServiceErrorCode::Collision, "The service could not be renamed."));
          }
          break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE: {
          const std::string text = avahiErrorText(avahi_client_errno(avahi_entry_group_get_client(g)));
          c->withdrawLater();
          c->fail(serviceError(NetServiceErrorCode::Unknown, "The publication failed: " + text));
          break;
        }
        default:
          break;
      }
    }

    // From the group's own callback: the group goes in a task of its own.
    void withdrawLater() {
      // The group must not be freed while Avahi is still inside its callback, so only the flag
      // changes now.
      publishing = false;
      auto* g = group;
      if (auto l = currentLoop())
        l->post([w = weak_from_this(), g] {
          auto c = w.lock();
          // A stop may have withdrawn the group before this task runs, or a new one may have taken
          // its place; only the group meant is withdrawn.
          if (c && c->group == g) c->withdraw();
        });
    }
    void withdraw() {
      if (group) avahi_entry_group_free(group);
      group = nullptr;
      publishing = false;
      closeListener();
    }

    void acceptAll() {
      auto l = currentLoop();
      // A reference of its own keeps the descriptor open for the whole loop, even if the listener
      // is dropped meanwhile.
      std::shared_ptr<RealListener> socket;
      {
        std::lock_guard lock(mutex);
        socket = listener;
      }
      for (;;) {
        // Checked before each accept, so no further connection is taken once closeListener has
        // cleared the watch.
        if (!socket || listenWatch == 0) return;
        const int s = ::accept4(socket->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) return;  // EAGAIN, or a connection that went before we took it
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<SocketConn>();
        conn->capacity = std::max<std::size_t>(options.outputBufferSize, 1);
        conn->options = options;
        auto [i, o] = makePair(conn);
        {
          // The socket is filled in, marked Connected and watched before the streams are handed
          // out, so the delegate receives a pair that can be opened at once.
          std::lock_guard lock(conn->mutex);
          conn->fd = s;
          conn->state = SocketConn::State::Connected;
          conn->watchOn(l);
        }
        InputStreamPtr in = i;
        OutputStreamPtr out = o;
        // The delivery holds both streams. If the delegate does not keep them, they close and the
        // socket goes with them.
        sink->deliver([in, out](NetService& svc, NetServiceDelegate& d) {
          d.didAcceptConnectionWithInputStream(svc, in, out);
        });
      }
    }

    void resolve(Duration timeout, const std::string& n, const std::string& t, const std::string& d) {
      auto l = currentLoop();
      if (!l) return;
      // One resolution at a time: a new one replaces the old, whose delegate call then does not
      // come.
      cancelResolve();
      std::string why;
      AvahiClient* client = l->avahiClient(&why);
      if (!client) {
        resolveFailed(serviceError(NetServiceErrorCode::NotFound, why));
        return;
      }
      watchClient(l);
      const auto gen = ++generation;
      resolver = avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, n.c_str(), withoutDot(t).c_str(),
                                            withoutDot(d).c_str(), AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                            resolveCallback, this);
      if (!resolver) {
        resolveFailed(serviceError(NetServiceErrorCode::BadArgument, avahiErrorText(avahi_client_errno(client))));
        return;
      }
      resolveTimeout = l->addTimeout(timeout, [w = weak_from_this(), gen] {
        auto c = w.lock();
        // The number no longer matches if this resolution was answered, stopped or replaced, so an
        // old timer cannot end a newer one.
        if (!c || c->generation != gen) return;
        // The timer is the one running now, so it is forgotten before cancelResolve would try to
        // cancel it.
        c->resolveTimeout = 0;
        c->cancelResolve();
        c->resolveFailed(serviceError(NetServiceErrorCode::Timeout, "The service could not be resolved in time."));
      });
    }

    static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char*, const char*, const char*, const char* hostName, const AvahiAddress*,
                                std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
      auto* c = static_cast<Core*>(userdata);
      if (c->resolver != r) return;
      // The first answer settles it: this frees the resolver and stops the timer, so no timeout
      // follows a result.
      c->cancelResolve();
      if (event != AVAHI_RESOLVER_FOUND) {
        c->resolveFailed(serviceError(NetServiceErrorCode::NotFound, "The service could not be resolved."));
        return;
      }
      {
        std::lock_guard lock(c->mutex);
        c->host = hostName ? withDot(hostName) : std::string();
        // Replaces a port set by an earlier publish, as both share this field. Host and port are
        // stored before the delivery, so the delegate can read them from the service.
        c->resolvedPort = port;
      }
      c->sink->deliver([](NetService& s, NetServiceDelegate& d) { d.netServiceDidResolveAddress(s); });
    }

    void resolveFailed(const NetError& e) {
      sink->deliver([e](NetService& s, NetServiceDelegate& d) { d.didNotResolve(s, e); });
    }

    // Harmless when nothing is being resolved. Must run on the loop's thread, as it frees an Avahi
    // object.
    void cancelResolve() {
      ++generation;
      if (resolver) avahi_service_resolver_free(resolver);
      resolver = nullptr;
      if (resolveTimeout)
        if (auto l = currentLoop()) l->cancelTimeout(resolveTimeout);
      resolveTimeout = 0;
    }

    void stopAll() {
      withdraw();
      cancelResolve();
    }

    // The Avahi objects go first and the registration last. The core can be released afterwards,
    // since Avahi no longer holds a pointer to it.
    void shutdown() {
      stopAll();
      if (lostListener)
        if (auto l = currentLoop()) l->removeClientLostListener(lostListener);
      lostListener = 0;
    }
  };

  void setPublishedName(const std::string& n) { name_ = n; }

  // Runs on the loop's thread: now when called there, else posted; kept until the service is
  // scheduled.
  void onLoop(Task task) {
    runOnCoreLoop(*core_, std::move(task));
  }

  void shutdownCore() {
    std::shared_ptr<EpollLoop> l = core_->currentLoop();
    if (!l) return;
    // Destroying the service on its loop's thread takes the core down before the destructor
    // returns. From elsewhere the posted task keeps the core alive until it has run.
    if (l->isCurrent())
      core_->shutdown();
    else
      l->post([c = core_] { c->shutdown(); });  // a stopped loop has freed its client already
  }

  RealNetOptions options_;
  std::string name_, type_, domain_;
  int port_;
  bool found_;
  bool localHint_;
  std::shared_ptr<CallbackSink<NetService, NetServiceDelegate>> sink_;
  std::shared_ptr<Core> core_;
};

// ---- browsers ----------------------------------------------------------------------------------

class RealBrowser final : public NetServiceBrowser {
 public:
  RealBrowser(DeviceContext& device, RealNetOptions options)
      : sink_(std::make_shared<CallbackSink<NetServiceBrowser, NetServiceBrowserDelegate>>(this)),
        core_(std::make_shared<Core>()) {
    core_->sink = sink_;
    // Kept as a plain pointer and used for each service found, so the device has to outlive the
    // core.
    core_->device = &device;
    core_->options = std::move(options);
  }
  ~RealBrowser() override {
    sink_->detachOwner();
    auto l = core_->currentLoop();
    if (!l) return;
    if (l->isCurrent())
      core_->shutdown();
    else
      l->post([c = core_] { c->shutdown(); });
  }

  void setDelegate(NetServiceBrowserDelegate* delegate) override { sink_->setDelegate(delegate); }
  void setIncludesPeerToPeer(bool) override {}
  void scheduleInRunLoop(const RunLoopPtr& loop) override {
    sink_->schedule(loop);
    scheduleCore(*core_, loop);
  }
  void removeFromRunLoop(const RunLoopPtr& loop) override { sink_->unschedule(loop); }

  void searchForServicesOfType(const std::string& type, const std::string& domain) override {
    onLoop([c = core_, type, domain] { c->search(type, domain); });
  }
  void stop() override {
    onLoop([c = core_] { c->stopSearch(); });
  }

 private:
  struct Core : std::enable_shared_from_this<Core> {
    std::mutex mutex;
    std::weak_ptr<EpollLoop> loop;
    std::vector<Task> pending;
    std::shared_ptr<CallbackSink<NetServiceBrowser, NetServiceBrowserDelegate>> sink;
    DeviceContext* device = nullptr;
    RealNetOptions options;

    // Loop thread only.
    AvahiServiceBrowser* browser = nullptr;
    std::string type, domain;
    std::map<std::string, int> present;  // name → interfaces it was seen on
    std::uint64_t lostListener = 0;

    std::shared_ptr<EpollLoop> currentLoop() {
      std::lock_guard lock(mutex);
      return loop.lock();
    }
    void fail(const NetError& e) {
      sink->deliver([e](NetServiceBrowser& b, NetServiceBrowserDelegate& d) { d.didNotSearch(b, e); });
    }
    void search(const std::string& t, const std::string& d) {
      auto l = currentLoop();
      if (!l) return;
      // A new search replaces the running one and forgets its counts, so services still present
      // are reported again.
      stopSearch();
      type = withDot(t);
      domain = withDot(d);
      std::string why;
      AvahiClient* client = l->avahiClient(&why);
      if (!client) {
        fail(serviceError(NetServiceErrorCode::NotFound, why));
        return;
      }
      // The registration outlives a search and is reused by the next one. That is why the listener
      // checks for a browser: with no search running, the loss of the client is not reported.
      if (!lostListener)
        lostListener = l->onClientLost([w = weak_from_this()] {
          auto c = w.lock();
          if (!c) return;
          c->lostListener = 0;
          if (!c->browser) return;
          // Cleared without a free, and the counts with it, since no removals will be reported for
          // names seen through the lost client.
          c->browser = nullptr;  // freed with the client
          c->present.clear();
          c->fail(serviceError(NetServiceErrorCode::NotFound, "avahi-daemon went away."));
        });
      browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, withoutDot(type).c_str(),
                                          withoutDot(domain).c_str(), static_cast<AvahiLookupFlags>(0), callback, this);
      if (!browser) fail(serviceError(NetServiceErrorCode::BadArgument, avahiErrorText(avahi_client_errno(client))));
    }
    // The delegate is not told of services that were present; they are simply forgotten.
    void stopSearch() {
      if (browser) avahi_service_browser_free(browser);
      browser = nullptr;
      present.clear();
    }
    void shutdown() {
      stopSearch();
      if (lostListener)
        if (auto l = currentLoop()) l->removeClientLostListener(lostListener);
      lostListener = 0;
    }

    static void callback(AvahiServiceBrowser* b, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                         const char*, const char*, AvahiLookupResultFlags flags, void* userdata) {
      auto* c = static_cast<Core*>(userdata);
      if (c->browser != b) return;
      switch (event) {
        case AVAHI_BROWSER_NEW: {
          if (!name) break;
          // A service seen on two interfaces raises its count to 1 and then 2, and only the first
          // is reported. Two removals bring it to 1 and then 0, and only the second is reported.
          if (c->present[name]++ > 0) break;  // one service seen on another interface too
          // Made with `found` set, so it can be resolved and connected to but not published. Its
          // port is not known yet; a resolve finds it.
          auto found = std::make_shared<RealService>(*c->device, c->options, c->domain, c->type, name, 0, true,
                                                     (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0);
          NetServicePtr s = found;
          c->sink->deliver([s](NetServiceBrowser& br, NetServiceBrowserDelegate& d) { d.didFindService(br, s, false); });
          break;
        }
        case AVAHI_BROWSER_REMOVE: {
          if (!name) break;
          auto it = c->present.find(name);
          // An unknown name is ignored without touching any count. Otherwise the count drops, and
          // the service stays while another interface still has it.
          if (it == c->present.end() || --it->second > 0) break;
          c->present.erase(it);
          // A new object, not the one handed out when the service appeared, so a delegate has to
          // match it by name, type and domain.
          NetServicePtr s = std::make_shared<RealService>(*c->device, c->options, c->domain, c->type, name, 0, true, false);
          c->sink->deliver([s](NetServiceBrowser& br, NetServiceBrowserDelegate& d) { d.didRemoveService(br, s, false); });
          break;
        }
        case AVAHI_BROWSER_FAILURE: {
          // Read before stopSearch, which frees the browser that leads to the client.
          const std::string text = avahiErrorText(avahi_client_errno(avahi_service_browser_get_client(b)));
          c->stopSearch();
          c->fail(serviceError(NetServiceErrorCode::Unknown, "The search failed: " + text));
          break;
        }
        default:
          break;
      }
    }
  };

  void onLoop(Task task) {
    runOnCoreLoop(*core_, std::move(task));
  }

  std::shared_ptr<CallbackSink<NetServiceBrowser, NetServiceBrowserDelegate>> sink_;
  std::shared_ptr<Core> core_;
};

// ---- the backend -------------------------------------------------------------------------------

// The device's loops: they end with the device (or its relaunch), before its older states go,
// so no loop thread runs for a device that is gone.
struct DeviceLoops {
  std::mutex mutex;
  // Weak, so this list does not keep a loop alive after its users have dropped it.
  std::vector<std::weak_ptr<EpollLoop>> loops;
  ~DeviceLoops() {
    std::vector<std::weak_ptr<EpollLoop>> all;
    {
      std::lock_guard lock(mutex);
      // Taken out under the mutex and stopped without it, so stopping a loop cannot block on this
      // lock.
      all.swap(loops);
    }
    for (auto& w : all)
      if (auto l = w.lock()) l->stop();
  }
  void add(const std::shared_ptr<EpollLoop>& l) {
    std::lock_guard lock(mutex);
    // Loops that are already gone are cleared out here, which keeps the list from growing with
    // every loop ever made.
    std::erase_if(loops, [](auto& w) { return w.expired(); });
    loops.push_back(l);
  }
};

class RealNetBackend final : public NetBackend {
 public:
  explicit RealNetBackend(RealNetOptions options) : options_(std::move(options)) {}
  RunLoopPtr makeRunLoop(DeviceContext& device, const std::string& label) override {
    auto loop = std::make_shared<EpollLoop>(device, label);
    // Registered with the device, so the loop is stopped with it even if someone still holds the
    // loop.
    device.state<DeviceLoops>().add(loop);
    return loop;
  }
  NetServicePtr makeService(DeviceContext& device, const std::string& domain, const std::string& type,
                            const std::string& name, int port) override {
    // `found` is false, which is what allows this service to be published.
    return std::make_shared<RealService>(device, options_, domain, type, name, port, false, false);
  }
  NetServiceBrowserPtr makeBrowser(DeviceContext& device) override {
    return std::make_shared<RealBrowser>(device, options_);
  }

 private:
  RealNetOptions options_;
};

}  // namespace

// The options are copied into each service and browser made later, so they are fixed from here on.
std::shared_ptr<NetBackend> makeRealNetBackend(RealNetOptions options) {
  return std::make_shared<RealNetBackend>(std::move(options));
}

// Needs no run loop: it makes a short-lived client on a poll object of its own and blocks while
// connecting. `error` may be null and is written only on failure.
bool avahiDaemonReachable(std::string* error) {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) {
    if (error) *error = "no memory";
    return false;
  }
  int err = 0;
  // Without the no-fail flag Avahi refuses to make a client when the daemon is not running, and
  // that is what makes this a test of it.
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &err);
  const bool ok = client != nullptr;  // the daemon answers (it may still be registering its host name)
  if (!ok && error) *error = avahiErrorText(err);
  // The client uses the poll object, so it has to be freed first.
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return ok;
}

}  // namespace tw::platform::net::real
