/*
 * Lets the user browse folders in a tree and a list, see how far their contents are backed up, and
 * add, restore or remove backups. Moves between folders go through navigate, which updates
 * history, list, tree and buttons. A selection change recomputes the status panel from the items
 * getSelectedItems takes out of the list or the tree, and the links and menu entries hand the same
 * items to the actions object. Notices from other threads are queued to the view's own thread, and
 * fillingTree keeps rebuilding the tree from counting as the user's navigation.
 */
#include "frontend/views/BackupsView.h"

#include "frontend/views/CVIcons.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/views/ViewServices.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"

#include <QAction>
#include <QApplication>
#include <QCollator>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QSplitter>
#include <QThread>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>
#include <optional>

namespace Velmora::Frontend {

namespace {

// Data slots on column 0 of a tree node: Qt::UserRole holds the path as text, this role the mark
// that the children were listed, and this role plus one the icon index.
constexpr int ITEM_ROLE = Qt::UserRole + 1;

// One counter for the whole process, so deleteFilesAndDirs lets a single removal run at a time
// whichever view asked. Being a function's static, it exists before its first use.
std::atomic<int>& removalsRunning() {
    static std::atomic<int> running{0};
    return running;
}

// A list row carrying its item; on the name column folders come before files and drives before
// other folders, both groups reversed with the order (the view sorts descending by reversing).
class ItemRow : public QTreeWidgetItem {
public:
    explicit ItemRow(const BackupsViewItem& item) : item(item) {}
    // Ascending by name, a folder "zoo" comes before a file "apple", and names decide only between
    // rows of the same group. The other columns compare by their text alone. The collator's locale
    // is fixed, so the order does not change with the user's language.
    bool operator<(const QTreeWidgetItem& other) const override {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        const auto* row = dynamic_cast<const ItemRow*>(&other);
        if (column == 0 && row) {
            if (item.isFolder != row->item.isFolder)
                return item.isFolder;
            if (item.isDrive != row->item.isDrive)
                return item.isDrive;
        }
        static const QCollator collator(QLocale(QLocale::English, QLocale::UnitedStates));
        return collator.compare(text(column), other.text(column)) < 0;
    }
    BackupsViewItem item;
};

QLabel* makeLink(const QString& name, const QString& text, QWidget* parent) {
    // The href is a dummy that makes QLabel emit linkActivated; the handlers take no notice of it.
    // The text is escaped because the label is read as rich text.
    auto* link = new QLabel("<a href=\"act\">" + text.toHtmlEscaped() + "</a>", parent);
    link->setObjectName(name);
    link->setAccessibleName(text);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return link;
}

QLabel* makeLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Without this QLabel guesses the format, and a file name that looks like markup would be
    // rendered instead of shown.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A row of the level panel: the level's icon, its progress bar and its percentage.
QHBoxLayout* makeLevelRow(const QString& iconName, const QString& image, const QString& barName,
                          const QString& percentName, QWidget* parent, QProgressBar*& bar, QLabel*& percent) {
    auto* row = new QHBoxLayout();
    auto* icon = makeLabel(iconName, QString(), parent);
    icon->setPixmap(CVIcons::GetNamedImage(image));
    icon->setProperty("image", image);
    row->addWidget(icon);
    bar = new QProgressBar(parent);
    bar->setObjectName(barName);
    bar->setTextVisible(false);
    row->addWidget(bar, 1);
    percent = makeLabel(percentName, QString(), parent);
    row->addWidget(percent);
    return row;
}

QString qText(const FilePath& path) {
    return QString::fromStdWString(path);
}

// An empty prefix matches every text, so at the top level, where currentDir is empty, any folder
// matches. A text shorter than the prefix never matches.
bool startsWith(const FilePath& text, const FilePath& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Both pointers are kept and used by later handlers, so listing and actions must outlive the view.
// The order of building matters too: navigate, setIconsView and updateStatusPanel at the end touch
// the toolbar actions, the tree, the list and the panel's widgets, which must all exist by then.
BackupsView::BackupsView(BackupsListing* listing, BackupsViewActions* actions, bool guestMode,
                         uint32_t idealBuddies, QWidget* parent)
    : QWidget(parent), listing(listing), actions(actions), guestMode(guestMode), idealBuddies(idealBuddies) {
    setObjectName("BackupsView");
    const QString ideal = groupedNumber(idealBuddies);
    auto* outer = new QVBoxLayout(this);
    toolStrip1 = new QToolBar(this);
    toolStrip1->setObjectName("toolStrip1");
    iconsViewButton = toolStrip1->addAction("Icons View", this, [this] { setIconsView(true); });
    detailsViewButton = toolStrip1->addAction("Details View", this, [this] { setIconsView(false); });
    backButton = toolStrip1->addAction(QIcon::fromTheme("go-previous"), "Back", this, [this] { goBack(); });
    forwardButton =
        toolStrip1->addAction(QIcon::fromTheme("go-next"), "Forward", this, [this] { goForward(); });
    upButton = toolStrip1->addAction(QIcon::fromTheme("go-up"), "Up", this, [this] { goUp(); });
    refreshButton =
        toolStrip1->addAction(QIcon::fromTheme("view-refresh"), "Refresh", this, [this] { refresh(); });
    outer->addWidget(toolStrip1);
    addressTextBox = new QLineEdit(this);
    addressTextBox->setObjectName("addressTextBox");
    addressTextBox->setReadOnly(true);
    addressTextBox->hide();

    auto* splitter = new QSplitter(this);
    treeView1 = new QTreeWidget(splitter);
    treeView1->setObjectName("treeView1");
    treeView1->setHeaderHidden(true);
    connect(treeView1, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* node) { fillTreeChildren(node); });
    // A click on the node that is already current raises no currentItemChanged, so this signal
    // covers it. When both signals arrive for one click, the second navigate finds the folder
    // already open and returns.
    connect(treeView1, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* node) {
        if (fillingTree || !node)
            return;
        statusPanelItemsFrom = PanelSource::TREE;
        navigate(FilePath(node->data(0, Qt::UserRole).toString().toStdWString()), true, true, false);
        updateStatusPanel();
    });
    connect(treeView1, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) {
        if (fillingTree || !node)
            return;
        statusPanelItemsFrom = PanelSource::TREE;
        navigate(FilePath(node->data(0, Qt::UserRole).toString().toStdWString()), true, true, false);
        updateStatusPanel();
    });

