/*
 * Gives byte streams their shared defaults: control values are refused, and a string goes out
 * through the virtual write(data, length).
 */
#include "streams/Streams.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <limits>

namespace Velmora {

ControlType InputStream::getControlType() const {
    THROW_EXCEPTION(Exception("Cannot get as control type as this value is not a control type"));
}

void OutputStream::write(const std::string& data) {
    constexpr size_t MAX_PIECE = std::numeric_limits<uint32_t>::max();
    size_t done = 0;
    // Runs once even for an empty string, so the virtual write then gets a call with length 0.
    do {
        size_t piece = std::min(MAX_PIECE, data.size() - done);
        write(data.data() + done, static_cast<uint32_t>(piece));
        done += piece;
    } while (done < data.size());
}

void OutputStream::putControlType(ControlType) {
    THROW_EXCEPTION(InvalidArgException("Cannot put as control type as this value is a user data type"));
}

} // namespace Velmora
