#pragma once
// Small helpers that many parts of the core share: marker files, deleting or testing a file
// without raising, copying one stream into another, and the process-wide lock globalMutex.

#include "platform/FilePath.h"
#include "platform/Mutex.h"

namespace Velmora {

class InputStream;
class OutputStream;
class ChunkTransferProgress;

// The lock of small shared structures that have none of their own. Made before any other static
// object of the program, so that every static initialiser may already use it.
extern Mutex globalMutex;

// Creates the file empty (or empties it), forces it to the disk while ALLOW_HARD_FLUSHES is set
// and closes it. Marker files count by their existence only. A file that cannot be made gives the
// warning "Couldn't flag file " + path and no exception.
void createFlagFile(const FilePath& path);
// Deletes the file; an empty path does nothing. A FileException is logged at level 3, not raised.
void tryDeleteFile(const FilePath& path);
// Platform::doesFileExist, with false for a FileException.
bool doesFileExistNoThrow(const FilePath& path);

// Copies the input to its end in blocks of COPY_STREAM_BLOCK_SIZE, reporting each block's size to
// the progress object when there is one. Neither stream is closed; the copy is no interruption
// point; the streams' and the listener's exceptions pass through.
constexpr uint32_t COPY_STREAM_BLOCK_SIZE = 131072;
void copyStream(InputStream& input, OutputStream& output, ChunkTransferProgress* progress = nullptr);

} // namespace Velmora
