/*
 * Formats counts, sizes, percentages and error texts for the views, and passes their questions and
 * messages on to the program's dialogs. Views reach the questions through
 * ViewQuestions::current(), which returns the installed object or else a default one. The default
 * methods mostly forward, dropping arguments that the dialog behind them does not take.
 */
#include "frontend/views/ViewServices.h"

#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/BusyPanel.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/WindowsInterface.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "streams/ProgressCallback.h"

#include <QLocale>

namespace Velmora::Frontend {

QString groupedNumber(uint64_t n) {
    // The locale is fixed, so the grouping does not follow the user's settings: 1234567 reads
    // "1,234,567" everywhere.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(static_cast<qulonglong>(n));
}

QString fileCount(uint64_t n) {
    return groupedNumber(n) + (n == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
}

QString shortSizeText(uint64_t bytes) {
    return WindowsInterfaceHelper::fileSizeStringShort(bytes);
}

std::string errorText(const std::exception& error) {
    // The cast goes by the object's real type, so pass the caught reference itself; a copy made as
    // std::exception would lose the core's message.
    if (const auto* own = dynamic_cast<const ExceptionWithLine*>(&error))
        return own->getMessage();
    return error.what();
}

// The division cuts off, so 199 of 200 gives 99, and 100 appears only once the amount reaches the
// total. An amount beyond it, such as 5 of 4, gives 125 and is held at 100.
int wholePercent(uint64_t amount, uint64_t total) {
    if (total == 0)
        return 0;
    // In 128 bits: amount * 100 must not wrap for the byte counts of large disks.
    const unsigned __int128 percent = static_cast<unsigned __int128>(amount) * 100U / total;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

namespace {

// Returns the pointer by reference because install() assigns through it, while current() only
// reads it.
ViewQuestions*& installedQuestions() {
    static ViewQuestions* questions = nullptr;
    return questions;
}

} // namespace

// ----- questions -----

bool ViewQuestions::questionAddBackups(const std::vector<FilePath>&, bool keepOnTop) {
    return WindowsInterfaceHelper::instance().questionAddBackups(keepOnTop);
}

bool ViewQuestions::confirmBackingUpWholeDrive(const FilePath&) {
    return WindowsInterfaceHelper::instance().confirmBackingUpWindowsDrive();
}

bool ViewQuestions::shouldRemoveSpecialFolder(const FilePath& folder) {
    return WindowsInterfaceHelper::instance().shouldRemoveSpecialFolder(QString::fromStdWString(folder));
}

bool ViewQuestions::confirmDeleteBackupFiles(bool keepOnTop) {
    return WindowsInterfaceHelper::instance().confirmDeleteBackupFilesQuestion(keepOnTop);
}

bool ViewQuestions::markExtensionAsIgnored(const QString& extension) {
    return WindowsInterface::markExtensionAsIgnoredQuestion(extension);
}

bool ViewQuestions::confirmDeleteBuddies(const std::vector<std::string>& names) {
    // The dialog learns only whether there are several: one name passes false, three pass true.
    // The names themselves are not shown by this default.
    return WindowsInterface::confirmDeleteBuddiesQuestion(names.size() > 1);
}

bool ViewQuestions::confirmDeleteOfflineBackupLocation(const std::string& name) {
    return WindowsInterface::confirmDeleteOfflineBackupLocation(QString::fromStdString(name));
}

void ViewQuestions::message(const QString& text) {
    WindowsInterfaceHelper::instance().genericMessageBox(text);
}

void ViewQuestions::runBusy(const QString& caption,
                            const std::function<void(ActivityAndProgressCallback*)>& work) {
    // The work is captured by reference, which holds only because the busy dialog does not return
    // before the work has ended. The empty QVariant stands for no result.
    BusyDialog::ShowBusyDialog(
        [&work]() {
            work(&busyDialogStatusCallBack());
            return QVariant();
        },
        WindowsInterfaceHelper::instance().getWindowToShowFrom(), caption);
}

void ViewQuestions::fatalError(const std::string& where, const std::exception& error) {
    ExceptionHandler::fatalError("Caught error in " + where, error);
}

void ViewQuestions::openHelpPage(const QString& address) {
    DotNetUtils::OpenHelpWebPage(address);
}

// The default object is a function static, so a reference to it stays good until the program
// exits.
ViewQuestions& ViewQuestions::current() {
    static ViewQuestions defaults;
    ViewQuestions* installed = installedQuestions();
    return installed ? *installed : defaults;
}

// Null brings the default back. The pointer is not owned, so whoever installs an object must keep
// it alive until it is replaced.
void ViewQuestions::install(ViewQuestions* questions) {
    installedQuestions() = questions;
}

} // namespace Velmora::Frontend
