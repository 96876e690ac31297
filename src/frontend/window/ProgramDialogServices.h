#pragma once
// The dialogs' seams joined to the program window's own services: its message boxes and named
// boxes (WindowsInterfaceHelper, WindowsInterface), its busy dialog with the shared status
// callback, and the fatal-error handler.

#include "frontend/dialogs/DialogServices.h"

#include <functional>

namespace Velmora::Frontend {

class ProgramPrompts : public DialogPrompts {
public:
    void information(const QString& text) override;
    bool binary(const QString& text, const QString& firstButton, const QString& secondButton) override;
    bool confirmWholeSystem() override;
    bool confirmSystemDrive() override;
    bool confirmChangesWithDeletions() override;
    void rememberedMessage(const QString& name) override;
    void reportAddResult(const FilePath& path, int addResult) override;
    bool confirmRecoverTooLongPath() override;
    void problemOccurredRecoveringFile(const QString& file, bool fileProblem) override;
    void selectAnItemFirst() override;
    bool notAllBuddiesSynced() override;
    void textBox(const QString& heading, const QString& text) override;
    QString fileSizeStringShort(uint64_t bytes) override;
    void fatalError(const QString& text, const std::exception* failure) override;

    // The backups view's report of an added item; none set: nothing is shown.
    std::function<void(const FilePath& path, int addResult)> addResultReporter;
};

// The busy dialog: modal over the owner, the work given the shared status callback, whose next
// call throws once Cancel is pressed.
class ProgramBusyRunner : public BusyRunner {
public:
    void run(QWidget* owner, const QString& caption, bool cancelButton,
             const std::function<void(ActivityAndProgressCallback*)>& work) override;
};

// The program's one pair, for the main window to hand to its dialogs.
DialogServices programDialogServices();
ProgramPrompts& programPrompts();

} // namespace Velmora::Frontend
