/*
 * Shows the backup locations as a strip of tiles and lets the user chat, add, pause, remove or
 * inspect them. BuddyLocations reads the collection behind the process-wide backup manager and
 * copes with its absence. BuddyView turns that into tiles: update() moves to the widget's own
 * thread, sorts the locations and fills each tile, whose data roles hold the id and the displayed
 * state. Actions take the ids of the selected tiles and look each location up again, since one may
 * have gone since its tile was filled. Adding, pausing and removing end with update().
 */
#include "frontend/views/BuddyView.h"

#include "backup/BackupManager.h"
#include "frontend/views/BuddyIconList.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/views/ViewServices.h"
#include "locations/BackupLocationCollection.h"
#include "locations/FileSystemLocation.h"
#include "network/BackupBuddy.h"
#include "network/PeerAddresses.h"
#include "network/RemoteObject.h"
#include "platform/Logging.h"
#include "runtime/UniqueID.h"

#include <QAction>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QToolButton>
#include <algorithm>
#include <map>

namespace Velmora::Frontend {

// ----- the collection as the strip reads it -----

bool BuddyLocations::ready() {
    return backupManager != nullptr;
}

std::vector<BackupLocation*> BuddyLocations::getBackupLocations() {
    std::vector<BackupLocation*> out;
    if (backupManager)
        backupManager->getCollection().getBackupLocations(out);
    return out;
}

BackupLocation* BuddyLocations::getLocation(const UniqueID& id) {
    return backupManager ? backupManager->getCollection().getLocation(id) : nullptr;
}

bool BuddyLocations::hasGivenPermission(BackupLocation* location) {
    // A location that is not a buddy counts as having given permission, so this is false just for
    // a buddy that has not.
    auto* buddy = dynamic_cast<BackupBuddy*>(location);
    return !buddy || buddy->hasGivenPermission();
}

std::string BuddyLocations::publishedAvatar(BackupLocation* location) {
    // A location that is no RemoteObject yields an empty string, which avatarFromText turns into
    // avatar 0.
    auto* remote = dynamic_cast<RemoteObject*>(location);
    return remote ? remote->getSpareField1() : std::string();
}

bool BuddyLocations::isRemovableDrive(BackupLocation* location) {
    auto* disk = dynamic_cast<FileSystemLocation*>(location);
    return disk && disk->removableDriveMode();
}

std::vector<std::string> BuddyLocations::addresses(BackupLocation* location) {
    auto* remote = dynamic_cast<RemoteObject*>(location);
    if (!remote)
        return {};
    return {remote->getAddress().toSerialisedString(), remote->getLocalAddress().toSerialisedString(),
            toSerialisedString(remote->getRDHPAddress())};
}

bool BuddyLocations::deletionWillCauseOrphanedFiles(const UniqueID& id) {
    return backupManager && backupManager->getCollection().deletionWillCauseOrphanedFiles(id);
}

void BuddyLocations::deleteBackupLocation(const UniqueID& id, ActivityAndProgressCallback* progress) {
    if (backupManager)
        backupManager->getCollection().deleteBackupLocation(id, progress);
}

// ----- the strip -----

namespace {

constexpr int TILE_WIDTH = 155;
constexpr int TILE_HEIGHT = 53;
// Each arrow moves by the larger of this and TILE_WIDTH, at present 155; a tile narrower than 100
// would still scroll by 100.
constexpr int SCROLL_STEP = 100;

// The first matching test wins, so the order is a ranking: an available location reads "Connected"
// even if it is also paused, and a buddy that has not given permission reads "Need permission"
// before any connection progress is shown.
QString stateText(BuddyLocations& locations, BackupLocation* location) {
    if (location->isAvailable())
        return "Connected";
    if (location->getType() == BACKUP_LOCATION_BUDDY && !locations.hasGivenPermission(location))
        return "Need permission";
    // -1 stands for an unknown percentage: it gives "Connecting...", while a reported 0 gives
    // "Connecting (0%)".
    int32_t percent = -1;
    if (location->isConnecting(&percent))
        return percent >= 0 ? "Connecting (" + QString::number(percent) + "%)" : QString("Connecting...");
    if (location->isPaused())
        return "Paused";
    return "Offline";
}

} // namespace

// Later updates and menu actions use the locations pointer, so it must stay valid for as long as
// the view does.
BuddyView::BuddyView(BuddyLocations* locations, QWidget* parent) : QWidget(parent), locations(locations) {
    setObjectName("BuddyView");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    leftButton = new QToolButton(this);
    leftButton->setObjectName("leftButton");
    leftButton->setArrowType(Qt::LeftArrow);
    connect(leftButton, &QToolButton::clicked, this, [this] { scrollLeft(); });
    rightButton = new QToolButton(this);
    rightButton->setObjectName("rightButton");
    rightButton->setArrowType(Qt::RightArrow);
    connect(rightButton, &QToolButton::clicked, this, [this] { scrollRight(); });
    listView = new QListWidget(this);
    listView->setObjectName("buddyListView");
    listView->setViewMode(QListView::IconMode);
    listView->setFlow(QListView::LeftToRight);
    listView->setWrapping(false);
    listView->setMovement(QListView::Static);
    listView->setIconSize(QSize(48, 48));
    listView->setGridSize(QSize(TILE_WIDTH, TILE_HEIGHT + 48));
    listView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    listView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listView->setFrameShape(QFrame::NoFrame);
    // A tile is never cut by the strip's edge: the main window's column has room for one whole
    // tile, and the arrows scroll a tile's width at a time to the others.
    listView->setFixedWidth(TILE_WIDTH);
    listView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(listView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = buildContextMenu();
        // The menu is a child of the view, so without this each right click would leave one more
        // menu behind until the view is destroyed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(listView->viewport()->mapToGlobal(at));
    });
    connect(listView, &QListWidget::itemDoubleClicked, this, [this] { openProperties(); });
    // The list can lay out its tiles after an update has returned, so the scroll range may change
    // later than the check made there; this keeps the arrows in step.
    connect(listView->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { setScrollButtons(); });
    layout->addWidget(leftButton);
    layout->addWidget(listView, 1);
    layout->addWidget(rightButton);
    setScrollButtons();
}

