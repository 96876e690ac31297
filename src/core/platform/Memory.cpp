#include "platform/Memory.h"

#include <malloc.h>

namespace Velmora::Platform {

void returnFreeMemoryToSystem() {
    // Keeps no pad at the top of the main heap: the next large use grows it again anyway.
    ::malloc_trim(0);
}

} // namespace Velmora::Platform
