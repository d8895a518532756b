/*
 * Unpacks the frame's bytes at the first readDictionary call and keeps the resulting map, so later
 * calls return at once; only a success is kept, and empty data is not tried.
 */
#include "wifi/NTSIncomingPacket.h"

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "wifi/NTSTransaction.h"

namespace tw {

const std::optional<Map>& NTSIncomingPacket::readDictionary() {
  if (readDictionary_ || readData_.empty()) return readDictionary_;
  auto inflated = gzipDecompress(readData_, kMaxFrameDecodedSize);
  if (!inflated) return readDictionary_;
  DecodeLimits limits;
  limits.maxInputSize = kMaxFrameDecodedSize;
  auto value = msgpack::decode(*inflated, limits);
  if (value && value->isMap()) readDictionary_ = std::move(*value->ifMap());
  return readDictionary_;
}

}  // namespace tw
