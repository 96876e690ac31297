/*
 * Forwards what dialogs ask of the program to WindowsInterfaceHelper, WindowsInterface, BusyDialog
 * and ExceptionHandler, so that dialogs depend only on the DialogPrompts and BusyRunner
 * interfaces. The two objects behind those interfaces are function-local statics, made at their
 * first use and shared by every caller. programDialogServices hands both out as a pair of
 * pointers. Apart from addResultReporter, which the program sets from outside, the objects hold no
 * state of their own.
 */
#include "frontend/window/ProgramDialogServices.h"

#include "frontend/dialogs/SmallDialogs.h"
#include "frontend/window/BusyPanel.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/WindowsInterface.h"
#include "frontend/window/WindowsInterfaceHelper.h"

#include <QVariant>

namespace Velmora::Frontend {

void ProgramPrompts::information(const QString& text) {
    WindowsInterfaceHelper::instance().genericMessageBox(text);
}

bool ProgramPrompts::binary(const QString& text, const QString& firstButton, const QString& secondButton) {
    return WindowsInterfaceHelper::instance().genericMessageBoxBinary(text, firstButton, secondButton);
}

bool ProgramPrompts::confirmWholeSystem() {
    return WindowsInterfaceHelper::instance().confirmBackingUpWholeSystem();
}

bool ProgramPrompts::confirmSystemDrive() {
    return WindowsInterfaceHelper::instance().confirmBackingUpWindowsDrive();
}

bool ProgramPrompts::confirmChangesWithDeletions() {
    return WindowsInterfaceHelper::instance().confirmBackupChangesWhichHaveDeletions();
}

void ProgramPrompts::rememberedMessage(const QString& name) {
    WindowsInterfaceHelper::instance().showNamedMessageBox(name);
}

// The one prompt that goes through a callback instead of a fixed call: addResultReporter can be
// set or replaced at run time, and with none set the result is dropped silently.
void ProgramPrompts::reportAddResult(const FilePath& path, int addResult) {
    if (addResultReporter)
        addResultReporter(path, addResult);
}

bool ProgramPrompts::confirmRecoverTooLongPath() {
    return WindowsInterfaceHelper::instance().confirmRecoverTooLongPath();
}

void ProgramPrompts::problemOccurredRecoveringFile(const QString& file, bool fileProblem) {
    WindowsInterface::problemOccurredRecoveringFile(file, fileProblem);
}

void ProgramPrompts::selectAnItemFirst() {
    WindowsInterface::selectAnItemFirst();
}

bool ProgramPrompts::notAllBuddiesSynced() {
    return WindowsInterface::notAllBuddiesSynced();
}

// The box lives on the stack and exec runs its own event loop, so the call returns only after the
// user has closed it.
void ProgramPrompts::textBox(const QString& heading, const QString& text) {
    DialogWithTextBox box(heading, text, WindowsInterfaceHelper::instance().getWindowToShowFrom());
    box.exec();
}

QString ProgramPrompts::fileSizeStringShort(uint64_t bytes) {
    return WindowsInterfaceHelper::fileSizeStringShort(bytes);
}

// A null failure is allowed: the text then also serves as the message of a runtime_error, so the
// handler has an exception to report either way.
void ProgramPrompts::fatalError(const QString& text, const std::exception* failure) {
    if (failure)
        ExceptionHandler::fatalError(text.toStdString(), *failure);
    ExceptionHandler::fatalError(text.toStdString(), std::runtime_error(text.toStdString()));
}

void ProgramBusyRunner::run(QWidget* owner, const QString& caption, bool cancelButton,
                            const std::function<void(ActivityAndProgressCallback*)>& work) {
    // The lambda holds work by reference, so work has to be finished before run returns. It yields
    // an empty QVariant because work itself has no result to pass on.
    BusyDialog::ShowBusyDialog(
        [&work]() -> QVariant {
            work(&busyDialogStatusCallBack());
            return QVariant();
        },
        owner, caption, cancelButton);
}

// Returns the concrete type, not the interface, because addResultReporter can only be set through
// ProgramPrompts.
ProgramPrompts& programPrompts() {
    static ProgramPrompts prompts;
    return prompts;
}

// The returned pair may be copied freely: it holds pointers to the statics, not the objects.
DialogServices programDialogServices() {
    static ProgramBusyRunner busy;
    return {&programPrompts(), &busy};
}

} // namespace Velmora::Frontend
