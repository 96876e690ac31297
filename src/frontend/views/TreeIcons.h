#pragma once
// The pictures that tree and list items of the dialogs show, as indices into the program's system
// icon list, with the backup-state overlay kept apart from the picture (an item's state changes
// more often than its kind). The default source is the program's SystemIconList; tests may
// install another.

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

// The source every dialog uses; the system icon list's unless another was installed. Interface
// thread only.
TreeIcons& sharedTreeIcons();
// Installs another source (null: back to the system icon list); the caller keeps it alive.
void setSharedTreeIcons(TreeIcons* icons);

} // namespace Velmora::Frontend
