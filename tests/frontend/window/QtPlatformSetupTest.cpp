/*
 * Checks how the Qt platform is picked from the environment and that themed icons can be found and
 * drawn. The tests rely on the application already running on the test display. The platform
 * choice is read back from QT_QPA_PLATFORM, so no second application is needed.
 */
#include "frontend/window/QtPlatformSetup.h"

#include "frontend/support/QtTestEnvironment.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMimeDatabase>
#include <cstdlib>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

TEST(QtPlatformSetup, TestsRunOnTheirOwnXvfbDisplay) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_FALSE(isRunningWithoutDisplay());
    EXPECT_TRUE(Testing::testDisplayName().startsWith(QLatin1Char(':')));
}

TEST(QtPlatformSetup, AnUnsetPlatformFallsBackToOffscreenAndAChosenOneIsKept) {
    // Both variables belong to the whole process, so they are saved here and put back at the end
    // for the tests that follow.
    const QByteArray before = qgetenv("QT_QPA_PLATFORM");
    const QByteArray display = qgetenv("DISPLAY");
    // With a display named, the display's platform is tried first; with none, the toolkit is not
    // made to try (and complain on the terminal) at all.
    for (const char* named : {static_cast<const char*>(":99"), "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(named ? named : "(unset)");
        if (named)
            ::setenv("DISPLAY", named, 1);
        else
            ::unsetenv("DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        choosePlatformBeforeStart();
        // Qt tries the listed platforms from left to right. ":99" gives "xcb;offscreen", while an
        // empty DISPLAY counts as none and gives "offscreen", just like an unset one.
        EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), named && *named ? "xcb;offscreen" : "offscreen");
    }
    ::setenv("DISPLAY", display.constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    choosePlatformBeforeStart();
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "wayland");
    ::setenv("QT_QPA_PLATFORM", before.constData(), 1);
}

TEST(QtPlatformSetup, IconsByNameComeFromTheDesktopTheme) {
    setUpIconTheme();
    EXPECT_FALSE(QIcon::fromTheme(QStringLiteral("folder")).isNull());
    // MatchExtension goes by the name alone, so notes.txt need not exist.
    const QMimeType text =
        QMimeDatabase().mimeTypeForFile(QStringLiteral("notes.txt"), QMimeDatabase::MatchExtension);
    EXPECT_FALSE(QIcon::fromTheme(text.genericIconName()).isNull()) << text.genericIconName().toStdString();
    QLabel label(QStringLiteral("Corvane"));
    label.setPixmap(QIcon::fromTheme(QStringLiteral("folder")).pixmap(32, 32));
    label.show();
    EXPECT_FALSE(Testing::saveScreenshot(label, QStringLiteral("platform-folder-icon")).isEmpty());
}

} // namespace
} // namespace Velmora::Frontend
