// Every control of the assembled program's window does something: the main window built as the
// program builds it (the front end's assembly over the real root object in the test's process),
// walked tab by tab, with its menus, its tray menu, the buddy strip's menu and every dialog the
// menus and links open, fails on any button, action or link whose signal reaches nothing. Then
// the home panel's links are followed and must open what their texts say. The root object starts
// once per process, so the whole walk is one test.

#include "backup/BackupManager.h"
#include "frontend/dialogs/AddBackupBuddy2.h"
#include "frontend/dialogs/AddFileBackupLocation.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/support/BoxAnswering.h"
#include "frontend/support/ClippedText.h"
#include "frontend/support/ControlWalk.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/StepDriver.h"
#include "frontend/views/ActivityForm.h"
#include "frontend/views/BuddyView.h"
#include "frontend/views/ChooseBackupsView.h"
#include "frontend/views/HomePanel.h"
#include "frontend/widgets/MessageBoxEx.h"
#include "frontend/window/FrontendAssembly.h"
#include "frontend/window/MainForm.h"
#include "locations/AddFileSystemLocation.h"
#include "locations/BackupLocationCollection.h"
#include "root/VelmoraClass.h"
#include "runtime/XmlReader.h"
#include "supernode/User.h"
#include "support/TempDir.h"
#include "watch/BackupSets.h"
#include "watch/FileWatcher.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace Velmora::Frontend {
namespace {

namespace fs = std::filesystem;
using Testing::processUntil;

const char* ACCOUNT =
    "<User uniqueCounter=\"3\" uniqueId=\"walker\" userPassword=\"secret-pw\" port=\"0\" "
    "rdhpServerPort=\"0\" rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" "
    "publicKey=\"PUB\" privateKey=\"PRIVATE-KEY\" connectType=\"1\" "
    "publicAddress=\"127.0.0.1\" autogenerateRDHPPorts=\"0\" useUPnP=\"0\"><Permissions></Permissions>\n"
    "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n";

QAction* actionWithText(QWidget& window, const QString& text) {
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Walks each dialog that shows while open() runs, pictures it and closes it; a dialog whose class
// has a step gets it first (the step may open further dialogs, which are walked in turn).
class DialogVisits {
public:
    std::set<QString> unreached;
    std::vector<QString> shown;
    std::map<QString, std::function<void(QDialog&)>> steps;

    void during(const QString& opener, const std::function<void()>& open) {
        Testing::Driver visitor([this, opener] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = qobject_cast<QDialog*>(modal);
            if (!dialog || !dialog->isVisible() || wasVisited(dialog) ||
                qobject_cast<MessageBoxEx*>(dialog) || qobject_cast<BusyDialog*>(dialog))
                return false;
            visited.emplace_back(dialog);
            const QString name = QString::fromLatin1(dialog->metaObject()->className());
            shown.push_back(name);
            for (const QString& problem : Testing::controlsReachingNothing(*dialog))
                unreached.insert(opener + QStringLiteral(" > ") + problem);
            Testing::saveScreenshot(*dialog,
                                    QStringLiteral("walk-") + name.section(QStringLiteral("::"), -1));
            QPointer<QDialog> alive(dialog);
            auto step = steps.count(name) ? steps[name] : std::function<void(QDialog&)>();
            QTimer::singleShot(0, dialog, [alive, step] {
                if (alive && step)
                    step(*alive);
                if (alive && alive->isVisible())
                    alive->reject();
            });
            return false;
        });
        open();
    }

private:
    // A dialog made on the stack may get the address of one closed before: only live ones count.
    bool wasVisited(QDialog* dialog) const {
        return std::any_of(visited.begin(), visited.end(),
                           [dialog](const QPointer<QDialog>& seen) { return seen && seen.data() == dialog; });
    }
    std::vector<QPointer<QDialog>> visited;
};

// The options dialog the last visit showed, by its pages' titles.
QStringList pageTitles(QDialog& dialog) {
    QStringList titles;
    if (auto* options = qobject_cast<OptionsDialog*>(&dialog))
        for (int i = 0; i < options->tabs->count(); ++i)
            titles << options->tabs->tabText(i);
    return titles;
}

TEST(AssembledControls, EveryControlReachesSomethingAndTheHomePanelsLinksDoWhatTheySay) {
    Testing::TempDir home;
    for (const char* folder : {"run", "data", "config", "Documents", "disk"})
        fs::create_directories(home.path() / folder);
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    home.write("Documents/notes.txt", "some notes");
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.str() + "/run").c_str(), 1);
    // Nothing leaves the machine: no central server answers, and the program does not look for one.
    home.write("data/Corvane/constants.xml",
               "<constants><STARTUP_HANDSHAKE_SUPERNODE>0</STARTUP_HANDSHAKE_SUPERNODE>"
               "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
               "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
               "<SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS></constants>");
    ASSERT_TRUE(Testing::ensureTrayHost());

    Testing::BoxAnswerer boxes;
    FrontendAssembly assembly;
    MainFormOptions options;
    options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
    MainForm form(options, assembly.views(false));
    assembly.attach(form);
    form.interfaceHooks.runSetupWizard = [](QWidget*) {
        XmlReader reader{std::string(ACCOUNT)};
        if (!globalUser->deSerialise(&reader))
            return false;
        globalUser->generateKeys();
        return true;
    };
    std::vector<int> exits;
    form.endProcess = [&exits](int code) { exits.push_back(code); };
    form.start();
    assembly.started(form);
    ASSERT_TRUE(form.isVisible());
    ASSERT_NE(backupManager, nullptr);

    // ----- the window, tab by tab, its menus and the tray's -----
    DialogVisits visits;
    for (TabType tab : {TabType::HOME, TabType::CHOOSE_BACKUPS, TabType::BACKUP_STATUS, TabType::RESTORE}) {
        form.activateTab(tab);
        QCoreApplication::processEvents();
        for (const QString& problem : Testing::controlsReachingNothing(form))
            visits.unreached.insert(QStringLiteral("window > ") + problem);
    }
    ASSERT_NE(form.trayMenu(), nullptr);
    for (const QString& problem : Testing::controlsReachingNothing(*form.trayMenu()))
        visits.unreached.insert(QStringLiteral("tray > ") + problem);
    auto* strip = form.findChild<BuddyView*>();
    ASSERT_NE(strip, nullptr);
    {
        std::unique_ptr<QMenu> stripMenu(strip->buildContextMenu());
        for (const QString& problem : Testing::controlsReachingNothing(*stripMenu))
            visits.unreached.insert(QStringLiteral("buddy strip menu > ") + problem);
    }

    // ----- the dialogs the menus open -----
    visits.steps[QStringLiteral("Velmora::Frontend::AddBackupLocation")] = [](QDialog& chooser) {
        static_cast<AddBackupLocation&>(chooser).addBuddy();
    };
    for (const char* item : {"&Add new buddy", "Check &Connection", "&Remove Old Backups", "Import/Export",
                             "&Options", "&About Corvane"}) {
        QAction* action = actionWithText(form, QString::fromLatin1(item));
        ASSERT_NE(action, nullptr) << item;
        EXPECT_TRUE(action->isEnabled()) << item;
        const size_t before = visits.shown.size();
        visits.during(QString::fromLatin1(item), [action] { action->trigger(); });
        EXPECT_GT(visits.shown.size(), before) << item << " opened no dialog";
    }
    // "Add new buddy" asked for the kind of location and, for a buddy, opened the add-buddy wizard.
    EXPECT_NE(std::find(visits.shown.begin(), visits.shown.end(),
                        QStringLiteral("Velmora::Frontend::AddBackupBuddy2")),
              visits.shown.end());
    // The chooser's other road, from the column's "Add Buddy" link: the disk-location wizard.
    visits.steps[QStringLiteral("Velmora::Frontend::AddBackupLocation")] = [](QDialog& chooser) {
        static_cast<AddBackupLocation&>(chooser).addDrive();
    };
    auto* addBuddyLink = form.findChild<QLabel*>(QStringLiteral("addBuddyLink"));
    ASSERT_NE(addBuddyLink, nullptr);
    const size_t beforeDisk = visits.shown.size();
    visits.during(QStringLiteral("Add Buddy link"),
                  [addBuddyLink] { emit addBuddyLink->linkActivated(QStringLiteral("add")); });
    ASSERT_GE(visits.shown.size(), beforeDisk + 2);
    EXPECT_EQ(visits.shown[beforeDisk], QStringLiteral("Velmora::Frontend::AddBackupLocation"));
    EXPECT_EQ(visits.shown[beforeDisk + 1], QStringLiteral("Velmora::Frontend::AddFileBackupLocationImpl"));
    // The debug menu's activity window (not modal).
    form.showDebugMenu();
    QAction* showActivity = actionWithText(form, QStringLiteral("Show Activity"));
    ASSERT_NE(showActivity, nullptr);
    showActivity->trigger();
    ActivityForm* activity = Testing::visibleTopLevel<ActivityForm>();
    ASSERT_NE(activity, nullptr);
    for (const QString& problem : Testing::controlsReachingNothing(*activity))
        visits.unreached.insert(QStringLiteral("Show Activity > ") + problem);
    activity->close();
    form.showDebugMenu();

    std::vector<std::string> unreached;
    for (const QString& problem : visits.unreached)
        unreached.push_back(problem.toStdString());
    EXPECT_EQ(unreached, std::vector<std::string>{});

    // ----- the home panel's links, in the states that show them -----
    form.activateTab(TabType::HOME);
    auto* homePanel = qobject_cast<HomePanel*>(form.view(TabType::HOME));
    ASSERT_NE(homePanel, nullptr);
    auto* statusLink = homePanel->findChild<QLabel*>(QStringLiteral("backupStatusLink"));
    ASSERT_NE(statusLink, nullptr);
    auto follow = [&](HomePanel::StatusType status, const QString& linkText) {
        homePanel->refreshData(false);
        EXPECT_EQ(homePanel->getCurrentStatus(), status);
        EXPECT_TRUE(statusLink->isVisible());
        EXPECT_EQ(statusLink->accessibleName(), linkText);
        emit statusLink->linkActivated(QStringLiteral("act"));
    };
    // Nothing chosen: "Choose backups" shows the choose-backups tab.
    follow(HomePanel::NO_BACKUPS_CHOSEN, QStringLiteral("Choose backups"));
    EXPECT_EQ(form.currentTab(), TabType::CHOOSE_BACKUPS);
    EXPECT_TRUE(form.view(TabType::CHOOSE_BACKUPS)->isVisible());
    form.activateTab(TabType::HOME);

    // Chosen but no location: "Add buddy" asks for the kind of location.
    {
        BackupSets::Changes changes = fileWatcher->getBackupSets().makeChanges();
        changes.addDir(FilePath((home.path() / "Documents").string()));
        changes.applyChanges(false, nullptr);
    }
    visits.steps.clear();
    const size_t beforeAdd = visits.shown.size();
    visits.during(QStringLiteral("home panel"),
                  [&] { follow(HomePanel::NO_BUDDIES_CHOSEN, QStringLiteral("Add buddy")); });
    ASSERT_GT(visits.shown.size(), beforeAdd);
    EXPECT_EQ(visits.shown[beforeAdd], QStringLiteral("Velmora::Frontend::AddBackupLocation"));

    // A disk location, added as its wizard adds it; then "Increase backup/shared space" and the
    // throttle note open the options at their pages.
    {
        AddFileSystemLocation adder(globalUser->getUniqueID().toString(), backupManager->getCollection());
        ASSERT_EQ(adder.prepare(FilePath((home.path() / "disk").string()), false),
                  AddFileSystemLocationBase::OK);
        ASSERT_TRUE(adder.create("Spare disk", false));
    }
    homePanel->setSpaceBoxExpanded(true);
    auto* increaseLink = homePanel->findChild<QLabel*>(QStringLiteral("increaseBackupSpaceLink"));
    ASSERT_NE(increaseLink, nullptr);
    QStringList pages;
    visits.steps[QStringLiteral("Velmora::Frontend::OptionsDialog")] = [&pages](QDialog& dialog) {
        pages = pageTitles(dialog);
    };
    visits.during(QStringLiteral("home panel"),
                  [&] { emit increaseLink->linkActivated(QStringLiteral("act")); });
    EXPECT_EQ(pages, QStringList{QStringLiteral("Backup Space")});
    pages.clear();
    // The throttle note shows only while a pass sends under a limit; its request is the same signal.
    visits.during(QStringLiteral("home panel"), [&] { emit homePanel->changeBandwidthThrottle(); });
    EXPECT_EQ(pages, QStringList{QStringLiteral("Bandwidth Limits")});
    homePanel->setSpaceBoxExpanded(false);

    // The tray's "&Pause" pauses; the home panel then offers "Resume", which resumes.
    QAction* trayPause = nullptr;
    emit form.trayMenu()->aboutToShow();
    for (QAction* action : form.trayMenu()->actions())
        if (action->text() == QStringLiteral("&Pause"))
            trayPause = action;
    ASSERT_NE(trayPause, nullptr);
    trayPause->trigger();
    ASSERT_TRUE(processUntil([&] { return backupManager->isPaused() && !form.isPausing(); }, 120000));
    emit form.trayMenu()->aboutToShow();
    EXPECT_EQ(trayPause->text(), QStringLiteral("&Resume"));
    follow(HomePanel::PAUSED, QStringLiteral("Resume"));
    EXPECT_TRUE(processUntil([&] { return !backupManager->isPaused(); }));
    EXPECT_NE(homePanel->getCurrentStatus(), HomePanel::PAUSED);

    // The main window at its default size: no text cut off.
    homePanel->refreshData(false);
    form.updateAll_SAFE();
    QCoreApplication::processEvents();
    Testing::saveScreenshot(form, QStringLiteral("main-window"));
    std::vector<std::string> clipped;
    for (const QString& note : Testing::clippedTexts(form))
        clipped.push_back(note.toStdString());
    EXPECT_EQ(clipped, std::vector<std::string>{});

    MainForm::systemShutdown.store(true);
    form.Exit(false);
    EXPECT_EQ(exits, std::vector<int>{0});
    MainForm::systemShutdown.store(false);
}

} // namespace
} // namespace Velmora::Frontend
