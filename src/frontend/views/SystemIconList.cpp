/*
 * Turns file names, folders, drives and special folders into indices of ready-drawn pictures,
 * drawing each kind once and reusing it. Every getXxxIconIndex call passes a key and a fetch
 * function to lookUp, which answers from mapImageIndex or else fetches the theme icon, draws the
 * overlay, and appends a small and a large picture through addCustomImage. One index serves both
 * lists, so they must grow together. An overlay has to be registered before an index is asked for
 * with its number. The static functions at the end work on pictures alone and touch no list.
 */
#include "frontend/views/SystemIconList.h"

#include "frontend/views/CVIcons.h"
#include "platform/Exceptions.h"

#include <QMimeDatabase>
#include <QPainter>
#include <QStandardPaths>
#include <algorithm>

namespace Velmora::Frontend {

// Returns the new picture's index. Whatever comes in, one entry is added: a null picture becomes a
// transparent square, so its index is still valid and the two lists stay in step.
int ImageList::add(const QPixmap& picture) {
    QPixmap sized = picture;
    if (sized.isNull()) {
        sized = QPixmap(size, size);
        sized.fill(Qt::transparent);
    } else if (sized.width() != size || sized.height() != size) {
        // The aspect ratio is kept, so the result can be smaller than the square: 64x32 in the 16
        // pixel list becomes 16x8.
        sized = sized.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    pictures.append(sized);
    return count() - 1;
}

// The instance is never deleted, so its pixmaps are not destroyed at exit after the QApplication
// has gone.
SystemIconList& SystemIconList::get_Instance() {
    // Used on the UI thread only; made on first use, after the QApplication exists.
    static SystemIconList* instance = new SystemIconList();
    return *instance;
}

SystemIconList::SystemIconList(IconSource iconSource) : source(std::move(iconSource)) {
    if (!source)
        source = [](const QString& name) { return QIcon::fromTheme(name); };
}

// Each name asked for is recorded, including those the theme has no icon for, so the list shows
// the order of fallbacks.
QIcon SystemIconList::themeIcon(const QString& name) {
    requests.append(name);
    return source(name);
}

// Tries the type's own icon, then the generic one of its family, then the plain text icon. The
// result is null only when the theme lacks that last one too.
QIcon SystemIconList::themeIconForFileName(const QString& name) {
    // The type by the name only: no file is opened.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    for (const QString& candidate : {type.iconName(), type.genericIconName()}) {
        if (candidate.isEmpty())
            continue;
        QIcon icon = themeIcon(candidate);
        if (!icon.isNull())
            return icon;
    }
    return themeIcon(QStringLiteral("text-x-generic"));
}

// Finds or builds the picture of an item. The key is the item alone or with its overlay number:
// "txt" with overlay 1 is kept as "txt|1", apart from plain "txt". A failure throws before
// anything is stored, so the next call tries again.
int SystemIconList::lookUp(const QString& item, std::optional<int> overlay,
                           const std::function<QIcon()>& fetch) {
    QString key = item;
    if (overlay)
        key += QLatin1Char('|') + QString::number(*overlay);
    // A known key returns here without looking at customOverlaysMap, so registering an overlay
    // number again does not change pictures already drawn with it.
    if (auto known = mapImageIndex.constFind(key); known != mapImageIndex.constEnd())
        return *known;

    const OverlayEntry* entry = nullptr;
    // Checked before the fetch, so an unregistered overlay number costs no theme look-up and adds
    // no picture.
    if (overlay) {
        auto found = customOverlaysMap.constFind(*overlay);
        if (found == customOverlaysMap.constEnd())
            THROW_EXCEPTION(Exception("Overlay id not set"));
        entry = &*found;
    }
    const QIcon icon = fetch();
    if (icon.isNull())
        THROW_EXCEPTION(Exception("Couldn't look up the icon of " + item.toStdString()));
    QPixmap small = icon.pixmap(imageList.pictureSize(), imageList.pictureSize());
    QPixmap large = icon.pixmap(imageListLarge.pictureSize(), imageListLarge.pictureSize());
    if (entry) {
        small = addOverlayToImage(small, entry->small, true);
        large = addOverlayToImage(large, entry->large, false);
    }
    const int index = addCustomImage(small, large);
    mapImageIndex.insert(key, index);
    return index;
}

int SystemIconList::getIconIndex(const QString& fileName, std::optional<int> overlay) {
    // The folders are cut off first, so that a dot in them does not count: "/a.b/readme" has no
    // extension, while "/a/x.tar.gz" gives "gz" and ".profile" gives "profile".
    const QString name = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return lookUp(QStringLiteral("*FILE"), overlay,
                      [this] { return themeIconForFileName(QStringLiteral("dummy")); });
    const QString extension = name.mid(dot + 1);
    // The type is asked for a made-up name with the same extension, not for the real one. The
    // picture is shared by all files with that extension, so it must not depend on which of them
    // came first.
    return lookUp(extension, overlay,
                  [this, extension] { return themeIconForFileName(QStringLiteral("dummy.") + extension); });
}

int SystemIconList::getFolderIconIndex(std::optional<int> overlay) {
    return lookUp(QStringLiteral("*DIRECTORY"), overlay,
                  [this] { return themeIcon(QStringLiteral("folder")); });
}

int SystemIconList::getDriveIconIndex(std::optional<int> overlay, bool removable) {
    const QString name =
        removable ? QStringLiteral("drive-removable-media") : QStringLiteral("drive-harddisk");
    // Removable drives need a key of their own, or whichever kind was asked for first would supply
    // the picture of both.
    return lookUp(removable ? QStringLiteral("*DRIVE-REMOVABLE") : QStringLiteral("*DRIVE"), overlay,
                  [this, name] { return themeIcon(name); });
}

namespace {

struct SpecialFolderInfo {
    QStandardPaths::StandardLocation location;
    const char* iconName;
};

SpecialFolderInfo specialFolderInfo(SpecialFolder folder) {
    switch (folder) {
    case SpecialFolder::Home:
        return {QStandardPaths::HomeLocation, "user-home"};
    case SpecialFolder::Desktop:
        return {QStandardPaths::DesktopLocation, "user-desktop"};
    case SpecialFolder::Documents:
        return {QStandardPaths::DocumentsLocation, "folder-documents"};
    case SpecialFolder::Downloads:
        return {QStandardPaths::DownloadLocation, "folder-download"};
    case SpecialFolder::Music:
        return {QStandardPaths::MusicLocation, "folder-music"};
    case SpecialFolder::Pictures:
        return {QStandardPaths::PicturesLocation, "folder-pictures"};
    case SpecialFolder::Videos:
        return {QStandardPaths::MoviesLocation, "folder-videos"};
    case SpecialFolder::Templates:
        return {QStandardPaths::TemplatesLocation, "folder-templates"};
    case SpecialFolder::PublicShare:
        return {QStandardPaths::PublicShareLocation, "folder-publicshare"};
    }
    // Each enumerator returns above, so this is reached only by a number cast to the enum from
    // outside its range, such as 9.
    THROW_EXCEPTION(InvalidArgException("Unknown special folder"));
}

} // namespace

// Falls back to the plain folder icon when the theme lacks the special one. That picture is still
// stored under the special folder's key, so it gets an index apart from getFolderIconIndex's.
int SystemIconList::getSpecialFolderIconIndex(SpecialFolder folder, std::optional<int> overlay) {
    const SpecialFolderInfo info = specialFolderInfo(folder);
    return lookUp(QStringLiteral("*SPECIAL") + QString::number(static_cast<int>(folder)), overlay,
                  [this, info, folder] {
                      QIcon icon = themeIcon(QString::fromLatin1(info.iconName));
                      if (icon.isNull())
                          icon = themeIcon(QStringLiteral("folder"));
                      if (icon.isNull())
                          THROW_EXCEPTION(Exception("Couldn't look up special folder icon: " +
                                                    getSpecialFolderName(folder).toStdString()));
                      return icon;
                  });
}

QString SystemIconList::getSpecialFolderName(SpecialFolder folder) {
    const QString name = QStandardPaths::displayName(specialFolderInfo(folder).location);
    if (name.isEmpty())
        THROW_EXCEPTION(Exception("Couldn't get system folder name"));
    return name;
}

QString SystemIconList::getSpecialFolderPath(SpecialFolder folder) {
    return QStandardPaths::writableLocation(specialFolderInfo(folder).location);
}

// The index must be one this list handed out; there is no range check here.
QIcon SystemIconList::iconAt(int index) const {
    QIcon icon;
    icon.addPixmap(imageList.at(index));
    icon.addPixmap(imageListLarge.at(index));
    return icon;
}

QPixmap SystemIconList::getFileImage(const QString& fileName, bool large) {
    const int index = getIconIndex(fileName);
    return large ? imageListLarge.at(index) : imageList.at(index);
}

QPixmap SystemIconList::getFolderImage(bool large) {
    const int index = getFolderIconIndex();
    return large ? imageListLarge.at(index) : imageList.at(index);
}

QPixmap SystemIconList::getDriveImage(bool large) {
    const int index = getDriveIconIndex();
    return large ? imageListLarge.at(index) : imageList.at(index);
}

void SystemIconList::registerOverlay(int overlay, const QPixmap& small, const QPixmap& large) {
    customOverlaysMap.insert(overlay, OverlayEntry{small, large});
}

void SystemIconList::registerBackupStateOverlays() {
    registerOverlay(OVERLAY_MINIMALLY_BACKED_UP, CVIcons::overlayMinimally16(),
                    CVIcons::overlayMinimally32());
    registerOverlay(OVERLAY_FULLY_BACKED_UP, CVIcons::overlayFully16(), CVIcons::overlayFully32());
    registerOverlay(OVERLAY_NOT_BACKED_UP, CVIcons::overlayNot16(), CVIcons::overlayNot32());
}

// Nothing is entered in mapImageIndex here, so adding the same picture twice gives two indices; a
// caller that wants it once must keep the index. The lengths are compared before either list
// changes.
int SystemIconList::addCustomImage(const QPixmap& small, const QPixmap& large) {
    if (imageList.count() != imageListLarge.count())
        THROW_EXCEPTION(Exception("Expected values to match"));
    const int index = imageList.add(small);
    imageListLarge.add(large);
    return index;
}

// Draws on a copy, so the caller's picture stays as it was. The overlay is stretched over the
// whole 16 or 32 pixel square and its transparent parts let the picture show through. A null
// picture gives the overlay alone.
QPixmap SystemIconList::addOverlayToImage(const QPixmap& picture, const QPixmap& overlay, bool small) {
    const int size = small ? 16 : 32;
    QPixmap result = picture.isNull() ? QPixmap(size, size) : picture.copy();
    if (picture.isNull())
        result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(0, 0, size, size), overlay);
    return result;
}

QPixmap SystemIconList::addOverlayToIcon(const QIcon& icon, const QPixmap& overlay, bool small) {
    const int size = small ? 16 : 32;
    return addOverlayToImage(icon.pixmap(size, size), overlay, small);
}

QImage SystemIconList::ConvertToGrayscale(const QImage& picture, bool lighten) {
    // In this format a pixel is one QRgb whose colours are not multiplied by alpha, which the cast
    // of the scan line and the weights below rely on.
    QImage result = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < result.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < result.width(); ++x) {
            const QRgb pixel = line[x];
            // Pure red gives 76.5, cut to 76; lightened it is 98.8, cut to 98. From a grey of 197
            // upwards lightening reaches the limit of 255.
            int grey = static_cast<int>(0.3 * qRed(pixel) + 0.59 * qGreen(pixel) + 0.11 * qBlue(pixel));
            if (lighten)
                grey = std::min(255, static_cast<int>(grey * 1.3));
            line[x] = qRgba(grey, grey, grey, qAlpha(pixel));
        }
    }
    return result;
}

} // namespace Velmora::Frontend
