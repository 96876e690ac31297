/*
 * Shows the crash report form and, when the user agrees, zips the crash files and uploads them on
 * the UI thread. Both OK and closing the window lead to the same handler, which blocks a second
 * run by disabling the button, then zips, uploads and accepts the dialog whether or not the upload
 * worked. The upload reports through a callback that moves the bar and pumps events so that the
 * form keeps painting. The caller reads the restart choice after the form has closed. A second
 * dialog lists the same files and shows the text of the selected one.
 */
#include "frontend/window/ErrorReport.h"

#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/ExceptionHandler.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "supernode/Urls.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <mutex>

namespace Velmora::Frontend {

namespace {

// Guards the override below, which setUploadUrl() writes and onOk() reads.
std::mutex urlLock;
// The string is allocated once and never freed, so it can still be used while static objects are
// being destroyed at exit.
std::string& uploadUrlOverride() {
    static std::string* url = new std::string();
    return *url;
}

} // namespace

// Turns bytes done into a percentage, so 50 of 200 gives 25; a total of 0 shows 0 and avoids a
// division by zero. The bar is held by a guarded pointer and is skipped once it has been deleted.
// Pumping events also delivers clicks, which is why onOk() disables its button first.
void MyCallback::progress(const ActivityProgress& report) {
    if (bar && bar->isVisible()) {
        bar->setRange(0, 100);
        bar->setValue(report.total == 0 ? 0 : static_cast<int>(report.done * 100 / report.total));
    }
    QApplication::processEvents();
}

void ErrorReport::setUploadUrl(const std::string& url) {
    std::lock_guard<std::mutex> guard(urlLock);
    uploadUrlOverride() = url;
}

ErrorReport::ErrorReport(const CrashFiles& crashItems, bool offerRestart, QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      items(crashItems), offersRestart(offerRestart) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane"));
    setObjectName(QStringLiteral("ErrorReport"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(
        QStringLiteral(
            "Corvane has encountered a problem and needs to close. We are sorry for the inconvenience.\r\n"),
        this);
    heading->setWordWrap(true);
    DotNetUtils::fontMakeBold(*heading);
    auto* request = new QLabel(QStringLiteral("To enable us to diagnose this error and improve Corvane, "
                                              "please send us a report of this crash.\r\n"),
                               this);
    request->setWordWrap(true);
    auto* details = new QLabel(
        QStringLiteral("To see what this report contains <a href=\"details\">click here.</a>"), this);
    details->setObjectName(QStringLiteral("detailsLink"));
    // The details form is given the original files, not the zip, which is not made until OK is
    // pressed. It runs modally, so it can live on the stack.
    connect(details, &QLabel::linkActivated, this, [this] {
        ErrorReportDetails form(items, this);
        form.exec();
    });
    restart = new QCheckBox(QStringLiteral("Restart Corvane"), this);
    restart->setChecked(offerRestart);
    // When a restart is not offered, the box is hidden and unticked, and restartChosen() answers
    // false whatever its state.
    restart->setVisible(offerRestart);
    send = new QCheckBox(QStringLiteral("Send error report"), this);
    send->setChecked(true);
    progress = new QProgressBar(this);
    progress->hide();
    ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &ErrorReport::onOk);
    layout->addWidget(heading);
    layout->addWidget(request);
    layout->addWidget(details);
    layout->addWidget(restart);
    layout->addWidget(send);
    layout->addWidget(progress);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(ok);
    layout->addLayout(row);
    resize(460, sizeHint().height());
}

bool ErrorReport::restartChosen() const {
    return offersRestart && restart->isChecked();
}

// Escape and the window's close button arrive here, so they also send the report while its box is
// ticked. During an upload onOk() returns at once and the form stays open.
void ErrorReport::reject() {
    // OK is also the cancel button.
    onOk();
}

void ErrorReport::onOk() {
    if (!ok->isEnabled())
        return;
    if (send->isChecked()) {
        // This has to come before events are processed, or a second click could start another
        // upload inside this one.
        ok->setEnabled(false);
        progress->show();
        // The work below blocks this thread, so the bar and the disabled button are painted now.
        repaint();
        QApplication::processEvents();
        try {
            std::string url;
            {
                // The lock is held only for the copy, not for the whole upload.
                std::lock_guard<std::mutex> guard(urlLock);
                url = uploadUrlOverride();
            }
            if (url.empty())
                url = BUG_REPORT_URL;
            // The zip's path is stored before the upload starts, so sentZip() names it even when
            // the upload fails or there is no address to send to.
            zipFile = ExceptionHandler::zipLogs(items, ExceptionHandler::crashFolder(),
                                                ExceptionHandler::currentUserId());
            if (url.empty()) {
                LOG_WARNING("No crash report host is set: the report stays in " + zipFile);
            } else {
                Urls urls;
                if (!SSL_CERT_PEM_FILE.empty())
                    urls.setCertificateAuthorityFile(SSL_CERT_PEM_FILE);
                MyCallback callback(progress);
                urls.pushHttpMultipartFormPost(url, FilePath(zipFile), &callback);
            }
        } catch (ExceptionWithLine& e) {
            QMessageBox::warning(
                this, QStringLiteral("Corvane"),
                QStringLiteral("Couldn't upload the bug report: ") + QString::fromStdString(e.getMessage()) +
                    QStringLiteral("\nPlease contact ") + QString::fromStdString(SUPPORT_EMAIL_ADDRESS));
        }
    }
    // The form closes after a failed upload too, once the warning has been dismissed, so that the
    // caller can go on with ending or restarting the program.
    QDialog::accept();
}

ErrorReportDetails::ErrorReportDetails(const CrashFiles& items, QWidget* parent) : QDialog(parent) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane - Crash Report"));
    auto* layout = new QVBoxLayout(this);
    list = new QTreeWidget(this);
    list->setColumnCount(3);
    list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Description"), QStringLiteral("Size")});
    list->setRootIsDecorated(false);
    for (const auto& [path, description] : items) {
        const QFileInfo info(QString::fromStdString(path));
        auto* item = new QTreeWidgetItem(list, {info.fileName(), QString::fromStdString(description),
                                                fileSizeStringShort(static_cast<uint64_t>(info.size()))});
        // The first column shows only the file name, so the full path is kept beside it for
        // opening the file on selection.
        item->setData(0, Qt::UserRole, QString::fromStdString(path));
    }
    content = new QPlainTextEdit(this);
    content->setReadOnly(true);
    content->setLineWrapMode(QPlainTextEdit::NoWrap);
    connect(list, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem*> chosen = list->selectedItems();
        if (chosen.isEmpty()) {
            content->clear();
            return;
        }
        // The file is read whole, as UTF-8, each time it is selected; one that can't be opened
        // shows as empty text.
        QFile file(chosen.front()->data(0, Qt::UserRole).toString());
        content->setPlainText(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
    });
    layout->addWidget(list, 1);
    layout->addWidget(content, 2);
    resize(640, 480);
}

} // namespace Velmora::Frontend
