// What crossed the air, as events and as text.

#include "platform/ble/sim/SimRadioInternal.h"

#include <chrono>
#include <cstdio>

namespace tw::platform::ble::sim {

// Written for every traced value, so no formatting call per byte.
std::string hexPrefix(const Bytes& value, std::size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two digits for each byte shown, plus two for the dots, so the string grows without
  // reallocating.
  out.reserve(2 * std::min(max, value.size()) + 2);
  for (std::size_t i = 0; i < value.size() && i < max; ++i) {
    // The high nibble goes first: 0x3f gives '3', then 'f'.
    out += kDigits[value[i] >> 4];
    out += kDigits[value[i] & 0xf];
  }
  // `max` counts bytes, not characters: with max 2, the bytes 0a ff 10 give "0aff..", while a
  // value of exactly two bytes gets no dots.
  if (value.size() > max) out += "..";
  return out;
}

// Only the first four bytes are shown, as eight uppercase digits, so UUIDs that differ later on
// give the same text.
std::string shortUuidText(const BleUuid& u) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", u[i]);
    out += buf;
  }
  return out;
}

// Returns a copy made under the medium's mutex, so the caller can walk it while new events are
// recorded.
std::vector<TraceEvent> SimRadio::trace() const {
  std::lock_guard lock(medium_->mutex);
  return medium_->traceEvents;
}

// Locks separately from trace(), so the count may already be newer than a list fetched just
// before.
std::size_t SimRadio::traceDropped() const {
  std::lock_guard lock(medium_->mutex);
  return medium_->traceDropped;
}

// Formats the copy from trace(), after the mutex has been released.
std::string SimRadio::traceText() const { return formatTrace(trace()); }

void SimRadio::clearTrace() {
  std::lock_guard lock(medium_->mutex);
  // Both are reset under one lock, so no reader holding it sees an empty list with the old count.
  medium_->traceEvents.clear();
  medium_->traceDropped = 0;
}

const char* traceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Advertisement: return "advertisement";
    case TraceKind::ConnectRequest: return "connect";
    case TraceKind::Connected: return "connected";
    case TraceKind::ConnectFailed: return "connect-failed";
    case TraceKind::Disconnected: return "disconnected";
    case TraceKind::DiscoverServices: return "discover-services";
    case TraceKind::DiscoverCharacteristics: return "discover-characteristics";
    case TraceKind::Subscribe: return "subscribe";
    case TraceKind::Unsubscribe: return "unsubscribe";
    case TraceKind::Write: return "write";
    case TraceKind::WriteAnswer: return "write-answer";
    case TraceKind::Read: return "read";
    case TraceKind::ReadAnswer: return "read-answer";
    case TraceKind::Notify: return "notify";
    case TraceKind::NotifyRefused: return "notify-refused";
    case TraceKind::ServicesInvalidated: return "services-invalidated";
    case TraceKind::Drop: return "drop";
    case TraceKind::Power: return "power";
    case TraceKind::Range: return "range";
    case TraceKind::IdentifierRotated: return "identifier-rotated";
    case TraceKind::Authorization: return "authorization";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

// One line per event, the last one also ending in a newline; no events give an empty string.
std::string formatTrace(const std::vector<TraceEvent>& events) {
  std::string out;
  char buf[64];
  for (const auto& e : events) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.time).count();
    // Seconds with six decimals, padded to ten characters so the columns align: 1234567 us prints
    // as "  1.234567 ".
    std::snprintf(buf, sizeof buf, "%10.6f ", static_cast<double>(us) / 1e6);
    out += buf;
    out += traceKindName(e.kind);
    out += ' ';
    out += e.from;
    if (!e.to.empty()) {
      out += " -> ";
      out += e.to;
    }
    // A count of zero is left out, so an empty value looks like an event without one.
    if (e.bytes) {
      out += " (";
      out += std::to_string(e.bytes);
      out += " bytes)";
    }
    if (!e.detail.empty()) {
      out += ' ';
      out += e.detail;
    }
    out += '\n';
  }
  return out;
}

}  // namespace tw::platform::ble::sim
