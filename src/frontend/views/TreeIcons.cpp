/*
 * Supplies tree items with picture indices and draws the overlay only when an icon is asked for.
 * Each kind's method hands remember a look-up function, which is run without an overlay to get the
 * base index and kept in kinds under it. icon() later runs the same function with the overlay
 * number to find the combined picture. sharedTreeIcons gives out this source unless another is
 * installed.
 */
#include "frontend/views/TreeIcons.h"

#include "frontend/views/SystemIconList.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <functional>
#include <map>
#include <vector>

namespace Velmora::Frontend {
namespace {

// The program's system icon list, with the overlay given apart from the picture: each base index
// remembers how to ask the list for the same picture with an overlay.
class SystemTreeIcons : public TreeIcons {
public:
    int folderIcon() override {
        return remember([](SystemIconList& list, std::optional<int> overlay) {
            return list.getFolderIconIndex(overlay);
        });
    }
    int fileIcon(const QString& name) override {
        return remember([name](SystemIconList& list, std::optional<int> overlay) {
            return list.getIconIndex(name, overlay);
        });
    }
    int driveIcon() override {
        return remember(
            [](SystemIconList& list, std::optional<int> overlay) { return list.getDriveIconIndex(overlay); });
    }
    // The path must equal the folder's path exactly, so one with a trailing slash gets the plain
    // folder. If two special folders share a path, the earlier in this list wins.
    int specialFolderIcon(const QString& path) override {
        for (SpecialFolder folder :
             {SpecialFolder::Documents, SpecialFolder::Pictures, SpecialFolder::Music, SpecialFolder::Desktop,
              SpecialFolder::Downloads, SpecialFolder::Videos}) {
            if (SystemIconList::getSpecialFolderPath(folder) == path)
                return remember([folder](SystemIconList& list, std::optional<int> overlay) {
                    return list.getSpecialFolderIconIndex(folder, overlay);
                });
        }
        return folderIcon();
    }
    int computerIcon() override {
        // addCustomImage appends on each call, so the index is kept here to add the picture once.
        // Its look-up ignores the overlay, so the computer looks the same with any overlay number.
        if (computer < 0) {
            const QIcon icon = QIcon::fromTheme(QStringLiteral("computer"));
            const int index =
                SystemIconList::get_Instance().addCustomImage(icon.pixmap(16, 16), icon.pixmap(32, 32));
            computer = remember([index](SystemIconList&, std::optional<int>) { return index; });
        }
        return computer;
    }
    QIcon icon(int index, int overlay) override {
        auto found = kinds.find(index);
        // An index that did not come through remember can still be a picture of the list; it is
        // shown plain, and its overlay is ignored.
        if (found == kinds.end())
            return index >= 0 && index < SystemIconList::get_Instance().getImageList().count()
                       ? SystemIconList::get_Instance().iconAt(index)
                       : QIcon();
        int withOverlay = index;
        if (overlay != NO_OVERLAY) {
            try {
                // On failure withOverlay keeps the base index. The failure is not remembered, so
                // the overlay appears on the first call after it is registered.
                withOverlay = found->second(SystemIconList::get_Instance(), overlay);
            } catch (ExceptionWithLine& e) {
                // The overlays are registered by the main window; without them the plain picture.
                LOG_DEBUG(3, "No overlay picture: " + e.getMessage());
            }
        }
        return SystemIconList::get_Instance().iconAt(withOverlay);
    }

private:
    using Lookup = std::function<int(SystemIconList&, std::optional<int>)>;
    int remember(const Lookup& lookup) {
        const int index = lookup(SystemIconList::get_Instance(), std::nullopt);
        // emplace keeps the first function for an index. That is enough, as "a.txt" and "b.txt"
        // share an index and their functions find the same pictures.
        kinds.emplace(index, lookup);
        return index;
    }

    std::map<int, Lookup> kinds;
    int computer = -1;
};

TreeIcons* installed = nullptr;

} // namespace

TreeIcons& sharedTreeIcons() {
    static SystemTreeIcons system;
    // Chosen anew on each call, so a change of source reaches callers that ask again but not those
    // that kept the reference.
    return installed ? *installed : system;
}

void setSharedTreeIcons(TreeIcons* icons) {
    installed = icons;
}

} // namespace Velmora::Frontend
