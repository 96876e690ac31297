/*
 * Passes each event on in the caller's own thread, with no lock; if the first target throws, the
 * second misses that event.
 */
#include "streams/ChunkTransferProgress.h"

namespace Velmora {

void ChunkTransferProgressSplitter::transferEnded(int count) {
    if (first)
        first->transferEnded(count);
    if (second)
        second->transferEnded(count);
}

void ChunkTransferProgressSplitter::bytesTransferred(int bytes) {
    if (first)
        first->bytesTransferred(bytes);
    if (second)
        second->bytesTransferred(bytes);
}

} // namespace Velmora
