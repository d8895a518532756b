#pragma once
// Every error domain and code the library reports to its host (an Error's domain, code and
// localizedDescription; foundation/Error.h), one line each. Refusals come back from the send call;
// later failures come through the delegate (didFailForPacket, didFailConnectingToUser) and
// interface states as events (didOccurEvent, with the code and the description).

#include <cstdint>

namespace tw {

// ---- "Tarnwick transmitter": the transmitter's refusals and failures -------------------------
inline constexpr const char* kTransmitterErrorDomain = "Tarnwick transmitter";
namespace transmitter_error {
inline constexpr std::int64_t kNothingToSend = 50000;        // neither a dictionary nor data was given
inline constexpr std::int64_t kContradictoryOptions = 50001;  // encrypted broadcast, a receiver on a broadcast, mesh to oneself
inline constexpr std::int64_t kNotAvailable = 50003;  // data alone with mesh options; a secure link to a user not nearby
inline constexpr std::int64_t kDirectSendFailed = 50004;  // not delivered: no medium, failed twice, stopped, not encodable, not taken by the mesh
inline constexpr std::int64_t kNoSession = 50008;      // no end-to-end session with the receiver (or the gateway), or no transmission type
inline constexpr std::int64_t kGatewaySendFailed = 50020;   // a gateway message failed; its cause is in the description
inline constexpr std::int64_t kOnDemandOnly = 50021;        // an operation of on-demand mode outside it
inline constexpr std::int64_t kConnectionNotMade = 50023;   // on-demand connection: limit reached, user not nearby, not established
inline constexpr std::int64_t kDirectOnlyOnDemand = 50024;  // on-demand mode sends direct messages only
inline constexpr std::int64_t kDataDirectoryInUse = 50025;  // (event) another process holds the data directory: not started
}  // namespace transmitter_error

// ---- "TWTransmitter": interface states and operator failures ----------------------------------
inline constexpr const char* kInterfaceErrorDomain = "TWTransmitter";
namespace interface_error {
inline constexpr std::int64_t kBluetoothNeedsEnabling = 7;  // (event) the Bluetooth interface is off or not allowed
inline constexpr std::int64_t kWifiNeedsEnabling = 8;       // (event) the network bits hold no Wi-Fi
inline constexpr std::int64_t kReceiverNotAvailable = 10;   // the receiver is not reachable, or the gateway has no connectivity
inline constexpr std::int64_t kNotEncodable = 50001;        // the Wi-Fi operator could not encode the message
}  // namespace interface_error

// ---- "Tarnwick transmitter (wifi)" -------------------------------------------------------------
inline constexpr const char* kWifiErrorDomain = "Tarnwick transmitter (wifi)";
inline constexpr std::int64_t kWifiTransactionFailed = 50008;  // the Wi-Fi transfer of a message did not complete

// ---- "BLEManager": the Bluetooth link managers ------------------------------------------------
namespace ble {
inline constexpr const char* kBLEManagerErrorDomain = "BLEManager";
namespace blecode {
inline constexpr std::int64_t kCharacteristicIsNull = 7;             // a peer that wrote without the characteristic was dropped
inline constexpr std::int64_t kPropertiesMissing = 200;              // the service could not be set up: properties missing
inline constexpr std::int64_t kPeripheralManagerNotRunning = 201;    // the peripheral role is not powered on
inline constexpr std::int64_t kCentralManagerNotRunning = 203;       // the central role is not powered on
inline constexpr std::int64_t kNilCharacteristic = 204;              // the peer's characteristic is unknown, or a write timed out
inline constexpr std::int64_t kInitialConnectionNotCompleted = 205;  // the link's setup has not finished
inline constexpr std::int64_t kPeerNotReady = 302;                   // the peer cannot take a transfer now
inline constexpr std::int64_t kNotEncodable = 303;                   // the message could not be encoded
inline constexpr std::int64_t kBinaryTooLarge = 304;                 // the binary part is over the transfer limit
}  // namespace blecode
}  // namespace ble

// ---- The internet gateway --------------------------------------------------------------------
// "TWGateway": the service's answer, code the reply's "code" member (0 without one):
//   400 from the service: 0 a parameter is missing, 1 malformed request, other codes unknown;
//   401: 0 expired token, 1 revoked, 2 does not exist, 3 malformed request for a token;
//   403 forbidden, 404 endpoint not found, other statuses "Unknown http error code"; code 0 also
//   for "The gateway service is not configured." and a message without encrypted payload.
inline constexpr const char* kGatewayErrorDomain = "TWGateway";
// "TarnwickTransmitter": no connection (-1009) or a time-out (-1001) of a gateway request.
inline constexpr const char* kGatewayTransportErrorDomain = "TarnwickTransmitter";
inline constexpr std::int64_t kGatewayNotConnected = -1009;
inline constexpr std::int64_t kGatewayTimedOut = -1001;
// The raw answers of the two requests before they are mapped as above: code the HTTP status.
inline constexpr const char* kTokenRequestErrorDomain = "tokenRequest";
inline constexpr const char* kRelayRequestErrorDomain = "validationRequest";

}  // namespace tw
