/*
 * Checks the strip of buddy tiles against an in-memory collection of locations, with no network or
 * disk behind them. A test adds locations, sets their fields and calls update(), which makes the
 * view read the collection again; the tile texts, data roles and menu are then compared with what
 * those fields should give. Later changes to a location show once the view is updated again, so
 * the order is change, update, select, then look. The view holds a pointer to the collection,
 * which therefore has to outlive it. Questions the view would put to the user go to a recorder
 * with prepared answers.
 */
#include "frontend/views/BuddyView.h"

#include "cloud/NirvanixLocation.h"
#include "frontend/support/ClippedText.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingViewQuestions.h"
#include "frontend/views/BuddyIconList.h"
#include "frontend/window/MainForm.h"
#include "support/Eventually.h"
#include "support/StubLocation.h"

#include <QAction>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QListWidget>
#include <QMenu>
#include <QToolButton>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace Velmora::Frontend {
namespace {

using Testing::RecordingViewQuestions;

// A location whose state each test sets.
class TileLocation : public Testing::StubLocation {
public:
    TileLocation(const std::string& id, uint32_t type) : id(id), type(type) {}
    uint32_t getType() const override { return type; }
    UniqueID getUniqueID() const override { return UniqueID(id); }
    // An empty name falls back to the id, so a test sets name where the shown text has to differ
    // from the key.
    std::string getName() const override { return name.empty() ? id : name; }
    // Pausing alone makes a location unavailable, even with available still true, so the view
    // meets both conditions at once and has to choose which to show.
    bool isAvailable() override { return available && !paused; }
    // The percentage is written whatever the return value is, and percent may be null. The default
    // of -1 stands for progress that is not known.
    bool isConnecting(int32_t* percent) override {
        if (percent)
            *percent = connectPercent;
        return connecting;
    }
    bool isPaused() override { return paused; }
    void pause() override { paused = true; }
    void resume() override { paused = false; }
    uint64_t getFreeSpace() override { return free; }

    std::string id, name;
    uint32_t type;
    bool available = true, connecting = false, paused = false;
    int32_t connectPercent = -1;
    uint64_t free = 0;
};

// Owns its locations and lends out raw pointers, which stay good until the location is erased. The
// sets and the map are keyed by id string, so a test can fill them before or after adding the
// location.
class FakeCollection : public BuddyLocations {
public:
    std::vector<std::unique_ptr<TileLocation>> all;
    std::map<std::string, std::string> avatars;
    std::set<std::string> withoutPermission, removable, orphaning;
    std::vector<std::string> deleted;

    // The reference stays valid while more locations are added: the vector moves its unique_ptrs
    // when it grows, not the objects they point to.
    TileLocation& add(const std::string& id, uint32_t type = BACKUP_LOCATION_BUDDY) {
        all.push_back(std::make_unique<TileLocation>(id, type));
        return *all.back();
    }
    bool ready() override { return true; }
    // Gives the locations in the order they were added, so a sorted order in the strip is the
    // view's own doing.
    std::vector<BackupLocation*> getBackupLocations() override {
        std::vector<BackupLocation*> out;
        for (auto& location : all)
            out.push_back(location.get());
        return out;
    }
    BackupLocation* getLocation(const UniqueID& id) override {
        for (auto& location : all)
            if (location->id == id.toString())
                return location.get();
        return nullptr;
    }
    bool hasGivenPermission(BackupLocation* location) override {
        return !withoutPermission.count(location->getUniqueID().toString());
    }
    // An empty string means nothing was published, and an avatar published as empty text looks the
    // same.
    std::string publishedAvatar(BackupLocation* location) override {
        auto found = avatars.find(location->getUniqueID().toString());
        return found == avatars.end() ? std::string() : found->second;
    }
    bool isRemovableDrive(BackupLocation* location) override {
        return removable.count(location->getUniqueID().toString()) != 0;
    }
    std::vector<std::string> addresses(BackupLocation*) override { return {"pub", "local", "rdhp"}; }
    bool deletionWillCauseOrphanedFiles(const UniqueID& id) override {
        return orphaning.count(id.toString()) != 0;
    }
    // Records the id before erasing, even for an id that matches no location. Erasing destroys the
    // location, so pointers handed out for it earlier must not be used afterwards.
    void deleteBackupLocation(const UniqueID& id, ActivityAndProgressCallback*) override {
        deleted.push_back(id.toString());
        std::erase_if(all, [&](auto& location) { return location->id == id.toString(); });
    }
};

struct BuddyFixture : public ::testing::Test {
    RecordingViewQuestions questions;
    FakeCollection collection;
    // Declared after the collection it points to: members are destroyed in reverse order, so the
    // view goes first.
    BuddyView view{&collection};

