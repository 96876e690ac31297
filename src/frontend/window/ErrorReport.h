#pragma once
// The crash report form: it says the program has to close, offers to send the crash files to the
// maker as one zip and to restart the program, and shows what the report holds. After a native
// crash it is shown at the next start, without the restart choice.

#include "frontend/window/WindowsInterfaceHelper.h"
#include "streams/ProgressCallback.h"

#include <QDialog>
#include <QPointer>

class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
#include <QProgressBar>
class QPushButton;
class QTreeWidget;

namespace Velmora::Frontend {

// The upload's progress sink over a bar; it runs on the UI thread and keeps the form painting.
class MyCallback : public ProgressCallback {
public:
    explicit MyCallback(QProgressBar* bar) : bar(bar) {}
    void progress(const ActivityProgress& progress) override;
    void progressUnknown() override {}

private:
    QPointer<QProgressBar> bar;
};

class ErrorReport : public QDialog {
    Q_OBJECT
public:
    explicit ErrorReport(const CrashFiles& items, bool offerRestart = true, QWidget* parent = nullptr);

    bool restartChosen() const;
    QCheckBox* restartCheckBox() const { return restart; }
    QCheckBox* sendCheckBox() const { return send; }
    QPushButton* okButton() const { return ok; }
    // The zip sent by the last OK, empty when none was made.
    const std::string& sentZip() const { return zipFile; }
    // Where the report goes; BUG_REPORT_URL unless a test sets another.
    static void setUploadUrl(const std::string& url);

protected:
    void reject() override;

private:
    void onOk();

    CrashFiles items;
    bool offersRestart;
    QCheckBox* restart;
    QCheckBox* send;
    QProgressBar* progress;
    QPushButton* ok;
    std::string zipFile;
};

// The report's contents: each file's name, description and size, and the selected file's text.
class ErrorReportDetails : public QDialog {
    Q_OBJECT
public:
    explicit ErrorReportDetails(const CrashFiles& items, QWidget* parent = nullptr);

    QTreeWidget* list;
    QPlainTextEdit* content;
};

} // namespace Velmora::Frontend
