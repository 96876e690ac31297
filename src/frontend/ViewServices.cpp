/*
 * Holds the number and size texts the views share and the default way of asking the user. The
 * questions go through askYesNo() and a blocking message box, while runBusy() moves work to a
 * second thread and keeps the interface running until it ends. Callers reach all this through
 * ViewQuestions::current(), which prefers an installed object over the built-in one.
 */
#include "frontend/ViewServices.h"

#include "backup/ProgressCallback.h"
#include "frontend/DotNetUtils.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"

#include <QApplication>
#include <QEventLoop>
#include <QLocale>
#include <QMessageBox>
#include <atomic>
#include <thread>

namespace Velmora::Frontend {

// The locale is fixed, so 1234567 reads "1,234,567" whatever the desktop's language is.
QString groupedNumber(uint64_t n) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(static_cast<qulonglong>(n));
}

// The limits are exclusive: exactly 1073741824 bytes reads "1,024 MB", one byte more "1.0 GB".
// Gigabytes keep one decimal, while megabytes and kilobytes are cut down, so 1536 bytes reads "1
// KB".
QString shortSizeText(uint64_t bytes) {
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

// Pass the caught exception by reference: a copy sliced to std::exception would fail the cast and
// lose its own message.
std::string errorText(const std::exception& error) {
    if (const auto* own = dynamic_cast<const ExceptionWithLine*>(&error))
        return own->getMessage();
    return error.what();
}

int wholePercent(uint64_t amount, uint64_t total) {
    if (total == 0)
        return 0;
    // In 128 bits: amount * 100 must not wrap for the byte counts of large disks.
    const unsigned __int128 percent = static_cast<unsigned __int128>(amount) * 100U / total;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

namespace {

// Returns a reference to the pointer, so install() can assign through it and current() reads the
// same variable.
ViewQuestions*& installedQuestions() {
    static ViewQuestions* questions = nullptr;
    return questions;
}

} // namespace

// ----- questions -----

namespace {

// Closing the box or pressing Escape counts as No, because No is the only button Qt can take as
// the way out.
bool askYesNo(const QString& text, bool keepOnTop = false) {
    QMessageBox box(QMessageBox::Question, "Corvane", text, QMessageBox::Yes | QMessageBox::No);
    if (keepOnTop)
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

bool ViewQuestions::questionAddBackups(const std::vector<FilePath>& items, bool keepOnTop) {
    QString text = "Do you want to back up the following items?\n";
    for (const FilePath& item : items)
        text += "\n" + QString::fromStdWString(item);
    return askYesNo(text, keepOnTop);
}

bool ViewQuestions::confirmBackingUpWholeDrive(const FilePath&) {
    return askYesNo(
        "Backing up the whole system drive takes a lot of space and time. Do you want to continue?");
}

bool ViewQuestions::shouldRemoveSpecialFolder(const FilePath& folder) {
    return askYesNo("The folder " + QString::fromStdWString(folder) +
                    " holds system files that change often. Do you want to leave it out of the backups?");
}

bool ViewQuestions::confirmDeleteBackupFiles(bool keepOnTop) {
    return askYesNo("Are you sure you want to remove the backups of the selected items?", keepOnTop);
}

bool ViewQuestions::markExtensionAsIgnored(const QString& extension) {
    return askYesNo("Do you want to remove the backups of every file ending in \"" + extension +
                    "\" and stop backing them up?");
}

bool ViewQuestions::confirmDeleteBuddies(const std::vector<std::string>& names) {
    QString list;
    for (const std::string& name : names)
        list += "\n" + QString::fromStdString(name);
    // The brackets around the choice make the names follow either wording; without them the list
    // would be added to the singular text only.
    return askYesNo((names.size() > 1 ? "Are you sure you want to remove these buddies?"
                                      : "Are you sure you want to remove this buddy?") +
                    list);
}

bool ViewQuestions::confirmDeleteOfflineBackupLocation(const std::string& name) {
    return askYesNo("The location " + QString::fromStdString(name) +
                    " is not available, so the files stored there cannot be deleted. Remove it anyway?");
}

void ViewQuestions::message(const QString& text) {
    QMessageBox::information(QApplication::activeWindow(), "Corvane", text);
}

// This default passes a null callback, so the work has to cope without one. An exception leaving
// the work would end the program, as it runs directly in a std::thread. Other interface events are
// handled while the loop runs, so other handlers may run before this returns.
void ViewQuestions::runBusy(const QString& caption,
                            const std::function<void(ActivityAndProgressCallback*)>& work) {
    LOG_DEBUG(3, "Busy: " + caption.toStdString());
    std::atomic<bool> done{false};
    QEventLoop loop;
    std::thread worker([&] {
        work(nullptr);
        done.store(true);
        // quit is queued because the loop belongs to the calling thread and must be ended there.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // If the work ends between this test and exec(), the queued quit is still waiting and ends the
    // loop at once.
    if (!done.load())
        loop.exec();
    // The worker uses loop, done and work by reference, so it has to be finished before they go
    // out of scope.
    worker.join();
}

void ViewQuestions::fatalError(const std::string& where, const std::exception& error) {
    LOG_ERROR("Caught error in " + where + ": " + errorText(error));
}

// The page is appended as it is, so it has to begin with its own slash; an empty page becomes "/".
void ViewQuestions::openHelpPage(const QString& page) {
    DotNetUtils::OpenHelpWebPage(helpRootAddress() + (page.isEmpty() ? QString("/") : page));
}

ViewQuestions& ViewQuestions::current() {
    static ViewQuestions defaults;
    ViewQuestions* installed = installedQuestions();
    return installed ? *installed : defaults;
}

void ViewQuestions::install(ViewQuestions* questions) {
    installedQuestions() = questions;
}

QString helpRootAddress() {
    return "https://www.corvane.example";
}

} // namespace Velmora::Frontend