    // The view has to be shown before the first update(), since an update while hidden adds no
    // tiles.
    void SetUp() override {
        view.resize(700, 120);
        view.show();
    }
    std::vector<std::string> order() {
        std::vector<std::string> ids;
        for (int i = 0; i < view.get_TheListView()->count(); ++i)
            ids.push_back(view.get_TheListView()->item(i)->data(BuddyView::ID_ROLE).toString().toStdString());
        return ids;
    }
    // Finds a tile by the id in its data, not by its text, which may be a different name. Gives
    // nullptr for an id without a tile; callers other than state() use the result unchecked or
    // assert on it first.
    QListWidgetItem* tile(const std::string& id) {
        for (int i = 0; i < view.get_TheListView()->count(); ++i)
            if (view.get_TheListView()->item(i)->data(BuddyView::ID_ROLE).toString().toStdString() == id)
                return view.get_TheListView()->item(i);
        return nullptr;
    }
    std::string state(const std::string& id) {
        QListWidgetItem* t = tile(id);
        return t ? t->data(BuddyView::STATE_ROLE).toString().toStdString() : "<no tile>";
    }
    // Replaces the whole selection. Each id must already have a tile, so update() has to run
    // before this.
    void select(const std::vector<std::string>& ids) {
        view.get_TheListView()->clearSelection();
        for (const std::string& id : ids)
            tile(id)->setSelected(true);
    }
    // Maps each entry to its enabled flag and label for the selection at this moment; a stored
    // result does not follow later selections. The pause entry changes its label, so it gets the
    // fixed key "pause". Looking up an absent key with [] gives false and an empty label.
    std::map<std::string, std::pair<bool, std::string>> menu() {
        std::unique_ptr<QMenu> built(view.buildContextMenu());
        std::map<std::string, std::pair<bool, std::string>> out;
        for (QAction* action : built->actions())
            if (!action->isSeparator())
                out[action->text().startsWith("Pause") || action->text().startsWith("Resume")
                        ? "pause"
                        : action->text().toStdString()] = {action->isEnabled(), action->text().toStdString()};
        return out;
    }
    // Builds a fresh menu and needs the exact label, so the pause entry is "Pause" or "Resume"
    // here, not the key "pause". A label that matches nothing triggers nothing.
    void trigger(const std::string& text) {
        std::unique_ptr<QMenu> built(view.buildContextMenu());
        for (QAction* action : built->actions())
            if (action->text().toStdString() == text)
                action->trigger();
    }
};

TEST_F(BuddyFixture, TheCloudStoreComesFirstThenOnlineLocationsByIdThenOffline) {
    collection.add("zed");
    collection.add("amy").available = false;
    collection.add("bob");
    collection.add("cloud_store", BACKUP_LOCATION_CLOUD).available = false;
    view.update();
    // The cloud store leads although it is offline. Of the rest, bob and zed are online and sorted
    // by id, while amy comes last for being offline, though her id sorts first.
    EXPECT_EQ(order(), (std::vector<std::string>{"cloud_store", "bob", "zed", "amy"}));
    QCoreApplication::processEvents();
    Testing::saveScreenshot(view, "buddy-tiles");

    // With the focus on the strip the tiles are kept and reordered; gone locations lose theirs.
    view.get_TheListView()->setFocus();
    QListWidgetItem* bobTile = tile("bob");
    collection.all.erase(collection.all.begin()); // zed
    // Whether the list really gets the focus depends on the window system running the test.
    // Without it only the order is checked, not that bob's item is the same object.
    if (view.get_TheListView()->hasFocus()) {
        view.update();
        EXPECT_EQ(tile("bob"), bobTile);
    } else {
        view.update();
    }
    EXPECT_EQ(order(), (std::vector<std::string>{"cloud_store", "bob", "amy"}));
}

// The strip in the main window's column at the window's default size: the tile it shows first is
// whole, and every line of every tile fits its tile ("Connecting (40%)", "Need permission",
// "10.0 GB free").
TEST(BuddyStrip, InTheMainWindowAtItsDefaultSizeNoTileTextIsCut) {
    // The fixture is not used here because the main window creates the strip itself through
    // createBuddyView. The collection is declared before the form so that it outlives the view
    // inside it.
    RecordingViewQuestions questions;
    FakeCollection collection;
    collection.add("alice").free = 10737418240ULL;
    TileLocation& bob = collection.add("bob");
    bob.available = false;
    bob.connecting = true;
    bob.connectPercent = 40;
    bob.free = 536870912ULL;
    TileLocation& carol = collection.add("carol_from_the_office");
    carol.available = false;
    collection.withoutPermission.insert("carol_from_the_office");
    TileLocation& disk = collection.add("disk", BACKUP_LOCATION_FILE_SYSTEM);
    disk.name = "Backup disk";
    disk.free = 999999999999ULL;
    MainFormViews views;
    // The parent passed in takes ownership of the new view, as usual for Qt widgets, so nothing
    // here deletes it.
    views.createBuddyView = [&collection](QWidget* parent) -> QWidget* {
        return new BuddyView(&collection, parent);
    };
    // The cast holds because createBuddyView above makes nothing but a BuddyView.
    views.refreshBuddyList = [](QWidget* strip) { static_cast<BuddyView*>(strip)->update(); };
    MainForm form(MainFormOptions{}, views);
    // Taken before show() so the later comparison catches a strip that forces the window to grow
    // to make its tiles fit.
    const QSize defaultSize = form.size();
    form.show();
    auto* strip = form.findChild<BuddyView*>();
    ASSERT_NE(strip, nullptr);
    strip->update();
    QCoreApplication::processEvents();
    ASSERT_EQ(strip->get_TheListView()->count(), 4);
    EXPECT_EQ(form.size(), defaultSize);
    Testing::saveScreenshot(form, "buddy-strip");
    // The right arrow moves a whole tile on: the next one shows whole too.
    auto* right = strip->findChild<QToolButton*>("rightButton");
    ASSERT_NE(right, nullptr);
    // Four tiles need three steps to reach the last. Texts are checked before each click, at steps
    // 0, 1 and 2, and the button must still be enabled there; after the third click it must be
    // disabled.
    for (int step = 0; step < 3; ++step) {
        std::vector<std::string> clipped;
        for (const QString& note : Testing::clippedTexts(*strip))
            clipped.push_back(note.toStdString());
        EXPECT_EQ(clipped, std::vector<std::string>{}) << "after " << step << " steps";
        ASSERT_TRUE(right->isEnabled()) << step;
        right->click();
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(right->isEnabled());
    Testing::saveScreenshot(form, "buddy-strip-last-tile");
}

TEST_F(BuddyFixture, StateTexts) {
    // 3 * 1048576 + 5 bytes reads "3 MB free": the five spare bytes do not show.
    collection.add("connected").free = 3ULL * 1048576ULL + 5;
    collection.add("asking").available = false;
    // Asking and gone are both unavailable; the missing permission alone turns "Offline" into
    // "Need permission".
    collection.withoutPermission.insert("asking");
    TileLocation& forty = collection.add("forty");
    forty.available = false;
    forty.connecting = true;
    forty.connectPercent = 40;
    // Its connectPercent stays at -1, so the text has no number, unlike forty's "Connecting
    // (40%)".
    TileLocation& unknown = collection.add("unknown");
    unknown.available = false;
    unknown.connecting = true;
    // A paused location also reports itself unavailable, yet "Paused" has to win over "Offline".
    collection.add("resting").paused = true;
    collection.add("gone").available = false;
    view.update();
    EXPECT_EQ(state("connected"), "Connected");
    EXPECT_EQ(tile("connected")->data(BuddyView::SPACE_ROLE).toString().toStdString(), "3 MB free");
    EXPECT_EQ(state("asking"), "Need permission");
    EXPECT_EQ(state("forty"), "Connecting (40%)");
    EXPECT_EQ(state("unknown"), "Connecting...");
    EXPECT_EQ(state("resting"), "Paused");
    EXPECT_EQ(state("gone"), "Offline");
    EXPECT_EQ(tile("gone")->data(BuddyView::SPACE_ROLE).toString().toStdString(), "0 KB free");
    EXPECT_FALSE(tile("gone")->data(BuddyView::ONLINE_ROLE).toBool());
    EXPECT_EQ(tile("gone")->foreground().color(), QColor(Qt::darkGray));
    QCoreApplication::processEvents();
    Testing::saveScreenshot(view, "buddy-tiles-states");
}

// The cloud store's tile: its name, its state and its free space in the short size form, each on a
// line of its own that fits the tile whole, for an account with a limit, one without (the largest
// free space there is) and one used up.
TEST_F(BuddyFixture, TheCloudTileShowsItsNameStateAndFreeSpaceWhole) {
    // The limited account has 10 GiB less 3 * GiB / 2, which is 1.5 GiB, leaving 8.5.
    const uint64_t GiB = 1073741824ULL;
    // For the unlimited account, 2^63 / 2^30 is 8589934592; taking off about 3 MiB lowers that by
    // roughly 0.003, which one decimal rounds back to 8589934592.0. This is also the widest text
    // the tile has to hold.
    const struct {
        const char* id;
        uint64_t free;
        bool available;
        const char* state;
        const char* space;
    } cases[] = {
        {"!webstore_limited", 10 * GiB - 3 * GiB / 2, true, "Connected", "8.5 GB free"},
        {"!webstore_unlimited", 9223372036854775807ULL - 3 * 1048576ULL, true, "Connected",
         "8589934592.0 GB free"},
        {"!webstore_full", 0, false, "Offline", "0 KB free"},
    };
    for (const auto& c : cases) {
        TileLocation& cloud = collection.add(c.id, BACKUP_LOCATION_CLOUD);
        // The three tiles share one display name, so only their ids tell them apart.
        cloud.name = NirvanixLocation::DISPLAY_NAME;
        cloud.free = c.free;
        cloud.available = c.available;
    }
    view.update();
    QCoreApplication::processEvents();
    QListWidget* list = view.get_TheListView();
    const QFontMetrics metrics(list->font());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        QListWidgetItem* cloud = tile(c.id);
        ASSERT_NE(cloud, nullptr);
        const QStringList lines = cloud->text().split('\n');
        EXPECT_EQ(lines, (QStringList{NirvanixLocation::DISPLAY_NAME, c.state, c.space}));
        EXPECT_EQ(cloud->data(BuddyView::SPACE_ROLE).toString(), c.space);
        // Whole: every line as wide as the tile at most, the lines below the picture within it.
        const QRect box = list->visualItemRect(cloud);
        // Text may use the tile's width less 6 pixels. In height, the picture and three line
        // spacings together must not exceed the tile.
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), box.width() - 6) << line.toStdString();
        EXPECT_LE(list->iconSize().height() + static_cast<int>(lines.size()) * metrics.lineSpacing(),
                  box.height());
    }
    Testing::saveScreenshot(view, "buddy-tiles-cloud");
}

