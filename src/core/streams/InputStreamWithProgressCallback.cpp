/*
 * Forwards each read to the inner stream, first signalling the callback if the timer has run out;
 * an exception from the callback leaves before any byte is consumed.
 */
#include "streams/InputStreamWithProgressCallback.h"

#include "streams/ProgressCallback.h"

namespace Velmora {

InputStreamWithProgressCallback::InputStreamWithProgressCallback(InputStream* inner,
                                                                 ProgressCallback* callback)
    : timer(INTERVAL_MS), inner(inner), callback(callback) {}

uint32_t InputStreamWithProgressCallback::read(char* buffer, uint32_t maximum) {
    if (callback && timer.isDone()) {
        callback->progressUnknown();
        timer.reset();
    }
    return inner->read(buffer, maximum);
}

} // namespace Velmora
