#pragma once
// Copying one stream into another.

#include <cstdint>

namespace Velmora {

class InputStream;
class OutputStream;
class ChunkTransferProgress;

// Copies the input to its end in blocks of COPY_STREAM_BLOCK_SIZE, reporting each block's size to
// the progress object when there is one. Neither stream is closed; the copy is no interruption
// point; the streams' and the listener's exceptions pass through.
constexpr uint32_t COPY_STREAM_BLOCK_SIZE = 131072;
void copyStream(InputStream& input, OutputStream& output, ChunkTransferProgress* progress = nullptr);

} // namespace Velmora