    listView1 = new QTreeWidget(splitter);
    listView1->setObjectName("listView1");
    listView1->setColumnCount(4);
    listView1->setHeaderLabels({"Name", "To be Backed Up", "Backed Up", "Original Deleted"});
    listView1->setRootIsDecorated(false);
    listView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    listView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    listView1->setContextMenuPolicy(Qt::CustomContextMenu);
    listView1->header()->setSectionsClickable(true);
    listView1->header()->setSortIndicatorShown(true);
    connect(listView1->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { headerClicked(column); });
    connect(listView1, &QTreeWidget::itemSelectionChanged, this, [this] {
        statusPanelItemsFrom = PanelSource::LIST;
        updateStatusPanel();
    });
    connect(listView1, &QTreeWidget::itemDoubleClicked, this, [this] { openSelected(); });
    connect(listView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (QMenu* menu = buildContextMenu()) {
            // The menu is a child of the view, so without this each right click would leave one
            // behind until the view goes.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(listView1->viewport()->mapToGlobal(at));
        }
    });

    // The status panel.
    auto* panel = new QWidget(splitter);
    auto* panelLayout = new QVBoxLayout(panel);
    titleLabel =
        makeLabel("titleLabel", "Select item(s) to get information about their backup status.", panel);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    titleLabel->setWordWrap(true);
    panelLayout->addWidget(titleLabel);
    selectedItemImage = makeLabel("selectedItemImage", QString(), panel);
    panelLayout->addWidget(selectedItemImage);
    selectedItemName = makeLabel("selectedItemName", QString(), panel);
    panelLayout->addWidget(selectedItemName);
    selectedItemCount = makeLabel("selectedItemCount", QString(), panel);
    panelLayout->addWidget(selectedItemCount);
    label1 = makeLabel("label1", "Backed up to at least 1 buddy:", panel);
    panelLayout->addWidget(label1);
    innerPanel = new QWidget(panel);
    auto* innerLayout = new QVBoxLayout(innerPanel);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    innerLayout->addLayout(makeLevelRow("selectedItemMinimallyIcon", "statusIconMinimally16.Image",
                                        "minimalProgress", "minimalPercent", innerPanel, minimalProgress,
                                        minimalPercent));
    fullLabel = makeLabel("fullLabel", "Backed up to " + ideal + " buddies", innerPanel);
    innerLayout->addWidget(fullLabel);
    innerLayout->addLayout(makeLevelRow("selectedItemFullyIcon", "statusIconFully16.Image", "fullProgress",
                                        "fullPercent", innerPanel, fullProgress, fullPercent));
    // The rows' markers are the key's pictures of the two levels, not the selection's state.
    innerPanel->findChild<QLabel*>("selectedItemMinimallyIcon")->setToolTip("backed up to at least 1 buddy");
    innerPanel->findChild<QLabel*>("selectedItemFullyIcon")->setToolTip("backed up to " + ideal + " buddies");
    panelLayout->addWidget(innerPanel);
    restoreBackupsLink = makeLink("restoreBackupsLink", "Restore", panel);
    deleteBackupsLink = makeLink("deleteBackupsLink", "Remove backups", panel);
    addToBackupsLink = makeLink("addToBackupsLink", "Add to backups", panel);
    connect(restoreBackupsLink, &QLabel::linkActivated, this, [this] { restoreSelected(); });
    connect(deleteBackupsLink, &QLabel::linkActivated, this, [this] { removeSelectedBackups(); });
    connect(addToBackupsLink, &QLabel::linkActivated, this, [this] { addSelectedToBackups(); });
    panelLayout->addWidget(restoreBackupsLink);
    panelLayout->addWidget(deleteBackupsLink);
    panelLayout->addWidget(addToBackupsLink);
    panelLayout->addStretch();
    iconsKeyPanel = new QGroupBox(panel);
    iconsKeyPanel->setObjectName("iconsKeyPanel");
    auto* keyLayout = new QVBoxLayout(iconsKeyPanel);
    // Each entry of the key beside the marker it explains: the same images mark the two rows above
    // and the items' overlays, so a marker reads as the level it stands for, not as a state.
    auto addKey = [&](const QString& name, const QString& image, const QString& text) {
        auto* row = new QHBoxLayout();
        auto* icon = makeLabel(name + "Icon", QString(), iconsKeyPanel);
        icon->setPixmap(CVIcons::GetNamedImage(image));
        icon->setProperty("image", image);
        icon->setToolTip(text);
        row->addWidget(icon);
        row->addWidget(makeLabel(name, text, iconsKeyPanel), 1);
        keyLayout->addLayout(row);
    };
    addKey("keyNot", "statusIconNot16.Image", "some files need backup");
    addKey("keyMinimally", "statusIconMinimally16.Image", "backed up to at least 1 buddy");
    addKey("keyFully", "statusIconFully16.Image", "backed up to " + ideal + " buddies");
    iconsKeyPanel->setVisible(!guestMode);
    panelLayout->addWidget(iconsKeyPanel);
    splitter->setStretchFactor(1, 1);
    outer->addWidget(splitter, 1);

    navigate(FilePath(), false, false, true);
    setIconsView(true);
    listView1->sortItems(0, Qt::AscendingOrder);
    listView1->header()->setSortIndicator(0, Qt::AscendingOrder);
    updateStatusPanel();
}

