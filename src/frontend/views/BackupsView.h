#pragma once
// BackupsView: the main window's explorer of backed-up files. A folder tree on the left, the
// contents of the current folder on the right and a status panel that tells how well the selected
// items are backed up. From it the user opens a file's versions, restores, adds items to the
// backups, removes backups, and removes the backups of every file of an extension. Its static
// routines (add, remove, the refused-addition messages and the system-folder check) serve the
// file manager's requests and other views too.

#include "frontend/views/BackupsViewSources.h"
#include "watch/BackupSets.h"

#include <QWidget>
#include <atomic>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class QGroupBox;
class QLineEdit;

namespace Velmora::Frontend {

class BackupsView : public QWidget {
    Q_OBJECT
public:
    // The listing and the actions must outlive the view.
    BackupsView(BackupsListing* listing, BackupsViewActions* actions, bool guestMode, uint32_t idealBuddies,
                QWidget* parent = nullptr);

    // Rebuilds the list, then the tree; from any thread.
    void refresh();
    // A refresh when a changed folder lies at or below the current folder (from any thread).
    void directoriesChanged(const std::vector<FilePath>& folders);
    void navigate(const FilePath& folder, bool addToHistory = true, bool updateList = true,
                  bool updateTree = true);
    void goBack();
    void goForward();
    void goUp();

    const FilePath& getCurrentDir() const { return currentDir; }
    const std::vector<FilePath>& getHistory() const { return navHistory; }
    int getHistoryPointer() const { return navHistoryPtr; }
    // Every watched-file type: the view shows recovered files too.
    static WatchedFilesType getWFT() { return WFT_ALL; }

    // The items the status panel and the menu act on.
    std::vector<BackupsViewItem> getSelectedItems();
    // The context menu for the current selection; null when nothing is selected.
    QMenu* buildContextMenu();
    void setIconsView(bool icons);
    // Sorts by the column as a click on its header does.
    void headerClicked(int column);
    // Removes every backup of the extension (with its dot), after asking; true when removed.
    bool ignoreExtension(const QString& extension);

    // ----- shared routines -----
    struct ItemToAdd {
        FilePath path;
        bool isFolder = false;
        bool isBackedUp = false;
    };
    static void backupSelectedItems(const std::vector<ItemToAdd>& items, bool keepOnTop,
                                    BackupsViewActions& actions);
    // The message for a refused addition; any other result shows nothing.
    static void checkAddBackupSetResult(BackupSets::AddResult result, const FilePath& path);
    static void
    checkAndWarnAboutSystemDirectories(const FilePath& rootJustAdded, BackupSets::Changes& changes,
                                       BackupsViewActions& actions,
                                       const std::vector<FilePath>& candidates = systemFolderCandidates());
    // One removal at a time in the whole program; a second shows "Work already in progress".
    static void deleteFilesAndDirs(std::vector<FilePath> files, std::vector<FilePath> dirs,
                                   WatchedFilesType type, bool keepOnTop, BackupsViewActions& actions);
    // The extension of a file for the removal by extension: from the last '.' of its name; empty
    // when the name has none.
    static QString extensionOfFile(const FilePath& path);

private:
    void updateListView();
    void updateTreeView();
    void expandTreeTo(const FilePath& folder);
    void fillTreeChildren(QTreeWidgetItem* node);
    void updateStatusPanel();
    void updateNavigationButtons();
    void openSelected();
    void addSelectedToBackups();
    void removeSelectedBackups();
    void restoreSelected();
    void runOnOwnThread(void (BackupsView::*method)());

    BackupsListing* listing;
    BackupsViewActions* actions;
    bool guestMode;
    uint32_t idealBuddies;
    FilePath currentDir;
    std::vector<FilePath> navHistory;
    int navHistoryPtr = -1;
    enum class PanelSource { NONE, LIST, TREE } statusPanelItemsFrom = PanelSource::NONE;
    bool fullRefreshTreeViewOnLoseFocus = false;
    int sortColumn = 0;
    bool sortAscending = true;
    bool fillingTree = false;

    QToolBar* toolStrip1;
    QAction* iconsViewButton;
    QAction* detailsViewButton;
    QAction* backButton;
    QAction* forwardButton;
    QAction* upButton;
    QAction* refreshButton;
    QTreeWidget* treeView1;
    QTreeWidget* listView1;
    QLabel* titleLabel;
    QLabel* selectedItemImage;
    QLabel* selectedItemName;
    QLabel* selectedItemCount;
    QWidget* innerPanel;
    QLabel* label1;
    QProgressBar* minimalProgress;
    QLabel* minimalPercent;
    QLabel* fullLabel;
    QProgressBar* fullProgress;
    QLabel* fullPercent;
    QLabel* restoreBackupsLink;
    QLabel* deleteBackupsLink;
    QLabel* addToBackupsLink;
    QGroupBox* iconsKeyPanel;
    QLineEdit* addressTextBox;
};

} // namespace Velmora::Frontend
