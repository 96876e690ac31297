#pragma once
// The chunks of a buddy batch are encoded (encrypted, then signed) on several threads ahead of the
// connection, and each one can be sent while it is still being encoded: the connection follows
// the encoding of the first chunk byte by byte instead of waiting for its whole encoding before
// anything goes, and the later chunks are encoded meanwhile on the other threads. The bytes and
// the failures a sender meets are those of the streams themselves, in the same order: a stream
// that fails part-way gives the bytes it had, then raises its failure at the next read.
//
// The encoded bytes wait in buffers that are kept for the next batches once a sent chunk lets go
// of them (a fresh buffer per chunk cost a page fault for every page of it). At most budgetBytes
// of encoded chunks are held at once; a thread waits before starting a chunk that would go
// beyond it while earlier ones are held.

#include "streams/Streams.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace Velmora {

class ChunksEncodedAhead {
public:
    ChunksEncodedAhead(std::vector<std::unique_ptr<InputStream>> streams, uint64_t budgetBytes,
                       unsigned threads);
    // Stops the threads after the piece each is on and waits for them; a stream taken and still
    // read then raises Exception "The encoding ahead was stopped" where its bytes end.
    ~ChunksEncodedAhead();
    ChunksEncodedAhead(const ChunksEncodedAhead&) = delete;
    ChunksEncodedAhead& operator=(const ChunksEncodedAhead&) = delete;

    size_t size() const;
    // The i-th stream, once only (Exception "Assertion failed." for another take): its bytes as
    // they are encoded; reads wait for them.
    std::unique_ptr<InputStream> take(size_t i);

    struct Shared;

private:
    std::shared_ptr<Shared> shared;
    std::vector<std::thread> helpers;
};

} // namespace Velmora
