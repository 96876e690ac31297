#pragma once
// Every front-end test process runs on a display of its own: an Xvfb server started with
// -displayfd (its number is chosen by the server, so parallel test processes never race for one),
// and one QApplication with the Fusion style and the en_US locale, so that texts and pictures
// repeat from machine to machine. The environment is set up before the first test of the process
// and torn down after the last.

#include <QString>
#include <sys/types.h>

class QWidget;

namespace Velmora::Testing {

// The X display this process's tests run on, as ":<n>".
QString testDisplayName();

// Starts a system-tray host (trayer) on the test display once per process and waits until Qt
// sees a tray and has read the host's announcement; false when none could be started (the tray
// tests then fail with the reason).
bool ensureTrayHost();

// Saves a picture of the widget as <build>/screenshots/<name>.png, for people to look at; the
// tests assert on widget state, never on pixels. Returns the file's path.
QString saveScreenshot(QWidget& widget, const QString& name);

// Saves a picture of the whole screen (tray and balloons included).
QString saveScreenScreenshot(const QString& name);

} // namespace Velmora::Testing
