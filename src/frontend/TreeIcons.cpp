/*
 * Hands out small integers for icon names and turns them back into pictures, so tree items can
 * store a number instead of an icon. A name gets its index when first asked for; icon() looks the
 * name up again, draws the overlay if one is wanted and caches the combined picture. The shared
 * source is the theme's unless another is installed, and an index means something only to the
 * source that gave it.
 */
#include "frontend/TreeIcons.h"

#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <map>
#include <vector>

namespace Velmora::Frontend {
namespace {

// The theme's icons, each name given one index the first time it is asked for.
class ThemeTreeIcons : public TreeIcons {
public:
    int folderIcon() override { return indexOf(QStringLiteral("folder")); }
    int fileIcon(const QString& name) override {
        // Matching by extension leaves the file unopened, so names of files that are not on this
        // disk work too. If the theme lacks the exact icon, the type's generic one is tried, then
        // plain text.
        const QMimeType type = mimeTypes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
        QString iconName = type.iconName();
        if (QIcon::fromTheme(iconName).isNull())
            iconName = type.genericIconName();
        if (QIcon::fromTheme(iconName).isNull())
            iconName = QStringLiteral("text-x-generic");
        return indexOf(iconName);
    }
    int driveIcon() override { return indexOf(QStringLiteral("drive-harddisk")); }
    int specialFolderIcon(const QString& path) override {
        Q_UNUSED(path);
        return indexOf(QStringLiteral("folder-documents"));
    }
    int computerIcon() override { return indexOf(QStringLiteral("computer")); }
    QIcon icon(int index, int overlay) override {
        if (index < 0 || index >= static_cast<int>(names.size()))
            return QIcon();
        QIcon base = QIcon::fromTheme(names[static_cast<size_t>(index)]);
        if (overlay == NO_OVERLAY)
            return base;
        // Only combined pictures are cached, one for each pair of index and overlay.
        const auto key = std::make_pair(index, overlay);
        auto found = overlaid.find(key);
        if (found != overlaid.end())
            return found->second;
        QPixmap picture = base.pixmap(16, 16);
        {
            QPainter painter(&picture);
            static const char* const OVERLAYS[] = {"emblem-default", "emblem-ok-symbolic",
                                                   "emblem-important"};
            // An overlay outside 0 to 2 gives a null badge, so the plain picture is kept.
            // Otherwise the badge fills the lower right quarter, from (8, 8) to the edge of the
            // 16-pixel picture.
            QIcon badge = overlay >= 0 && overlay < 3
                              ? QIcon::fromTheme(QString::fromLatin1(OVERLAYS[overlay]))
                              : QIcon();
            if (!badge.isNull())
                painter.drawPixmap(8, 8, badge.pixmap(8, 8));
        }
        QIcon result(picture);
        overlaid.emplace(key, result);
        return result;
    }

private:
    // The index is the name's position in names: "folder" asked first gets 0, "computer" next gets
    // 1, and "folder" again gets 0. Entries are not removed, so an index stays valid as long as
    // this object.
    int indexOf(const QString& name) {
        auto found = indices.find(name);
        if (found != indices.end())
            return found->second;
        names.push_back(name);
        const int index = static_cast<int>(names.size()) - 1;
        indices.emplace(name, index);
        return index;
    }

    QMimeDatabase mimeTypes;
    std::vector<QString> names;
    std::map<QString, int> indices;
    std::map<std::pair<int, int>, QIcon> overlaid;
};

TreeIcons* installed = nullptr;

} // namespace

TreeIcons& sharedTreeIcons() {
    static ThemeTreeIcons theme;
    return installed ? *installed : theme;
}

void setSharedTreeIcons(TreeIcons* icons) {
    installed = icons;
}

} // namespace Velmora::Frontend
