/*
 * Simulates the radio links between devices inside one process: operators send through a shared
 * core, which applies faults and latency and calls the other end's delegate from that device's
 * queue. One mutex in the core guards nodes, links, faults, transfers and the trace; delegates and
 * the encryption manager are called with it released. A link or operator change goes through
 * refreshPairLocked, which compares what each end has been told with what now holds and queues the
 * difference. Queued reports carry the session, and where needed the epoch, they were made for,
 * and do nothing once those have moved on. A device must join before it is linked, and its
 * operator must be opened before it hears or sends anything.
 */
#include "transmitter/sim/InMemoryNetwork.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "foundation/EncodedData.h"
#include "foundation/Log.h"
#include "foundation/MessagePack.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "security/TWEncryptionManager.h"
#include "transmitter/TWErrors.h"

namespace tw::sim {

using Kind = TraceEntry::Kind;

Error receiverUnavailableError() { return {kInterfaceErrorDomain, interface_error::kReceiverNotAvailable, "The receiver user is not available."}; }
Error interfaceNeedsEnablingError() { return {kInterfaceErrorDomain, interface_error::kBluetoothNeedsEnabling, "The bluetooth interface needs to be enabled."}; }
// Given to the sends still in flight when a connection that was reported ends.
Error linkLostError() { return {"BLEManager", 205, "Initial connection not completed"}; }
// Stands in when a fail-later fault names no error of its own.
Error sendTimeoutError() { return {"BLEManager", 204, "Writing timeout"}; }

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name.
const char* traceKindName(Kind kind) {
  switch (kind) {
    case Kind::LinkUp: return "link-up";
    case Kind::LinkDown: return "link-down";
    case Kind::Connected: return "connected";
    case Kind::Disconnected: return "disconnected";
    case Kind::NearbyDetected: return "nearby-detected";
    case Kind::NearbyLost: return "nearby-lost";
    case Kind::ConnectFailed: return "connect-failed";
    case Kind::MessageSent: return "message-sent";
    case Kind::MessageRefused: return "message-refused";
    case Kind::MessageDropped: return "message-dropped";
    case Kind::MessageReceived: return "message-received";
    case Kind::MessageDelivered: return "message-delivered";
    case Kind::MessageFailed: return "message-failed";
    case Kind::MeshSent: return "mesh-sent";
    case Kind::MeshDropped: return "mesh-dropped";
    case Kind::MeshReceived: return "mesh-received";
    case Kind::MeshFailed: return "mesh-failed";
    case Kind::ReachSent: return "reach-sent";
    case Kind::ReachDropped: return "reach-dropped";
    case Kind::ReachReceived: return "reach-received";
    case Kind::ReachFailed: return "reach-failed";
    case Kind::KeyRequested: return "key-requested";
    case Kind::KeyAnswered: return "key-answered";
    case Kind::SecureConnected: return "secure-connected";
  }
  // Reached only by a value outside the named kinds.
  return "?";
}

namespace {

// Values of the "et" key of a packet. receive() acts on messages and mesh content; the key
// exchange uses the handshake value but travels through answerKeyRequest() and takeKeyResponse()
// instead of a transfer.
constexpr std::int64_t kEntityHandshake = 0;
constexpr std::int64_t kEntityMessage = 1;
constexpr std::int64_t kEntityMesh = 3;

using PairKey = std::pair<std::string, std::string>;

// Puts the smaller UUID first, so that a link has one entry whichever end names it: ("b", "a") and
// ("a", "b") both give {"a", "b"}. The fault table does not use this, because its keys have a
// direction.
PairKey pairKey(const std::string& a, const std::string& b) { return a < b ? PairKey{a, b} : PairKey{b, a}; }

// What one node's open operator has been told about one other user.
struct PeerView {
  // "Wanted" follows the link as it is now, "reported" what the delegate has been told. They
  // differ while a report waits out the latency; a connection that goes away in that time is never
  // reported, neither as connected nor as disconnected.
  bool connWanted = false;
  bool connReported = false;
  std::uint64_t connEpoch = 0;  // bumped on every change of connWanted; stale reports are skipped
  bool nearWanted = false;
  bool nearReported = false;
  std::uint64_t nearEpoch = 0;
  // Key state of the current connection (fresh for every connection).
  bool needsKey = false;
  // Set when the encryption manager already had a session at connect time, or once a received
  // bundle has been built into one. It makes a later request for a secure connection answer at
  // once instead of starting a new exchange.
  bool confirmedKey = false;
  bool secureReported = false;
};

// One joined device. The entry outlives its operators: closing and reopening changes the session
// and the views, while the device, UUID and settings stay until leave().
struct Node {
  // Not owned; the device has to outlive its membership in the network.
  platform::DeviceContext* device = nullptr;
  std::string uuid;
  NodeSettings settings;
  // Kept beside the weak pointer because an operator being destroyed can no longer be locked, yet
  // its destructor still has to recognise itself as the open one. It is compared, not
  // dereferenced.
  const InMemoryOperator* openRaw = nullptr;  // identity of the open operator
  std::weak_ptr<InMemoryOperator> open;
  // Queued work remembers this number. Work made for session 3 finds 4 after a close and drops
  // out, even when a new operator has opened in the meantime.
  std::uint64_t session = 0;  // bumped on every open and close
  std::map<std::string, PeerView> views;
};

// One entry serves both directions, so options and the on-demand flag are shared by the two ends.
struct Link {
  LinkOptions options;
  // Set by a connect from either end and cleared by a disconnect from either end. It adds to
  // options.connection, so a link with that option is connected without it.
  bool onDemandConnected = false;
};

// Faults for one direction, from sender to receiver. The queued ones are used up one per send and
// come before the persistent one.
struct DirectedFaults {
  std::deque<Fault> next;
  std::optional<Fault> persistent;
};

enum class Payload { Message, Mesh, Reach };

// A send between its start and its outcome. It sits in the core's table under an id, and whoever
// takes it out first (arrival, due failure, link loss or close) decides how it ends, so it cannot
// end twice.
struct Transfer {
  Payload payload = Payload::Message;
  std::string from;
  std::string to;
  std::uint64_t fromSession = 0;
  TWMessagePtr message;  // Payload::Message
  Map content;           // mesh content or confirmation, as given (for meshContentNotSent)
  std::string ids;       // for the trace
  Bytes packet;
  // The message's data items, encoded apart from the packet; mesh sends leave it empty.
  std::optional<Bytes> binary;
  std::optional<Error> failWith;  // a fail-later fault
};

// Picks the trace kind that matches the payload, so that shared send and failure code can serve
// the three payloads.
Kind kindFor(Payload p, Kind message, Kind mesh, Kind reach) {
  return p == Payload::Message ? message : p == Payload::Mesh ? mesh : reach;
}

// The ids a mesh content or confirmation names, for the trace.
std::string contentIds(const Map& content) {
  // {"mesh": [{"id": "a"}, {"id": "b"}]} gives "a,b", and {"mesh_reach": "a"} gives "a". An id
  // that is absent or not a string is left out, and "mesh_reach" is looked at only when there is
  // no "mesh".
  std::string out;
  auto add = [&](const Value* id) {
    if (!id || !id->ifString()) return;
    if (!out.empty()) out += ',';
    out += *id->ifString();
  };
  if (auto it = content.find("mesh"); it != content.end()) {
    if (it->second.isMap()) add(it->second.find("id"));
    if (const Array* many = it->second.ifArray()) {
      for (const Value& p : *many) add(p.find("id"));
    }
  } else if (auto r = content.find("mesh_reach"); r != content.end()) {
    add(&r->second);
  }
  return out;
}

// {"ct": content, "et": kEntityMesh} exactly as encoding that map writes it (a map of two, its
// entries in key order), without copying the content into the map first.
Bytes encodeMeshPacket(const Map& content) {
  // "ct" has to come before "et" to match the sorted key order of a map; the parts are encoded one
  // by one and then joined.
  const Bytes ct = msgpack::encode(Value("ct"));
  const Bytes body = msgpack::encode(content);
  const Bytes et = msgpack::encode(Value("et"));
  const Bytes entity = msgpack::encode(Value(kEntityMesh));
  Bytes out;
  out.reserve(1 + ct.size() + body.size() + et.size() + entity.size());
  // The MessagePack header for a map with two entries: 0x80 plus the entry count. Adding a third
  // key would need 0x83 here.
  out.push_back(0x82);
  for (const Bytes* part : {&ct, &body, &et, &entity}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

}  // namespace

// Everything the network knows, shared with its operators and its queued work (weakly).
struct InMemoryNetworkCore : std::enable_shared_from_this<InMemoryNetworkCore> {
  explicit InMemoryNetworkCore(platform::sim::SimWorld& w, std::uint64_t seed) : world(&w), rng(seed) {}

  // Not owned; it supplies the clock for the trace and must outlive the core.
  platform::sim::SimWorld* world;
  mutable std::mutex mutex;  // guards everything below
  ReportQueues queues;
  std::map<std::string, Node> nodes;
  std::map<PairKey, Link> links;
  std::map<PairKey, DirectedFaults> faults;  // (from, to)
  // Queued jobs hold the id, not the transfer, so an entry can be removed early and the job then
  // finds nothing to do.
  std::map<std::uint64_t, Transfer> transfers;
  std::uint64_t nextTransfer = 1;
  std::vector<TraceEntry> entries;
  // Kept with the trace, so that a count does not copy it.
  std::unordered_map<std::string, DeviceCounters> counters;
  // Supplies the UUIDs in addDevice(); linkRandom() has an engine of its own, so building a graph
  // does not shift this sequence.
  std::mt19937_64 rng;

  // Operators are created under shared ownership because openTransactions() calls
  // shared_from_this().
  static std::shared_ptr<InMemoryOperator> newOperator(std::weak_ptr<InMemoryNetworkCore> core, std::string uuid) {
    return std::make_shared<InMemoryOperator>(InMemoryOperator::Passkey{}, std::move(core), std::move(uuid));
  }

  // --- Helpers (lock held) ---

  void traceLocked(Kind kind, const std::string& device, const std::string& peer = {}, const std::string& id = {},
                   const std::string& detail = {}) {
    // Recording and counting happen in one step, so the counters agree with the entries for the
    // kinds that have a counter.
    entries.push_back(TraceEntry{world->now(), kind, device, peer, id, detail});
    countLocked(kind, device);
  }

  // Selects the counter as a pointer to member and increments it in one place. Kinds without a
  // counter, such as MeshDropped or LinkUp, return before the lookup, so they do not create a
  // counters entry for the device.
  void countLocked(Kind kind, const std::string& device) {
    std::size_t DeviceCounters::*field = nullptr;
    switch (kind) {
      case Kind::MessageSent: field = &DeviceCounters::messagesSent; break;
      case Kind::MessageRefused: field = &DeviceCounters::messagesRefused; break;
      case Kind::MessageDropped: field = &DeviceCounters::messagesDropped; break;
      case Kind::MessageReceived: field = &DeviceCounters::messagesReceived; break;
      case Kind::MessageDelivered: field = &DeviceCounters::messagesDelivered; break;
      case Kind::MessageFailed: field = &DeviceCounters::messagesFailed; break;
      case Kind::MeshSent: field = &DeviceCounters::meshSent; break;
      case Kind::MeshReceived: field = &DeviceCounters::meshReceived; break;
      case Kind::MeshFailed: field = &DeviceCounters::meshFailed; break;
      case Kind::ReachSent: field = &DeviceCounters::reachSent; break;
      case Kind::ReachReceived: field = &DeviceCounters::reachReceived; break;
      case Kind::ReachFailed: field = &DeviceCounters::reachFailed; break;
      default: return;
    }
    ++(counters[device].*field);
  }

  // The pointer stays valid while the lock is held and the node is not erased. After the lock has
  // been released it has to be looked up again, since leave() may have removed the node.
  Node* nodeLocked(const std::string& uuid) {
    auto it = nodes.find(uuid);
    return it == nodes.end() ? nullptr : &it->second;
  }

  Link* linkLocked(const std::string& a, const std::string& b) {
    auto it = links.find(pairKey(a, b));
    return it == links.end() ? nullptr : &it->second;
  }

  bool isOpenLocked(const Node& n) const { return n.openRaw != nullptr; }

  // Whether the node's open operator is still the one of `session`.
  bool sessionOpenLocked(const std::string& uuid, std::uint64_t session) {
    Node* n = nodeLocked(uuid);
    return n && isOpenLocked(*n) && n->session == session;
  }

  // The node's open operator when it is still the one of `session`. Keep the result in a variable
  // declared outside the lock: releasing the last reference closes the operator, which locks.
  std::shared_ptr<InMemoryOperator> operatorLocked(const std::string& uuid, std::uint64_t session) {
    return sessionOpenLocked(uuid, session) ? nodeLocked(uuid)->open.lock() : nullptr;
  }

  // The node of `op` when `op` is its open operator.
  Node* openNodeLocked(const InMemoryOperator* op) {
    // An operator that has been replaced, or was never opened, gets null here, and its calls then
    // have no effect on the node that carries its UUID.
    Node* n = nodeLocked(op->userUUID());
    return n && n->openRaw == op ? n : nullptr;
  }

  PeerView* viewLocked(Node& n, const std::string& peer) {
    auto it = n.views.find(peer);
    return it == n.views.end() ? nullptr : &it->second;
  }

  // Called with the lock held, so it only queues; fn runs later without the lock and takes it
  // itself. The weak reference lets work that is still queued lapse once the network is gone.
  void post(const Node& n, ReportQueue which, Duration delay, std::function<void(InMemoryNetworkCore&)> fn) {
    platform::Queue& q = which == ReportQueue::Main ? n.device->mainQueue() : n.device->globalQueue();
    q.asyncAfter(delay, [w = weak_from_this(), f = std::move(fn)] {
      if (auto c = w.lock()) f(*c);
    });
  }

  // Takes the fault for one send. With two queued faults and a persistent one, the first two sends
  // use up the queued ones and the third and later sends get the persistent one. No entry means no
  // fault.
  std::optional<Fault> takeFaultLocked(const std::string& from, const std::string& to) {
    auto it = faults.find({from, to});
    if (it == faults.end()) return std::nullopt;
    if (!it->second.next.empty()) {
      Fault f = it->second.next.front();
      it->second.next.pop_front();
      return f;
    }
    return it->second.persistent;
  }

  // A connection needs a link, an open operator at both ends, and either the link's connection
  // option or an on-demand connect. Opening, closing, linking and unlinking therefore all change
  // the answer and must be followed by a refresh.
  bool connectedNowLocked(const std::string& a, const std::string& b) {
    Link* l = linkLocked(a, b);
    Node* na = nodeLocked(a);
    Node* nb = nodeLocked(b);
    return l && na && nb && isOpenLocked(*na) && isOpenLocked(*nb) && (l->options.connection || l->onDemandConnected);
  }

  // Nearness depends on the link option and on both operators being open; an on-demand connect
  // does not affect it.
  bool nearbyNowLocked(const std::string& a, const std::string& b) {
    Link* l = linkLocked(a, b);
    Node* na = nodeLocked(a);
    Node* nb = nodeLocked(b);
    return l && na && nb && isOpenLocked(*na) && isOpenLocked(*nb) && l->options.nearby;
  }

  Duration latencyLocked(const std::string& a, const std::string& b) {
    Link* l = linkLocked(a, b);
    return l ? l->options.latency : Duration::zero();
  }

  // Brings what each end's operator has been told about the other in line with the link.
  void refreshPairLocked(const std::string& a, const std::string& b) {
    refreshSideLocked(a, b);
    refreshSideLocked(b, a);
  }

  // Updates x's view of y only. Calling it again without a change queues nothing, because a report
  // is made only where "wanted" differs from the present state.
  void refreshSideLocked(const std::string& x, const std::string& y) {
    Node* nx = nodeLocked(x);
    if (!nx || !isOpenLocked(*nx)) return;
    const bool wantConn = connectedNowLocked(x, y);
    const bool wantNear = nearbyNowLocked(x, y);
    PeerView* existing = viewLocked(*nx, y);
    // Keeps a peer that was never connected or near from getting a view.
    if (!existing && !wantConn && !wantNear) return;
    PeerView& v = nx->views[y];
    const Duration latency = latencyLocked(x, y);
    const std::uint64_t session = nx->session;

    if (v.connWanted != wantConn) {
      v.connWanted = wantConn;
      // Outdates a report still waiting. If a link with 50 ms latency goes up, down and up again
      // within 50 ms, the epochs run 1, 2, 3; the job for epoch 1 is skipped and the connection is
      // reported once, by the job for epoch 3.
      const std::uint64_t epoch = ++v.connEpoch;
      if (wantConn) {
        post(*nx, queues.connection, latency, [x, y, session, epoch](InMemoryNetworkCore& c) {
          c.reportConnected(x, y, session, epoch);
        });
      } else if (v.connReported) {
        // Cleared at once, not when the report runs, so that x cannot send on the lost connection
        // while its delegate has yet to hear of the loss.
        v.connReported = false;
        // Key state belongs to one connection; the next one asks the encryption manager again in
        // reportConnected().
        v.needsKey = v.confirmedKey = v.secureReported = false;
        // Covers x's sends to y. The opposite direction is handled when refreshPairLocked()
        // refreshes y's side. Failures are queued before the disconnection.
        failTransfersLocked(x, y, linkLostError());
        post(*nx, queues.connection, Duration::zero(), [x, y, session](InMemoryNetworkCore& c) {
          c.reportSimple(Kind::Disconnected, x, y, session);
        });
      }
    }
    if (v.nearWanted != wantNear) {
      v.nearWanted = wantNear;
      const std::uint64_t epoch = ++v.nearEpoch;
      if (wantNear) {
        post(*nx, queues.nearby, latency, [x, y, session, epoch](InMemoryNetworkCore& c) {
          c.reportNearby(x, y, session, epoch);
        });
      } else if (v.nearReported) {
        v.nearReported = false;
        post(*nx, queues.nearby, Duration::zero(), [x, y, session](InMemoryNetworkCore& c) {
          c.reportSimple(Kind::NearbyLost, x, y, session);
        });
      }
    }
  }

  // Keys are normalised, so x can stand on either side of a pair and both have to be checked.
  void refreshNeighboursLocked(const std::string& x) {
    std::vector<std::string> peers;
    for (const auto& [key, link] : links) {
      if (key.first == x) peers.push_back(key.second);
      if (key.second == x) peers.push_back(key.first);
    }
    for (const auto& p : peers) refreshPairLocked(x, p);
  }

  // Fails every send from x to y still in flight, each reported to x at once (queued).
  void failTransfersLocked(const std::string& x, const std::string& y, const Error& error) {
    // When x is gone, or the transfer belongs to an earlier session, the transfer is still removed
    // but nobody is told.
    Node* nx = nodeLocked(x);
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->second.from == x && it->second.to == y) {
        Transfer t = std::move(it->second);
        it = transfers.erase(it);
        if (nx && t.fromSession == nx->session) postFailureLocked(*nx, std::move(t), error);
      } else {
        ++it;
      }
    }
  }

