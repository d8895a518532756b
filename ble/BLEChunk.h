#pragma once
// The values that cross the link's one characteristic: chunks of a transfer and 4-byte link
// commands. A chunk is [marker] code payload: the optional marker says first (0x01) or last (0x02)
// chunk of a transfer, the code whether the payload belongs to the dictionary part (0x03) or the
// binary part (0x04). A command is a signed 32-bit little-endian number 5, 6 or 7. Chunks always
// begin with 1 to 4, so the first byte tells the two apart. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/Value.h"

namespace tw::ble {

enum BLEChunkMarker : std::uint8_t { BLEChunkMarkerFirst = 0x01, BLEChunkMarkerLast = 0x02 };
enum BLEChunkCode : std::uint8_t { BLEChunkCodeDictionary = 0x03, BLEChunkCodeData = 0x04 };

// The role of the part being cut; it decides the marker.
enum BLEChunkPartType : int {
  BLEChunkPartDictionaryOnly = 0,
  BLEChunkPartDictionaryBeforeData = 1,
  BLEChunkPartData = 2,
};

enum BLECommand : std::int32_t {
  BLECommandDisconnect = 5,
  BLECommandSuspend = 6,
  BLECommandReadRequest = 7,
};

// Payload bytes per chunk written by a central (for most peers), and per chunk served to a reading
// central.
inline constexpr std::int64_t kBLEWriteChunkSize = 150;
inline constexpr std::int64_t kBLEReadChunkSize = 70;

// The payload size for chunks written to a peer: 150, or for device type 2 the link's maximum write
// length minus the two header bytes (at least one byte, so a pass always moves).
std::int64_t writeChunkSizeFor(std::int32_t deviceType, std::size_t maximumWriteLength);

// The chunk of `part` that starts at `index`: the marker (see the format), the code and the smaller of
// `chunkSize` and the bytes remaining. Empty when the index is at or past the end.
Bytes createChunkToSendWithData(std::span<const std::uint8_t> part, std::int64_t index, BLEChunkPartType partType,
                                std::uint8_t chunkCode, std::int64_t chunkSize);

// The 4-byte value of a command.
Bytes commandData(std::int32_t command);

// One received value, classified. A value that starts like a command but is not exactly one, and a
// marker without a code, are Malformed with a short reason; every other value is a chunk, whatever
// its code (0x03 and 0x04 are the known ones). The payload views the input.
struct IncomingValue {
  enum class Kind { Empty, Command, Chunk, Malformed };
  Kind kind = Kind::Empty;
  std::int32_t command = 0;  // Command
  bool first = false;        // Chunk: marker 0x01
  bool last = false;         // Chunk: marker 0x02
  std::uint8_t code = 0;     // Chunk
  std::span<const std::uint8_t> payload;
  std::string reason;  // Malformed
};

IncomingValue classifyIncomingValue(std::span<const std::uint8_t> value);

}  // namespace tw::ble