TEST_F(BuddyFixture, AvatarsArePlainNumbersWithinRangeAndDisksGetTheirOwnPictures) {
    // Anything but plain digits in range gives 0, including a sign, a trailing letter or a leading
    // space. 4294967301 is 2^32 + 5 and would pass as 5 if cut to 32 bits.
    const std::vector<std::pair<std::string, int>> published = {{"7", 7},          {"41", 41}, {"43", 43},
                                                                {"99", 0},         {"-1", 0},  {"5x", 0},
                                                                {"4294967301", 0}, {"", 0},    {" 5", 0}};
    for (size_t i = 0; i < published.size(); ++i) {
        const std::string id = "buddy" + std::to_string(i);
        collection.add(id);
        collection.avatars[id] = published[i].first;
    }
    collection.add("usb", BACKUP_LOCATION_FILE_SYSTEM);
    // Being in this set is what separates the two disks: usb gets picture 42, folder gets 43, and
    // being offline does not change that.
    collection.removable.insert("usb");
    collection.add("folder", BACKUP_LOCATION_FILE_SYSTEM).available = false;
    collection.add("cloud", BACKUP_LOCATION_CLOUD);
    view.update();
    for (size_t i = 0; i < published.size(); ++i)
        EXPECT_EQ(tile("buddy" + std::to_string(i))->data(BuddyView::AVATAR_ROLE).toInt(),
                  published[i].second)
            << "\"" << published[i].first << "\"";
    EXPECT_EQ(tile("usb")->data(BuddyView::AVATAR_ROLE).toInt(), 42);
    EXPECT_EQ(tile("folder")->data(BuddyView::AVATAR_ROLE).toInt(), 43);
    EXPECT_EQ(tile("cloud")->data(BuddyView::AVATAR_ROLE).toInt(), 0);
    // A disk gets no debug texts; the cloud store three empty address texts.
    EXPECT_TRUE(tile("usb")->data(BuddyView::DEBUG_ROLE).toStringList().isEmpty());
    EXPECT_EQ(tile("cloud")->data(BuddyView::DEBUG_ROLE).toStringList().size(), 7);
    // Four other texts come before the addresses, so mid(4) leaves the three from addresses(), in
    // that order.
    EXPECT_EQ(tile("buddy0")->data(BuddyView::DEBUG_ROLE).toStringList().mid(4),
              (QStringList{"pub", "local", "rdhp"}));
}