  // Queues the failure even for a send refused on the spot, so a delegate hears it from its queue
  // and not from inside its own send call.
  void postFailureLocked(const Node& sender, Transfer t, Error error) {
    post(sender, queues.sendOutcome, Duration::zero(),
         [t = std::move(t), e = std::move(error)](InMemoryNetworkCore& c) mutable { c.reportFailure(t, e); });
  }

  // Closes the node's operator without a report to it; its peers hear the loss, its sends in flight
  // end without a report.
  void closeLocked(Node& n) {
    if (!isOpenLocked(n)) return;
    // The operator is marked closed before the neighbours are refreshed; otherwise
    // connectedNowLocked() would still answer yes and the peers would hear of no loss.
    n.openRaw = nullptr;
    n.open.reset();
    // Cancels the reports queued for the closed operator, which is why it hears nothing about its
    // own closing.
    ++n.session;
    n.views.clear();
    // Removes the node's outgoing sends first. Sends from peers to this node are failed through
    // the refresh below, so those senders do get a report.
    for (auto it = transfers.begin(); it != transfers.end();) {
      it = it->second.from == n.uuid ? transfers.erase(it) : std::next(it);
    }
    refreshNeighboursLocked(n.uuid);
  }

  // --- Reports (run on the reporting end's queue, lock not held) ---

