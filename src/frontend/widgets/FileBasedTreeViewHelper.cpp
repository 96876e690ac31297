/*
 * Builds a folder tree from file paths, one node per path prefix. The node table maps each prefix
 * to its node, so files in the same folder share their folder nodes. Calls from other threads are
 * passed to the tree's thread and wait there, so the table is filled on that thread.
 */
#include "frontend/widgets/FileBasedTreeViewHelper.h"

#include "frontend/views/TreeIcons.h"

#include <QThread>
#include <QTreeWidget>

namespace Velmora::Frontend {

FileBasedTreeViewHelper::FileBasedTreeViewHelper(QTreeWidget* tree) : treeView(tree) {}

void FileBasedTreeViewHelper::addFile(const QString& path, const QString& comment) {
    QTreeWidget* tree = treeView.data();
    if (!tree)
        return;
    if (QThread::currentThread() != tree->thread()) {
        // The caller blocks until the node is added, which needs a running event loop in the
        // tree's thread. The same connection used from the tree's own thread would deadlock, hence
        // the test above.
        QMetaObject::invokeMethod(
            tree, [this, path, comment] { addFileHere(path, comment); }, Qt::BlockingQueuedConnection);
        return;
    }
    addFileHere(path, comment);
}

void FileBasedTreeViewHelper::addFileHere(const QString& path, const QString& comment) {
    QTreeWidget* tree = treeView.data();
    if (!tree || path.isEmpty())
        return;
    // From the root down: "/" (for an absolute path), each folder, then the file's name.
    QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (path.startsWith(QLatin1Char('/')))
        components.prepend(QStringLiteral("/"));
    TreeIcons& icons = sharedTreeIcons();
    QString partial;
    QTreeWidgetItem* parent = nullptr;
    for (int i = 0; i < components.size(); ++i) {
        const QString& component = components[i];
        // For "/home/a.txt" partial becomes "/", "/home" and "/home/a.txt"; the endsWith test
        // prevents "//home".
        if (i == 0)
            partial = component;
        else if (partial.endsWith(QLatin1Char('/')))
            partial += component;
        else
            partial += QLatin1Char('/') + component;
        const bool last = i == components.size() - 1;
        auto found = nodeTable.find(partial);
        QTreeWidgetItem* node;
        // An existing node is reused as it is: adding a path twice makes no second node and keeps
        // the first comment.
        if (found != nodeTable.end()) {
            node = found->second;
        } else {
            node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
            node->setText(0, last && !comment.isEmpty() ? component + QLatin1Char(' ') + comment : component);
            // A new node gets a file's icon first and changes to the folder icon once it receives
            // a child.
            node->setIcon(0, icons.icon(icons.fileIcon(component)));
            if (parent)
                parent->setIcon(0, icons.icon(icons.folderIcon()));
            if (last)
                node->setData(0, PATH_ROLE, path);
            nodeTable.emplace(partial, node);
        }
        parent = node;
    }
}

void FileBasedTreeViewHelper::setAllToCheckedState(QTreeWidgetItem* node, bool checked) {
    node->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    for (int i = 0; i < node->childCount(); ++i)
        setAllToCheckedState(node->child(i), checked);
}

QTreeWidgetItem* FileBasedTreeViewHelper::nodeFor(const QString& partialPath) const {
    auto found = nodeTable.find(partialPath);
    return found == nodeTable.end() ? nullptr : found->second;
}

} // namespace Velmora::Frontend
