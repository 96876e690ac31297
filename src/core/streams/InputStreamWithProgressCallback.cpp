#include "streams/InputStreamWithProgressCallback.h"

#include "backup/ProgressCallback.h"

namespace Velmora {

InputStreamWithProgressCallback::InputStreamWithProgressCallback(InputStream* inner,
                                                                 ProgressCallback* callback)
    : timerStart(Platform::getCurrentTime()), inner(inner), callback(callback) {}

uint32_t InputStreamWithProgressCallback::read(char* buffer, uint32_t maximum) {
    if (callback && timerStart.isOutOfDateMs(INTERVAL_MS)) {
        callback->progressUnknown();
        timerStart = Platform::getCurrentTime();
    }
    return inner->read(buffer, maximum);
}

} // namespace Velmora
