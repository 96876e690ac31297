#pragma once
// The pictures that tree and list items of the dialogs show, as indices into one shared list, the
// way the program's system icon list hands them out. Until the program window's icon list is
// joined here, the dialogs use this narrow source; the default one takes the desktop theme's
// icons (Adwaita and hicolor, also offscreen).

#include <QIcon>
#include <QString>

namespace Velmora::Frontend {

class TreeIcons {
public:
    // Overlay numbers: 0 minimally backed up, 1 fully backed up, 2 not backed up; NO_OVERLAY none.
    static constexpr int NO_OVERLAY = -1;

    virtual ~TreeIcons() = default;
    virtual int folderIcon() = 0;
    // By the name's type (its extension).
    virtual int fileIcon(const QString& name) = 0;
    virtual int driveIcon() = 0;
    virtual int specialFolderIcon(const QString& path) = 0;
    virtual int computerIcon() = 0;
    // The picture of an index with an overlay drawn over its corner; a null icon for an unknown index.
    virtual QIcon icon(int index, int overlay = NO_OVERLAY) = 0;
};

// The source every dialog uses; the theme's unless another was installed. Interface thread only.
TreeIcons& sharedTreeIcons();
// Installs another source (null: back to the theme's); the caller keeps it alive.
void setSharedTreeIcons(TreeIcons* icons);

} // namespace Velmora::Frontend
