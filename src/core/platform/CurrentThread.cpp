/*
 * Asks the kernel for the calling thread's id once per thread and returns the kept value
 * afterwards.
 */
#include "platform/CurrentThread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Velmora {
namespace Platform {

uint32_t getCurrentThreadID() {
    thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

} // namespace Platform
} // namespace Velmora
