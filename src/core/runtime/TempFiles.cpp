/*
 * Builds temporary paths from a counter that is read and advanced under one lock, so concurrent
 * callers get different numbers: first TEMP_DIR/0, then TEMP_DIR/1.
 */
#include "runtime/TempFiles.h"

#include <cstdint>

#include "platform/Mutex.h"
#include "runtime/Conversions.h"
#include "runtime/Settings.h"

namespace Velmora {

namespace {

uint32_t tempFileCounter = 0;

Mutex& tempFileCounterMutex() {
    static Mutex mutex;
    return mutex;
}

} // namespace

FilePath getTempFilePath() {
    uint32_t n;
    {
        FunctionMutexLock lock(tempFileCounterMutex());
        n = tempFileCounter++;
    }
    return TEMP_DIR / FilePath(uitos(n));
}

} // namespace Velmora
