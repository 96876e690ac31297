#pragma once
// What every Qt start of the program needs before and just after the QApplication exists: a
// platform list that falls back to offscreen when there is no display, and icon look-ups by name
// that find the desktop's theme also offscreen.

class QApplication;

namespace Velmora::Frontend {

// Called before the QApplication is made. Without a display Qt 6.4 aborts unless the platform
// list falls back, so an unset QT_QPA_PLATFORM becomes "xcb;offscreen"; a value the user set is
// kept.
void choosePlatformBeforeStart();

// True when the application runs on the offscreen platform: there is no screen, the window stays
// hidden and questions get their safe answers.
bool isRunningWithoutDisplay();

// Called once the QApplication exists: icons by name come from the Adwaita theme (offscreen Qt
// searches only ":/icons" unless told of the system's folders), falling back to hicolor.
void setUpIconTheme();

} // namespace Velmora::Frontend
