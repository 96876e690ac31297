/*
 * Closes the C file once; with hardFlush, fflush empties the library's buffer before the disk
 * flush.
 */
#include "streams/ScopedFile.h"

#include "platform/FileOperations.h"
#include "platform/SharedOpen.h"

namespace Velmora {

void ScopedFile::close() {
    if (!file)
        return;
    if (hardFlush) {
        std::fflush(file);
        Platform::hardFlushIfAllowed(file);
    }
    Platform::sharedClose(file);
    file = nullptr;
}

} // namespace Velmora