TEST_F(BuddyFixture, TheMenuEnablesWhatTheSelectionAllows) {
    collection.add("bob");
    collection.add("carol");
    collection.add("disk", BACKUP_LOCATION_FILE_SYSTEM);
    collection.add("cloud", BACKUP_LOCATION_CLOUD);
    std::vector<std::string> chats;
    view.startChat = [&](const std::string& buddy) { chats.push_back(buddy); };
    view.update();

    select({});
    auto items = menu();
    EXPECT_FALSE(items["Chat"].first);
    EXPECT_FALSE(items["Remove Buddy"].first);
    EXPECT_FALSE(items["pause"].first);
    // Adding a buddy needs no selection, unlike the entries above.
    EXPECT_TRUE(items["Add Buddy"].first);

    select({"bob"});
    items = menu();
    EXPECT_TRUE(items["Chat"].first);
    EXPECT_TRUE(items["Remove Buddy"].first);
    EXPECT_EQ(items["pause"].second, "Pause");
    trigger("Chat");
    EXPECT_EQ(chats, (std::vector<std::string>{"bob"}));

    // Chat needs exactly one selected buddy: a second buddy, or a disk beside or instead of the
    // buddy, disables it.
    select({"bob", "disk"});
    EXPECT_FALSE(menu()["Chat"].first);
    select({"bob", "carol"});
    EXPECT_FALSE(menu()["Chat"].first);
    select({"disk"});
    EXPECT_FALSE(menu()["Chat"].first);
    // One cloud store in the selection is enough to disable removal for the whole selection, bob
    // included.
    select({"bob", "cloud"});
    EXPECT_FALSE(menu()["Remove Buddy"].first);

    // Without a chat client there is no chat.
    view.startChat = nullptr;
    select({"bob"});
    EXPECT_FALSE(menu()["Chat"].first);
}

