#include "ble/BLEChunk.h"

#include <algorithm>

namespace tw::ble {

std::int64_t writeChunkSizeFor(std::int32_t deviceType, std::size_t maximumWriteLength) {
  if (deviceType != 2) return kBLEWriteChunkSize;
  // Stops the subtraction below from reaching zero or wrapping around on lengths under 2. A length
  // of 185 gives 183.
  if (maximumWriteLength <= 3) return 1;
  return static_cast<std::int64_t>(maximumWriteLength) - 2;
}

Bytes createChunkToSendWithData(std::span<const std::uint8_t> part, std::int64_t index, BLEChunkPartType partType,
                                std::uint8_t chunkCode, std::int64_t chunkSize) {
  const auto length = static_cast<std::int64_t>(part.size());
  if (index < 0 || index >= length || chunkSize <= 0) return {};
  const std::int64_t remaining = length - index;
  const bool endsPart = partType == BLEChunkPartDictionaryOnly || partType == BLEChunkPartData;
  Bytes chunk;
  const std::int64_t take = std::min(chunkSize, remaining);
  chunk.reserve(static_cast<std::size_t>(take) + 2);
  // Tested before the first marker, so a dictionary that fits in one chunk is marked last, not
  // first. With 320 bytes and a chunk size of 150, a dictionary-only part gives a first chunk of
  // 150, an unmarked one of 150 and a last one of 20.
  if (endsPart && remaining <= chunkSize) {
    chunk.push_back(BLEChunkMarkerLast);
  } else if (index == 0 && (partType == BLEChunkPartDictionaryOnly || partType == BLEChunkPartDictionaryBeforeData)) {
    chunk.push_back(BLEChunkMarkerFirst);
  }
  chunk.push_back(chunkCode);
  const auto begin = part.begin() + index;
  chunk.insert(chunk.end(), begin, begin + take);
  return chunk;
}

// Shifting the unsigned value fixes the byte order whatever the host's: 5 becomes 05 00 00 00.
Bytes commandData(std::int32_t command) {
  const auto u = static_cast<std::uint32_t>(command);
  return Bytes{static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
               static_cast<std::uint8_t>(u >> 24)};
}

IncomingValue classifyIncomingValue(std::span<const std::uint8_t> value) {
  IncomingValue out;
  if (value.empty()) return out;
  auto malformed = [&out](const char* reason) {
    out.kind = IncomingValue::Kind::Malformed;
    out.reason = reason;
    return out;
  };
  const std::uint8_t head = value[0];
  if (head == BLECommandDisconnect || head == BLECommandSuspend || head == BLECommandReadRequest) {
    // A command is exactly its 4-byte form; anything else that starts like one is neither.
    if (value.size() != 4 || value[1] != 0 || value[2] != 0 || value[3] != 0) return malformed("malformed command");
    out.kind = IncomingValue::Kind::Command;
    out.command = head;
    return out;
  }
  std::size_t codeAt = 0;
  if (head == BLEChunkMarkerFirst || head == BLEChunkMarkerLast) {
    out.first = head == BLEChunkMarkerFirst;
    out.last = head == BLEChunkMarkerLast;
    codeAt = 1;
    if (value.size() < 2) return malformed("marker without code");
  }
  // Any code and any payload length make a chunk: an unknown code carries nothing into the
  // transfer, but its marker still starts or ends one.
  out.code = value[codeAt];
  out.payload = value.subspan(codeAt + 1);
  out.kind = IncomingValue::Kind::Chunk;
  return out;
}

}  // namespace tw::ble