// Runs the method at once on the view's thread and otherwise posts it there, so a caller on
// another thread gets control back before the work is done. Qt drops the posted call if the view
// is destroyed first, as the view is its context object.
void BackupsView::runOnOwnThread(void (BackupsView::*method)()) {
    if (QThread::currentThread() == thread())
        (this->*method)();
    else
        // Queued, never waited for: the asking thread may be one the window thread waits on.
        QMetaObject::invokeMethod(
            this, [this, method] { (this->*method)(); }, Qt::QueuedConnection);
}

void BackupsView::refresh() {
    // From another thread these are two posted calls, run in this order; each reads the current
    // folder when it runs, not when refresh was asked for.
    runOnOwnThread(&BackupsView::updateListView);
    runOnOwnThread(&BackupsView::updateTreeView);
}

void BackupsView::directoriesChanged(const std::vector<FilePath>& folders) {
    if (QThread::currentThread() != thread()) {
        // The folders are copied into the posted call, since the caller's vector may be gone by
        // then. Posting also keeps currentDir from being read on a foreign thread.
        QMetaObject::invokeMethod(
            this, [this, folders] { directoriesChanged(folders); }, Qt::QueuedConnection);
        return;
    }
    for (const FilePath& folder : folders) {
        // A change at or below the open folder counts: with "/home/ann" open, "/home/ann/docs"
        // refreshes and "/home" does not. One refresh covers all the folders, hence the return.
        if (startsWith(folder, currentDir)) {
            refresh();
            return;
        }
    }
}

void BackupsView::navigate(const FilePath& folder, bool addToHistory, bool updateList, bool updateTree) {
    // Opening the folder already shown is no move. While navHistoryPtr is negative the call goes
    // through even for the same folder.
    if (folder == currentDir && navHistoryPtr >= 0)
        return;
    if (addToHistory) {
        // A new step cuts off the entries ahead: from history A, B, C with the pointer at A,
        // opening D leaves A, D and the pointer at 1.
        if (navHistoryPtr + 1 < static_cast<int>(navHistory.size()))
            navHistory.erase(navHistory.begin() + navHistoryPtr + 1, navHistory.end());
        navHistory.push_back(folder);
        navHistoryPtr = static_cast<int>(navHistory.size()) - 1;
    }
    currentDir = folder;
    if (updateList)
        updateListView();
    updateNavigationButtons();
    if (updateTree)
        expandTreeTo(currentDir);
}

