#pragma once
// A counting semaphore whose timed wait sleeps in the kernel until a release or the time is up.
// The standard library's counting_semaphore (as GCC 12 builds it) waits with a timeout by polling:
// once a short spin has taken more than a few microseconds, which a loaded machine makes likely,
// it sleeps in ever longer naps until the timeout, and a release meanwhile is seen only when the
// nap ends, up to tens of milliseconds later. Workers woken for each small job waited that long.

#include <cstddef>
#include <semaphore.h>

namespace Velmora::Platform {

class Semaphore {
public:
    explicit Semaphore(unsigned initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds count to the value, waking as many waiters; never waits itself.
    void release(size_t count = 1);
    // Takes one from the value, waiting at most waitMs for it; false when none came in time.
    bool tryAcquireFor(unsigned waitMs);

private:
    sem_t semaphore;
};

} // namespace Velmora::Platform
