#pragma once
// BuddyView: every backup location of the user (buddies, disks, the cloud store) as a strip of
// tiles along the main window, each with the location's picture, name, state and free space, and
// the commands chat, add, remove, properties and pause or resume. The main window asks it to
// update from its buddy-list timer; the view reads the locations from the location collection.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QListWidget;
class QListWidgetItem;
class QMenu;
class QToolButton;

namespace Velmora {
class ActivityAndProgressCallback;
class BackupLocation;
class UniqueID;
} // namespace Velmora

namespace Velmora::Frontend {

// What the strip reads of the locations and asks of the collection. The defaults read the
// process-wide backup manager's collection and the buddy network's classes.
class BuddyLocations {
public:
    virtual ~BuddyLocations() = default;
    // False before the backup manager exists: nothing is shown then.
    virtual bool ready();
    virtual std::vector<BackupLocation*> getBackupLocations();
    virtual BackupLocation* getLocation(const UniqueID& id);
    // Whether a buddy has given this user permission to back up to it.
    virtual bool hasGivenPermission(BackupLocation* location);
    // The avatar number a buddy published, as the text it sent.
    virtual std::string publishedAvatar(BackupLocation* location);
    virtual bool isRemovableDrive(BackupLocation* location);
    // A buddy's public, local and hole-punching addresses in their serialised forms.
    virtual std::vector<std::string> addresses(BackupLocation* location);
    virtual bool deletionWillCauseOrphanedFiles(const UniqueID& id);
    virtual void deleteBackupLocation(const UniqueID& id, ActivityAndProgressCallback* progress);
};

class BuddyView : public QWidget {
    Q_OBJECT
public:
    explicit BuddyView(BuddyLocations* locations, QWidget* parent = nullptr);

    // Refreshes the tiles; from any thread. Nothing while hidden or before the manager exists.
    void update();
    void flipDebugMode();
    bool isDebugMode() const { return buddyViewDebugMode; }
    QListWidget* get_TheListView() const { return listView; }
    // The menu for the current selection, its items enabled as the selection allows.
    QMenu* buildContextMenu();
    void addNewBackupLocation();
    void scrollLeft();
    void scrollRight();

    // Set by the main window: the chat, the add-location dialog and the properties dialog.
    std::function<void(const std::string& buddy)> startChat;
    std::function<void()> addLocationDialog;
    std::function<void(const UniqueID&)> propertiesDialog;

    // The tile's texts and picture, kept in these roles of each list item.
    static constexpr int ID_ROLE = Qt::UserRole;
    static constexpr int STATE_ROLE = Qt::UserRole + 1;
    static constexpr int SPACE_ROLE = Qt::UserRole + 2;
    static constexpr int AVATAR_ROLE = Qt::UserRole + 3;
    static constexpr int ONLINE_ROLE = Qt::UserRole + 4;
    static constexpr int DEBUG_ROLE = Qt::UserRole + 5;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateOnOwnThread();
    void fillTile(QListWidgetItem* tile, BackupLocation* location);
    void setScrollButtons();
    std::vector<UniqueID> selectedIds() const;
    void togglePause();
    void removeSelected();
    void openProperties();

    BuddyLocations* locations;
    bool buddyViewDebugMode = false;
    QListWidget* listView;
    QToolButton* leftButton;
    QToolButton* rightButton;
};

} // namespace Velmora::Frontend
