#pragma once
// Two small dialogs: removing version history older than a number of days, and the question
// whether a large file just added should be backed up, with the size above which to ask.

#include "frontend/dialogs/DialogServices.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <cstdint>
#include <functional>

namespace Velmora::Frontend {

class CleanBackups : public QDialog {
    Q_OBJECT
public:
    // clean is the backup manager's history clean-up (days, progress).
    CleanBackups(DialogServices services, std::function<void(uint32_t, ActivityAndProgressCallback*)> clean,
                 QWidget* parent = nullptr);

    QSpinBox* daysText;
    QPushButton* cleanBackupsButton;
    QPushButton* cancelButton;

private:
    void cleanUp();
    DialogServices services;
    std::function<void(uint32_t, ActivityAndProgressCallback*)> clean;
};

// The user record's large-file threshold in MiB (0: never ask).
struct LargeFileThreshold {
    std::function<uint32_t()> get;
    std::function<void(uint32_t)> set;
};

class LargeFileSpottedForm : public QDialog {
    Q_OBJECT
public:
    LargeFileSpottedForm(const QString& file, uint32_t sizeMB, LargeFileThreshold threshold,
                         QWidget* parent = nullptr);

    // The size as "#,#" in the current culture (empty for 0) followed by " MB".
    static QString sizeText(uint32_t sizeMB);

    QLabel* fileIcon;
    QLabel* fileLabel;
    QLabel* label3;
    QCheckBox* warnCheckBox;
    QLineEdit* warnSize;
    QPushButton* backupFileButton;
    QPushButton* dontBackupFileButton;

    // Yes for "Backup File", No for "Don't Backup File".
    static constexpr int Yes = 0x4000;
    static constexpr int No = 0x10000;

protected:
    void done(int result) override;

private:
    LargeFileThreshold threshold;
};

} // namespace Velmora::Frontend
