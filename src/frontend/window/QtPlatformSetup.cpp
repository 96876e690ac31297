#include "frontend/window/QtPlatformSetup.h"

#include <QGuiApplication>
#include <QIcon>
#include <QStringList>
#include <cstdlib>

namespace Velmora::Frontend {

void choosePlatformBeforeStart() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen != nullptr && *chosen != '\0')
        return;
    // Without a display named, trying the display's platform first only puts the toolkit's own
    // complaints on the terminal before the program's line that it runs hidden.
    const char* display = std::getenv("DISPLAY");
    const bool named = display != nullptr && *display != '\0';
    ::setenv("QT_QPA_PLATFORM", named ? "xcb;offscreen" : "offscreen", 1);
}

bool isRunningWithoutDisplay() {
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

void setUpIconTheme() {
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& folder : {QStringLiteral("/usr/share/icons"), QStringLiteral(":/icons")}) {
        if (!paths.contains(folder))
            paths.append(folder);
    }
    QIcon::setThemeSearchPaths(paths);
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
}

} // namespace Velmora::Frontend
