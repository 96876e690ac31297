#pragma once
// What the home panel, the backups view, the buddy strip, the activity window, the guide and the
// about box need of the rest of the front end, each behind a narrow seam so that every view is a
// self-contained widget the main window places and tests can drive on their own:
//  - ViewPictures: the shared pictures (named images, file, folder and drive icons, avatars);
//  - ViewQuestions: the questions, messages, busy runs, help pages and fatal-error reports;
//  - a few plain text and bar helpers with the rules the views share.
// The main window installs the program's own implementations; until it does, the defaults here
// draw from the desktop's icon theme and ask through plain message boxes.

#include "platform/FilePath.h"

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class QProgressBar;
class QWidget;

namespace Velmora {
class ActivityAndProgressCallback;
}

namespace Velmora::Frontend {

// "#,#" in the en_US grouping; 0 reads "0", never an empty text.
QString groupedNumber(uint64_t n);
// The short size form: "1.5 GB", "12 MB", "3 KB", "1 KB" for 1 to 1024 bytes, "0 KB" for none.
QString shortSizeText(uint64_t bytes);
// amount * 100 / total in whole numbers, 0 when total is 0, at most 100.
int wholePercent(uint64_t amount, uint64_t total);
// Sets the bar to the percentage, shown as showAs when it lies from exaggerateFrom to 99 (so that
// a bar never looks full before it is); returns the real percentage.
int setBarPercent(QProgressBar* bar, uint64_t amount, uint64_t total, int exaggerateFrom, int showAs);

// The number of avatars, 0 to 43: 42 is a disk location's picture, 43 a folder location's.
inline constexpr int AVATAR_COUNT = 44;
inline constexpr int AVATAR_DISK = 42;
inline constexpr int AVATAR_FOLDER = 43;
// A buddy publishes its avatar as decimal text. Only plain decimal digits naming 0 to 43 count;
// anything else (signs, blanks, trailing letters, numbers that overflow) is avatar 0.
int avatarFromPublishedText(const std::string& text);

class ViewPictures {
public:
    virtual ~ViewPictures() = default;
    // The program's own pictures by resource name ("pause32.Image", "information24.Image", ...).
    virtual QPixmap namedImage(const QString& name);
    // The icon of a file by its name (no file is read), of a folder and of a drive.
    virtual QIcon fileIcon(const QString& name);
    virtual QIcon folderIcon();
    virtual QIcon driveIcon(bool removable);
    // A backup-state overlay (0 minimally, 1 fully, 2 not backed up) drawn over an icon.
    virtual QIcon withOverlay(const QIcon& icon, int overlay);
    // The avatar's 48-pixel picture, coloured or grey.
    virtual QIcon avatar(int number, bool online);

    // The pictures every view uses; the defaults until the main window installs its own.
    static ViewPictures& current();
    static void install(ViewPictures* pictures);
};

class ViewQuestions {
public:
    virtual ~ViewQuestions() = default;
    // Whether the items are to be backed up.
    virtual bool questionAddBackups(const std::vector<FilePath>& items, bool keepOnTop);
    // Backing up the whole system drive "/".
    virtual bool confirmBackingUpWholeDrive(const FilePath& drive);
    // A system folder inside a folder just added: true takes it out again.
    virtual bool shouldRemoveSpecialFolder(const FilePath& folder);
    virtual bool confirmDeleteBackupFiles(bool keepOnTop);
    // Removing the backups of every file with the extension (given with its dot).
    virtual bool markExtensionAsIgnored(const QString& extension);
    virtual bool confirmDeleteBuddies(const std::vector<std::string>& names);
    virtual bool confirmDeleteOfflineBackupLocation(const std::string& name);
    virtual void message(const QString& text);
    // Runs the work on a background thread under a busy display with the caption; returns when
    // the work has ended. The work's exceptions are the caller's to catch inside it.
    virtual void runBusy(const QString& caption, const std::function<void(ActivityAndProgressCallback*)>& work);
    // A failure of background work: "Caught error in " + where.
    virtual void fatalError(const std::string& where, const std::exception& error);
    // Opens the help page (a path below the help root; empty: the root).
    virtual void openHelpPage(const QString& page);

    static ViewQuestions& current();
    static void install(ViewQuestions* questions);
};

// Opens a web address with the desktop's opener, xdg-open found on PATH, as an argument vector.
bool openWebAddress(const QString& address);

} // namespace Velmora::Frontend
