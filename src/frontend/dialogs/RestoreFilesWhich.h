#pragma once
// The restore wizard's first step: a check-box tree of everything that has backups. A tick the
// user makes is copied to the whole subtree; a folder expanded for the first time gives its new
// children its own tick. The ticks become a selection for the restore engine.

#include "frontend/views/FileSystemList.h"

#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <vector>

namespace Velmora::Frontend {

class RestoreFilesWhich : public QWidget {
    Q_OBJECT
public:
    explicit RestoreFilesWhich(FileSystemListState* state, QWidget* parent = nullptr);

    // With fullRefresh the tree is cleared first; otherwise the nodes are brought up to date.
    void Refresh(bool fullRefresh);
    // Adds the ticks to the selection, depth first: a ticked folder (unless already included) or
    // file is added, an unticked one removed; placeholders and the computer node are skipped.
    void getChosenFiles(BackupSets::Changes& selection) const;
    void directoriesChanged(const std::vector<FilePath>& folders);

    QTreeWidget* tree() const { return treeView; }
    QPushButton* selectAllButton() const { return selectAll; }
    QPushButton* deselectAllButton() const { return deselectAll; }
    QTreeWidgetItem* findNode(const FilePath& path) const;
    void expandNode(QTreeWidgetItem* node);

signals:
    void ItemsChecked();

private:
    void walk(QTreeWidgetItem* node, BackupSets::Changes& selection) const;
    void setAll(bool checked);
    void prepareNodes(const QList<QTreeWidgetItem*>& nodes, Qt::CheckState state);

    FileSystemList fsList;
    QTreeWidget* treeView;
    QPushButton* selectAll;
    QPushButton* deselectAll;
    int programChanges = 0;
};

} // namespace Velmora::Frontend
