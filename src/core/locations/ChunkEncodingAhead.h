#pragma once
// A location's batch of chunks is encoded (encrypted, then signed) ahead of the writing, on several
// threads, into memory: signing a small chunk costs more than writing it, and one thread would
// sign the batch one chunk after the other. The writer then takes the chunks from memory in the
// batch's order, so what it writes and how it fails stay as they were.

#include "streams/Streams.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The same encoding ahead, but each stream is handed over as soon as its own bytes are ready, so
// that a sender can send the first chunks while the threads still encode the later ones. The
// threads start with the object and take the streams in order; the destructor lets them finish
// the stream each is on and waits for them.
class ChunkEncodingPipeline {
public:
    explicit ChunkEncodingPipeline(std::vector<std::unique_ptr<InputStream>> streams,
                                   uint64_t budgetBytes = CHUNK_ENCODE_AHEAD_BYTES,
                                   unsigned threads = CHUNK_ENCODING_THREADS);
    ~ChunkEncodingPipeline();
    ChunkEncodingPipeline(const ChunkEncodingPipeline&) = delete;
    ChunkEncodingPipeline& operator=(const ChunkEncodingPipeline&) = delete;

    size_t size() const { return streams.size(); }
    // The i-th stream, once only: what encodeChunksAhead would have left in its place, waiting
    // until it is encoded.
    std::unique_ptr<InputStream> take(size_t i);

private:
    void work();

    std::vector<std::unique_ptr<InputStream>> streams;
    std::vector<size_t> chosen;       // the streams encoded ahead, in order
    std::vector<size_t> slotOf;       // per stream: its place in chosen, or none
    std::vector<std::string> encoded; // per place in chosen
    std::vector<std::exception_ptr> failures;
    std::vector<bool> ready;
    size_t next = 0;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread> helpers;
};

} // namespace Velmora
