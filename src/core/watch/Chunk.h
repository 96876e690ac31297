#pragma once
// Chunk: the identity of one piece of a stored version file. A version is cut into chunks, and the
// chunk is the unit that is encrypted, signed, sent to the backup locations, recorded and rebuilt.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "streams/ValueCodecs.h"
#include "watch/WatchedVersionID.h"

namespace Velmora {

class Chunk {
public:
    Chunk() = default;
    Chunk(WatchedVersionID id, uint32_t chunk, uint32_t maxChunks, uint32_t chunkSize);

    bool operator==(const Chunk& other) const = default;
    // Id, then chunk index, chunk count and chunk size.
    std::strong_ordering operator<=>(const Chunk& other) const = default;

    // "[ID = <id text> chunk = <index> maxChunks = <count> chunkSize = <size>]"
    std::string toString() const;

    WatchedVersionID id;
    uint32_t chunk = 0;     // index of the chunk in the version, from 0
    uint32_t maxChunks = 0; // number of chunks of the version
    uint32_t chunkSize = 0; // bytes in this chunk
};

// The chunk record: the version record as a short field, then index, count and size (4 bytes
// each). Decoding consumes its input exactly.
template <>
struct ValueCodec<Chunk> {
    static constexpr uint32_t FIXED_SIZE = 0;
    static std::string toBytes(const Chunk& value);
    static Chunk fromBytes(std::string_view data);
};

} // namespace Velmora