// Hides QWidget::update(): called on a BuddyView this rebuilds the tiles, while a call through a
// QWidget pointer asks for a repaint. A queued rebuild is dropped if the view is destroyed before
// it runs.
void BuddyView::update() {
    if (QThread::currentThread() == thread())
        updateOnOwnThread();
    else
        // Queued, never waited for: the asking thread may be one the window thread waits on.
        QMetaObject::invokeMethod(
            this, [this] { updateOnOwnThread(); }, Qt::QueuedConnection);
}

void BuddyView::updateOnOwnThread() {
    // A hidden strip is not refreshed and the request is not remembered, so another update() is
    // needed once it is visible.
    if (!isVisible() || !locations->ready())
        return;
    std::vector<BackupLocation*> all = locations->getBackupLocations();
    // The cloud store first, then the available locations, then by id.
    std::stable_sort(all.begin(), all.end(), [](BackupLocation* a, BackupLocation* b) {
        const bool cloudA = a->getType() == BACKUP_LOCATION_CLOUD,
                   cloudB = b->getType() == BACKUP_LOCATION_CLOUD;
        if (cloudA != cloudB)
            return cloudA;
        const bool upA = a->isAvailable(), upB = b->isAvailable();
        if (upA != upB)
            return upA;
        // The id settles ties, so equally available locations keep their places whatever order the
        // collection returns them in.
        return a->getUniqueID().toString() < b->getUniqueID().toString();
    });
    listView->setUpdatesEnabled(false);
    if (listView->hasFocus()) {
        // Keep the tiles, so the selection survives; move them into the new order.
        std::map<QString, QListWidgetItem*> tiles;
        // takeItem hands the tile's ownership to this code: each one must go back into the list or
        // be deleted.
        while (listView->count() > 0) {
            QListWidgetItem* tile = listView->takeItem(0);
            tiles[tile->data(ID_ROLE).toString()] = tile;
        }
        for (BackupLocation* location : all) {
            const QString id = QString::fromStdString(location->getUniqueID().toString());
            auto found = tiles.find(id);
            QListWidgetItem* tile = found != tiles.end() ? found->second : new QListWidgetItem();
            // A reused tile leaves the map, so what remains there after the loop belongs to
            // locations no longer in the collection and is deleted below.
            if (found != tiles.end())
                tiles.erase(found);
            listView->addItem(tile);
            fillTile(tile, location);
        }
        for (auto& entry : tiles)
            delete entry.second;
    } else {
        listView->clear();
        for (BackupLocation* location : all) {
            auto* tile = new QListWidgetItem();
            listView->addItem(tile);
            fillTile(tile, location);
        }
    }
    listView->setUpdatesEnabled(true);
    setScrollButtons();
}