void BackupsView::updateNavigationButtons() {
    backButton->setEnabled(navHistoryPtr > 0);
    forwardButton->setEnabled(navHistoryPtr >= 0 && navHistoryPtr + 1 < static_cast<int>(navHistory.size()));
    upButton->setEnabled(!currentDir.empty());
}

void BackupsView::goBack() {
    if (navHistoryPtr <= 0)
        return;
    --navHistoryPtr;
    navigate(navHistory[navHistoryPtr], false);
    // navigate returns early when the entry equals the open folder, but the pointer has moved, so
    // the buttons are set again here.
    updateNavigationButtons();
}

void BackupsView::goForward() {
    if (navHistoryPtr + 1 >= static_cast<int>(navHistory.size()))
        return;
    ++navHistoryPtr;
    navigate(navHistory[navHistoryPtr], false);
    updateNavigationButtons();
}

void BackupsView::goUp() {
    // "/" and paths without a separator lead to the top level, which lists the roots.
    if (currentDir.empty())
        return;
    const FilePath parent = currentDir.getParentFolder();
    navigate(currentDir == FilePath(L"/") || currentDir.find(L'/') == std::wstring::npos ? FilePath()
                                                                                         : parent);
}

void BackupsView::setIconsView(bool icons) {
    // The icon view keeps the names only, with large icons; the details view shows every column.
    listView1->setIconSize(icons ? QSize(32, 32) : QSize(16, 16));
    for (int column = 1; column < 4; ++column)
        listView1->setColumnHidden(column, icons);
    DotNetUtils::fitColumnsToContents(*listView1);
    listView1->setProperty("iconsView", icons);
}

void BackupsView::headerClicked(int column) {
    // A new column starts descending; the same column flips.
    if (column == sortColumn)
        sortAscending = !sortAscending;
    else {
        sortColumn = column;
        sortAscending = false;
    }
    const Qt::SortOrder order = sortAscending ? Qt::AscendingOrder : Qt::DescendingOrder;
    listView1->sortItems(sortColumn, order);
    listView1->header()->setSortIndicator(sortColumn, order);
}

void BackupsView::updateListView() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const std::vector<BackupsViewItem> items = listing->listFolderContents(currentDir, false);
    listView1->setUpdatesEnabled(false);
    listView1->clear();
    const QString ideal = groupedNumber(idealBuddies);
    for (const BackupsViewItem& item : items) {
        if (item.path.size() >= 4096) // PATH_MAX: the system cannot reach it
            continue;
        auto* row = new ItemRow(item);
        row->setText(0, item.name);
        row->setText(1, item.isBackedUp ? "Yes" : item.containsBackups ? "Partially" : "No");
        // The dash stays for items not chosen for backup. For chosen ones, a level other than
        // BL_NOT and BL_MINIMALLY reads as the full number of buddies.
        QString backedUp = "-";
        if (item.isBackedUp)
            backedUp = item.backupLevel == BL_NOT         ? "No"
                       : item.backupLevel == BL_MINIMALLY ? "Yes - to 1 buddy"
                                                          : "Yes - to " + ideal + " buddies";
        row->setText(2, backedUp);
        // Looked up on the disk while the row is built. An item with an empty path or no parent
        // folder keeps an empty cell.
        QString deleted;
        if (!item.path.empty() && !item.path.getParentFolder().empty())
            deleted = QFileInfo::exists(qText(item.path)) ? "No" : "Yes";
        row->setText(3, deleted);
        row->setIcon(0, SystemIconList::get_Instance().iconAt(item.iconIndex));
        if (!item.containsBackups)
            for (int column = 0; column < 4; ++column)
                row->setForeground(column, QColor(Qt::darkGray));
        listView1->addTopLevelItem(row);
    }
    // The rows were appended in the listing's order, and this call puts them in the order last
    // chosen in headerClicked, so a refresh keeps it.
    listView1->sortItems(sortColumn, sortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    DotNetUtils::fitColumnsToContents(*listView1);
    listView1->setUpdatesEnabled(true);
    addressTextBox->setText(qText(currentDir));
    updateStatusPanel();
    QApplication::restoreOverrideCursor();
}

