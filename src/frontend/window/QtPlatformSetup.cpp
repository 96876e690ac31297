#include "frontend/window/QtPlatformSetup.h"

#include <QGuiApplication>
#include <QIcon>
#include <QStringList>
#include <cstdlib>

namespace Velmora::Frontend {

void choosePlatformBeforeStart() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen == nullptr || *chosen == '\0')
        ::setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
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
