#pragma once
// The icons of files, folders, drives and special folders, with the program's backup-state
// overlays drawn on them, handed out as indices into two image lists (16 and 32 pixels) that
// always hold the same number of pictures. Icons come from the desktop's icon theme by name: a
// file's type is found from its name alone (nothing is read), so listing thousands of backed-up
// files stays cheap and works for files that no longer exist.

#include <QIcon>
#include <QImage>
#include <QMap>
#include <QPixmap>
#include <QString>
#include <QVector>
#include <functional>
#include <optional>

namespace Velmora::Frontend {

// A list of same-sized pictures addressed by index.
class ImageList {
public:
    explicit ImageList(int pictureSize) : size(pictureSize) {}
    int pictureSize() const { return size; }
    int count() const { return static_cast<int>(pictures.size()); }
    const QPixmap& at(int index) const { return pictures.at(index); }
    int add(const QPixmap& picture);

private:
    int size;
    QVector<QPixmap> pictures;
};

// The XDG special folders the front end shows with their own icons and names.
enum class SpecialFolder {
    Home = 0,
    Desktop = 1,
    Documents = 2,
    Downloads = 3,
    Music = 4,
    Pictures = 5,
    Videos = 6,
    Templates = 7,
    PublicShare = 8
};

class SystemIconList {
public:
    // The theme look-up: an icon name to an icon (null when the theme has none). Tests pass a
    // recording one.
    using IconSource = std::function<QIcon(const QString& iconName)>;

    struct OverlayEntry {
        QPixmap small;
        QPixmap large;
    };

    // The program's one list, filled from the desktop's icon theme.
    static SystemIconList& get_Instance();

    explicit SystemIconList(IconSource source = {});

    // The icon of a file by its extension: the text after the last '.' of its name, or the plain
    // file's icon when the name has no '.'. Extensions are case-sensitive keys.
    int getIconIndex(const QString& fileName, std::optional<int> overlay = std::nullopt);
    int getFolderIconIndex(std::optional<int> overlay = std::nullopt);
    // Drives are the root folder and mount points; removable ones have their own picture.
    int getDriveIconIndex(std::optional<int> overlay = std::nullopt, bool removable = false);
    int getSpecialFolderIconIndex(SpecialFolder folder, std::optional<int> overlay = std::nullopt);
    // The folder's name as the desktop shows it ("Documents"); throws "Couldn't get system folder
    // name" when there is none.
    static QString getSpecialFolderName(SpecialFolder folder);
    // The folder's path, or an empty text when the user has none.
    static QString getSpecialFolderPath(SpecialFolder folder);

    const ImageList& getImageList() const { return imageList; }
    const ImageList& getLargeImageList() const { return imageListLarge; }
    // Both sizes of one index, for item views.
    QIcon iconAt(int index) const;
    QPixmap getFileImage(const QString& fileName, bool large = false);
    QPixmap getFolderImage(bool large = false);
    QPixmap getDriveImage(bool large = false);

    void registerOverlay(int overlay, const QPixmap& small, const QPixmap& large);
    // The backup-state overlays of the program's pictures under their numbers below; the main
    // window registers them at start.
    void registerBackupStateOverlays();
    static constexpr int OVERLAY_MINIMALLY_BACKED_UP = 0;
    static constexpr int OVERLAY_FULLY_BACKED_UP = 1;
    static constexpr int OVERLAY_NOT_BACKED_UP = 2;
    // Adds one picture to both lists; throws "Expected values to match" when they differ in length.
    int addCustomImage(const QPixmap& small, const QPixmap& large);

    static QPixmap addOverlayToImage(const QPixmap& picture, const QPixmap& overlay, bool small);
    static QPixmap addOverlayToIcon(const QIcon& icon, const QPixmap& overlay, bool small);
    // grey = 0.3 red + 0.59 green + 0.11 blue, truncated; lightened: grey x 1.3, at most 255. Alpha
    // is kept.
    static QImage ConvertToGrayscale(const QImage& picture, bool lighten = false);

    // The theme icon name asked for the last item built, for tests of the look-up.
    const QStringList& requestedIconNames() const { return requests; }

private:
    int lookUp(const QString& item, std::optional<int> overlay, const std::function<QIcon()>& fetch);
    QIcon themeIcon(const QString& name);
    QIcon themeIconForFileName(const QString& name);

    IconSource source;
    ImageList imageList{16};
    ImageList imageListLarge{32};
    QMap<QString, int> mapImageIndex;
    QMap<int, OverlayEntry> customOverlaysMap;
    QStringList requests;
};

} // namespace Velmora::Frontend
