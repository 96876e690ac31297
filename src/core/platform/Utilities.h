#pragma once
// Small helpers that many parts of the core share: marker files, deleting or testing a file
// without raising, and the process-wide lock globalMutex.

#include "platform/FilePath.h"
#include "platform/Mutex.h"

namespace Velmora {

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

} // namespace Velmora
