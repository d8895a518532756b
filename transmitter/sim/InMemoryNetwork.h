#pragma once
// An in-memory transport that joins the operators of simulated devices (platform/sim/SimWorld.h)
// without a radio, for tests and the demo.
//
// Model. Each device joins the network with its user UUID (a node). Links join pairs of nodes and
// can be set up, changed and torn down at any time; a link reports as a connection by itself
// (automatic mode) and/or as a nearby sighting that connectToPeerWithUUID turns into a connection
// (on-demand mode). A node's InMemoryOperator is open between openTransactions and
// closeTransactions; a connection exists while the link does and both ends are open.
//
// Queues. Operators answer their calls at once and report later, on the devices' queues (the
// receiving device's main or global queue, see ReportQueues), so reports run only when the world
// runs. Every report for an end is made with that end's operator; a report whose reason is gone by
// the time it runs (link torn down, operator closed, network destroyed) is skipped. Each end's
// encryption-manager calls run on that end's queues, with its device current.
//
// Wire. A message crosses as bytes: a MessagePack packet {"et": 1, "ct": {"id", "pld"}} (no
// "pld" when end-to-end encrypted) and a binary part, the encoded-data container of the encrypted
// payload and/or the data. Mesh content and reach confirmations cross as {"et": 3, "ct": content},
// the key exchange as {"et": 0, ...}. The receiver builds the message from the bytes; its sender
// and receiver are the link's two users, never names the packet carries.
//
// Outcomes. Every send the operator accepts ends in exactly one report to the sender (sent, or
// failed, or mesh content not sent), unless a drop fault swallows it or the sender's operator
// closes first. A link that goes down fails the sends still in flight over it at once, from the
// sender's view, with linkLostError(), before the disconnection is reported.
//
// Threads: the network and its operators may be called from any thread (one lock guards the
// state; no delegate is called while it is held); in a simulation everything runs on the driving
// thread. Lifetime: create the network after the SimWorld and destroy it first; operators that
// outlive it answer as closed. Leave a node before removing its device from the world.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "platform/DeviceContext.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/MessageOperator.h"

namespace tw::sim {

using platform::Duration;

// Errors the in-memory operators report.
Error receiverUnavailableError();  // "TWTransmitter" 10 "The receiver user is not available."
Error interfaceNeedsEnablingError();  // "TWTransmitter" 7 "The bluetooth interface needs to be enabled."
Error linkLostError();  // "BLEManager" 205 "Initial connection not completed"
Error sendTimeoutError();  // "BLEManager" 204 "Writing timeout" (the default of a fail-later fault)

// Which queue of a device a kind of report arrives on.
enum class ReportQueue { Main, Global };

struct ReportQueues {
  ReportQueue received = ReportQueue::Global;    // messageReceived, mesh content, reach confirmations
  ReportQueue sendOutcome = ReportQueue::Main;   // messageHasBeenSent, messageSendingFailed, meshContentNotSent
  ReportQueue connection = ReportQueue::Global;  // connections, disconnections, the key exchange
  ReportQueue nearby = ReportQueue::Main;        // nearby detected and lost, didFailConnectingToUser
};

struct LinkOptions {
  bool connection = true;  // reports as a connection by itself
  bool nearby = false;     // reports as a nearby sighting; connectToPeerWithUUID connects
  // One way, for every packet over the link and for the connection and sighting reports.
  Duration latency = std::chrono::milliseconds(10);
};

// What happens to a send (message or mesh content) from one node to another.
struct Fault {
  enum class Kind {
    Drop,       // accepted, then nothing: no delivery, no report
    FailLater,  // accepted, not delivered; after the latency the sender hears `error`
    Delay,      // delivered `extraDelay` later than the link's latency
    Refuse,     // sendMessage answers false with `error`; mesh content: meshContentNotSent at once (queued)
  };
  Kind kind = Kind::Drop;
  Duration extraDelay{};
  std::optional<Error> error;

