#include "platform/FileOperations.h"

#include <cerrno>
#include <unistd.h>

#include "runtime/Conversions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"

namespace Velmora {
namespace Platform {

void hardFlush(FILE* file) {
    if (!file) {
        LOG_WARNING("Couldn't hard flush file as the file was NULL");
        return;
    }
    std::fflush(file);
    int descriptor = fileno(file);
    if (descriptor < 0) {
        LOG_WARNING("Couldn't hard flush file as the handle was invalid");
        return;
    }
    if (fsync(descriptor) != 0)
        LOG_WARNING("Couldn't hard flush file: " + itos(errno));
}

void hardFlushIfAllowed(FILE* file) {
    if (ALLOW_HARD_FLUSHES)
        hardFlush(file);
}

} // namespace Platform
} // namespace Velmora
