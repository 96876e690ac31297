/*
 * Wraps file operations so that their expected failures end in a log line or a false result
 * instead of an exception, and defines the process-wide lock.
 */
#include "platform/Utilities.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/SharedOpen.h"

#include <cstdio>

namespace Velmora {

Mutex globalMutex __attribute__((init_priority(101)));

void createFlagFile(const FilePath& path) {
    FILE* file = nullptr;
    try {
        file = Platform::sharedOpen(path, "wb", Platform::ShareMode::DenyWriters);
    } catch (ExceptionWithLine&) { // a path that cannot be written as UTF-8
    }
    if (!file) {
        LOG_WARNING("Couldn't flag file " + Platform::pathForMessage(path));
        return;
    }
    // fflush hands the C library's buffer to the system first; the hard flush can only force out
    // what has arrived there.
    std::fflush(file);
    Platform::hardFlushIfAllowed(file);
    Platform::sharedClose(file);
}

void tryDeleteFile(const FilePath& path) {
    if (path.empty())
        return;
    try {
        Platform::deleteFile(path);
    } catch (FileException&) {
        LOG_DEBUG(3, "Couldn't delete file \"" + Platform::pathForMessage(path) + "\"");
    }
}

bool doesFileExistNoThrow(const FilePath& path) {
    try {
        return Platform::doesFileExist(path);
    } catch (FileException&) {
        // False therefore means either absent or impossible to check.
        return false;
    }
}

} // namespace Velmora