TEST_F(BuddyFixture, PauseTogglesEachLocationOnItsOwn) {
    collection.add("bob").paused = true;
    collection.add("carol");
    view.update();
    select({"bob", "carol"});
    // With bob paused and carol running, the label is "Pause", yet triggering it flips each one:
    // bob resumes and carol pauses. The indexes below follow the order of adding, not the tile
    // order.
    EXPECT_EQ(menu()["pause"].second, "Pause");
    trigger("Pause");
    EXPECT_FALSE(collection.all[0]->paused);
    EXPECT_TRUE(collection.all[1]->paused);
    view.update();
    select({"carol"});
    EXPECT_EQ(menu()["pause"].second, "Resume");
}

TEST_F(BuddyFixture, RemovingAskedOnceAndAgainForALocationThatWouldKeepItsFiles) {
    collection.add("bob");
    collection.add("olddisk", BACKUP_LOCATION_FILE_SYSTEM).available = false;
    collection.orphaning.insert("olddisk");
    collection.add("usb", BACKUP_LOCATION_FILE_SYSTEM);
    view.update();
    select({"bob", "olddisk", "usb"});
    // Only this question gets a prepared answer; the first one has none and still lets the removal
    // go on.
    questions.answers["offline olddisk"] = false;
    trigger("Remove Buddy");
    // The ids follow the tile order, not the order of selecting: bob and usb are online, olddisk
    // is offline and last. Only olddisk is in the orphaning set, so only it is asked about again,
    // and the refusal spares it alone.
    EXPECT_EQ(questions.asked,
              (std::vector<std::string>{"delete buddies bob usb olddisk", "offline olddisk"}));
    EXPECT_EQ(collection.deleted, (std::vector<std::string>{"bob", "usb"}));
    // One busy caption for each location really deleted, so two and not three.
    EXPECT_EQ(questions.busyCaptions, (std::vector<std::string>{"Deleting Buddy", "Deleting Buddy"}));
    // No update() is called before this, so the removal has to refresh the strip itself.
    EXPECT_EQ(order(), (std::vector<std::string>{"olddisk"}));

    // No to the first question removes nothing.
    questions.asked.clear();
    questions.answers["delete buddies"] = false;
    select({"olddisk"});
    trigger("Remove Buddy");
    EXPECT_EQ(collection.deleted.size(), 2U);
}