void BackupsView::fillTreeChildren(QTreeWidgetItem* node) {
    // The mark makes a second expansion free. It also means a node is listed once and shows later
    // changes only after updateTreeView has rebuilt the tree.
    if (!node || node->data(0, ITEM_ROLE).toBool())
        return;
    node->setData(0, ITEM_ROLE, true);
    fillingTree = true;
    qDeleteAll(node->takeChildren());
    const FilePath folder(node->data(0, Qt::UserRole).toString().toStdWString());
    for (const BackupsViewItem& item : listing->listFolderContents(folder, true)) {
        if (!item.isFolder)
            continue;
        auto* child = new QTreeWidgetItem(node, {item.name});
        child->setIcon(0, SystemIconList::get_Instance().iconAt(item.iconIndex));
        child->setData(0, ITEM_ROLE + 1, item.iconIndex);
        child->setData(0, Qt::UserRole, qText(item.path));
        // getSelectedItems reads this colour back to learn whether the node contains backups, so
        // changing it here means changing it there.
        if (!item.containsBackups)
            child->setForeground(0, QColor(Qt::darkGray));
        // The placeholder gives the node an expander until it is listed.
        new QTreeWidgetItem(child, {"dummy"});
    }
    // Left false whatever it was before, so a caller that still needs the guard must set it again,
    // as expandTreeTo does.
    fillingTree = false;
}

void BackupsView::updateTreeView() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // clear() and the new nodes can change the current item, and without the guard that signal
    // would navigate.
    fillingTree = true;
    if (treeView1->hasFocus())
        fullRefreshTreeViewOnLoseFocus = true;
    treeView1->clear();
    auto* root = new QTreeWidgetItem(treeView1, {"Computer"});
    root->setIcon(0, QIcon::fromTheme("computer"));
    root->setData(0, Qt::UserRole, QString());
    root->setData(0, ITEM_ROLE + 1, SystemIconList::get_Instance().getDriveIconIndex());
    fillingTree = false;
    fillTreeChildren(root);
    root->setExpanded(true);
    // The rebuilt tree has lost its open nodes, so only the path to the current folder is opened
    // again.
    expandTreeTo(currentDir);
    QApplication::restoreOverrideCursor();
}

void BackupsView::expandTreeTo(const FilePath& folder) {
    QTreeWidgetItem* root = treeView1->topLevelItem(0);
    // The first call finds an empty tree and creates the computer node itself, the way
    // updateTreeView does; its empty path stands for the top level. Without a listing there is
    // nothing to fill it with, so the tree stays empty.
    if (!root) {
        if (!listing)
            return;
        fillingTree = true;
        root = new QTreeWidgetItem(treeView1, {"Computer"});
        root->setIcon(0, QIcon::fromTheme("computer"));
        root->setData(0, Qt::UserRole, QString());
        root->setData(0, ITEM_ROLE + 1, SystemIconList::get_Instance().getDriveIconIndex());
        fillingTree = false;
        fillTreeChildren(root);
        root->setExpanded(true);
    }
    fillingTree = true;
    QTreeWidgetItem* node = nullptr;
    // The root child whose path starts the folder, then its parts below by exact node text.
    for (int i = 0; i < root->childCount() && !folder.empty(); ++i) {
        const FilePath path(root->child(i)->data(0, Qt::UserRole).toString().toStdWString());
        // With "/home/ann/docs/old" and a root child "/home/ann", the rest is "/docs/old", and the
        // parts "docs" and "old" are looked up one level at a time. The first root child that
        // matches is the one used.
        if (!path.empty() && startsWith(folder, path)) {
            node = root->child(i);
            FilePath rest(folder.substr(path.size()));
            fillingTree = false;
            fillTreeChildren(node);
            fillingTree = true;
            node->setExpanded(true);
            for (const QString& part : qText(rest).split('/', Qt::SkipEmptyParts)) {
                QTreeWidgetItem* next = nullptr;
                for (int c = 0; c < node->childCount(); ++c)
                    if (node->child(c)->text(0) == part)
                        next = node->child(c);
                // A part that is not listed ends the walk, and the deepest node found becomes the
                // current one.
                if (!next)
                    break;
                node = next;
                fillingTree = false;
                fillTreeChildren(node);
                fillingTree = true;
                node->setExpanded(true);
            }
            break;
        }
    }
    // Still under the guard, so selecting the node does not start another navigate. An empty
    // folder, or one under no root child, selects the computer node.
    treeView1->setCurrentItem(node ? node : root);
    if (node)
        treeView1->scrollToItem(node);
    fillingTree = false;
}

// Focus decides first, and the source of the last selection stands in when neither view has it, as
// when the focus is on one of the panel's links. List rows carry their full item, while a tree
// node's item is put together from what the node stores.
std::vector<BackupsViewItem> BackupsView::getSelectedItems() {
    PanelSource from = statusPanelItemsFrom;
    if (listView1->hasFocus())
        from = PanelSource::LIST;
    else if (treeView1->hasFocus())
        from = PanelSource::TREE;
    std::vector<BackupsViewItem> items;
    if (from == PanelSource::LIST) {
        for (QTreeWidgetItem* row : listView1->selectedItems())
            if (auto* itemRow = dynamic_cast<ItemRow*>(row))
                items.push_back(itemRow->item);
    } else if (from == PanelSource::TREE) {
        if (QTreeWidgetItem* node = treeView1->currentItem()) {
            BackupsViewItem item;
            item.name = node->text(0);
            item.path = FilePath(node->data(0, Qt::UserRole).toString().toStdWString());
            item.isFolder = true;
            item.iconIndex = node->data(0, ITEM_ROLE + 1).toInt();
            // A node keeps no flag of its own for this; grey means no backups. The computer node
            // is never greyed and so counts as containing some. isBackedUp is not set here, as the
            // tree does not record it.
            item.containsBackups = node->foreground(0).color() != QColor(Qt::darkGray);
            items.push_back(item);
        }
    }
    return items;
}