  void reportConnected(const std::string& x, const std::string& y, std::uint64_t session, std::uint64_t epoch) {
    // Declared outside the locked block so that the last reference is not released with the mutex
    // held: the operator's destructor takes the same mutex.
    std::shared_ptr<InMemoryOperator> op;
    platform::DeviceContext* device = nullptr;
    {
      std::lock_guard lock(mutex);
      op = operatorLocked(x, session);
      PeerView* v = op ? viewLocked(*nodeLocked(x), y) : nullptr;
      if (!v || !v->connWanted || v->connEpoch != epoch || v->connReported) return;
      device = nodeLocked(x)->device;
    }
    bool secure = false;
    // The encryption manager is asked with the network lock released and with the reporting device
    // made current for the call.
    if (TWEncryptionManager* em = op->encryptionManager()) {
      platform::DeviceScope scope(*device);
      secure = em->existsSessionForUUID(y);
    }
    bool reportSecure = false;
    {
      std::lock_guard lock(mutex);
      // The lock was released in between, so the whole check is repeated and the view looked up
      // again; the old pointer may no longer be valid.
      if (!sessionOpenLocked(x, session)) return;
      PeerView* v = viewLocked(*nodeLocked(x), y);
      if (!v || !v->connWanted || v->connEpoch != epoch || v->connReported) return;
      // Set before the delegate is called, so that a send made from inside the callback already
      // finds the connection.
      v->connReported = true;
      v->confirmedKey = secure;
      if (secure && !v->secureReported) reportSecure = v->secureReported = true;
      traceLocked(Kind::Connected, x, y, {}, secure ? "secure" : "");
      if (reportSecure) traceLocked(Kind::SecureConnected, x, y);
    }
    // Called without the lock because a delegate may call straight back into the operator, which
    // locks. The plain connection is announced before the secure one.
    if (auto d = op->delegate()) {
      d->newConnectionEstablishedWithUUID(y, secure, op);
      if (reportSecure) d->secureConnectionEstablishedWithUUID(y, op);
    }
  }

