#pragma once
// The per-chunk transfer listener: the storage code reports the bytes it moves and each finished
// chunk file, and the bandwidth-measuring implementations pass the bytes on to their meters.
//
//   ChunkTransferProgressSplitter      forwards every event to two listeners, first then second
//   ChunkTransferProgressDummy         ignores every event
//
// Every listener here takes calls from several transfer threads at once.

namespace Velmora {

class ChunkTransferProgress {
public:
    virtual ~ChunkTransferProgress() = default;
    virtual void transferEnded(int count) = 0;
    virtual void bytesTransferred(int bytes) = 0;
};

// Not owning; either target may be null.
class ChunkTransferProgressSplitter : public ChunkTransferProgress {
public:
    ChunkTransferProgressSplitter(ChunkTransferProgress* first, ChunkTransferProgress* second)
        : first(first), second(second) {}
    void transferEnded(int count) override;
    void bytesTransferred(int bytes) override;

private:
    ChunkTransferProgress* first;
    ChunkTransferProgress* second;
};

class ChunkTransferProgressDummy : public ChunkTransferProgress {
public:
    void transferEnded(int) override {}
    void bytesTransferred(int) override {}
};

} // namespace Velmora
