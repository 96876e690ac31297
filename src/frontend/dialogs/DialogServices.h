#pragma once
// What the dialogs of the backup road need of the program window's common services: its message
// boxes, the busy dialog that runs long work on a background thread, the backups view's report of
// an added item, and the fatal-error handler. The program window implements these; the dialogs
// hold only this narrow seam, so that they can be built and tested before that window exists.

#include "platform/FilePath.h"
#include "supernode/ActivityAndProgressCallback.h"

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>

class QWidget;

namespace Velmora::Frontend {

class DialogPrompts {
public:
    virtual ~DialogPrompts() = default;
    // The information box ("Corvane" caption, one OK button).
    virtual void information(const QString& text) = 0;
    // A question with two buttons; true when the first was pressed.
    virtual bool binary(const QString& text, const QString& firstButton, const QString& secondButton) = 0;
    // The question before the whole computer is chosen for backup.
    virtual bool confirmWholeSystem() = 0;
    // The question before the system drive "/" is chosen for backup.
    virtual bool confirmSystemDrive() = 0;
    // The question before applying a change that deletes backups.
    virtual bool confirmChangesWithDeletions() = 0;
    // A message box whose "don't show again" answer is remembered under the name.
    virtual void rememberedMessage(const QString& name) = 0;
    // The backups view's report of adding an item to the backup, with its system-folder warning.
    virtual void reportAddResult(const FilePath& path, int addResult) = 0;
    // Asked before a restore writes paths longer than the system allows; true: go on.
    virtual bool confirmRecoverTooLongPath() = 0;
    // A single-version restore failed; fileProblem: the failure was the file system's.
    virtual void problemOccurredRecoveringFile(const QString& file, bool fileProblem) = 0;
    // "Please select an item and try again".
    virtual void selectAnItemFirst() = 0;
    // A restore started from the backups view while not every location is in sync; true: go on.
    virtual bool notAllBuddiesSynced() = 0;
    // A box with a heading and a read-only text.
    virtual void textBox(const QString& heading, const QString& text) = 0;
    // A byte count in the program's short form ("0 KB", "1 KB", "1,234 MB", "1.5 GB").
    virtual QString fileSizeStringShort(uint64_t bytes) = 0;
    // The fatal-error handler: the program reports the failure and ends.
    virtual void fatalError(const QString& text, const std::exception* failure) = 0;
};

// The busy dialog: runs the work on a background thread while the owner waits modally. With a
// cancel button, pressing it makes the next progress call throw ThreadInterruptedException in the
// work. Returns when the work has ended.
class BusyRunner {
public:
    virtual ~BusyRunner() = default;
    virtual void run(QWidget* owner, const QString& caption, bool cancelButton,
                     const std::function<void(ActivityAndProgressCallback* progress)>& work) = 0;
};

struct DialogServices {
    DialogPrompts* prompts = nullptr;
    BusyRunner* busy = nullptr;
};

} // namespace Velmora::Frontend
