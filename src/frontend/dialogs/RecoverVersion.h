#pragma once
// Lists every backed-up version of one file with where each is stored, and writes a chosen
// version to a file the user names, as a one-item restore under the busy dialog.

#include "frontend/dialogs/DialogServices.h"
#include "frontend/dialogs/RestoreEngine.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Frontend {

class RecoverVersion : public QDialog {
    Q_OBJECT
public:
    // The tag of a row: a copy of the watched file's run and the version's index in it.
    struct WFAndVersion {
        WatchedFile wf;
        uint32_t version = 0;
    };

    struct Services {
        DialogServices dialogs;
        RestoreEngine* engine = nullptr;
        // The backup manager's locations of a version: name to the percentage stored there.
        std::function<void(const WatchedFile&, uint32_t, std::map<std::string, uint32_t>&)>
            locationsForVersion;
        // The save-file dialog, starting at the given name; empty when cancelled.
        std::function<QString(QWidget* parent, const QString& startName)> chooseTarget;
    };

    explicit RecoverVersion(Services services, QWidget* parent = nullptr);

    // False, showing nothing, when no run of the path is of the type; else shows the dialog
    // modally over the caller (with the wait cursor on it until it closes) and returns true.
    bool ShowDialog(QWidget* caller, const FilePath& path, WatchedFilesType type);
    // Fills the list; false when no run matched.
    bool fill(const FilePath& path, WatchedFilesType type);
    // Writes the selected version (double-click, "Restore Version..." and "Save Version").
    void recoverSelected();

    QTreeWidget* list() const { return listView1; }
    QPushButton* restoreButton() const { return button1; }
    QPushButton* okButton() const { return cancelButton; }
    QMenu* contextMenu() const { return contextMenu1; }

private:
    Services services;
    FilePath path;
    std::vector<WFAndVersion> rows;
    QTreeWidget* listView1;
    QMenu* contextMenu1;
    QPushButton* button1;
    QPushButton* cancelButton;
};

} // namespace Velmora::Frontend
