/*
 * Shows a tree with tick boxes and turns the ticks into changes of a backup selection.
 * FileSystemList supplies the nodes; this code looks after their ticks. Setting a tick or
 * expanding a node from code fires the same Qt signals as a user's click, so the code that does it
 * holds a Guard on programChanges and the handlers return while the count is not zero.
 * ItemsChecked therefore reports only user changes and the two select buttons.
 */
#include "frontend/dialogs/RestoreFilesWhich.h"

#include "frontend/widgets/FileBasedTreeViewHelper.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <functional>

namespace Velmora::Frontend {
namespace {

// Counts instead of setting a flag, so guards can nest: 0, 1, 2, then 1 and 0 again as they end.
// The inner one does not switch the handlers back on too early.
struct Guard {
    explicit Guard(int& count) : count(count) { ++count; }
    ~Guard() { --count; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    int& count;
};

// Reaches only nodes that are already loaded; children loaded later get their tick in expandNode.
// Placeholders are passed over, since setting a state would give them a tick box.
void setSubtree(QTreeWidgetItem* node, Qt::CheckState state) {
    for (int i = 0; i < node->childCount(); ++i) {
        QTreeWidgetItem* child = node->child(i);
        if (FileSystemList::isDummyNode(child))
            continue;
        child->setCheckState(0, state);
        setSubtree(child, state);
    }
}

} // namespace

RestoreFilesWhich::RestoreFilesWhich(FileSystemListState* state, QWidget* parent)
    : QWidget(parent), fsList(FileSystemList::RESTORE, false, state), treeView(new QTreeWidget(this)) {
    treeView->setHeaderHidden(true);
    selectAll = new QPushButton(QStringLiteral("Select All"), this);
    deselectAll = new QPushButton(QStringLiteral("Deselect All"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(selectAll);
    buttons->addWidget(deselectAll);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(treeView, 1);
    layout->addLayout(buttons);
    connect(selectAll, &QPushButton::clicked, this, [this] { setAll(true); });
    connect(deselectAll, &QPushButton::clicked, this, [this] { setAll(false); });
    connect(treeView, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* node, int column) {
        if (programChanges != 0 || column != 0 || FileSystemList::isDummyNode(node))
            return;
        {
            // Without the guard each tick set in the subtree would enter this handler again. Its
            // block ends before the signal, so receivers run with the count back at zero.
            Guard guard(programChanges);
            setSubtree(node, node->checkState(0));
        }
        emit ItemsChecked();
    });
    connect(treeView, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* node) {
        // expandNode expands the node itself, which can fire this signal again; the count stops
        // the second round.
        if (programChanges == 0)
            expandNode(node);
    });
}

// A node without check state data has not had a tick box yet. Only such nodes get the state, so
// ticks already made survive a refresh.
void RestoreFilesWhich::prepareNodes(const QList<QTreeWidgetItem*>& nodes, Qt::CheckState state) {
    for (QTreeWidgetItem* node : nodes)
        if (node->data(0, Qt::CheckStateRole).isNull())
            node->setCheckState(0, state);
}

void RestoreFilesWhich::Refresh(bool fullRefresh) {
    Guard guard(programChanges);
    if (fullRefresh)
        treeView->clear();
    prepareNodes(fsList.refreshRootItems(treeView), Qt::Unchecked);
}

void RestoreFilesWhich::expandNode(QTreeWidgetItem* node) {
    Guard guard(programChanges);
    // Asked before expandTree fills the node, since afterwards it could no longer tell a first
    // expansion.
    const bool firstTime = !FileSystemList::isExpanded(node);
    const Qt::CheckState state = node->checkState(0);
    const QList<QTreeWidgetItem*> children = fsList.expandTree(node);
    // On the first expansion all children take the folder's tick. Later only new ones do: if a
    // ticked folder has child a unticked by the user and child b appears, b is ticked and a stays
    // unticked.
    if (firstTime)
        for (QTreeWidgetItem* child : children)
            child->setCheckState(0, state);
    else
        prepareNodes(children, state);
    node->setExpanded(true);
}

// Sets every loaded node and then emits one signal for the whole tree. Painting is off meanwhile,
// so the steps in between are not drawn.
void RestoreFilesWhich::setAll(bool checked) {
    {
        Guard guard(programChanges);
        treeView->setUpdatesEnabled(false);
        for (int i = 0; i < treeView->topLevelItemCount(); ++i)
            FileBasedTreeViewHelper::setAllToCheckedState(treeView->topLevelItem(i), checked);
        // The placeholders stay without a tick box.
        std::function<void(QTreeWidgetItem*)> clearPlaceholders = [&](QTreeWidgetItem* node) {
            // An empty value removes the box altogether, which differs from unticked, where an
            // empty box would show.
            if (FileSystemList::isDummyNode(node))
                node->setData(0, Qt::CheckStateRole, QVariant());
            for (int i = 0; i < node->childCount(); ++i)
                clearPlaceholders(node->child(i));
        };
        for (int i = 0; i < treeView->topLevelItemCount(); ++i)
            clearPlaceholders(treeView->topLevelItem(i));
        treeView->setUpdatesEnabled(true);
    }
    emit ItemsChecked();
}

// Handles a folder before its children, so a child's own tick is applied last. With /a ticked and
// /a/b.txt not, it calls addDir for /a and then removeFile for /a/b.txt.
void RestoreFilesWhich::walk(QTreeWidgetItem* node, BackupSets::Changes& selection) const {
    if (FileSystemList::isDummyNode(node))
        return;
    // The computer node has no entry of its own, but the walk still goes on to its children.
    if (node != fsList.getRootTreeNode()) {
        const auto item = FileSystemList::itemOf(node);
        // A node without an item is left out together with everything below it.
        if (!item)
            return;
        const bool ticked = node->checkState(0) == Qt::Checked;
        if (item->isFolder) {
            if (ticked) {
                if (!selection.copy->getBackupSettings(item->path, true))
                    selection.addDir(item->path);
            } else {
                selection.removeDir(item->path);
            }
        } else if (ticked) {
            selection.addFile(item->path);
        } else {
            selection.removeFile(item->path);
        }
    }
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), selection);
}

void RestoreFilesWhich::getChosenFiles(BackupSets::Changes& selection) const {
    for (int i = 0; i < treeView->topLevelItemCount(); ++i)
        walk(treeView->topLevelItem(i), selection);
}

// The tree is refreshed as a whole, whichever folders changed, and existing ticks are kept. A
// hidden tree is left as it is.
void RestoreFilesWhich::directoriesChanged(const std::vector<FilePath>& folders) {
    Q_UNUSED(folders);
    if (isVisible())
        Refresh(false);
}

QTreeWidgetItem* RestoreFilesWhich::findNode(const FilePath& path) const {
    return fsList.findNode(treeView, path);
}

} // namespace Velmora::Frontend