void BackupsView::updateStatusPanel() {
    const std::vector<BackupsViewItem> items = getSelectedItems();
    const bool any = !items.empty();
    for (QWidget* widget :
         std::initializer_list<QWidget*>{selectedItemImage, selectedItemName, selectedItemCount, label1,
                                         innerPanel, restoreBackupsLink, deleteBackupsLink, addToBackupsLink})
        widget->setVisible(any);
    if (!any)
        return;
    uint64_t fully = 0, minimally = 0, notBackedUp = 0;
    // One item with a known state is enough to make the whole selection count as included.
    bool included = false;
    bool allFolders = true;
    bool anyBackups = false;
    for (const BackupsViewItem& item : items) {
        allFolders = allFolders && item.isFolder;
        anyBackups = anyBackups || item.containsBackups;
        if (item.isFolder) {
            FolderBackupCounts counts;
            if (listing->getDirStatus(item.path, counts)) {
                fully += counts.fully;
                minimally += counts.minimally;
                notBackedUp += counts.notBackedUp;
                included = true;
            } else if (!actions->isFileToBeIgnored(item.path / L"dummy")) {
                // The folder has no status, but a made-up file name inside it would not be
                // ignored, so the folder counts as chosen although it adds no files to the totals.
                included = true;
            }
        } else {
            BackedUpLevel level = BL_NOT;
            // A file whose level is not cached adds to no count, so the totals cover only files
            // with a known level.
            if (actions->getCachedBackedUpLevel(item.path, level)) {
                if (level >= BL_FULLY)
                    ++fully;
                else if (level == BL_MINIMALLY)
                    ++minimally;
                else
                    ++notBackedUp;
                included = true;
            }
        }
    }
    // The worst level present decides: 50 full, 3 minimal and 1 not backed up give 0; without that
    // last one, 1; all full, or no files at all, give 2.
    const int overall = notBackedUp > 0 ? 0 : minimally > 0 ? 1 : 2;
    const uint64_t total = fully + minimally + notBackedUp;
    auto percentOf = [total](uint64_t count) { return total == 0 ? 100 : wholePercent(count, total); };
    QFont captionFont = label1->font();
    if (included) {
        const int fullPct = percentOf(fully);
        // A file at the full level has also reached the minimal one, so the upper row counts both:
        // 6 full, 3 minimal and 1 not backed up show 9/10 there and 6/10 below.
        const int minimalPct = percentOf(fully + minimally);
        fullPercent->setText(groupedNumber(fully) + "/" + groupedNumber(total) + " (" +
                             QString::number(fullPct) + "%)");
        minimalPercent->setText(groupedNumber(fully + minimally) + "/" + groupedNumber(total) + " (" +
                                QString::number(minimalPct) + "%)");
        // A percentage from 81 to 99 draws as 80, so an almost complete bar still shows a clear
        // gap while the text gives the real figure: 90 draws as 80, 100 as 100.
        auto barValue = [](int percent) { return percent >= 81 && percent <= 99 ? 80 : percent; };
        fullProgress->setRange(0, 100);
        fullProgress->setValue(barValue(fullPct));
        minimalProgress->setRange(0, 100);
        minimalProgress->setValue(barValue(minimalPct));
        selectedItemCount->setText(fileCount(total));
        label1->setText("Backed up to at least 1 buddy:");
        captionFont.setBold(false);
        // The loop above has just shown the panel again, so guest mode must hide it here on each
        // update.
        innerPanel->setVisible(!guestMode);
        selectedItemCount->setVisible(true);
        restoreBackupsLink->setVisible(anyBackups);
        deleteBackupsLink->setVisible(anyBackups);
        addToBackupsLink->setVisible(true);
    } else {
        label1->setText("Item(s) not selected for backup.");
        captionFont.setBold(true);
        innerPanel->setVisible(false);
        selectedItemCount->setVisible(false);
        restoreBackupsLink->setVisible(false);
        deleteBackupsLink->setVisible(false);
        addToBackupsLink->setVisible(true);
    }
    label1->setFont(captionFont);
    label1->setProperty("bold", captionFont.bold());
    SystemIconList& icons = SystemIconList::get_Instance();
    if (items.size() == 1) {
        selectedItemImage->setPixmap(icons.getLargeImageList().at(items[0].iconIndex));
        selectedItemName->setText(items[0].name);
        selectedItemImage->setProperty("iconKind", "item");
    } else {
        // The overlay of the overall level: not backed up 2, minimally 0, fully 1.
        std::optional<int> overlay;
        if (included)
            overlay = overall == 0 ? 2 : overall == 1 ? 0 : 1;
        const int index =
            allFolders ? icons.getFolderIconIndex(overlay) : icons.getIconIndex("dummy", overlay);
        selectedItemImage->setPixmap(icons.getLargeImageList().at(index));
        selectedItemImage->setProperty("overlay", overlay ? *overlay : -1);
        selectedItemImage->setProperty("iconKind", allFolders ? "folder" : "file");
        selectedItemName->setText(groupedNumber(items.size()) + " " + (allFolders ? "folders" : "items"));
    }
}

