#pragma once
// What the home panel, the backups view, the buddy strip, the activity window, the guide and the
// about box need of the rest of the front end that is not theirs, behind one narrow seam so that
// every view is a self-contained widget the main window places and tests can drive on their own:
//  - ViewQuestions: the questions, messages, busy runs, help pages and fatal-error reports;
//  - a few plain text helpers with the rules the views share.
// The defaults are the program's own: the bridge's questions and boxes, the busy dialog, the
// fatal-error report and the help links; tests install recording ones.

#include "platform/FilePath.h"

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace Velmora {
class ActivityAndProgressCallback;
}

namespace Velmora::Frontend {

// "#,#" in the en_US grouping; 0 reads "0", never an empty text.
QString groupedNumber(uint64_t n);
// The count with the word for it: "1 file", "0 files", "1,234 files".
QString fileCount(uint64_t n);
// The short size form of the message boxes' helper: "1.5 GB", "12 MB", "3 KB", "0 KB".
QString shortSizeText(uint64_t bytes);
// The message of a failure: the core's own text for its exceptions, what() for the others.
std::string errorText(const std::exception& error);
// amount * 100 / total in whole numbers, 0 when total is 0, at most 100.
int wholePercent(uint64_t amount, uint64_t total);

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
    virtual void runBusy(const QString& caption,
                         const std::function<void(ActivityAndProgressCallback*)>& work);
    // A failure of background work: "Caught error in " + where; the default ends the program
    // with the crash report.
    virtual void fatalError(const std::string& where, const std::exception& error);
    // Opens a help page (one of HelpURLs).
    virtual void openHelpPage(const QString& address);

    static ViewQuestions& current();
    static void install(ViewQuestions* questions);
};

} // namespace Velmora::Frontend