  void reportNearby(const std::string& x, const std::string& y, std::uint64_t session, std::uint64_t epoch) {
    std::shared_ptr<InMemoryOperator> op;
    {
      std::lock_guard lock(mutex);
      op = operatorLocked(x, session);
      PeerView* v = op ? viewLocked(*nodeLocked(x), y) : nullptr;
      if (!v || !v->nearWanted || v->nearEpoch != epoch || v->nearReported) return;
      v->nearReported = true;
      traceLocked(Kind::NearbyDetected, x, y);
    }
    if (auto d = op->delegate()) d->newNearbyUserDetected(y, op);
  }

  // Disconnected, NearbyLost, ConnectFailed and the repeated secure report.
  void reportSimple(Kind kind, const std::string& x, const std::string& y, std::uint64_t session) {
    std::shared_ptr<InMemoryOperator> op;
    {
      std::lock_guard lock(mutex);
      op = operatorLocked(x, session);
      if (!op) return;
      // A repeated secure report makes sense only while the connection stands; a loss that came
      // first cancels it. The other kinds need just the operator's session to be unchanged.
      if (kind == Kind::SecureConnected) {
        const PeerView* v = viewLocked(*nodeLocked(x), y);
        if (!v || !v->connReported) return;
      }
      traceLocked(kind, x, y);
    }
    auto d = op->delegate();
    if (!d) return;
    switch (kind) {
      case Kind::Disconnected: d->disconnectionWithUUID(y, op); break;
      case Kind::NearbyLost: d->nearbyUserGotLost(y, op); break;
      case Kind::ConnectFailed: d->didFailConnectingToUser(y); break;
      case Kind::SecureConnected: d->secureConnectionEstablishedWithUUID(y, op); break;
      default: break;
    }
  }

  void reportFailure(const Transfer& t, const Error& error) {
    std::shared_ptr<InMemoryOperator> op;
    {
      std::lock_guard lock(mutex);
      op = operatorLocked(t.from, t.fromSession);
      if (!op) return;
      traceLocked(kindFor(t.payload, Kind::MessageFailed, Kind::MeshFailed, Kind::ReachFailed), t.from, t.to, t.ids, error.domain + " " + std::to_string(error.code) + " " +
                                                 error.localizedDescription);
    }
    auto d = op->delegate();
    if (!d) return;
    // Messages fail with their error. Mesh content is handed back with the peer it was meant for
    // and without an error.
    if (t.payload == Payload::Message) {
      d->messageSendingFailed(t.message, op, error);
    } else {
      d->meshContentNotSent(t.content, t.to, op);
    }
  }

  // A fail-later transfer comes due (on the sender's queue).
  void resolveFailLater(std::uint64_t id) {
    Transfer t;
    {
      std::lock_guard lock(mutex);
      auto it = transfers.find(id);
      // The entry is removed and copied out under the lock, and the report made after the lock is
      // released.
      if (it == transfers.end()) return;  // already failed by a link loss
      t = std::move(it->second);
      transfers.erase(it);
    }
    reportFailure(t, t.failWith.value_or(sendTimeoutError()));
  }

  // A transfer arrives (on the receiver's queue): the receiver decodes and hears it, then the
  // sender hears that a message was sent.
  void deliver(std::uint64_t id) {
    Transfer t;
    std::shared_ptr<InMemoryOperator> receiver;
    {
      std::lock_guard lock(mutex);
      auto it = transfers.find(id);
      if (it == transfers.end()) return;
      t = std::move(it->second);
      // Once taken out, a later link loss can no longer fail this transfer; from here on it counts
      // as arrived.
      transfers.erase(it);
      Node* n = nodeLocked(t.to);
      if (n && isOpenLocked(*n)) receiver = n->open.lock();
    }
    // Runs before the sender's report is queued, so the receiver's delegate hears the message
    // before the sender's does.
    if (receiver) receive(receiver, t);
    if (t.payload != Payload::Message) return;  // mesh sends report only their failures
    std::lock_guard lock(mutex);
    Node* sender = nodeLocked(t.from);
    // A sender that has closed or reopened since the send gets no report for it.
    if (!sender || sender->session != t.fromSession) return;
    post(*sender, queues.sendOutcome, Duration::zero(), [t = std::move(t)](InMemoryNetworkCore& c) {
      std::shared_ptr<InMemoryOperator> op;
      {
        std::lock_guard l(c.mutex);
        op = c.operatorLocked(t.from, t.fromSession);
        if (!op) return;
        c.traceLocked(Kind::MessageDelivered, t.from, t.to, t.ids);
      }
      if (auto d = op->delegate()) d->messageHasBeenSent(t.message, op);
    });
  }

  // Decodes what arrived as a received packet is decoded; unusable packets are dropped silently.
  void receive(const std::shared_ptr<InMemoryOperator>& self, const Transfer& t) {
    const auto decoded = msgpack::decode(t.packet);
    const Map* packet = decoded ? decoded->ifMap() : nullptr;
    if (!packet) return;
    const Value* et = decoded->find("et");
    // A packet without "et" counts as a handshake and an "et" that is no integer as -1. Neither
    // matches a branch below, so both are ignored here.
    const std::int64_t entity = et ? et->toInt64().value_or(-1) : kEntityHandshake;
    const Value* ctValue = decoded->find("ct");
    const Map* ct = ctValue ? ctValue->ifMap() : nullptr;
    if (!ct) return;
    auto d = self->delegate();

    if (entity == kEntityMessage) {
      auto message = messageFromPacket(*ct, t);
      if (!message) return;
      {
        // The arrival is traced even when the receiver has no delegate to hear it.
        std::lock_guard lock(mutex);
        traceLocked(Kind::MessageReceived, t.to, t.from, message->identifier());
      }
      if (d) d->messageReceived(message, self);
    } else if (entity == kEntityMesh) {
      // The presence of "mesh" separates content from a reach confirmation, the same test
      // sendMeshLocked() uses to choose the payload.
      const bool isMesh = ct->count("mesh") != 0;
      {
        std::lock_guard lock(mutex);
        traceLocked(isMesh ? Kind::MeshReceived : Kind::ReachReceived, t.to, t.from, contentIds(*ct));
      }
      if (!d) return;
      if (isMesh) {
        d->meshContenthasBeenReceived(*ct, t.from);
      } else {
        d->meshReachConfirmationReceived(*ct);
      }
    }
  }