// Works on new and reused tiles alike, so it sets each value afresh, even an empty debug list.
// ID_ROLE links the tile to its location: selectedIds and the reordering of kept tiles read it.
void BuddyView::fillTile(QListWidgetItem* tile, BackupLocation* location) {
    const QString id = QString::fromStdString(location->getUniqueID().toString());
    const QString name = QString::fromStdString(location->getName());
    const bool online = location->isAvailable();
    tile->setData(ID_ROLE, id);
    const QString state = stateText(*locations, location);
    const QString space = shortSizeText(location->getFreeSpace()) + " free";
    tile->setData(STATE_ROLE, state);
    tile->setData(SPACE_ROLE, space);
    QStringList debug;
    const uint32_t type = location->getType();
    if (type != BACKUP_LOCATION_FILE_SYSTEM) {
        debug << (online ? "On" : "Off") << (location->isPaused() ? "Paused" : "Not paused")
              << (location->isInSync() ? "In sync" : "Not in sync")
              << QString::number(location->getFreeSpace() / 1048576ULL);
        if (type == BACKUP_LOCATION_BUDDY) {
            for (const std::string& address : locations->addresses(location))
                debug << QString::fromStdString(address);
        } else {
            debug << QString() << QString() << QString();
        }
    }
    tile->setData(DEBUG_ROLE, debug);
    // Names come from peers: shown as plain text, never as markup.
    if (buddyViewDebugMode)
        tile->setText(name + "  " + debug.join("  "));
    else
        tile->setText(name + "\n" + state + "\n" + space);
    tile->setToolTip(name);
    // This default stays for the cloud store. A buddy's published text goes through
    // avatarFromText, so a malformed number ends up as avatar 0 too.
    int avatar = BuddyIconList::buddy_onlineBuddy;
    if (type == BACKUP_LOCATION_BUDDY)
        avatar = BuddyIconList::avatarFromText(QString::fromStdString(locations->publishedAvatar(location)));
    else if (type == BACKUP_LOCATION_FILE_SYSTEM)
        avatar =
            locations->isRemovableDrive(location) ? BuddyIconList::diskBuddy : BuddyIconList::folderBuddy;
    tile->setData(AVATAR_ROLE, avatar);
    tile->setData(ONLINE_ROLE, online);
    BuddyIconList& icons = BuddyIconList::get_Instance();
    tile->setIcon(icons.iconAt(icons.getIconIndex(avatar, online, false)));
    tile->setForeground(online ? palette().color(QPalette::Text) : QColor(Qt::darkGray));
    tile->setSizeHint(QSize(TILE_WIDTH, TILE_HEIGHT + 48));
}

void BuddyView::flipDebugMode() {
    buddyViewDebugMode = !buddyViewDebugMode;
    listView->setViewMode(buddyViewDebugMode ? QListView::ListMode : QListView::IconMode);
    listView->setFlow(buddyViewDebugMode ? QListView::TopToBottom : QListView::LeftToRight);
    listView->setGridSize(buddyViewDebugMode ? QSize() : QSize(TILE_WIDTH, TILE_HEIGHT + 48));
    listView->setVerticalScrollBarPolicy(buddyViewDebugMode ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // With the old tiles gone, update() builds new ones even if the list has focus, rather than
    // carrying over those of the other mode.
    listView->clear();
    update();
}

void BuddyView::setScrollButtons() {
    QScrollBar* bar = listView->horizontalScrollBar();
    leftButton->setEnabled(bar->value() > bar->minimum());
    rightButton->setEnabled(bar->value() < bar->maximum());
}

void BuddyView::scrollLeft() {
    QScrollBar* bar = listView->horizontalScrollBar();
    // With a minimum of 0, a click at 100 would reach -55 and is stopped at 0; scrollRight clamps
    // at the maximum in the same way.
    bar->setValue(std::max(bar->minimum(), bar->value() - std::max(SCROLL_STEP, TILE_WIDTH)));
    setScrollButtons();
}

void BuddyView::scrollRight() {
    QScrollBar* bar = listView->horizontalScrollBar();
    bar->setValue(std::min(bar->maximum(), bar->value() + std::max(SCROLL_STEP, TILE_WIDTH)));
    setScrollButtons();
}

void BuddyView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    setScrollButtons();
}

