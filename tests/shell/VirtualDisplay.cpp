/*
 * Tries a connection and closes it again at once, so a true result leaves nothing open.
 */
#include "VirtualDisplay.h"

#include <X11/Xlib.h>

namespace Velmora::Testing {

bool canOpenDisplay(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return false;
    XCloseDisplay(connection);
    return true;
}

} // namespace Velmora::Testing