  // The received message as the link's receiving end builds it.
  static TWMessagePtr messageFromPacket(const Map& ct, const Transfer& t) {
    auto id = ct.find("id");
    // A message without a string id cannot be identified and is dropped.
    if (id == ct.end() || !id->second.ifString()) return nullptr;
    std::vector<Bytes> items;
    if (t.binary) {
      if (auto decoded = decodeTWData(*t.binary)) items = std::move(*decoded);
    }
    auto m = std::make_shared<TWMessage>(*id->second.ifString());
    // The presence of "pld", even with a nil value, marks a plain message, whose first binary item
    // is its data. Without it the message is encrypted: the first item is the encrypted payload
    // and an optional second one is the data.
    if (auto pld = ct.find("pld"); pld != ct.end()) {
      m->setOptions(SendingOptionDirect);
      if (const Map* dict = pld->second.ifMap()) m->setDictionary(*dict);
      if (!items.empty()) m->setData(items[0]);
    } else {
      m->setOptions(SendingOptionDirect | SendingOptionEncrypted);
      // The encrypted form needs at least its first item; without it the message is dropped.
      if (items.empty()) return nullptr;
      m->setEncryptedData(items[0]);
      if (items.size() > 1) m->setData(items[1]);
    }
    // Sender and receiver come from the transfer's two ends, since the packet itself does not
    // carry them.
    m->setSender(t.from);
    m->setSenderCRC(crc32(t.from));
    m->setReceiver(t.to);
    m->setReceiverCRC(crc32(t.to));
    return m;
  }

  // --- The key exchange ---

  void answerKeyRequest(std::string x, std::string y, std::uint64_t xSession, std::uint64_t epoch, Bytes request) {
    std::shared_ptr<InMemoryOperator> answering;
    platform::DeviceContext* device = nullptr;
    {
      std::lock_guard lock(mutex);
      // Runs on y's queue on behalf of x's connection. If that connection has ended or been
      // replaced since the request was sent, the request lapses unanswered.
      if (!connectionStillLocked(x, y, xSession, epoch)) return;
      Node* ny = nodeLocked(y);
      answering = ny->open.lock();
      device = ny->device;
    }
    const auto decoded = msgpack::decode(request);
    const Value* ct = decoded ? decoded->find("ct") : nullptr;
    const Value* rq = ct ? ct->find("rq") : nullptr;
    // Answers only a request of the form {"ct": {"rq": 1}}; anything else ends the exchange
    // without a trace.
    if (!answering || !rq || rq->toInt64() != 1) return;
    std::optional<std::string> bundle;
    if (TWEncryptionManager* em = answering->encryptionManager()) {
      // Bundle generation works with y as the current device, and with the network lock released.
      platform::DeviceScope scope(*device);
      bundle = em->generatePreKeyBundle();
    }
    std::lock_guard lock(mutex);
    // Without a bundle the attempt is traced as "no bundle" and the exchange ends; x gets no
    // report of it.
    traceLocked(Kind::KeyAnswered, y, x, {}, bundle ? "" : "no bundle");
    if (!bundle) return;
    Bytes response = msgpack::encode(
        Value(makeMap({{"et", kEntityHandshake}, {"ct", makeMap({{"rp", makeMap({{"type", 1}, {"key", *bundle}})}})}})));
    post(*nodeLocked(x), queues.connection, latencyLocked(x, y),
         [x, y, xSession, epoch, r = std::move(response)](InMemoryNetworkCore& c) {
           c.takeKeyResponse(x, y, xSession, epoch, r);
         });
  }

  void takeKeyResponse(const std::string& x, const std::string& y, std::uint64_t xSession, std::uint64_t epoch,
                       const Bytes& response) {
    std::shared_ptr<InMemoryOperator> op;
    platform::DeviceContext* device = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!connectionStillLocked(x, y, xSession, epoch)) return;
      op = operatorLocked(x, xSession);
      device = nodeLocked(x)->device;
    }
    const auto decoded = msgpack::decode(response);
    const Value* ct = decoded ? decoded->find("ct") : nullptr;
    const Value* rp = ct ? ct->find("rp") : nullptr;
    const Value* key = rp ? rp->find("key") : nullptr;
    TWEncryptionManager* em = op ? op->encryptionManager() : nullptr;
    if (!em || !key || !key->ifString()) return;
    bool built = false;
    {
      // The bundle is processed as device x, the side that asked, to build its session with y.
      platform::DeviceScope scope(*device);
      built = em->processReceivedSerializedPreKeyBundle(*key->ifString(), y);
    }
    bool report = false;
    {
      std::lock_guard lock(mutex);
      // Building took place without the lock, so a result for a connection that has since ended is
      // not recorded in the view of a newer one.
      if (!connectionStillLocked(x, y, xSession, epoch)) return;
      if (!built) {
        traceLocked(Kind::SecureConnected, x, y, {}, "no session built from the bundle");
        return;
      }
      PeerView* v = viewLocked(*nodeLocked(x), y);
      v->confirmedKey = true;
      // A connection is reported secure once by the exchange, even if two requests were under way
      // and both were answered.
      report = !v->secureReported;
      v->secureReported = true;
      if (report) traceLocked(Kind::SecureConnected, x, y);
    }
    if (auto d = op->delegate(); d && report) d->secureConnectionEstablishedWithUUID(y, op);
  }

  // Whether x's connection to y of `epoch` is still the reported one.
  bool connectionStillLocked(const std::string& x, const std::string& y, std::uint64_t xSession, std::uint64_t epoch) {
    // y's own session is not compared: when y closes, the refresh changes x's epoch, so the epoch
    // check catches that too.
    if (!sessionOpenLocked(x, xSession)) return false;
    PeerView* v = viewLocked(*nodeLocked(x), y);
    Node* ny = nodeLocked(y);
    return v && v->connReported && v->connEpoch == epoch && ny && isOpenLocked(*ny);
  }

  // --- Sends ---

  // Queues the transfer from x's open operator to y after the faults had their say. Answers the
  // refusing fault's error when a refuse fault applies. Lock held.
  // Takes `t` only when it goes out: a refused or dropped transfer is left to the caller.
  std::optional<std::optional<Error>> startTransferLocked(Node& nx, const std::string& y, Transfer& t) {
    // Filled in before the faults are looked at, because a refused mesh transfer is reported by
    // its from, to and session.
    t.from = nx.uuid;
    t.to = y;
    t.fromSession = nx.session;
    const std::optional<Fault> fault = takeFaultLocked(nx.uuid, y);
    // Refusal sets the outer optional. The inner one is the fault's own error and stays empty when
    // the fault names none, leaving the choice of a default to the caller.
    if (fault && fault->kind == Fault::Kind::Refuse) return fault->error;
    if (fault && fault->kind == Fault::Kind::Drop) {
      // A dropped send leaves only this trace entry. The empty result is the same as for a send
      // that went out, so the sender takes it for accepted and hears no outcome.
      traceLocked(kindFor(t.payload, Kind::MessageDropped, Kind::MeshDropped, Kind::ReachDropped), nx.uuid, y, t.ids);
      return std::nullopt;
    }
    // With 5 ms latency and a delay fault of 20 ms the send arrives after 25 ms. The latency is
    // read at the start, so a later setLatency() does not move it.
    Duration delay = latencyLocked(nx.uuid, y);
    if (fault && fault->kind == Fault::Kind::Delay) delay += fault->extraDelay;
    traceLocked(kindFor(t.payload, Kind::MessageSent, Kind::MeshSent, Kind::ReachSent), nx.uuid, y, t.ids);
    const std::uint64_t id = nextTransfer++;
    // Such a send is traced as sent and waits like any other, but its job goes to the sender's
    // queue and not to the receiver's, so the receiver never hears it.
    const bool failLater = fault && fault->kind == Fault::Kind::FailLater;
    if (failLater) t.failWith = fault->error.value_or(sendTimeoutError());
    // The transfer is stored before its job is queued, so the job has an entry to find.
    transfers.emplace(id, std::move(t));
    if (failLater) {
      post(nx, queues.sendOutcome, delay, [id](InMemoryNetworkCore& c) { c.resolveFailLater(id); });
    } else {
      post(*nodeLocked(y), queues.received, delay, [id](InMemoryNetworkCore& c) { c.deliver(id); });
    }
    return std::nullopt;
  }

  void sendMeshLocked(Node& nx, const Map& content, const std::string& y) {
    PeerView* v = viewLocked(nx, y);
    // Mesh content goes only over a reported connection; for any other peer the call does nothing
    // and reports nothing.
    if (!v || !v->connReported) return;
    Transfer t;
    t.payload = content.count("mesh") ? Payload::Mesh : Payload::Reach;
    t.ids = contentIds(content);
    t.content = content;
    t.packet = encodeMeshPacket(content);
    if (auto refused = startTransferLocked(nx, y, t)) {
      // A refused transfer has not been moved from, so it still holds the content to hand back.
      postFailureLocked(nx, std::move(t), refused->value_or(receiverUnavailableError()));
    }
  }
};

