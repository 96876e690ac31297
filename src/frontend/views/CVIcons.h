#pragma once
// The program's own pictures, drawn for this project and compiled into the front end's resource
// file under their resource names ("cv.Icon", "pause32.Image", ...). Every window takes its
// pictures from here, so a name is spelt in one place only.

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace Velmora::Frontend {

class CVIcons {
public:
    // The program's icon.
    static const QIcon& cvIconPlain();

    // Tray icon states.
    static const QIcon& systrayCVIconBackedUp();
    static const QIcon& systrayCVIconNotBackedUp();
    static const QIcon& systrayCVIconOffline();
    static const QIcon& systrayCVIconPaused();

    // Backup-state overlays for file icons, drawn from the top-left corner of a 16 or 32 pixel icon.
    static const QPixmap& overlayMinimally16();
    static const QPixmap& overlayMinimally32();
    static const QPixmap& overlayFully16();
    static const QPixmap& overlayFully32();
    static const QPixmap& overlayNot16();
    static const QPixmap& overlayNot32();

    // Status key, message and status-line pictures.
    static const QPixmap& statusIconFully16();
    static const QPixmap& statusIconMinimally16();
    static const QPixmap& statusIconNot16();
    static const QPixmap& warningImage();
    static const QPixmap& informationImage();
    static const QPixmap& warning24();
    static const QPixmap& info24();
    static const QPixmap& tick16();
    static const QPixmap& tick24();
    static const QPixmap& tickPlus16();
    static const QPixmap& clock16();
    static const QPixmap& clock24();
    static const QPixmap& clockRun24();
    // One frame of the busy picture; the busy panel turns it to animate it.
    static const QPixmap& spinnerImage();
    static const QPixmap& offlineBuddySmall();

    // Any picture of the resource set by its resource name, for example "pause32.Image". Throws
    // when there is no picture of that name.
    static QPixmap GetNamedImage(const QString& name);

    // The resource path of a named picture (":/FrontEnd/<name>"), for style sheets and labels.
    static QString resourcePath(const QString& name);

    // Registers the compiled-in pictures; every getter calls it, so callers need not.
    static void ensureResources();
};

} // namespace Velmora::Frontend