// Returns null for an empty selection, and the caller then opens nothing. The first item decides
// whether Backup, Restore and Remove backups appear, while the actions fetch the whole selection
// again when triggered.
QMenu* BackupsView::buildContextMenu() {
    const std::vector<BackupsViewItem> items = getSelectedItems();
    if (items.empty())
        return nullptr;
    const BackupsViewItem& first = items.front();
    auto* menu = new QMenu(this);
    menu->setObjectName("listViewContextMenu");
    QAction* open = menu->addAction("Open", this, [this] { openSelected(); });
    QFont bold = open->font();
    bold.setBold(true);
    open->setFont(bold);
    if (!first.isBackedUp && !first.path.empty())
        menu->addAction("Backup", this, [this] { addSelectedToBackups(); });
    if (first.containsBackups) {
        menu->addAction("Restore", this, [this] { restoreSelected(); });
        if (!first.path.empty())
            menu->addAction("Remove backups", this, [this] { removeSelectedBackups(); });
    }
    // Folders get no extension, and the entry needs a single selection, since it acts on a file
    // type and not on the selected file: for "photo.jpg" it passes on ".jpg".
    const QString extension = first.isFolder ? QString() : extensionOfFile(first.path);
    if (items.size() == 1 && !extension.isEmpty()) {
        menu->addSeparator();
        menu->addAction("Remove backups with extension \"" + extension + "\"", this,
                        [this, extension] { ignoreExtension(extension); });
    }
    return menu;
}

QString BackupsView::extensionOfFile(const FilePath& path) {
    // From the name: a dot in a folder of the path is no extension.
    const QString name = QString::fromStdWString(path.getNamePart());
    const qsizetype dot = name.lastIndexOf('.');
    // The dot is kept and only the last one counts: "archive.tar.gz" gives ".gz", "notes" gives an
    // empty string.
    return dot < 0 ? QString() : name.mid(dot);
}

void BackupsView::openSelected() {
    const std::vector<BackupsViewItem> items = getSelectedItems();
    if (items.empty())
        return;
    if (items.front().isFolder)
        navigate(items.front().path);
    else
        actions->openVersions(items.front().path, getWFT());
}

void BackupsView::addSelectedToBackups() {
    std::vector<ItemToAdd> toAdd;
    for (const BackupsViewItem& item : getSelectedItems())
        toAdd.push_back({item.path, item.isFolder, item.isBackedUp});
    backupSelectedItems(toAdd, false, *actions);
    refresh();
}

void BackupsView::removeSelectedBackups() {
    std::vector<FilePath> files, dirs;
    for (const BackupsViewItem& item : getSelectedItems())
        (item.isFolder ? dirs : files).push_back(item.path);
    deleteFilesAndDirs(files, dirs, getWFT(), false, *actions);
    refresh();
}

void BackupsView::restoreSelected() {
    std::vector<FilePath> files, dirs;
    for (const BackupsViewItem& item : getSelectedItems())
        (item.isFolder ? dirs : files).push_back(item.path);
    actions->restore(files, dirs, currentDir);
}

bool BackupsView::ignoreExtension(const QString& extension) {
    // False from here means the user declined and nothing was deleted; false at the end means the
    // deletion threw.
    if (!ViewQuestions::current().markExtensionAsIgnored(extension))
        return false;
    bool removed = false;
    ViewQuestions::current().runBusy("Deleting backups", [&](ActivityAndProgressCallback* progress) {
        // Caught inside the work, so that an exception does not pass through runBusy and the list
        // is refreshed either way. The lambda writes to a local by reference, so runBusy must have
        // finished it before returning.
        try {
            actions->deleteBackupsByExtension(extension.toStdWString(), getWFT(), progress);
            removed = true;
        } catch (const std::exception& error) {
            ViewQuestions::current().fatalError("BackupsView::deleteExtensionAsync", error);
        }
    });
    refresh();
    return removed;
}

