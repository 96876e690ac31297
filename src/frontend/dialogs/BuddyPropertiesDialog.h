#pragma once
// The properties of one backup location: its identity, free space, the data stored there and held
// here for its owner, the files stored there (listed in the background), and for a disk location
// its name, folder and full-sync mode, with a way to find a moved folder again.

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace Velmora {
class AutoCancelProgressCallback;
class BackupLocation;
class BackupLocationCollection;
class FileArchiver;
class UniqueID;
} // namespace Velmora

namespace Velmora::Frontend {

class AccountServices;
class AsyncUITreeView;
class FileBasedTreeViewHelper;

class BuddyPropertiesDialog final : public QDialog {
    Q_OBJECT
public:
    // spaceUsedHere: the space that the location's owner uses at this computer.
    BuddyPropertiesDialog(AccountServices& services, BackupLocation& location,
                          std::function<uint64_t()> spaceUsedHere, QWidget* owner = nullptr);
    ~BuddyPropertiesDialog() override;

    // Builds the dialog for the location of that id, shows it modally and disposes of it. A
    // location that is gone (removed a moment ago) is told in a box and nothing opens.
    static void ShowAsDialog(AccountServices& services, BackupLocationCollection& locations,
                             FileArchiver* archiver, QWidget* owner, const QString& id);

    // The comment after a listed file: "- 50% (1 KB)".
    static QString fileComment(uint32_t chunksHeld, uint32_t chunksTotal, const QString& size);

    // Ends the listing and stores a disk location's changed name and full-sync mode.
    void done(int result) override;

    // "Find backups...": asks, then lets the user point at the moved folder until it is found or
    // the user gives up.
    void findBackups();

    // For tests.
    QLabel* firstRowCaption = nullptr;
    QLabel* firstRowValue = nullptr;
    QLabel* emailValue = nullptr;
    QLineEdit* nameBox = nullptr;
    QLineEdit* locationBox = nullptr;
    QPushButton* findBackupsButton = nullptr;
    QCheckBox* fullSyncBox = nullptr;
    QLabel* heldHereCaption = nullptr;
    QLabel* heldHereValue = nullptr;
    QLabel* freeSpaceCaption = nullptr;
    QLabel* freeSpaceValue = nullptr;
    QLabel* lastIndexCheck = nullptr;
    QLabel* storedValue = nullptr;
    QTreeWidget* filesTree = nullptr;
    QProgressBar* filesProgress = nullptr;
    bool listingRunning() const;

private:
    void showListFilesAsync();
    void setOnInterface(QLabel* label, const QString& text);

    AccountServices& services;
    BackupLocation& location;
    std::function<uint64_t()> spaceUsedHere;
    std::unique_ptr<AutoCancelProgressCallback> cancelCallback;
    std::unique_ptr<AsyncUITreeView> updater;
    std::unique_ptr<FileBasedTreeViewHelper> treeHelper;
    bool nameChanged = false;
    bool fullSyncChanged = false;
    bool closed = false;
};

} // namespace Velmora::Frontend
