#include "streams/ScopedFile.h"

#include "platform/FileOperations.h"

namespace Velmora {

void ScopedFile::close() {
    if (!file)
        return;
    if (hardFlush) {
        std::fflush(file);
        Platform::hardFlushIfAllowed(file);
    }
    std::fclose(file);
    file = nullptr;
}

} // namespace Velmora
