#pragma once
// Shows a list of file paths as a tree of their folders, with an optional comment after each
// file's name, and ticks or unticks whole subtrees. A file's node carries its full path (the
// PATH_ROLE data); folder nodes carry none.

#include <QPointer>
#include <QString>
#include <QTreeWidget>
#include <map>

namespace Velmora::Frontend {

class FileBasedTreeViewHelper {
public:
    static constexpr int PATH_ROLE = 0x0100 + 1; // Qt::UserRole + 1

    explicit FileBasedTreeViewHelper(QTreeWidget* treeView);

    // Adds the file's path with its folders. Safe from any thread: the work is done on the tree's
    // thread. Does nothing once the tree has gone.
    void addFile(const QString& path, const QString& comment = QString());
    static void setAllToCheckedState(QTreeWidgetItem* node, bool checked);

    // The node of a partial path ("/", "/home", "/home/me/a.txt"), or null.
    QTreeWidgetItem* nodeFor(const QString& partialPath) const;

private:
    void addFileHere(const QString& path, const QString& comment);

    QPointer<QTreeWidget> treeView;
    std::map<QString, QTreeWidgetItem*> nodeTable;
};

} // namespace Velmora::Frontend
