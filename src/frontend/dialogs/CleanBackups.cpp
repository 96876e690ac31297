/*
 * Holds two independent dialogs that act through functions given by the caller. CleanBackups
 * passes the chosen number of days to a clean-up function, under the busy dialog if there is one,
 * and closes afterwards. LargeFileSpottedForm asks about one file and reads the warning threshold
 * when built; its done override, through which both buttons and Escape pass, writes the threshold
 * back and settles the answer.
 */
#include "frontend/dialogs/CleanBackups.h"

#include "frontend/views/SystemIconList.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Settings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLocale>
#include <QVBoxLayout>

namespace Velmora::Frontend {

CleanBackups::CleanBackups(DialogServices dialogServices,
                           std::function<void(uint32_t, ActivityAndProgressCallback*)> cleanUpHistory,
                           QWidget* parent)
    : QDialog(parent), services(dialogServices), clean(std::move(cleanUpHistory)) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Remove Old Backups"));
    auto* label2 = new QLabel(QStringLiteral("Remove backups older than "), this);
    daysText = new QSpinBox(this);
    // The lower bound keeps the value positive, so cleanUp can cast it to unsigned and never asks
    // for zero days.
    daysText->setRange(1, 10000);
    daysText->setValue(30);
    auto* label3 = new QLabel(QStringLiteral("days"), this);
    cleanBackupsButton = new QPushButton(QStringLiteral("Remove Old Backups"), this);
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    auto* row = new QHBoxLayout;
    row->addWidget(label2);
    row->addWidget(daysText);
    row->addWidget(label3);
    row->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cleanBackupsButton);
    buttons->addWidget(cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(buttons);
    connect(cleanBackupsButton, &QPushButton::clicked, this, &CleanBackups::cleanUp);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void CleanBackups::cleanUp() {
    // Read here, on the interface thread, because the work below may run on a background thread,
    // where widgets must not be touched.
    const auto days = static_cast<uint32_t>(daysText->value());
    auto work = [this, days](ActivityAndProgressCallback* progress) {
        try {
            if (clean)
                clean(days, progress);
        } catch (std::exception& e) {
            if (services.prompts)
                services.prompts->fatalError(QStringLiteral("Caught error in CleanBackups::cleanupAsyncWork"),
                                             &e);
        }
    };
    // The runner returns once the work has ended, so the dialog stays open, and the captured this
    // stays valid, throughout. It offers no cancel button. Without a runner the work runs directly
    // with a null progress pointer, which the clean-up function must accept.
    if (services.busy)
        services.busy->run(this, QStringLiteral("Cleaning backups"), false, work);
    else
        work(nullptr);
    accept();
}

// Groups digits by the default locale: 1500 gives "1,500 MB" in an English one.
QString LargeFileSpottedForm::sizeText(uint32_t sizeMB) {
    // "#,#" writes nothing for 0.
    return (sizeMB == 0 ? QString() : QLocale().toString(static_cast<qulonglong>(sizeMB))) +
           QStringLiteral(" MB");
}

LargeFileSpottedForm::LargeFileSpottedForm(const QString& file, uint32_t sizeMB,
                                           LargeFileThreshold fileThreshold, QWidget* parent)
    : QDialog(parent), threshold(std::move(fileThreshold)) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Large file spotted"));
    auto* label1 = new QLabel(
        QStringLiteral("Corvane has spotted a file which is quite large. Would you like to backup the file?"),
        this);
    label1->setWordWrap(true);
    fileIcon = new QLabel(this);
    SystemIconList& icons = SystemIconList::get_Instance();
    fileIcon->setPixmap(icons.getFileImage(file, true));
    fileLabel = new QLabel(file, this);
    // File names may contain characters that look like markup; plain text shows them as they are.
    fileLabel->setTextFormat(Qt::PlainText);
    label3 = new QLabel(sizeText(sizeMB), this);
    warnCheckBox = new QCheckBox(QStringLiteral("Always ask about files larger than"), this);
    warnCheckBox->setChecked(true);
    warnSize = new QLineEdit(this);
    // The mask takes up to eight digits or signs and requires none, so the field can be empty or
    // hold something like "-5"; done therefore checks that the text parses. Eight digits always
    // fit in 32 bits.
    warnSize->setInputMask(QStringLiteral("########"));
    warnSize->setMaximumWidth(90);
    auto* label2 = new QLabel(QStringLiteral("MB"), this);
    backupFileButton = new QPushButton(QStringLiteral("Backup File"), this);
    backupFileButton->setDefault(true);
    dontBackupFileButton = new QPushButton(QStringLiteral("Don't Backup File"), this);

    auto* fileGrid = new QGridLayout;
    fileGrid->addWidget(fileIcon, 0, 0, 2, 1);
    fileGrid->addWidget(fileLabel, 0, 1);
    fileGrid->addWidget(label3, 1, 1);
    fileGrid->setColumnStretch(1, 1);
    auto* warnRow = new QHBoxLayout;
    warnRow->addWidget(warnCheckBox);
    warnRow->addWidget(warnSize);
    warnRow->addWidget(label2);
    warnRow->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(backupFileButton);
    buttons->addWidget(dontBackupFileButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label1);
    layout->addLayout(fileGrid);
    layout->addLayout(warnRow);
    layout->addLayout(buttons);

    // A missing getter is treated like 0, never ask: the box is unticked and the default size
    // waits in a disabled field, ready if the user ticks it. With a stored 200 the box stays
    // ticked and the field shows 200.
    const uint32_t current = threshold.get ? threshold.get() : 0;
    if (current == 0) {
        warnSize->setText(QString::number(WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT));
        warnSize->setEnabled(false);
        warnCheckBox->setChecked(false);
    } else {
        warnSize->setText(QString::number(current));
    }
    // Connected after the starting state is set, which is why the branch above disables the field
    // itself instead of relying on the untick.
    connect(warnCheckBox, &QCheckBox::toggled, warnSize, &QWidget::setEnabled);
    connect(backupFileButton, &QPushButton::clicked, this, [this] { done(Yes); });
    connect(dontBackupFileButton, &QPushButton::clicked, this, [this] { done(No); });
}

void LargeFileSpottedForm::done(int result) {
    // Closing by Escape or the window's button counts as "Don't Backup File".
    if (result != Yes)
        result = No;
    // The threshold is stored with either answer, also on Escape. Ticked with "250" stores 250;
    // ticked with an empty or unreadable field leaves the old value alone; unticked stores 0.
    if (threshold.set) {
        if (warnCheckBox->isChecked()) {
            bool number = false;
            const uint32_t value = QLocale().toUInt(warnSize->text().trimmed(), &number);
            if (number)
                threshold.set(value);
        } else {
            threshold.set(0);
        }
    }
    // Comes last so that the threshold is stored before the dialog reports that it has finished.
    // Yes and No differ from QDialog's Accepted and Rejected, so callers must compare the result
    // code and cannot wait for the accepted or rejected signal.
    QDialog::done(result);
}

} // namespace Velmora::Frontend