  static Fault drop() { return {Kind::Drop, {}, std::nullopt}; }
  static Fault failLater(Error e = sendTimeoutError()) { return {Kind::FailLater, {}, std::move(e)}; }
  static Fault delay(Duration extra) { return {Kind::Delay, extra, std::nullopt}; }
  static Fault refuse(std::optional<Error> e = receiverUnavailableError()) { return {Kind::Refuse, {}, std::move(e)}; }
};

// How a node's operators answer the capability questions. A transmitter enables its operator only
// when worksUnderStatus accepts its device's network bits; in a simulation the Bluetooth bit comes
// from a powered radio (platform/ble/sim/SimRadio.h attached to the device), or set requiredStatus
// to 0 to work under any bits.
struct NodeSettings {
  // worksUnderStatus is true when every one of these bits is set (like Bluetooth: bit 8).
  NetworkOptions requiredStatus = NetworkOptionBluetooth;
  std::uint64_t maximumMeshPayloadSize = 65536;
};

// One line of what crossed the network, with the virtual time it happened at.
struct TraceEntry {
  enum class Kind {
    LinkUp, LinkDown,
    Connected, Disconnected, NearbyDetected, NearbyLost, ConnectFailed,
    MessageSent,       // accepted by sendMessage (device: the sender)
    MessageRefused,    // sendMessage answered false
    MessageDropped,    // swallowed by a drop fault
    MessageReceived,   // reported to the receiver (device: the receiver)
    MessageDelivered,  // messageHasBeenSent reported to the sender
    MessageFailed,     // messageSendingFailed reported to the sender
    MeshSent, MeshDropped, MeshReceived, MeshFailed,  // mesh content (with "mesh")
    ReachSent, ReachDropped, ReachReceived, ReachFailed,  // reach confirmations (without "mesh")
    KeyRequested, KeyAnswered, SecureConnected,
  };
  Duration at{};
  Kind kind{};
  std::string device;  // user UUID of the device it happened on
  std::string peer;    // the other end, when there is one
  std::string id;      // message id, mesh packet ids (comma-separated) or the confirmed id
  std::string detail;  // error text and the like
};

const char* traceKindName(TraceEntry::Kind kind);

// Per device: what the trace holds since the last clearTrace (kept as it grows).
struct DeviceCounters {
  std::size_t messagesSent = 0, messagesRefused = 0, messagesDropped = 0, messagesReceived = 0,
              messagesDelivered = 0, messagesFailed = 0;
  std::size_t meshSent = 0, meshReceived = 0, meshFailed = 0;
  std::size_t reachSent = 0, reachReceived = 0, reachFailed = 0;
};

class InMemoryOperator;
struct InMemoryNetworkCore;

class InMemoryNetwork {
 public:
  // `seed` makes the UUIDs of addDevice() and nothing else.
  explicit InMemoryNetwork(platform::sim::SimWorld& world, std::uint64_t seed = 1);
  ~InMemoryNetwork();  // in-flight work is dropped; its operators answer as closed from then on
  InMemoryNetwork(const InMemoryNetwork&) = delete;
  InMemoryNetwork& operator=(const InMemoryNetwork&) = delete;

  platform::sim::SimWorld& world() const { return world_; }
  void setReportQueues(const ReportQueues& queues);

  // --- Nodes ---
  // Joins `device` as the user `uuid` (a device joins once; a UUID names one device).
  void join(platform::DeviceContext& device, const std::string& uuid, NodeSettings settings = {});
  // Adds a device named `name` to the world and joins it with a new lowercase UUID (from the
  // network's seed); answers the UUID.
  std::string addDevice(const std::string& name, NodeSettings settings = {});
  // Tears down the node's links and forgets it; its operators answer as closed.
  void leave(const std::string& uuid);
  platform::DeviceContext& device(const std::string& uuid) const;
  std::string nameOf(const std::string& uuid) const;  // the device's name ("?" when unknown)
  // Takes effect for the node's operators at once.
  void setNodeSettings(const std::string& uuid, NodeSettings settings);

  // A new, closed operator of the node (it opens with openTransactions).
  std::shared_ptr<InMemoryOperator> makeOperator(const std::string& uuid);
  // The transmitter's operator seam (TransmitterComponents::makeOperators): one new operator of
  // the node per start, in either connection mode.
  std::function<std::vector<MessageOperatorPtr>(ConnectionMode)> operatorFactory(const std::string& uuid);
  // The node's open operator, if any.
  std::shared_ptr<InMemoryOperator> openOperator(const std::string& uuid) const;

  // --- Links (symmetric) ---
  // Sets up the link, or changes the options of an existing one (a latency change applies to
  // later sends; turning `connection` or `nearby` off reports the loss).
  void link(const std::string& a, const std::string& b, LinkOptions options = {});
  void unlink(const std::string& a, const std::string& b);
  void unlinkAll();
  bool linked(const std::string& a, const std::string& b) const;
  std::vector<std::string> neighbours(const std::string& uuid) const;  // sorted
  void setLatency(const std::string& a, const std::string& b, Duration latency);

