#pragma once
// A location's batch of chunks is encoded (encrypted, then signed) ahead of the writing, on several
// threads, into memory: signing a small chunk costs more than writing it, and one thread would
// sign the batch one chunk after the other. The writer then takes the chunks from memory in the
// batch's order, so what it writes and how it fails stay as they were.

#include "streams/Streams.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Velmora {

// Memory that the encoded chunks of one batch may take; chunks beyond it stream as before.
inline constexpr uint64_t CHUNK_ENCODE_AHEAD_BYTES = 64ull << 20;
// Threads that encode one batch at most (fewer on a machine with fewer cores).
inline constexpr unsigned CHUNK_ENCODING_THREADS = 8;

// Replaces, in order, every stream that fits in the budget by a memory stream of all its bytes,
// read on up to `threads` threads; the others are left as they are. A stream whose reading fails
// is replaced by one whose first read raises that failure again, so that the writer meets it
// where it would have met it. Does nothing for fewer than two streams.
void encodeChunksAhead(std::vector<std::unique_ptr<InputStream>>& streams,
                       uint64_t budgetBytes = CHUNK_ENCODE_AHEAD_BYTES,
                       unsigned threads = CHUNK_ENCODING_THREADS);

} // namespace Velmora
