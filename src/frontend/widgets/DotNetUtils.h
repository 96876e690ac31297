#pragma once
// Helpers every window of the front end shares: form set-up, fonts, scaling, copying a file
// another program still writes, progress display, choosing a folder and opening web pages.

#include "platform/FilePath.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QAction;
class QProgressBar;
class QToolBar;
class QTreeView;
class QWidget;

namespace Velmora::Frontend::DotNetUtils {

// The system's message-box font.
void setupControl(QWidget& control);
// The program's icon and setupControl; every window calls it before building its controls.
void setupForm(QWidget& form);

void fontMakeBold(QWidget& control);
void fontMakeBold(QAction& item);
void fontMakeItalic(QWidget& control);
void fontChangeSize(QWidget& control, double newSize);

// The widget's logical dots per inch over 96, per axis.
struct ScaleRatio {
    double x = 1.0;
    double y = 1.0;
};
ScaleRatio getScaleRatio(const QWidget& container);
void fixToolStripScaling(const QWidget& owner, QToolBar& toolStrip);
// Qt widgets are double-buffered already; kept so callers read as the other windows do.
void SetDoubleBuffered(QWidget& control);

// Copies from, starting offset bytes from its start, into to (created or replaced) in blocks of
// 4096 bytes; the source may be open for writing elsewhere (a log in use). Both files are closed
// in every case; failures throw FileException.
void FileCopyShared(const FilePath& from, const FilePath& to, bool overwrite, uint64_t offset = 0);

// percent = amount x 100 / total (0 for total 0), at most 100. Near full (86..99) the bar shows
// 85 when asked, so that "almost" does not look done. Returns the real percent.
int setProgressPercent(int64_t amount, int64_t total, QProgressBar* progressBar, bool exaggerateNearFull);

// Each shown column as wide as its heading and its widest cell, so that none cuts its text; a list
// wider than its view scrolls.
void fitColumnsToContents(QTreeView& view);

// The folder chooser; the chosen path, or none when cancelled.
std::optional<QString> ChooseFolder(const QString& message, QWidget* form, bool showNewFolderButton = false);

// Opens a web page with the desktop's opener: "xdg-open" with the URL as its one argument, no
// shell. A failure only logs "Not able to show webpage <url>: <why>". The opener's name is a
// setting for tests.
void OpenHelpWebPage(const QString& url);
void setWebPageOpener(const QString& program);

} // namespace Velmora::Frontend::DotNetUtils