// --- InMemoryNetwork ---

InMemoryNetwork::InMemoryNetwork(platform::sim::SimWorld& world, std::uint64_t seed)
    : world_(world), core_(std::make_shared<InMemoryNetworkCore>(world, seed)) {}

InMemoryNetwork::~InMemoryNetwork() {
  std::lock_guard lock(core_->mutex);
  // A queued job that has already locked its weak reference can keep the core alive a little
  // longer; it then finds no transfer left to deliver.
  core_->transfers.clear();
}

void InMemoryNetwork::setReportQueues(const ReportQueues& queues) {
  std::lock_guard lock(core_->mutex);
  core_->queues = queues;
}

// Adds the node closed and unlinked. A UUID or device can be a member only once; a second join
// throws std::logic_error and changes nothing.
void InMemoryNetwork::join(platform::DeviceContext& device, const std::string& uuid, NodeSettings settings) {
  std::lock_guard lock(core_->mutex);
  for (const auto& [u, n] : core_->nodes) {
    if (u == uuid || n.device == &device) throw std::logic_error("InMemoryNetwork: " + uuid + " joined twice");
  }
  Node n;
  n.device = &device;
  n.uuid = uuid;
  n.settings = settings;
  core_->nodes.emplace(uuid, std::move(n));
}

std::string InMemoryNetwork::addDevice(const std::string& name, NodeSettings settings) {
  std::string uuid;
  {
    // The lock covers the random engine and is released before join(), which takes it again; the
    // mutex is not recursive.
    std::lock_guard lock(core_->mutex);
    uuid = Uuid::random(core_->rng).lowercaseString();
  }
  join(world_.addDevice(name), uuid, settings);
  return uuid;
}

void InMemoryNetwork::leave(const std::string& uuid) {
  std::lock_guard lock(core_->mutex);
  Node* n = core_->nodeLocked(uuid);
  if (!n) return;
  // Must come before the links are erased: the close finds the peers to notify through them.
  core_->closeLocked(*n);
  for (auto it = core_->links.begin(); it != core_->links.end();) {
    it = (it->first.first == uuid || it->first.second == uuid) ? core_->links.erase(it) : std::next(it);
  }
  for (auto it = core_->faults.begin(); it != core_->faults.end();) {
    it = (it->first.first == uuid || it->first.second == uuid) ? core_->faults.erase(it) : std::next(it);
  }
  // Drops what the peers remembered, so that a device joining later under the same UUID is new to
  // them.
  for (auto& [u, other] : core_->nodes) other.views.erase(uuid);
  core_->nodes.erase(uuid);
}

platform::DeviceContext& InMemoryNetwork::device(const std::string& uuid) const {
  std::lock_guard lock(core_->mutex);
  Node* n = core_->nodeLocked(uuid);
  if (!n) throw std::logic_error("InMemoryNetwork: no node " + uuid);
  return *n->device;
}

std::string InMemoryNetwork::nameOf(const std::string& uuid) const {
  std::lock_guard lock(core_->mutex);
  Node* n = core_->nodeLocked(uuid);
  return n ? n->device->name() : "?";
}

void InMemoryNetwork::setNodeSettings(const std::string& uuid, NodeSettings settings) {
  std::lock_guard lock(core_->mutex);
  if (Node* n = core_->nodeLocked(uuid)) n->settings = settings;
}

// The operator starts closed. Several can exist for one UUID, but openTransactions() leaves one of
// them open at a time.
std::shared_ptr<InMemoryOperator> InMemoryNetwork::makeOperator(const std::string& uuid) {
  return InMemoryNetworkCore::newOperator(core_, uuid);
}

std::function<std::vector<MessageOperatorPtr>(ConnectionMode)> InMemoryNetwork::operatorFactory(
    const std::string& uuid) {
  // Holds the core weakly, so a stored factory does not keep the network alive. The mode is
  // ignored: any mode gets one fresh operator.
  return [w = std::weak_ptr<InMemoryNetworkCore>(core_), uuid](ConnectionMode) {
    return std::vector<MessageOperatorPtr>{InMemoryNetworkCore::newOperator(w, uuid)};
  };
}

std::shared_ptr<InMemoryOperator> InMemoryNetwork::openOperator(const std::string& uuid) const {
  std::lock_guard lock(core_->mutex);
  Node* n = core_->nodeLocked(uuid);
  return n && n->openRaw ? n->open.lock() : nullptr;
}

void InMemoryNetwork::link(const std::string& a, const std::string& b, LinkOptions options) {
  std::lock_guard lock(core_->mutex);
  if (a == b || !core_->nodeLocked(a) || !core_->nodeLocked(b)) {
    throw std::logic_error("InMemoryNetwork: cannot link " + a + " and " + b);
  }
  // Linking a pair again replaces its options but keeps the on-demand flag and adds no second
  // link-up entry. The refresh then reports whatever the new options changed.
  auto [it, added] = core_->links.try_emplace(pairKey(a, b));
  it->second.options = options;
  if (added) core_->traceLocked(Kind::LinkUp, a, b);
  core_->refreshPairLocked(a, b);
}

void InMemoryNetwork::unlink(const std::string& a, const std::string& b) {
  std::lock_guard lock(core_->mutex);
  // Erasing the link also forgets an on-demand connect, so after relinking a link without the
  // connection option has to be connected again.
  if (core_->links.erase(pairKey(a, b)) == 0) return;
  core_->traceLocked(Kind::LinkDown, a, b);
  core_->refreshPairLocked(a, b);
}

void InMemoryNetwork::unlinkAll() {
  std::lock_guard lock(core_->mutex);
  // The links are taken out together before any pair is refreshed, so no refresh sees a
  // half-removed network.
  auto links = std::move(core_->links);
  core_->links.clear();
  for (const auto& [key, l] : links) {
    core_->traceLocked(Kind::LinkDown, key.first, key.second);
    core_->refreshPairLocked(key.first, key.second);
  }
}

bool InMemoryNetwork::linked(const std::string& a, const std::string& b) const {
  std::lock_guard lock(core_->mutex);
  return core_->linkLocked(a, b) != nullptr;
}

