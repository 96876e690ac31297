// The core's notices about space and removable drives, through the bridge of a main window, on a desktop's
// notification service (dunst on a private session bus): each arrives with its title and text and the
// program's icon, and a click on it shows the window. Where no service answers, the tray shows
// its own balloon instead.

#include "backup/BackupManager.h"
#include "frontend/support/NotificationDaemon.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/WindowsInterface.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "support/StubLocation.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

namespace fs = std::filesystem;

// A removable disk the backup manager knows by its name.
struct RemovableDisk : Testing::StubLocation {
    uint32_t getType() const override { return BACKUP_LOCATION_FILE_SYSTEM; }
    // The same id is passed to the two sync handlers below; it is the link by which a notice finds
    // this disk's name.
    UniqueID getUniqueID() const override { return UniqueID("usbdisk"); }
    std::string getName() const override { return "Holiday USB"; }
};

// Holds the private bus, the main window and the interface whose handlers raise the notices. Each
// test calls start itself, because the tests differ in whether a service answers. TearDown drops
// the window first, while the bus, the views and the folders it was given still exist.
class DesktopNotices : public ::testing::Test {
protected:
    // Its ASSERTs leave only this function, not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The data folder is set before the window is built, so that the
    // window already finds the temporary one.
    void start(bool withService) {
        ::setenv("XDG_DATA_HOME", home.str().c_str(), 1);
        desktop = std::make_unique<Testing::NotificationDaemon>(desktopFolder, withService);
        ASSERT_FALSE(desktop->address().empty());
        // Without a service nothing would ever be serving, so in that case the monitor is the
        // thing to wait for. It has to be listening before the first notice, or the call would be
        // missed.
        ASSERT_TRUE(Testing::eventually([&] {
            return withService ? desktop->serving() : desktop->monitoring();
        })) << desktop->daemonErrors();
        MainFormOptions options;
        options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
        form = std::make_unique<MainForm>(options, views);
        // Points the notices at the private bus, so they do not go to the desktop of whoever runs
        // the tests.
        WindowsInterfaceHelper::instance().setNotificationBus(desktop->connection());
    }
    void TearDown() override { form.reset(); }

    // Waits, handling the window's events, until the monitor saw the text go to the service.
    bool sent(const QString& text) {
        // The monitor prints a string argument between quotes. Searching with both quotes included
        // matches a whole argument, not a longer text that merely contains this one.
        const std::string argument = "string \"" + text.toStdString() + "\"";
        return QTest::qWaitFor([&] { return desktop->monitored().find(argument) != std::string::npos; },
                               20000);
    }

    Testing::TempDir home, desktopFolder;
    std::unique_ptr<Testing::NotificationDaemon> desktop;
    MainFormViews views;
    std::unique_ptr<MainForm> form;
    WindowsInterface ui;
};