// Nothing takes effect until applyChanges, so the check for system folders can take parts out of
// the same changes that added them. A refused question or absent backup sets leave everything as
// it was.
void BackupsView::backupSelectedItems(const std::vector<ItemToAdd>& items, bool keepOnTop,
                                      BackupsViewActions& actions) {
    std::vector<FilePath> paths;
    for (const ItemToAdd& item : items)
        paths.push_back(item.path);
    if (items.empty() || !ViewQuestions::current().questionAddBackups(paths, keepOnTop))
        return;
    BackupSets* sets = actions.liveBackupSets();
    if (!sets)
        return;
    BackupSets::Changes changes = sets->makeChanges();
    for (const ItemToAdd& item : items) {
        // Items already chosen need no second entry, and an empty path is the computer node, which
        // is no folder on disk.
        if (item.isBackedUp || item.path.empty())
            continue;
        if (item.isFolder) {
            // Refusing the whole drive skips only that item; the others are still added.
            if (item.path == FilePath(L"/") &&
                !ViewQuestions::current().confirmBackingUpWholeDrive(item.path))
                continue;
            checkAddBackupSetResult(changes.addDir(item.path), item.path);
            checkAndWarnAboutSystemDirectories(item.path, changes, actions);
        } else {
            checkAddBackupSetResult(changes.addFile(item.path), item.path);
        }
    }
    changes.applyChanges(false, nullptr);
}

void BackupsView::checkAddBackupSetResult(BackupSets::AddResult result, const FilePath& path) {
    const QString text = qText(path);
    switch (result) {
    case BackupSets::AR_NOT_FOUND:
        ViewQuestions::current().message("Couldn't add " + text + " as it no longer exists");
        break;
    case BackupSets::AR_NO_ACCESS:
        ViewQuestions::current().message("Couldn't add " + text + " as you don't have permission to read it");
        break;
    case BackupSets::AR_HIDDEN_OR_SYSTEM:
        ViewQuestions::current().message("Couldn't add " + text + " as it is a hidden or system file");
        break;
    default:
        break;
    }
}

// Must run after addDir on the same changes, because each candidate is looked up in changes.copy.
// For a candidate at or below the added folder that passes the checks the user is asked, and a yes
// takes it out again before anything is applied.
void BackupsView::checkAndWarnAboutSystemDirectories(const FilePath& rootJustAdded,
                                                     BackupSets::Changes& changes,
                                                     BackupsViewActions& actions,
                                                     const std::vector<FilePath>& candidates) {
    FilePath root = rootJustAdded;
    // Trailing slashes would spoil the comparison: "/home/ann//" becomes "/home/ann", while a lone
    // "/" is kept by the size check.
    while (root.size() > 1 && root.back() == L'/')
        root.pop_back();
    for (const FilePath& candidate : candidates) {
        if (candidate.empty())
            continue;
        if (!(candidate == root || candidate.isDescendentOf(root)))
            continue;
        if (!actions.includeHiddenSystemItemRecursive(candidate))
            continue;
        // A candidate without settings in the pending copy is not going to be backed up, so there
        // is nothing to ask about.
        if (!changes.copy || !changes.copy->getBackupSettings(candidate, true))
            continue;
        if (ViewQuestions::current().shouldRemoveSpecialFolder(candidate))
            changes.removeDir(candidate);
    }
}

void BackupsView::deleteFilesAndDirs(std::vector<FilePath> files, std::vector<FilePath> dirs,
                                     WatchedFilesType type, bool keepOnTop, BackupsViewActions& actions) {
    // The first caller sees 0 and goes on. A second sees 1, takes its own count back and leaves,
    // so the counter returns to 1 for the one still running.
    if (removalsRunning().fetch_add(1) != 0) {
        removalsRunning().fetch_sub(1);
        ViewQuestions::current().message("Work already in progress. Please try again later.");
        return;
    }
    // Declared after the early return above, so it gives back only a count that was kept. It
    // covers a refused question, an exception and the normal end alike.
    struct Release {
        ~Release() { removalsRunning().fetch_sub(1); }
    } release;
    if (!ViewQuestions::current().confirmDeleteBackupFiles(keepOnTop))
        return;
    // files and dirs are captured by reference and the count is released on return, so runBusy
    // must have finished the work by then.
    ViewQuestions::current().runBusy("Deleting files", [&](ActivityAndProgressCallback* progress) {
        try {
            actions.deleteBackups(files, dirs, type, progress);
        } catch (const std::exception& error) {
            ViewQuestions::current().fatalError("BackupsView::deleteFileRunsAsync", error);
        }
    });
}

} // namespace Velmora::Frontend
