/*
 * Lets the user choose a restore's target and its point in time, and turns the radio buttons into
 * two optional values. An unset value stands for the default choice, and DoRestore in the restore
 * view gives it its meaning. Callers are expected to pass Validate before they use RestoreTo,
 * since Validate also creates the folder. The dialog wraps the same panel and closes with OK only
 * when Validate agrees.
 */
#include "frontend/dialogs/RestoreFilesOptions.h"

#include "frontend/widgets/DotNetUtils.h"
#include "frontend/widgets/FolderCompleter.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Velmora::Frontend {

// Builds two group boxes with a pair of radio buttons each. Radio buttons exclude each other
// within one parent, so giving each pair its own box keeps the target and the date independent.
RestoreFilesOptions::RestoreFilesOptions(DialogPrompts* dialogPrompts, QWidget* parent)
    : QWidget(parent), prompts(dialogPrompts) {
    // Kept as a replaceable function; the Browse handler looks it up on each click, so a later
    // replacement takes effect.
    chooseFolder = [](QWidget* owner, const QString& title) {
        return QFileDialog::getExistingDirectory(owner, title);
    };
    auto* groupBox1 = new QGroupBox(QStringLiteral("Choose where to restore files"), this);
    saveToOrigLocation = new QRadioButton(QStringLiteral("Original location"), groupBox1);
    saveToDirectory = new QRadioButton(QStringLiteral("This folder:"), groupBox1);
    textBox1 = new QLineEdit(groupBox1);
    textBox1->setCompleter(makeFolderCompleter(textBox1));
    button1 = new QPushButton(QStringLiteral("Browse..."), groupBox1);
    auto* where = new QGridLayout(groupBox1);
    where->addWidget(saveToOrigLocation, 0, 0, 1, 3);
    where->addWidget(saveToDirectory, 1, 0);
    where->addWidget(textBox1, 1, 1);
    where->addWidget(button1, 1, 2);

    auto* groupBox2 = new QGroupBox(QStringLiteral("Choose which backup to restore"), this);
    whenMostRecent = new QRadioButton(QStringLiteral("Most recent backup"), groupBox2);
    whenDate = new QRadioButton(QStringLiteral("Backup saved before:"), groupBox2);
    // Read once, so that the date and the time come from the same moment even around midnight.
    const QDateTime now = QDateTime::currentDateTime();
    datePicker = new QDateEdit(now.date(), groupBox2);
    datePicker->setCalendarPopup(true);
    timePicker = new QTimeEdit(now.time(), groupBox2);
    timePicker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    auto* when = new QGridLayout(groupBox2);
    when->addWidget(whenMostRecent, 0, 0, 1, 3);
    when->addWidget(whenDate, 1, 0);
    when->addWidget(datePicker, 1, 1);
    when->addWidget(timePicker, 1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(groupBox1);
    layout->addWidget(groupBox2);
    layout->addStretch(1);

    // The defaults are set before the toggled signals are connected, so the constructor has to
    // call updateEnabled itself at the end.
    saveToOrigLocation->setChecked(true);
    whenMostRecent->setChecked(true);
    for (QRadioButton* radio : {saveToOrigLocation, saveToDirectory, whenMostRecent, whenDate})
        connect(radio, &QRadioButton::toggled, this, &RestoreFilesOptions::updateEnabled);
    connect(button1, &QPushButton::clicked, this, [this] {
        const QString folder = chooseFolder(this, QStringLiteral("Choose where to save restored files:"));
        // An empty answer means the folder dialog was cancelled; the text already typed is kept.
        if (!folder.isEmpty())
            textBox1->setText(folder);
    });
    updateEnabled();
}

// The inputs follow their radio button. Disabled fields keep their content, so switching away and
// back loses nothing.
void RestoreFilesOptions::updateEnabled() {
    textBox1->setEnabled(saveToDirectory->isChecked());
    button1->setEnabled(saveToDirectory->isChecked());
    datePicker->setEnabled(whenDate->isChecked());
    timePicker->setEnabled(whenDate->isChecked());
}

std::optional<QString> RestoreFilesOptions::RestoreTo() const {
    if (saveToOrigLocation->isChecked())
        return std::nullopt;
    return textBox1->text();
}

std::optional<QDateTime> RestoreFilesOptions::RestoreWhen() const {
    if (whenMostRecent->isChecked())
        return std::nullopt;
    // Rebuilt from hours, minutes and seconds to drop the milliseconds, which the field does not
    // display: 14:05:09.730 becomes 14:05:09.000.
    const QTime time = timePicker->time();
    return QDateTime(datePicker->date(), QTime(time.hour(), time.minute(), time.second()), Qt::LocalTime);
}

// Returns true at once for the original location, which needs no folder. Otherwise the folder must
// be absolute and must exist or be created here; each refusal is told to the user if there are
// prompts.
bool RestoreFilesOptions::Validate() {
    if (saveToOrigLocation->isChecked())
        return true;
    // Spaces around the text are ignored for the checks, so a field holding only spaces counts as
    // empty. The text /restored passes the next test, while restored and ~/restored do not.
    const QString folder = textBox1->text().trimmed();
    // A relative folder would follow the program's working folder: it counts as none.
    if (folder.isEmpty() || !folder.startsWith(QLatin1Char('/'))) {
        if (prompts)
            prompts->information(QStringLiteral("Please choose where to restore to"));
        return false;
    }
    std::error_code error;
    // Makes missing parent folders too. A folder that already exists is no error, and the error
    // code form reports a failure without throwing.
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), error);
    if (error || !std::filesystem::is_directory(std::filesystem::path(folder.toStdString()))) {
        // If creating gave no error but the path is still not a folder, there is no system message
        // to show, so the text for ENOTDIR takes its place.
        const std::string message = error ? error.message() : std::strerror(ENOTDIR);
        if (prompts)
            prompts->information(QStringLiteral("Couldn't create the destination folder: ") +
                                 QString::fromStdString(message));
        return false;
    }
    return true;
}

RestoreFilesOptionsDialog::RestoreFilesOptionsDialog(DialogPrompts* prompts, QWidget* parent)
    : QDialog(parent) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane"));
    // Replaces the whole set of flags, so flags to be added, such as staying on top, have to be
    // set after construction.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    auto* heading = new QLabel(QStringLiteral("Choose restore options"), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    panel = new RestoreFilesOptions(prompts, this);
    auto* buttons = new QDialogButtonBox(this);
    ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // OK is connected by its click and not by the button box's accepted signal, so that a failed
    // check keeps the dialog open for a correction.
    connect(ok, &QPushButton::clicked, this, [this] {
        if (panel->Validate())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(panel);
    layout->addWidget(buttons);
    // Ties the dialog to its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace Velmora::Frontend
