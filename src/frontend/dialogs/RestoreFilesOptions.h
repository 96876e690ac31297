#pragma once
// Where restored files go (their original places or a folder) and which backup is taken (the
// newest, or the newest saved strictly before a local date and time). Also shown alone as a small
// dialog for restores started from the backups view.

#include "frontend/dialogs/DialogServices.h"

#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QWidget>
#include <functional>
#include <optional>

namespace Velmora::Frontend {

class RestoreFilesOptions : public QWidget {
    Q_OBJECT
public:
    explicit RestoreFilesOptions(DialogPrompts* prompts, QWidget* parent = nullptr);

    // Null for "Original location", else the folder's text.
    std::optional<QString> RestoreTo() const;
    // Null for "Most recent backup", else the picked date with the picked time of day, local time.
    std::optional<QDateTime> RestoreWhen() const;
    // Refuses an empty folder and one that cannot be made, telling the user.
    bool Validate();

    // Chooses a folder for "Browse..." (the system's folder dialog unless replaced).
    std::function<QString(QWidget* parent, const QString& title)> chooseFolder;

    QRadioButton* saveToOrigLocation;
    QRadioButton* saveToDirectory;
    QLineEdit* textBox1;
    QPushButton* button1;
    QRadioButton* whenMostRecent;
    QRadioButton* whenDate;
    QDateEdit* datePicker;
    QTimeEdit* timePicker;

private:
    void updateEnabled();
    DialogPrompts* prompts;
};

class RestoreFilesOptionsDialog : public QDialog {
    Q_OBJECT
public:
    explicit RestoreFilesOptionsDialog(DialogPrompts* prompts, QWidget* parent = nullptr);
    RestoreFilesOptions* options() const { return panel; }
    QPushButton* okButton() const { return ok; }

private:
    RestoreFilesOptions* panel;
    QPushButton* ok;
};

} // namespace Velmora::Frontend