std::vector<std::string> InMemoryNetwork::neighbours(const std::string& uuid) const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> out;
  for (const auto& [key, l] : core_->links) {
    if (key.first == uuid) out.push_back(key.second);
    if (key.second == uuid) out.push_back(key.first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void InMemoryNetwork::setLatency(const std::string& a, const std::string& b, Duration latency) {
  std::lock_guard lock(core_->mutex);
  // Applies to what is queued from now on; reports and transfers already waiting keep their delay.
  // An unknown pair is ignored.
  if (Link* l = core_->linkLocked(a, b)) l->options.latency = latency;
}

void InMemoryNetwork::linkLine(const std::vector<std::string>& uuids, LinkOptions options) {
  // Written as i + 1 < size, not i < size - 1, which would wrap around for an empty list. Three
  // UUIDs give two links.
  for (std::size_t i = 0; i + 1 < uuids.size(); ++i) link(uuids[i], uuids[i + 1], options);
}

// Fills the grid row by row and links each entry to its right and lower neighbour where there is
// one. Five UUIDs in 3 columns give 0-1, 0-3, 1-2, 1-4 and 3-4; entry 2 ends its row and has
// nothing below it.
void InMemoryNetwork::linkGrid(const std::vector<std::string>& uuids, std::size_t columns, LinkOptions options) {
  if (columns == 0) throw std::logic_error("InMemoryNetwork: a grid needs columns");
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    if ((i + 1) % columns != 0 && i + 1 < uuids.size()) link(uuids[i], uuids[i + 1], options);
    if (i + columns < uuids.size()) link(uuids[i], uuids[i + columns], options);
  }
}

void InMemoryNetwork::linkRandom(const std::vector<std::string>& uuids, double extraLinkProbability,
                                 std::uint64_t seed, LinkOptions options) {
  // Raw engine output only, so that the same seed gives the same graph with any standard library.
  std::mt19937_64 gen(seed);
  std::vector<std::string> order = uuids;
  // Shuffles the order by swapping each position, from the last down, with one drawn from those up
  // to and including it.
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[gen() % i]);
  // Links each entry to one that comes earlier in the shuffled order. This gives a tree of n - 1
  // links, so the graph is connected even with an extra probability of 0.
  for (std::size_t i = 1; i < order.size(); ++i) link(order[i], order[gen() % i], options);
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    for (std::size_t j = i + 1; j < uuids.size(); ++j) {
      // Keeps the top 53 bits and scales them by 2^-53, giving a value from 0 up to but not
      // including 1. A probability of 0 thus adds no link and 1 links every remaining pair. The
      // draw is made before the linked test, so existing links do not shift the sequence.
      const double draw = static_cast<double>(gen() >> 11) * 0x1.0p-53;
      if (draw < extraLinkProbability && !linked(uuids[i], uuids[j])) link(uuids[i], uuids[j], options);
    }
  }
}

void InMemoryNetwork::setLinkFault(const std::string& from, const std::string& to, std::optional<Fault> fault) {
  std::lock_guard lock(core_->mutex);
  // An empty fault ends the persistent one; faults queued by faultNextSends() are not touched. The
  // opposite direction has its own entry.
  core_->faults[{from, to}].persistent = std::move(fault);
}

void InMemoryNetwork::faultNextSends(const std::string& from, const std::string& to, Fault fault,
                                     std::size_t count) {
  std::lock_guard lock(core_->mutex);
  auto& f = core_->faults[{from, to}];
  // Appends to faults still waiting. Messages, mesh content and confirmations each use one up; the
  // key exchange does not, as it starts no transfer.
  for (std::size_t i = 0; i < count; ++i) f.next.push_back(fault);
}

std::size_t InMemoryNetwork::inFlight() const {
  std::lock_guard lock(core_->mutex);
  // Counts sends that wait for arrival or for a fail-later outcome. Refused and dropped sends
  // never enter the table.
  return core_->transfers.size();
}

std::vector<TraceEntry> InMemoryNetwork::trace() const {
  std::lock_guard lock(core_->mutex);
  return core_->entries;
}

std::vector<TraceEntry> InMemoryNetwork::trace(const std::string& uuid) const {
  std::lock_guard lock(core_->mutex);
  std::vector<TraceEntry> out;
  for (const auto& e : core_->entries) {
    if (e.device == uuid) out.push_back(e);
  }
  return out;
}

std::size_t InMemoryNetwork::count(const std::string& uuid, Kind kind) const {
  std::lock_guard lock(core_->mutex);
  // Scans the whole trace and works for any kind; counters() looks its numbers up but covers only
  // the kinds countLocked() knows.
  return static_cast<std::size_t>(std::count_if(core_->entries.begin(), core_->entries.end(),
                                                [&](const TraceEntry& e) { return e.device == uuid && e.kind == kind; }));
}

DeviceCounters InMemoryNetwork::counters(const std::string& uuid) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->counters.find(uuid);
  return it == core_->counters.end() ? DeviceCounters{} : it->second;
}

std::string InMemoryNetwork::describe() const {
  std::lock_guard lock(core_->mutex);
  auto name = [&](const std::string& uuid) {
    Node* n = core_->nodeLocked(uuid);
    // A device that has left is shown by its UUID, since its name went with the node.
    return n ? n->device->name() : uuid;
  };
  std::ostringstream out;
  out << "in-memory network trace (" << core_->entries.size() << " entries)\n";
  for (const auto& e : core_->entries) {
    char at[32];
    // Aligns the times in a column: 1500 microseconds print as "1.500 ms", padded on the left to
    // ten characters before the unit.
    std::snprintf(at, sizeof at, "%10.3f ms", std::chrono::duration<double, std::milli>(e.at).count());
    out << at << "  " << name(e.device) << "  " << traceKindName(e.kind);
    if (!e.peer.empty()) out << "  ~ " << name(e.peer);
    if (!e.id.empty()) out << "  " << e.id;
    if (!e.detail.empty()) out << "  (" << e.detail << ")";
    out << '\n';
  }
  return out.str();
}

void InMemoryNetwork::clearTrace() {
  std::lock_guard lock(core_->mutex);
  // Entries and counters are cleared together to keep them in step. Sends in flight go on and
  // appear in the new trace with their later events only.
  core_->entries.clear();
  core_->counters.clear();
}

std::ostream& operator<<(std::ostream& os, const InMemoryNetwork& network) { return os << network.describe(); }

// --- InMemoryOperator ---

InMemoryOperator::InMemoryOperator(Passkey, std::weak_ptr<InMemoryNetworkCore> core, std::string uuid)
    : core_(std::move(core)), uuid_(std::move(uuid)) {}

InMemoryOperator::~InMemoryOperator() {
  // The core is locked into a variable declared before the lock guard, so the mutex is released
  // before this reference to the core goes.
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  // Destroying the open operator closes it as closeTransactions() does, so peers hear the loss.
  // One that has been replaced leaves the node alone.
  if (Node* n = core->openNodeLocked(this)) core->closeLocked(*n);
}

bool InMemoryOperator::isOpen() const {
  auto core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  return core->openNodeLocked(this) != nullptr;
}

std::vector<std::string> InMemoryOperator::availableContactsUUIDs() {
  std::vector<std::string> out;
  auto core = core_.lock();
  if (!core) return out;
  std::lock_guard lock(core->mutex);
  if (Node* n = core->openNodeLocked(this)) {
    for (const auto& [peer, v] : n->views) {
      // Lists connections that have been reported; a peer whose report still waits out the latency
      // is not yet included.
      if (v.connReported) out.push_back(peer);
    }
  }
  return out;
}

std::vector<std::string> InMemoryOperator::allDetectedContactsUUIDs() {
  std::vector<std::string> out;
  auto core = core_.lock();
  if (!core) return out;
  std::lock_guard lock(core->mutex);
  if (Node* n = core->openNodeLocked(this)) {
    for (const auto& [peer, v] : n->views) {
      if (v.connReported || v.nearReported) out.push_back(peer);
    }
  }
  return out;
}

