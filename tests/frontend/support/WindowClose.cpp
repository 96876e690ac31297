/*
 * Parses the decimal window id, opens a connection of its own to the test display, sends the
 * window a WM_DELETE_WINDOW client message and closes the connection again.
 */
#include "frontend/support/WindowClose.h"

#include "frontend/support/QtTestEnvironment.h"

#include <X11/Xlib.h>
#include <cstdlib>

namespace Velmora::Testing {

bool askWindowToClose(const std::string& windowId) {
    char* end = nullptr;
    const unsigned long window = std::strtoul(windowId.c_str(), &end, 10);
    // Zero also covers text such as "0x1f", of which base 10 reads just the leading 0.
    if (window == 0 || end == windowId.c_str())
        return false;
    Display* display = XOpenDisplay(testDisplayName().toLocal8Bit().constData());
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

} // namespace Velmora::Testing
