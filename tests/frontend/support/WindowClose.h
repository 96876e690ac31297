#pragma once
// Asks a window of the test's display to close, as a window manager's close button does
// (WM_DELETE_WINDOW); Xvfb has no window manager to ask.

#include <string>

namespace Velmora::Testing {

// The window is given by its id as xdotool prints it; false when the request could not be sent.
bool askWindowToClose(const std::string& windowId);

} // namespace Velmora::Testing