std::vector<UniqueID> BuddyView::selectedIds() const {
    std::vector<UniqueID> ids;
    // Walks the list from its first tile, so the ids come in display order and front() is the
    // first selected tile, not the one clicked last.
    for (int i = 0; i < listView->count(); ++i)
        if (listView->item(i)->isSelected())
            ids.emplace_back(listView->item(i)->data(ID_ROLE).toString().toStdString());
    return ids;
}

// Labels and enabled states are fixed when the menu is built, but each action reads the selection
// again when triggered. Properties stays enabled with nothing selected, where openProperties does
// nothing. The caller shows the menu and arranges its deletion.
QMenu* BuddyView::buildContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("buddyContextMenu");
    QAction* chat = menu->addAction("Chat", this, [this] {
        const std::vector<UniqueID> ids = selectedIds();
        if (!ids.empty() && startChat)
            startChat(ids.front().toString());
    });
    menu->addSeparator();
    menu->addAction("Add Buddy", this, [this] { addNewBackupLocation(); });
    QAction* remove = menu->addAction("Remove Buddy", this, [this] { removeSelected(); });
    menu->addAction("Properties", this, [this] { openProperties(); });
    const std::vector<UniqueID> ids = selectedIds();
    // One location that is not paused turns this false, so "Resume" appears when the whole
    // selection is paused and a mixed one reads "Pause".
    bool allPaused = !ids.empty();
    int buddies = 0;
    bool cloud = false;
    for (const UniqueID& id : ids) {
        BackupLocation* location = locations->getLocation(id);
        if (!location)
            continue;
        allPaused = allPaused && location->isPaused();
        buddies += location->getType() == BACKUP_LOCATION_BUDDY ? 1 : 0;
        cloud = cloud || location->getType() == BACKUP_LOCATION_CLOUD;
    }
    QAction* pause = menu->addAction(allPaused ? "Resume" : "Pause", this, [this] { togglePause(); });
    if (ids.empty()) {
        pause->setEnabled(false);
        chat->setEnabled(false);
        remove->setEnabled(false);
    } else {
        // Both counts are needed: two tiles of which one location has gone could give one buddy
        // but two ids, and a lone cloud store gives one id but no buddy.
        chat->setEnabled(ids.size() == 1 && buddies == 1 && startChat);
        // A single cloud store in the selection disables removal for all of it.
        remove->setEnabled(!cloud);
    }
    return menu;
}

void BuddyView::addNewBackupLocation() {
    if (addLocationDialog)
        addLocationDialog();
    else
        LOG_WARNING("No add-location dialog to show");
    update();
}

void BuddyView::openProperties() {
    const std::vector<UniqueID> ids = selectedIds();
    if (!ids.empty() && propertiesDialog)
        propertiesDialog(ids.front());
}

void BuddyView::togglePause() {
    // Each location on its own: a paused one resumes, the others pause.
    for (const UniqueID& id : selectedIds()) {
        if (BackupLocation* location = locations->getLocation(id)) {
            if (location->isPaused())
                location->resume();
            else
                location->pause();
        }
    }
    update();
}

void BuddyView::removeSelected() {
    // ids and names are filled together and run in parallel, so names[i] belongs to ids[i] in the
    // deletion loop.
    std::vector<UniqueID> ids;
    std::vector<std::string> names;
    for (const UniqueID& id : selectedIds()) {
        BackupLocation* location = locations->getLocation(id);
        if (!location) {
            LOG_WARNING("Expected to find location of ID " + id.toString());
            continue;
        }
        ids.push_back(id);
        names.push_back(location->getName());
    }
    if (ids.empty() || !ViewQuestions::current().confirmDeleteBuddies(names))
        return;
    // Declining the second question skips that location alone: of three, refusing the second still
    // lets the first and third be deleted.
    for (size_t i = 0; i < ids.size(); ++i) {
        // A location that is not a buddy and cannot be reached keeps its stored files: the user
        // confirms that once more for it.
        if (locations->deletionWillCauseOrphanedFiles(ids[i]) &&
            !ViewQuestions::current().confirmDeleteOfflineBackupLocation(names[i]))
            continue;
        const UniqueID id = ids[i];
        ViewQuestions::current().runBusy("Deleting Buddy", [this, id](ActivityAndProgressCallback* progress) {
            // Caught inside the task, so a std::exception from one deletion is reported here and
            // does not pass through runBusy.
            try {
                locations->deleteBackupLocation(id, progress);
            } catch (const std::exception& error) {
                ViewQuestions::current().fatalError("BuddyView::deleteBuddyAsync", error);
            }
        });
    }
    update();
}

} // namespace Velmora::Frontend
