#pragma once
// The check-box tree in which the user chooses what to back up: the computer's folders and files
// from disk, each ticked when the pending change set chooses it and drawn bold when something
// below it is chosen. Ticks edit the change set; Apply hands it to the live selection. The number
// and size of the chosen files are counted in the background and shown in the host's label.

#include "frontend/dialogs/DialogServices.h"
#include "frontend/views/FileSystemList.h"
#include "frontend/views/SizeBuilder.h"
#include "watch/BackupSets.h"

#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace Velmora::Frontend {

class ChooseBackupsTreeView : public QWidget {
    Q_OBJECT
public:
    // The live selection is asked for each time a change set is made. Either label may be null.
    ChooseBackupsTreeView(std::function<BackupSets*()> liveSets, DialogServices services,
                          QLabel* fileSizeLabel = nullptr, QLabel* spinner = nullptr,
                          QWidget* parent = nullptr);
    ~ChooseBackupsTreeView() override;

    void fullRefresh();
    void applyChanges(bool setupMode);
    // For the set-up wizard: Documents chosen, without Pictures and Music when they lie below it.
    void selectDefaultMyDocuments(const FilePath& documents, const FilePath& pictures, const FilePath& music);
    void refreshExisting();
    void startFileSizeWork();
    void cancelFileSizeWork();

    QTreeWidget* tree() const { return treeView1; }
    BackupSets::Changes* changes() const { return backupChanges.get(); }
    const SizeBuilder& sizeCount() const { return sizeBuilder; }
    // The node of a path among the nodes made so far; null when there is none.
    QTreeWidgetItem* findNode(const FilePath& path) const;
    // Expands the node the way a user does.
    void expandNode(QTreeWidgetItem* node);

signals:
    void changesMade();

private:
    // Marks the program's own changes of the tree, which the tree reports like the user's.
    class ProgramChange;

    void setChecked(const QList<QTreeWidgetItem*>& nodes, bool recurse);
    void setNodeChecked(QTreeWidgetItem* node, bool recurse);
    void onItemChanged(QTreeWidgetItem* node, int column);
    bool preCheckWarnings(QTreeWidgetItem* node);
    void selectTree(QTreeWidgetItem* node, bool checked);
    void addDir(const FilePath& path);
    void updateSizeLabel();
    void newChangeSet();

    std::function<BackupSets*()> liveSets;
    DialogServices services;
    QTreeWidget* treeView1;
    FileSystemList fsList;
    std::unique_ptr<BackupSets::Changes> backupChanges;
    QFont regularFont;
    QFont boldFont;
    QPointer<QLabel> fileSizeLabel;
    QPointer<QLabel> spinner;
    QTimer updateFileSizesTimer;
    SizeBuilder sizeBuilder;
    int programChanges = 0;
};

} // namespace Velmora::Frontend
