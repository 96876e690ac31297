/*
 * Moves data through one reused heap buffer; a short read does not end the copy, only a read of 0
 * does.
 */
#include "streams/CopyStream.h"

#include "streams/ChunkTransferProgress.h"
#include "streams/Streams.h"

#include <memory>

namespace Velmora {

void copyStream(InputStream& input, OutputStream& output, ChunkTransferProgress* progress) {
    auto buffer = std::make_unique<char[]>(COPY_STREAM_BLOCK_SIZE);
    for (;;) {
        uint32_t got = input.read(buffer.get(), COPY_STREAM_BLOCK_SIZE);
        if (got == 0)
            return;
        output.write(buffer.get(), got);
        // Reported after the write, so a block whose write throws is not counted.
        if (progress)
            progress->bytesTransferred(static_cast<int>(got));
    }
}

} // namespace Velmora