TEST_F(DesktopNotices, EachSpaceAndRemovableDriveNoticeArrivesWithItsTextAndAClickShowsTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    // The removable drive's notices name the disk the backup manager holds.
    Testing::WatchedFilesDatabase database;
    BackupManager manager{BackupManager::Services{}};
    manager.getCollection().addLocation(new RemovableDisk);
    // The handlers are given only an id and reach the disk through this global pointer.
    backupManager = &manager;
    // Clears the global on every way out, including the early return of a failed ASSERT. Being
    // declared after the manager, it is destroyed before it, so the pointer never outlives its
    // target.
    struct Restore {
        ~Restore() { backupManager = nullptr; }
    } restore;
    struct Case {
        const char* name;
        std::function<void()> notice;
        QString title, text;
    };
    const QString site = WindowsInterface::siteName();
    const Case cases[] = {
        {"buddies' space", [&] { ui.runningOutOfAllowanceHandler(); },
         QStringLiteral("Corvane - running out of space"),
         QStringLiteral("You are running out of space for backing up onto your buddies. Click here to open "
                        "Corvane.")},
        {"web store's space", [&] { ui.runningOutOfWebStoreAllowanceHandler(); },
         QStringLiteral("Corvane - running out of space on ") + site,
         QStringLiteral("You are running out of space on your ") + site +
             QStringLiteral(" storage. Click here to open Corvane")},
        {"disk space", [&] { ui.runningOutOfHDSpaceWarningHandler(FilePath("/media/me/Big & <Old>")); },
         // dunst reads markup in the body: the drive's name goes as text, not as a tag.
         QStringLiteral("Corvane"),
         QStringLiteral("Not enough space on drive &quot;/media/me/Big &amp; &lt;Old&gt;&quot; for backups. "
                        "Please free up some space.")},
        {"removable drive, started", [&] { ui.fileSystemSyncStartedHandler(UniqueID("usbdisk")); },
         QStringLiteral("Corvane"),
         QStringLiteral("Started backing up files to removable drive &quot;Holiday USB&quot;")},
        {"removable drive, finished", [&] { ui.fileSystemSyncFinishedHandler(UniqueID("usbdisk")); },
         QStringLiteral("Corvane"),
         QStringLiteral("Finished backup to removable drive &quot;Holiday USB&quot;")},
    };
    // The icon is expected as a file URI for the picture beside the program, the same folder that
    // start passes as programFolder.
    const std::string icon =
        "string \"file://" + (fs::path(CORVANE_PROGRAM).parent_path() / "corvane.png").string() + "\"";
    for (const Case& c : cases) {
        // Each round starts hidden. The window shown by the last click would otherwise satisfy the
        // check at the end of this round.
        form->hide();
        c.notice();
        ASSERT_TRUE(sent(c.text)) << c.name << "\n" << desktop->monitored();
        const std::string seen = desktop->monitored();
        // The monitor's output grows over all rounds, so the title and icon are looked for only
        // within this call: from the text back to the nearest "member=Notify". That span suffices
        // because the body follows the icon and title among Notify's arguments.
        const size_t text = seen.find("string \"" + c.text.toStdString() + "\"");
        const size_t call = seen.rfind("member=Notify", text);
        ASSERT_NE(call, std::string::npos) << c.name;
        const std::string arguments = seen.substr(call, text - call);
        EXPECT_NE(arguments.find("string \"" + c.title.toStdString() + "\""), std::string::npos)
            << c.name << "\n"
            << arguments;
        EXPECT_NE(arguments.find(icon), std::string::npos) << c.name << "\n" << arguments;
        // The notice alone must not bring up the window; only the click that follows may.
        EXPECT_FALSE(form->isVisible()) << c.name;
        ASSERT_TRUE(desktop->clickFirstNotice()) << c.name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->isVisible(); }, 20000)) << c.name;
    }
    Testing::saveScreenScreenshot(QStringLiteral("desktop-notice"));
}

// Qt's balloon is a private class without a public header, so it is recognised by its class name
// among the top-level widgets. A balloon that exists but is hidden does not count.
bool balloonShown() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() &&
            QLatin1String(widget->metaObject()->className()) == QLatin1String("QBalloonTip"))
            return true;
    return false;
}

TEST_F(DesktopNotices, WithoutAServiceTheTrayShowsItsBalloon) {
    ASSERT_TRUE(Testing::ensureTrayHost());
    ASSERT_NO_FATAL_FAILURE(start(false));
    form->trayIcon()->show();
    // Rules out a balloon from earlier, so that the wait at the end can be met only by this
    // notice.
    ASSERT_FALSE(balloonShown());
    ui.runningOutOfHDSpaceWarningHandler(FilePath("/media/me/DATA"));
    // The service was asked and nobody answered.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return desktop->monitored().find("member=GetCapabilities") != std::string::npos; }, 20000));
    EXPECT_TRUE(QTest::qWaitFor(balloonShown, 20000));

    Testing::saveScreenScreenshot(QStringLiteral("desktop-notice-fallback"));
}

} // namespace
} // namespace Velmora::Frontend
