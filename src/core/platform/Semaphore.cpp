/*
 * Wraps an unnamed POSIX semaphore shared by this process's threads, timing waits on the monotonic
 * clock, which setting the system time doesn't move.
 */
#include "platform/Semaphore.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <ctime>

namespace Velmora::Platform {

Semaphore::Semaphore(unsigned initial) {
    if (sem_init(&semaphore, 0, initial) != 0)
        THROW_EXCEPTION(Exception("Couldn't create a semaphore", errno));
}

Semaphore::~Semaphore() {
    sem_destroy(&semaphore);
}

void Semaphore::release(size_t count) {
    for (size_t i = 0; i < count; ++i)
        sem_post(&semaphore);
}

bool Semaphore::tryAcquireFor(unsigned waitMs) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(waitMs / 1000);
    until.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
    // Keeps tv_nsec below one second: 1500 ms from 10.7 s gives 11 s and 1200000000 ns, carried to
    // 12.2 s.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    for (;;) {
        // The deadline is absolute, so a retry after a signal doesn't lengthen the wait.
        if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &until) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace Velmora::Platform
