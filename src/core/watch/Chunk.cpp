#include "watch/Chunk.h"

#include <utility>

#include "runtime/Conversions.h"

namespace Velmora {

Chunk::Chunk(WatchedVersionID chunkId, uint32_t chunkIndex, uint32_t chunkCount, uint32_t size)
    : id(std::move(chunkId)), chunk(chunkIndex), maxChunks(chunkCount), chunkSize(size) {}

std::string Chunk::toString() const {
    return "[ID = " + id.toString() + " chunk = " + uitos(chunk) + " maxChunks = " + uitos(maxChunks) +
           " chunkSize = " + uitos(chunkSize) + "]";
}

std::string ValueCodec<Chunk>::toBytes(const Chunk& value) {
    std::string out;
    appendField(value.id, out);
    appendField(value.chunk, out);
    appendField(value.maxChunks, out);
    appendField(value.chunkSize, out);
    return out;
}

Chunk ValueCodec<Chunk>::fromBytes(std::string_view data) {
    Chunk chunk;
    size_t position = 0;
    chunk.id = readField<WatchedVersionID>(data, position);
    chunk.chunk = readField<uint32_t>(data, position);
    chunk.maxChunks = readField<uint32_t>(data, position);
    chunk.chunkSize = readField<uint32_t>(data, position);
    checkAllDataConsumed(data, position);
    return chunk;
}

} // namespace Velmora
