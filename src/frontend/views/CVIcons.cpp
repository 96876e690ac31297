/*
 * Loads the front end's pictures from the compiled-in Qt resources and keeps each getter's picture
 * for the rest of the run. A generated getter asks a helper for its picture on its first call; the
 * helper goes through GetNamedImage, which registers the resources, builds the path and throws if
 * nothing loads. Later calls return the reference held in the getter's static, while a direct call
 * to GetNamedImage loads the picture again each time.
 */
#include "frontend/views/CVIcons.h"

#include "platform/Exceptions.h"

#include <mutex>

// The resource file's registration function is declared at global scope, so it is called from here.
static void registerFrontendPictures() {
    Q_INIT_RESOURCE(frontend);
}

namespace Velmora::Frontend {

namespace {

const QPixmap& namedPixmap(const char* name) {
    // Pictures are loaded on first use and kept for the run; the front end uses them on the UI
    // thread only, but the function-local statics make the first load safe anyway.
    CVIcons::ensureResources();
    // The copy is never deleted, so the reference outlives static destruction, when the
    // QApplication that pixmaps depend on may already be gone.
    return *new QPixmap(CVIcons::GetNamedImage(QString::fromLatin1(name)));
}

const QIcon& namedIcon(const char* name) {
    CVIcons::ensureResources();
    return *new QIcon(CVIcons::GetNamedImage(QString::fromLatin1(name)));
}

} // namespace

void CVIcons::ensureResources() {
    static std::once_flag once;
    std::call_once(once, [] { registerFrontendPictures(); });
}

QString CVIcons::resourcePath(const QString& name) {
    return QStringLiteral(":/FrontEnd/") + name;
}

QPixmap CVIcons::GetNamedImage(const QString& name) {
    ensureResources();
    // The format is given because resource names end in ".Image" or ".Icon", which say nothing
    // about the encoding. QPixmap reports a failed load only by being null, hence the check.
    QPixmap picture(resourcePath(name), "PNG");
    if (picture.isNull())
        THROW_EXCEPTION(Exception("No picture named " + name.toStdString()));
    return picture;
}

// The static in each generated getter is what limits it to one allocation, as namedPixmap makes a
// new one per call. If the load throws, the static stays uninitialised and the next call tries
// again.
#define CV_PIXMAP(function, name)                                                                            \
    const QPixmap& CVIcons::function() {                                                                     \
        static const QPixmap& picture = namedPixmap(name);                                                   \
        return picture;                                                                                      \
    }
#define CV_ICON(function, name)                                                                              \
    const QIcon& CVIcons::function() {                                                                       \
        static const QIcon& icon = namedIcon(name);                                                          \
        return icon;                                                                                         \
    }

// Here cvIconPlain loads ":/FrontEnd/cv.Icon". A misspelt name still compiles and shows only as an
// exception when its getter is first called.
CV_ICON(cvIconPlain, "cv.Icon")
CV_ICON(systrayCVIconBackedUp, "systrayIconGreen16.Icon")
CV_ICON(systrayCVIconNotBackedUp, "systrayIconRed16.Icon")
CV_ICON(systrayCVIconOffline, "systrayIconGrey16.Icon")
CV_ICON(systrayCVIconPaused, "systrayIconPause16.Icon")
CV_PIXMAP(overlayMinimally16, "overlayMinimally16.Image")
CV_PIXMAP(overlayMinimally32, "overlayMinimally32.Image")
CV_PIXMAP(overlayFully16, "overlayFully16.Image")
CV_PIXMAP(overlayFully32, "overlayFully32.Image")
CV_PIXMAP(overlayNot16, "overlayNot16.Image")
CV_PIXMAP(overlayNot32, "overlayNot32.Image")
CV_PIXMAP(statusIconFully16, "statusIconFully16.Image")
CV_PIXMAP(statusIconMinimally16, "statusIconMinimally16.Image")
CV_PIXMAP(statusIconNot16, "statusIconNot16.Image")
CV_PIXMAP(warningImage, "warning.Image")
CV_PIXMAP(informationImage, "information.Image")
CV_PIXMAP(warning24, "warning24.Image")
CV_PIXMAP(info24, "information24.Image")
CV_PIXMAP(tick16, "tick16.Image")
CV_PIXMAP(tick24, "tick24.Image")
CV_PIXMAP(tickPlus16, "tickPlus16.Image")
CV_PIXMAP(clock16, "clock16.Image")
CV_PIXMAP(clock24, "clock24.Image")
CV_PIXMAP(clockRun24, "clockRun24.Image")
CV_PIXMAP(spinnerImage, "spinner.Image")
CV_PIXMAP(offlineBuddySmall, "buddyOfflineSmall.Image")

} // namespace Velmora::Frontend