  // --- Topologies over the given nodes (links added to those that exist) ---
  void linkLine(const std::vector<std::string>& uuids, LinkOptions options = {});
  // Row by row, `columns` per row; each node linked to its right and lower neighbours.
  void linkGrid(const std::vector<std::string>& uuids, std::size_t columns, LinkOptions options = {});
  // A connected random graph: a random spanning tree, then every other pair with the given
  // probability. The same seed gives the same links.
  void linkRandom(const std::vector<std::string>& uuids, double extraLinkProbability, std::uint64_t seed,
                  LinkOptions options = {});

  // --- Faults on sends from `from` to `to` (messages and mesh content alike) ---
  // Every send until cleared (nullopt).
  void setLinkFault(const std::string& from, const std::string& to, std::optional<Fault> fault);
  // The next `count` sends, before the link fault.
  void faultNextSends(const std::string& from, const std::string& to, Fault fault, std::size_t count = 1);

  // --- What happened ---
  std::size_t inFlight() const;  // accepted sends not yet delivered or failed
  std::vector<TraceEntry> trace() const;
  std::vector<TraceEntry> trace(const std::string& uuid) const;  // entries on that device
  std::size_t count(const std::string& uuid, TraceEntry::Kind kind) const;
  DeviceCounters counters(const std::string& uuid) const;
  // The trace, one line per entry ("   10.000 ms  A  message-received  <- B  id"), for failures:
  // SCOPED_TRACE(network.describe()).
  std::string describe() const;
  void clearTrace();

 private:
  platform::sim::SimWorld& world_;
  std::shared_ptr<InMemoryNetworkCore> core_;
};

std::ostream& operator<<(std::ostream& os, const InMemoryNetwork& network);

// One node's transport operator. Built by InMemoryNetwork::makeOperator; owned by whoever uses it
// (the transmitter). Calls from any thread; reports as the file comment says.
class InMemoryOperator final : public MessageOperator {
 public:
  struct Passkey {
   private:
    Passkey() = default;
    friend struct InMemoryNetworkCore;
  };
  InMemoryOperator(Passkey, std::weak_ptr<InMemoryNetworkCore> core, std::string uuid);
  ~InMemoryOperator() override;

  // The node this operator belongs to (its sessionUUID is the transmitter's business).
  const std::string& userUUID() const { return uuid_; }
  bool isOpen() const;

  // Users whose connection this operator has reported (and not yet the loss), in UUID order.
  std::vector<std::string> availableContactsUUIDs() override;
  // Those and the nearby users it has reported.
  std::vector<std::string> allDetectedContactsUUIDs() override;
  bool worksUnderStatus(NetworkOptions status) override;
  // On-demand: connects to a nearby user (reported later to both ends) or reports
  // didFailConnectingToUser when the user is not nearby.
  void connectToPeerWithUUID(const std::string& uuid) override;
  void disconnectFromPeerWithUUID(const std::string& uuid) override;
  // True when the receiver is a connected user and no refuse fault applies; false with an error
  // otherwise (receiverUnavailableError() when closed, without receiver or without connection).
  bool sendMessage(const TWMessagePtr& message, std::optional<Error>& error) override;
  bool availableForMesh() override { return true; }
  // To every connected user; answers their number.
  std::int64_t forwardMeshContent(const Map& content) override;
  Error enableInterfaceError() override { return interfaceNeedsEnablingError(); }
  // To one connected user; nothing (and no report) for any other UUID.
  void forwardMeshContentToUUID(const Map& content, const std::string& uuid) override;
  // Asks a connected user for its pre-key bundle and builds the session from it; reports
  // secureConnectionEstablishedWithUUID when the session exists (at once when it already does,
  // on every call). The answering side reports nothing: it gets its session from the first
  // message, or by asking in turn.
  void establishSecureConnectionWithUUID(const std::string& uuid) override;
  void openTransactions() override;
  void closeTransactions() override;  // reports nothing to this operator; the peers hear the loss
  std::uint64_t maximumMeshPayloadSize() override;

 private:
  std::weak_ptr<InMemoryNetworkCore> core_;
  const std::string uuid_;
};

}  // namespace tw::sim