TEST_F(BuddyFixture, NothingIsShownWhileHidden) {
    collection.add("bob");
    view.hide();
    view.update();
    EXPECT_EQ(view.get_TheListView()->count(), 0);
    view.show();
    // The update made while hidden left no tile behind, so a new one is asked for once the view is
    // visible.
    view.update();
    EXPECT_EQ(view.get_TheListView()->count(), 1);
    view.flipDebugMode();
    EXPECT_TRUE(view.isDebugMode());
    // Found without another update(), so switching the mode has to rewrite the tile texts itself.
    EXPECT_TRUE(tile("bob")->text().contains("Not paused"));
    QCoreApplication::processEvents();
    Testing::saveScreenshot(view, "buddy-tiles-debug");
}

TEST_F(BuddyFixture, UpdatesAskedFromAnotherThreadRunOnTheWindowThread) {
    collection.add("bob");
    std::thread other([&] { view.update(); });
    // Joining first proves that update() returned without waiting for the window thread, which is
    // blocked here, and means no other thread is running when the list is read.
    other.join();
    // Queued to the window thread, which serves it here.
    EXPECT_EQ(view.get_TheListView()->count(), 0);
    // Events must be processed on this thread within the polling, or the queued update would not
    // run and the count would stay 0.
    EXPECT_TRUE(Testing::eventually([&] {
        QCoreApplication::processEvents();
        return view.get_TheListView()->count() == 1;
    }));
}

} // namespace
} // namespace Velmora::Frontend