bool InMemoryOperator::worksUnderStatus(NetworkOptions status) {
  NodeSettings settings;
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->mutex);
    if (Node* n = core->nodeLocked(uuid_)) settings = n->settings;
  }
  // The required bits must all be set: with 011 required, status 001 fails and 111 passes. No
  // required bits means any status will do. Default settings apply when the device has not joined
  // or the network is gone.
  return (status & settings.requiredStatus) == settings.requiredStatus;
}

std::uint64_t InMemoryOperator::maximumMeshPayloadSize() {
  NodeSettings settings;
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->mutex);
    if (Node* n = core->nodeLocked(uuid_)) settings = n->settings;
  }
  return settings.maximumMeshPayloadSize;
}

void InMemoryOperator::openTransactions() {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  Node* n = core->nodeLocked(uuid_);
  if (!n) {
    LogError("InMemory: operator of %@ opened, but no such device joined", uuid_);
    return;
  }
  // Opening twice is harmless: peers hear no loss and the session stays the same.
  if (n->openRaw == this) return;
  // Peers first get the loss of the old operator queued, then a new connection after the link's
  // latency.
  core->closeLocked(*n);  // a newer operator of the node takes over
  n->openRaw = this;
  n->open = std::static_pointer_cast<InMemoryOperator>(shared_from_this());
  ++n->session;
  // Comes last, because the refresh must find the node open and carrying its new session number.
  core->refreshNeighboursLocked(uuid_);
}

void InMemoryOperator::closeTransactions() {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  if (Node* n = core->openNodeLocked(this)) core->closeLocked(*n);
}

void InMemoryOperator::connectToPeerWithUUID(const std::string& uuid) {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  Node* n = core->openNodeLocked(this);
  if (!n) return;
  // A peer out of reach is answered with a queued failure report, so the caller's delegate is not
  // called from within this call.
  if (!core->nearbyNowLocked(uuid_, uuid)) {
    core->post(*n, core->queues.nearby, Duration::zero(), [x = uuid_, y = uuid, s = n->session](InMemoryNetworkCore& c) {
      c.reportSimple(Kind::ConnectFailed, x, y, s);
    });
    return;
  }
  // The nearby check above has established that the link exists. If the pair is already connected,
  // the refresh finds no change and nothing is reported.
  core->linkLocked(uuid_, uuid)->onDemandConnected = true;
  core->refreshPairLocked(uuid_, uuid);
}

void InMemoryOperator::disconnectFromPeerWithUUID(const std::string& uuid) {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  Link* l = core->openNodeLocked(this) ? core->linkLocked(uuid_, uuid) : nullptr;
  if (!l) return;
  // Ends an on-demand connection for both ends. A link with the connection option stays connected,
  // and nothing is reported.
  l->onDemandConnected = false;
  core->refreshPairLocked(uuid_, uuid);
}

bool InMemoryOperator::sendMessage(const TWMessagePtr& message, std::optional<Error>& error) {
  auto core = core_.lock();
  if (!core || !message) {
    error = receiverUnavailableError();
    return false;
  }
  std::lock_guard lock(core->mutex);
  Node* n = core->openNodeLocked(this);
  const std::optional<std::string>& to = message->receiver();
  PeerView* v = n && to ? core->viewLocked(*n, *to) : nullptr;
  // The view counts, not the link: until the connection has been reported to this operator, a send
  // is refused even if the link is up.
  if (!v || !v->connReported) {
    error = receiverUnavailableError();
    core->traceLocked(Kind::MessageRefused, uuid_, to.value_or(""), message->identifier(), "no connection");
    return false;
  }

  // The packet as the receiver reads it: an absent dictionary travels as nil, so the plain form
  // stays recognisable; an encrypted message without payload carries an empty first item.
  Map ct = makeMap({{"id", message->identifier()}});
  std::vector<Bytes> items;
  if (message->encrypted()) {
    // The item order is what messageFromPacket() relies on: the encrypted payload comes first, any
    // data after it.
    items.push_back(message->encryptedData().value_or(Bytes{}));
  } else {
    ct["pld"] = message->dictionary() ? Value(*message->dictionary()) : Value();
  }
  if (message->data()) items.push_back(*message->data());

  Transfer t;
  t.payload = Payload::Message;
  t.message = message;
  t.ids = message->identifier();
  t.packet = msgpack::encode(Value(makeMap({{"et", kEntityMessage}, {"ct", std::move(ct)}})));
  t.binary = createTWEncodedData(items);
  if (auto refused = core->startTransferLocked(*n, *to, t)) {
    // The fault's own error is passed on as it is, so it is empty when the fault names none.
    error = *refused;
    core->traceLocked(Kind::MessageRefused, uuid_, *to, message->identifier(), "refuse fault");
    return false;
  }
  // True means accepted, not delivered: a dropped message also ends here, and other outcomes come
  // later through the delegate.
  return true;
}

std::int64_t InMemoryOperator::forwardMeshContent(const Map& content) {
  auto core = core_.lock();
  if (!core) return 0;
  std::lock_guard lock(core->mutex);
  Node* n = core->openNodeLocked(this);
  if (!n) return 0;
  std::vector<std::string> peers;
  for (const auto& [peer, v] : n->views) {
    if (v.connReported) peers.push_back(peer);
  }
  for (const auto& peer : peers) core->sendMeshLocked(*n, content, peer);
  // The number of connected peers the content was offered to, including those whose send a fault
  // refused or dropped.
  return static_cast<std::int64_t>(peers.size());
}

void InMemoryOperator::forwardMeshContentToUUID(const Map& content, const std::string& uuid) {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  if (Node* n = core->openNodeLocked(this)) core->sendMeshLocked(*n, content, uuid);
}

void InMemoryOperator::establishSecureConnectionWithUUID(const std::string& uuid) {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(core->mutex);
  Node* n = core->openNodeLocked(this);
  PeerView* v = n ? core->viewLocked(*n, uuid) : nullptr;
  if (!v || !v->connReported) return;
  v->needsKey = true;
  const std::uint64_t session = n->session;
  // The session is known already, so the secure report is repeated from the queue without a new
  // exchange.
  if (v->confirmedKey) {
    core->post(*n, core->queues.connection, Duration::zero(), [x = uuid_, y = uuid, session](InMemoryNetworkCore& c) {
      c.reportSimple(Kind::SecureConnected, x, y, session);
    });
    return;
  }
  core->traceLocked(Kind::KeyRequested, uuid_, uuid);
  Bytes request = msgpack::encode(Value(makeMap({{"et", kEntityHandshake}, {"ct", makeMap({{"rq", 1}})}})));
  // The node exists as long as the view says connected: leave() closes it, which clears that flag,
  // under the same lock.
  Node* peer = core->nodeLocked(uuid);
  // The request takes one link latency to reach the peer and the answer another, so at 10 ms the
  // secure report comes after about 20 ms. The epoch ties both halves to this connection.
  core->post(*peer, core->queues.connection, core->latencyLocked(uuid_, uuid),
             [x = uuid_, y = uuid, session, epoch = v->connEpoch, r = std::move(request)](InMemoryNetworkCore& c) {
               c.answerKeyRequest(x, y, session, epoch, r);
             });
}

}  // namespace tw::sim
