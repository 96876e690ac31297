#pragma once
// The per-chunk transfer listener: the storage code reports the bytes it moves and each finished
// chunk file, and the bandwidth-measuring implementations pass the bytes on to their meters.

namespace Velmora {

class ChunkTransferProgress {
public:
    virtual ~ChunkTransferProgress() = default;
    virtual void transferEnded(int count) = 0;
    virtual void bytesTransferred(int bytes) = 0;
};

} // namespace Velmora
