/*
 * Serves reads by copying the next piece of a string and advancing position, which never passes
 * the string's size; the length-only source throws instead.
 */
#include "streams/MemoryStreams.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace Velmora {

uint32_t MemoryInputStream::read(char* buffer, uint32_t maximum) {
    size_t n = std::min<size_t>(maximum, data.size() - position);
    if (n == 0)
        return 0;
    std::memcpy(buffer, data.data() + position, n);
    position += n;
    return static_cast<uint32_t>(n);
}

uint32_t DummyLengthInputStream::read(char*, uint32_t) {
    THROW_EXCEPTION(Exception("Not supported"));
}

} // namespace Velmora
