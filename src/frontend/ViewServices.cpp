#include "frontend/ViewServices.h"

#include "backup/ProgressCallback.h"
#include "runtime/Logging.h"

#include <QApplication>
#include <QEventLoop>
#include <QLocale>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <thread>

namespace Velmora::Frontend {

QString groupedNumber(uint64_t n)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(static_cast<qulonglong>(n));
}

QString shortSizeText(uint64_t bytes)
{
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    if (bytes > 1073741824ULL)
        return locale.toString(static_cast<double>(bytes) / 1073741824.0, 'f', 1) + " GB";
    if (bytes > 1048576ULL)
        return locale.toString(static_cast<qulonglong>(bytes / 1048576ULL)) + " MB";
    if (bytes > 1024ULL)
        return locale.toString(static_cast<qulonglong>(bytes / 1024ULL)) + " KB";
    if (bytes > 0)
        return "1 KB";
    return "0 KB";
}

int wholePercent(uint64_t amount, uint64_t total)
{
    if (total == 0)
        return 0;
    // In 128 bits: amount * 100 must not wrap for the byte counts of large disks.
    const unsigned __int128 percent = static_cast<unsigned __int128>(amount) * 100U / total;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

int setBarPercent(QProgressBar* bar, uint64_t amount, uint64_t total, int exaggerateFrom, int showAs)
{
    const int percent = wholePercent(amount, total);
    if (bar) {
        bar->setRange(0, 100);
        bar->setValue(percent >= exaggerateFrom && percent <= 99 ? showAs : percent);
    }
    return percent;
}

int avatarFromPublishedText(const std::string& text)
{
    if (text.empty() || text.size() > 2)
        return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value < AVATAR_COUNT ? value : 0;
}

// ----- pictures -----

namespace {

ViewPictures*& installedPictures()
{
    static ViewPictures* pictures = nullptr;
    return pictures;
}

ViewQuestions*& installedQuestions()
{
    static ViewQuestions* questions = nullptr;
    return questions;
}

// The desktop theme's stand-ins for the program's named pictures, until the program's own
// resource set is installed.
QString themeNameFor(const QString& name)
{
    if (name.startsWith("pause"))
        return "media-playback-pause";
    if (name.startsWith("information"))
        return "dialog-information";
    if (name.startsWith("warning"))
        return "dialog-warning";
    if (name.startsWith("clock"))
        return "appointment-soon";
    if (name.startsWith("tick"))
        return "emblem-ok-symbolic";
    if (name.startsWith("spinner"))
        return "process-working-symbolic";
    return "image-missing";
}

int sizeFromName(const QString& name)
{
    if (name.contains("32"))
        return 32;
    if (name.contains("24"))
        return 24;
    return 16;
}

} // namespace

QPixmap ViewPictures::namedImage(const QString& name)
{
    const int size = sizeFromName(name);
    QIcon icon = QIcon::fromTheme(themeNameFor(name));
    QPixmap pixmap = icon.pixmap(size, size);
    if (pixmap.isNull()) {
        pixmap = QPixmap(size, size);
        pixmap.fill(Qt::transparent);
    }
    return pixmap;
}

QIcon ViewPictures::fileIcon(const QString& name)
{
    // By the name alone: nothing of the file is read.
    static QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    for (const QString& candidate : {type.iconName(), type.genericIconName(), QString("text-x-generic")}) {
        if (!candidate.isEmpty() && QIcon::hasThemeIcon(candidate))
            return QIcon::fromTheme(candidate);
    }
    return QIcon::fromTheme("text-x-generic");
}

QIcon ViewPictures::folderIcon()
{
    return QIcon::fromTheme("folder");
}

QIcon ViewPictures::driveIcon(bool removable)
{
    return QIcon::fromTheme(removable ? "drive-removable-media" : "drive-harddisk");
}

QIcon ViewPictures::withOverlay(const QIcon& icon, int)
{
    return icon;
}

QIcon ViewPictures::avatar(int, bool online)
{
    QIcon icon = QIcon::fromTheme(online ? "avatar-default" : "avatar-default-symbolic");
    return icon.isNull() ? QIcon::fromTheme("user-info") : icon;
}

ViewPictures& ViewPictures::current()
{
    static ViewPictures defaults;
    ViewPictures* installed = installedPictures();
    return installed ? *installed : defaults;
}

void ViewPictures::install(ViewPictures* pictures)
{
    installedPictures() = pictures;
}

// ----- questions -----

namespace {

bool askYesNo(const QString& text, bool keepOnTop = false)
{
    QMessageBox box(QMessageBox::Question, "Corvane", text, QMessageBox::Yes | QMessageBox::No);
    if (keepOnTop)
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

bool ViewQuestions::questionAddBackups(const std::vector<FilePath>& items, bool keepOnTop)
{
    QString text = "Do you want to back up the following items?\n";
    for (const FilePath& item : items)
        text += "\n" + QString::fromStdWString(item);
    return askYesNo(text, keepOnTop);
}

bool ViewQuestions::confirmBackingUpWholeDrive(const FilePath&)
{
    return askYesNo("Backing up the whole system drive takes a lot of space and time. Do you want to continue?");
}

bool ViewQuestions::shouldRemoveSpecialFolder(const FilePath& folder)
{
    return askYesNo("The folder " + QString::fromStdWString(folder) +
                    " holds system files that change often. Do you want to leave it out of the backups?");
}

bool ViewQuestions::confirmDeleteBackupFiles(bool keepOnTop)
{
    return askYesNo("Are you sure you want to remove the backups of the selected items?", keepOnTop);
}

bool ViewQuestions::markExtensionAsIgnored(const QString& extension)
{
    return askYesNo("Do you want to remove the backups of every file ending in \"" + extension +
                    "\" and stop backing them up?");
}

bool ViewQuestions::confirmDeleteBuddies(const std::vector<std::string>& names)
{
    QString list;
    for (const std::string& name : names)
        list += "\n" + QString::fromStdString(name);
    return askYesNo((names.size() > 1 ? "Are you sure you want to remove these buddies?"
                                      : "Are you sure you want to remove this buddy?") +
                    list);
}

bool ViewQuestions::confirmDeleteOfflineBackupLocation(const std::string& name)
{
    return askYesNo("The location " + QString::fromStdString(name) +
                    " is not available, so the files stored there cannot be deleted. Remove it anyway?");
}

void ViewQuestions::message(const QString& text)
{
    QMessageBox::information(QApplication::activeWindow(), "Corvane", text);
}

void ViewQuestions::runBusy(const QString& caption, const std::function<void(ActivityAndProgressCallback*)>& work)
{
    LOG_DEBUG(3, "Busy: " + caption.toStdString());
    std::atomic<bool> done{false};
    QEventLoop loop;
    std::thread worker([&] {
        work(nullptr);
        done.store(true);
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    if (!done.load())
        loop.exec();
    worker.join();
}

void ViewQuestions::fatalError(const std::string& where, const std::exception& error)
{
    LOG_ERROR("Caught error in " + where + ": " + error.what());
}

void ViewQuestions::openHelpPage(const QString& page)
{
    openWebAddress("https://www.corvane.example" + (page.isEmpty() ? QString("/") : page));
}

ViewQuestions& ViewQuestions::current()
{
    static ViewQuestions defaults;
    ViewQuestions* installed = installedQuestions();
    return installed ? *installed : defaults;
}

void ViewQuestions::install(ViewQuestions* questions)
{
    installedQuestions() = questions;
}

bool openWebAddress(const QString& address)
{
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) {
        LOG_WARNING("No xdg-open to open " + address.toStdString());
        return false;
    }
    return QProcess::startDetached(opener, {address});
}

} // namespace Velmora::Frontend
