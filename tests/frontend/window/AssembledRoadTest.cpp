// The backup road through the assembled program's own windows, over the real root object in the
// test's process with the central server's stand-in on loopback, the real directory watcher,
// snapshotter and xdelta3, and the backup manager's own works (their periods shortened by the
// data folder's constants.xml). The account is made by the real set-up wizard with the user's
// documents chosen; two disk locations in temporary folders, added through the add-location
// dialogs, take the tray from the files that need backing up to "fully backed up" (the ideal
// score is 2). Then a folder is chosen in "Choose Backups", its file gets three versions, the
// details dialog lists them and saves the second to a new name, the restore wizard (listing what
// is backed up as soon as it shows) brings back the first into a folder and then everything into
// another, each file with its bytes, its time and the mode a new file gets; the user's backups, exported to a
// removable drive of a fixture mount table while only one disk holds them, end in the export's summary;
// Help's update check asks the shipped updater. The root object starts once per process, so the whole road is
// one test.

#include "backup/BackupManager.h"
#include "frontend/dialogs/AddFileBackupLocation.h"
#include "frontend/dialogs/CannotConnectSuperNode.h"
#include "frontend/dialogs/ImportExportDialogs.h"
#include "frontend/dialogs/RecoverVersion.h"
#include "frontend/dialogs/RestoreFiles.h"
#include "frontend/dialogs/Setup.h"
#include "frontend/support/BoxAnswering.h"
#include "frontend/support/EndingProgram.h"
#include "frontend/support/LoopbackConstants.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/StepDriver.h"
#include "frontend/views/BackupsView.h"
#include "frontend/views/ChooseBackupsView.h"
#include "frontend/widgets/DisplayFormatting.h"
#include "frontend/window/FrontendAssembly.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/Updater.h"
#include "locations/AddFileSystemLocation.h"
#include "locations/BackupLocation.h"
#include "locations/BackupLocationCollection.h"
#include "platform/MountTable.h"
#include "root/VelmoraClass.h"
#include "standins/SuperNodeAccounts.h"
#include "standins/SuperNodeStandIn.h"
#include "supernode/LocalAddresses.h"
#include "supernode/SecretStore.h"
#include "supernode/User.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "watch/BackupSets.h"
#include "watch/FileWatcher.h"
#include "watch/WatchedFiles.h"

#include <QAction>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using namespace Frontend;
using Testing::BoxAnswerer;
using Testing::Driver;
using Testing::processUntil;
using Testing::saveScreenshot;
using Testing::TempDir;
using Testing::visibleTopLevel;

// Long enough for a loaded machine under a sanitizer; only a broken build waits this long.
constexpr int BACKUP_LIMIT_MS = 300000;
constexpr int DIALOG_LIMIT_MS = 120000;

// The press happens on the next turn of the event loop, so that a step which opens a modal
// dialog returns first.
void pressLater(QWidget* widget) {
    QTimer::singleShot(0, widget, [widget] { QTest::mouseClick(widget, Qt::LeftButton); });
}

// The dialog is the one the user can work in now (no box or busy dialog over it).
bool inFront(QWidget* dialog) {
    return dialog && dialog->isVisible() && QApplication::activeModalWidget() == dialog;
}

QAction* menuAction(QWidget& window, const QString& text) {
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text() == text)
            return action;
    return nullptr;
}

QPushButton* buttonWithText(QWidget& window, const QString& text) {
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Writes the file as an editor does and returns its modification time in nanoseconds.
int64_t writeFile(const fs::path& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Waits until the wall clock is more than a second past the time, so that the next version is
// saved in a later second.
bool secondPassed(int64_t sinceNs) {
    return processUntil([&] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() > sinceNs + 1100000000;
    });
}

time_t modifiedTime(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The mode a new file of this process gets: 0666 less the umask, read from the kernel's status of
// the process (setting the umask to read it would change it for the core's threads meanwhile).
mode_t newFileMode() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    ADD_FAILURE() << "no umask in /proc/self/status";
    return 0;
}

// The file's versions over all its runs: a version whose local copy was dropped once it was
// fully backed up is followed by a new run.
std::vector<WatchedFile> runsOf(const fs::path& path) {
    std::vector<WatchedFile> runs;
    WatchedFiles::getWatchedFilesForPath(FilePath(path.string()), runs, WFT_ALL, DBCV_NONE);
    return runs;
}

uint32_t versionCount(const fs::path& path) {
    uint32_t count = 0;
    for (const WatchedFile& run : runsOf(path))
        count += run.getVersionCount();
    return count;
}

// Every version of the file is stored whole at every named location.
bool versionsStoredAt(const fs::path& path, const std::vector<std::string>& names, uint32_t versions) {
    if (!backupManager || versionCount(path) != versions)
        return false;
    for (const WatchedFile& run : runsOf(path))
        for (uint32_t v = 0; v < run.getVersionCount(); ++v) {
            std::map<std::string, uint32_t> places;
            backupManager->getBackupLocationsForVersion(run, v, places);
            for (const std::string& name : names)
                if (places.count(name) == 0 || places[name] != 100)
                    return false;
        }
    return true;
}

bool chosenForBackup(const fs::path& folder) {
    return fileWatcher &&
           fileWatcher->getBackupSets().getBackupSettings(FilePath(folder.string()), true) != nullptr;
}

bool hasLocation(const std::string& name) {
    if (!backupManager)
        return false;
    std::vector<BackupLocation*> locations;
    backupManager->getCollection().getBackupLocations(locations);
    for (BackupLocation* location : locations)
        if (location->getName() == name)
            return true;
    return false;
}

// Expands every folder from "/" down to the path, as the user does, and returns its node.
template <class Tree> QTreeWidgetItem* reveal(Tree& tree, const fs::path& path) {
    std::vector<FilePath> chain;
    for (FilePath p(path.string()); !p.empty(); p = p.getParentFolder())
        chain.insert(chain.begin(), p);
    QTreeWidgetItem* node = nullptr;
    for (const FilePath& p : chain) {
        node = tree.findNode(p);
        if (!node)
            return nullptr;
        if (p != chain.back())
            tree.expandNode(node);
    }
    return node;
}

// The user's tick: the node made current, then Space.
void tickWithSpace(QTreeWidget& tree, QTreeWidgetItem* node) {
    tree.scrollToItem(node);
    tree.setCurrentItem(node);
    tree.setFocus();
    QTest::keyClick(tree.viewport(), Qt::Key_Space);
}

// A mount table with the system disk and one USB stick, the kernel's files under a fixture root.
class FixtureDrives {
public:
    FixtureDrives() {
        usb = system.path() / "media/CORVANE_USB";
        fs::create_directories(usb);
        system.write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                            "30 22 8:17 / " +
                                                usb.string() + " rw - vfat /dev/sdb1 rw\n");
        device("8:1", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda1", "0");
        device("8:17", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb1",
               "1");
        fs::create_directories(system.path() / "dev/disk/by-uuid");
        fs::create_directories(system.path() / "dev/disk/by-label");
        fs::create_symlink("../../sdb1", system.path() / "dev/disk/by-uuid/ABCD-1234");
        fs::create_symlink("../../sda1",
                           system.path() / "dev/disk/by-uuid/3f1e2d4c-aaaa-bbbb-cccc-0123456789ab");
        fs::create_symlink("../../sdb1", system.path() / "dev/disk/by-label/CORVANE_USB");
        Platform::setSystemRoot(system.str());
    }
    ~FixtureDrives() { Platform::setSystemRoot(""); }

    fs::path usb;

private:
    void device(const std::string& number, const std::string& disk, const std::string& partition,
                const std::string& removable) {
        const fs::path diskFolder = system.path() / "sys/devices" / disk;
        system.write(fs::relative(diskFolder / "removable", system.path()).string(), removable + "\n");
        const fs::path target = diskFolder / partition;
        system.write(fs::relative(target / "partition", system.path()).string(), "1\n");
        fs::create_directories(system.path() / "sys/dev/block");
        fs::create_symlink(fs::path("../..") / fs::relative(target, system.path() / "sys"),
                           system.path() / "sys/dev/block" / number);
    }

    TempDir system;
};

// "Add new buddy" asks for the kind of location; the drive's picture button opens the disk
// wizard, whose folder is chosen by hand and named.
void addDiskLocationThroughDialogs(MainForm& form, const fs::path& folder, const QString& name,
                                   const QString& screenshots) {
    QAction* addItem = menuAction(form, QStringLiteral("&Add new buddy"));
    ASSERT_NE(addItem, nullptr);
    ASSERT_TRUE(addItem->isEnabled());
    bool chooserSeen = false;
    bool finished = false;
    Driver driver([&] {
        if (auto* chooser = visibleTopLevel<AddBackupLocation>(); inFront(chooser) && !chooserSeen) {
            chooserSeen = true;
            EXPECT_NE(chooser->linkLabel4->text().indexOf(QStringLiteral("Backup to a USB drive")), -1);
            saveScreenshot(*chooser, screenshots + QStringLiteral("-kind"));
            pressLater(chooser->button4);
            return false;
        }
        auto* wizard = visibleTopLevel<AddFileBackupLocationImpl>();
        if (!inFront(wizard))
            return false;
        QPushButton* next = wizard->wizard->nextButtonWidget();
        switch (wizard->wizard->currentIndex()) {
        case AddFileBackupLocation::chooseModePageIndex:
            if (!wizard->dirRadio->isChecked()) {
                EXPECT_EQ(wizard->dirRadio->text(), QStringLiteral("Let me choose a location manually"));
                QTest::mouseClick(wizard->dirRadio, Qt::LeftButton);
            } else {
                pressLater(next);
            }
            return false;
        case AddFileBackupLocation::chooseDirPageIndex:
            if (wizard->locationDirectory->text() != QString::fromStdString(folder.string())) {
                wizard->locationDirectory->selectAll();
                QTest::keyClick(wizard->locationDirectory, Qt::Key_Delete);
                QTest::keyClicks(wizard->locationDirectory, QString::fromStdString(folder.string()));
            } else {
                saveScreenshot(*wizard, screenshots + QStringLiteral("-folder"));
                pressLater(next);
            }
            return false;
        case AddFileBackupLocation::chooseNamePageIndex:
            if (wizard->locationName->text() != name) {
                wizard->locationName->selectAll();
                QTest::keyClick(wizard->locationName, Qt::Key_Delete);
                QTest::keyClicks(wizard->locationName, name);
            } else {
                pressLater(next);
            }
            return false;
        case AddFileBackupLocation::finishPageIndex:
            if (!finished) {
                finished = true;
                saveScreenshot(*wizard, screenshots + QStringLiteral("-finish"));
                EXPECT_EQ(wizard->wizard->closeButtonWidget()->text(), QStringLiteral("&Finish"));
                pressLater(wizard->wizard->closeButtonWidget());
            }
            return true;
        default:
            return false;
        }
    });
    QTimer::singleShot(0, addItem, [addItem] { addItem->trigger(); });
    EXPECT_TRUE(processUntil(
        [&] {
            return driver.done() && !visibleTopLevel<AddFileBackupLocationImpl>() &&
                   !visibleTopLevel<AddBackupLocation>();
        },
        DIALOG_LIMIT_MS));
    EXPECT_TRUE(chooserSeen);
    EXPECT_TRUE(processUntil([&] { return hasLocation(name.toStdString()); }, DIALOG_LIMIT_MS))
        << name.toStdString();
}

TEST(AssembledRoad, TheTrayFollowsTheManagersWorksAndTheRoadsDialogsRunOnTheRealCore) {
    TempDir home;
    for (const char* folder :
         {"run", "data", "config", "disks/one", "disks/two", "saved", "restored", "Pictures"})
        fs::create_directories(home.path() / folder);
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    setenv("HOME", home.str().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.str() + "/run").c_str(), 1);
    home.write("Documents/report.txt", "the quarterly report");
    home.write("Documents/notes.txt", "notes of the meeting");
    setSecretKeyFile(FilePath(home.str() + "/config/Corvane/secret.key"));
    setAdvertisedLocalAddresses([] { return std::vector<std::string>{"127.0.0.2"}; });
    FixtureDrives drives;

    Testing::TestCertificates certificates;
    StandIns::SuperNodeStandIn server(StandIns::SuperNodeStandIn::Tls{
        certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1")});
    StandIns::SuperNodeAccounts accounts(server);
    // Everything stays on loopback: the stand-in is the central server, the chat server refuses,
    // the program's server takes a free port. The backup's periods are shortened; an ideal score
    // of 2 needs both disks.
    home.write("data/Corvane/constants.xml",
               "<constants>" + Testing::loopbackConstants(server.port(), certificates.caFile()) +
                   "<DEFAULT_IDEAL_BACKUP_SCORE>2</DEFAULT_IDEAL_BACKUP_SCORE>"
                   "<DEFAULT_MINIMUM_BACKUP_SCORE>1</DEFAULT_MINIMUM_BACKUP_SCORE>"
                   "<BACKUPMANAGER_DISPATCH_PAUSE>50</BACKUPMANAGER_DISPATCH_PAUSE>"
                   "<SNAPSHOT_BACK_OFF_MS>100</SNAPSHOT_BACK_OFF_MS>"
                   "<NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>100</NON_AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>"
                   "<AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>100</AUTODELETE_CACHE_SNAPSHOT_TIMEOUT_MS>"
                   "<WATCH_FAIL_RETRY_MS>100</WATCH_FAIL_RETRY_MS>"
                   "<DELAY_DIR_SCAN_AT_STARTUP_MS>0</DELAY_DIR_SCAN_AT_STARTUP_MS>"
                   "</constants>");

    BoxAnswerer boxes;
    FrontendAssembly assembly;
    MainFormOptions options;
    options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
    auto form = std::make_unique<MainForm>(options, assembly.views(false));
    assembly.attach(*form);
    auto wizard = form->interfaceHooks.runSetupWizard;
    ASSERT_TRUE(wizard);
    // The new account maps no router port, whose discovery would leave the machine.
    form->interfaceHooks.runSetupWizard = [wizard](QWidget* owner) {
        const bool done = wizard(owner);
        if (done && globalUser)
            Testing::useFreePortsOnly(*globalUser);
        return done;
    };
    std::optional<int> exitCode;
    form->endProcess = [&exitCode](int code) { exitCode = code; };
    // Whatever fails below, the program ends in order before the stand-in and the folders go.
    Testing::EndProgram endProgram{form};
    // The stick is mounted from the start, so no drive is reported as newly inserted; should the
    // program still ask, "Not now" leaves everything as it was.
    int driveQuestions = 0;
    Driver driveQuestion([&] {
        if (auto* question = visibleTopLevel<RemovableDriveInserted>(); inFront(question)) {
            ++driveQuestions;
            pressLater(question->notNowButton);
        }
        return false;
    });

    // A port that cannot be bound would stop the start in this dialog: the test fails instead.
    Driver cannotBind([&] {
        if (auto* dialog = visibleTopLevel<CannotConnectSuperNode>(); inFront(dialog)) {
            ADD_FAILURE() << "the program could not bind its ports";
            QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
        }
        return false;
    });

    int setupStage = 0;
    Driver setup([&] {
        auto* wizard = visibleTopLevel<Frontend::Setup>();
        if (!inFront(wizard))
            return false;
        if (setupStage == 0 && wizard->currentId() == Frontend::Setup::CHOOSE_PAGE) {
            wizard->newAccountButton()->click();
            setupStage = 1;
            wizard->next();
        } else if (setupStage == 1 && wizard->currentId() == Frontend::Setup::DETAILS_PAGE) {
            QTest::keyClicks(wizard->userNameBox(), QStringLiteral("alice_road"));
            QTest::keyClicks(wizard->passwordBox(), QStringLiteral("Abcdefgh1!"));
            QTest::keyClicks(wizard->passwordAgainBox(), QStringLiteral("Abcdefgh1!"));
            QTest::keyClicks(wizard->emailBox(), QStringLiteral("alice@example.org"));
            setupStage = 2;
            wizard->next(); // makes the account on the stand-in under the busy dialog
        } else if (setupStage == 2 && wizard->currentId() == Frontend::Setup::FILES_PAGE &&
                   wizard->findChild<QTreeWidget*>()) {
            setupStage = 3;
            pressLater(wizard->mainButton());
            return true;
        }
        return false;
    });
    form->start();
    ASSERT_TRUE(setup.done()) << "set-up stage " << setupStage;
    ASSERT_NE(globalUser, nullptr);
    ASSERT_NE(backupManager, nullptr);
    EXPECT_TRUE(accounts.accountExists("alice_road"));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Corvane - alice_road"));
    EXPECT_EQ(globalUser->getIdealBackupScore(), 2);
    assembly.started(*form);
    ASSERT_TRUE(chosenForBackup(home.path() / "Documents"));

    // ----- The tray follows the backup of the watched documents. -----
    // No location yet: both documents need backing up.
    EXPECT_TRUE(processUntil(
        [&] { return form->getSysTrayText() == QStringLiteral("Corvane\n2 files need backing up"); },
        BACKUP_LIMIT_MS))
        << form->getSysTrayText().toStdString();
    EXPECT_EQ(form->getSysTrayStatus(), SystrayStatus::SS_NOT_ALL_BACKED_UP);
    EXPECT_EQ(form->trayIcon()->toolTip(), form->getSysTrayText());
    EXPECT_EQ(form->percentLabel()->text(), QStringLiteral("0.0% backed up"));
    saveScreenshot(*form, QStringLiteral("assembled-road-2-need-backing-up"));

    addDiskLocationThroughDialogs(*form, home.path() / "disks/one", QStringLiteral("Disk one"),
                                  QStringLiteral("assembled-road-disk-one"));
    // One disk gives each document the minimum score.
    EXPECT_TRUE(processUntil(
        [&] {
            return form->getSysTrayText() ==
                       QStringLiteral("Corvane\nAll files are backed up to at least one buddy") &&
                   versionsStoredAt(home.path() / "Documents/report.txt", {"Disk one"}, 1) &&
                   versionsStoredAt(home.path() / "Documents/notes.txt", {"Disk one"}, 1);
        },
        BACKUP_LIMIT_MS))
        << form->getSysTrayText().toStdString();
    EXPECT_EQ(form->getSysTrayStatus(), SystrayStatus::SS_ALL_MINIMALLY_BACKED_UP);
    // ----- The user's backups exported to the USB stick: the documents, on one disk only, are
    // not fully backed up, so the export carries them. -----
    auto exportToTheStick = [&] {
        QAction* importExport = menuAction(*form, QStringLiteral("Import/Export"));
        ASSERT_NE(importExport, nullptr);
        ASSERT_TRUE(importExport->isEnabled());
        bool choiceFinished = false;
        bool exportFinished = false;
        QString resultText;
        Driver exportDriver([&] {
            if (auto* choice = visibleTopLevel<ImportProcessDialog>(); inFront(choice) && !choiceFinished) {
                if (choice->wizard->currentIndex() == 0) {
                    if (!choice->mineBackup->isChecked())
                        QTest::mouseClick(choice->mineBackup, Qt::LeftButton);
                    else
                        pressLater(choice->wizard->nextButtonWidget());
                } else if (choice->wizard->nextButtonWidget()->isEnabled() == false) {
                    choiceFinished = true;
                    saveScreenshot(*choice, QStringLiteral("assembled-road-export-choice"));
                    pressLater(choice->wizard->closeButtonWidget());
                }
                return false;
            }
            if (auto* result = visibleTopLevel<ExportResult>(); inFront(result)) {
                resultText = result->text->text();
                saveScreenshot(*result, QStringLiteral("assembled-road-export-result"));
                if (QPushButton* ok = buttonWithText(*result, QStringLiteral("OK")))
                    pressLater(ok);
                return true;
            }
            auto* dialog = visibleTopLevel<ExportDataDialog>();
            if (!inFront(dialog) || exportFinished)
                return false;
            switch (dialog->wizard->currentIndex()) {
            case AddFileBackupLocation::chooseModePageIndex:
                if (!dialog->driveRadio->isChecked())
                    QTest::mouseClick(dialog->driveRadio, Qt::LeftButton);
                else
                    pressLater(dialog->wizard->nextButtonWidget());
                break;
            case AddFileBackupLocation::chooseDrivePageIndex:
                if (dialog->listView1->count() != 1)
                    break;
                if (!dialog->listView1->item(0)->isSelected()) {
                    QTest::mouseClick(dialog->listView1->viewport(), Qt::LeftButton, {},
                                      dialog->listView1->visualItemRect(dialog->listView1->item(0)).center());
                } else {
                    EXPECT_NE(dialog->listView1->item(0)->text().indexOf(QStringLiteral("CORVANE_USB")), -1)
                        << dialog->listView1->item(0)->text().toStdString();
                    saveScreenshot(*dialog, QStringLiteral("assembled-road-export-drive"));
                    pressLater(dialog->wizard->nextButtonWidget());
                }
                break;
            case AddFileBackupLocation::finishPageIndex:
                exportFinished = true;
                saveScreenshot(*dialog, QStringLiteral("assembled-road-export-finish"));
                pressLater(dialog->wizard->closeButtonWidget());
                break;
            default:
                break;
            }
            return false;
        });
        QTimer::singleShot(0, importExport, [importExport] { importExport->trigger(); });
        EXPECT_TRUE(processUntil(
            [&] {
                return exportDriver.done() && !visibleTopLevel<ExportResult>() &&
                       !visibleTopLevel<ExportDataDialog>();
            },
            DIALOG_LIMIT_MS));
        EXPECT_TRUE(choiceFinished);
        EXPECT_TRUE(exportFinished);
        // The summary gives the size the drive's export folder now stores.
        const FilePath exportRoot =
            AddFileSystemLocationBase::chooseDrivePathRoot(FilePath(drives.usb.string()), "alice_road");
        ASSERT_TRUE(fs::exists(exportRoot.toUTF8())) << exportRoot.toUTF8();
        // The chunk files lie in the export folder's sub-folders, beside its index and settings.
        uint64_t storedBytes = 0;
        size_t chunkFiles = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(exportRoot.toUTF8()))
            if (entry.is_regular_file() && entry.path().parent_path() != fs::path(exportRoot.toUTF8())) {
                ++chunkFiles;
                storedBytes += entry.file_size();
            }
        EXPECT_EQ(chunkFiles, 2u) << "one chunk of each document";
        EXPECT_GT(storedBytes, 0u);
        EXPECT_EQ(resultText.section(QLatin1Char('\n'), 0, 0),
                  QStringLiteral("Export completed! %1 exported successfully.")
                      .arg(fileSizeStringShort(storedBytes)))
            << resultText.toStdString();
    };
    exportToTheStick();

    addDiskLocationThroughDialogs(*form, home.path() / "disks/two", QStringLiteral("Disk two"),
                                  QStringLiteral("assembled-road-disk-two"));
    ASSERT_TRUE(hasLocation("Disk one") && hasLocation("Disk two"));
    // The manager's own works copy both documents to both disks.
    EXPECT_TRUE(processUntil(
        [&] {
            return form->getSysTrayText() == QStringLiteral("Corvane\nAll files are fully backed up") &&
                   versionsStoredAt(home.path() / "Documents/report.txt", {"Disk one", "Disk two"}, 1) &&
                   versionsStoredAt(home.path() / "Documents/notes.txt", {"Disk one", "Disk two"}, 1);
        },
        BACKUP_LIMIT_MS))
        << form->getSysTrayText().toStdString();
    EXPECT_EQ(form->getSysTrayStatus(), SystrayStatus::SS_ALL_FULLY_BACKED_UP);
    EXPECT_EQ(form->trayIcon()->toolTip(), QStringLiteral("Corvane\nAll files are fully backed up"));
    EXPECT_TRUE(
        processUntil([&] { return form->percentLabel()->text() == QStringLiteral("100.0% backed up"); }));
    saveScreenshot(*form, QStringLiteral("assembled-road-fully-backed-up"));
    Testing::saveScreenScreenshot(QStringLiteral("assembled-road-fully-backed-up-screen"));

    // ----- "Choose Backups": a folder is ticked and applied. -----
    const fs::path work = home.path() / "Work";
    const fs::path plan = work / "plan.txt";
    fs::create_directories(work);
    // Of one size, so that each edit is a new version of the same run (a file that grows or
    // shrinks several times over starts a new run).
    const std::string contents[3] = {"the first plan: " + std::string(200, 'a'),
                                     "the second plan " + std::string(200, 'b'),
                                     "the third plan:: " + std::string(199, 'c')};
    int64_t timesNs[3] = {writeFile(plan, contents[0]), 0, 0};
    ASSERT_NE(timesNs[0], 0);
    QPushButton* chooseTab = buttonWithText(*form, QStringLiteral("Choose Backups"));
    ASSERT_NE(chooseTab, nullptr);
    QTest::mouseClick(chooseTab, Qt::LeftButton);
    auto* choose = qobject_cast<ChooseBackupsView*>(form->view(TabType::CHOOSE_BACKUPS));
    ASSERT_NE(choose, nullptr);
    ASSERT_TRUE(processUntil([&] { return choose->isVisible(); }));
    QTreeWidgetItem* workNode = nullptr;
    ASSERT_TRUE(processUntil([&] { return (workNode = reveal(*choose->treeView(), work)) != nullptr; }))
        << "no node for " << work;
    EXPECT_EQ(workNode->checkState(0), Qt::Unchecked);
    tickWithSpace(*choose->treeView()->tree(), workNode);
    EXPECT_EQ(workNode->checkState(0), Qt::Checked);
    EXPECT_TRUE(choose->applyButton()->isEnabled());
    saveScreenshot(*form, QStringLiteral("assembled-road-choose-backups"));
    QTest::mouseClick(choose->applyButton(), Qt::LeftButton);
    EXPECT_TRUE(processUntil([&] { return chosenForBackup(work); }));
    EXPECT_EQ(form->currentTab(), TabType::HOME);

    // ----- The file gets three versions, each backed up to both disks. -----
    ASSERT_TRUE(processUntil([&] { return versionCount(plan) == 1; }, BACKUP_LIMIT_MS));
    ASSERT_TRUE(secondPassed(timesNs[0]));
    timesNs[1] = writeFile(plan, contents[1]);
    ASSERT_TRUE(processUntil([&] { return versionCount(plan) == 2; }, BACKUP_LIMIT_MS));
    ASSERT_TRUE(secondPassed(timesNs[1]));
    timesNs[2] = writeFile(plan, contents[2]);
    ASSERT_TRUE(processUntil([&] { return versionCount(plan) == 3; }, BACKUP_LIMIT_MS));
    ASSERT_TRUE(processUntil(
        [&] {
            return versionsStoredAt(plan, {"Disk one", "Disk two"}, 3) &&
                   form->getSysTrayText() == QStringLiteral("Corvane\nAll files are fully backed up");
        },
        BACKUP_LIMIT_MS))
        << form->getSysTrayText().toStdString();

    // ----- The details dialog: three rows, both disks whole, version 2 saved to a new name. -----
    QPushButton* statusTab = buttonWithText(*form, QStringLiteral("Backup Status"));
    ASSERT_NE(statusTab, nullptr);
    QTest::mouseClick(statusTab, Qt::LeftButton);
    auto* backups = qobject_cast<BackupsView*>(form->view(TabType::BACKUP_STATUS));
    ASSERT_NE(backups, nullptr);
    backups->navigate(FilePath(work.string()));
    auto* list = backups->findChild<QTreeWidget*>(QStringLiteral("listView1"));
    ASSERT_NE(list, nullptr);
    QTreeWidgetItem* planItem = nullptr;
    ASSERT_TRUE(processUntil([&] {
        const QList<QTreeWidgetItem*> found = list->findItems(QStringLiteral("plan.txt"), Qt::MatchExactly);
        planItem = found.isEmpty() ? nullptr : found.front();
        return planItem != nullptr;
    }));
    const fs::path saved = home.path() / "saved/plan-version-2.txt";
    QStringList rowTimes;
    QStringList rowPlaces;
    bool savePressed = false;
    bool detailsClosed = false;
    Driver details([&] {
        auto* dialog = visibleTopLevel<RecoverVersion>();
        if (!inFront(dialog))
            return false;
        if (!savePressed) {
            for (int i = 0; i < dialog->list()->topLevelItemCount(); ++i) {
                rowTimes << dialog->list()->topLevelItem(i)->text(0);
                rowPlaces << dialog->list()->topLevelItem(i)->text(3);
            }
            saveScreenshot(*dialog, QStringLiteral("assembled-road-version-details"));
            if (dialog->list()->topLevelItemCount() == 3) {
                // An older version than the newest, to a new name.
                QTreeWidgetItem* second = dialog->list()->topLevelItem(1);
                QTest::mouseClick(dialog->list()->viewport(), Qt::LeftButton, {},
                                  dialog->list()->visualItemRect(second).center());
                EXPECT_TRUE(second->isSelected());
            }
            savePressed = true;
            pressLater(dialog->restoreButton());
            return false;
        }
        if (fs::exists(saved)) {
            detailsClosed = true;
            pressLater(dialog->okButton());
            return true;
        }
        return false;
    });
    Driver saveAs([&] {
        auto* chooser = visibleTopLevel<QFileDialog>();
        if (!inFront(chooser))
            return false;
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!name)
            return false;
        const QString target = QString::fromStdString(saved.string());
        if (name->text() != target) {
            name->selectAll();
            QTest::keyClick(name, Qt::Key_Delete);
            QTest::keyClicks(name, target);
            return false;
        }
        // The name typed, the dialog takes it as chosen (its own button waits for its file
        // model, which lists in the background).
        saveScreenshot(*chooser, QStringLiteral("assembled-road-save-version"));
        QTimer::singleShot(0, chooser, [chooser, target] {
            chooser->selectFile(target);
            static_cast<QDialog*>(chooser)->accept(); // the file dialog's own checks run
        });
        return true;
    });
    // The view lists on its own threads and may rebuild its rows: the row is found again for
    // each double-click, which is repeated until the dialog shows.
    QElapsedTimer sinceClick;
    Driver open([&] {
        if (details.done() || visibleTopLevel<RecoverVersion>())
            return true;
        if (sinceClick.isValid() && sinceClick.elapsed() < 3000)
            return false;
        const QList<QTreeWidgetItem*> found = list->findItems(QStringLiteral("plan.txt"), Qt::MatchExactly);
        if (found.isEmpty())
            return false;
        list->scrollToItem(found.front());
        const QPoint at = list->visualItemRect(found.front()).center();
        sinceClick.start();
        QTimer::singleShot(0, list,
                           [list, at] { QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at); });
        return false;
    });
    EXPECT_TRUE(
        processUntil([&] { return details.done() && !visibleTopLevel<RecoverVersion>(); }, DIALOG_LIMIT_MS));
    EXPECT_TRUE(saveAs.done());
    EXPECT_TRUE(detailsClosed);
    ASSERT_EQ(rowTimes.size(), 3) << rowTimes.join(QStringLiteral(" | ")).toStdString();
    for (const QString& places : rowPlaces) {
        EXPECT_NE(places.indexOf(QStringLiteral("Disk one (100%)")), -1) << places.toStdString();
        EXPECT_NE(places.indexOf(QStringLiteral("Disk two (100%)")), -1) << places.toStdString();
    }
    EXPECT_EQ(TempDir::read(saved), contents[1]);
    EXPECT_EQ(modifiedTime(saved), timesNs[1] / 1000000000);
    EXPECT_EQ(modeOf(saved), newFileMode()) << "a new file gets the mode the umask gives";

    // ----- The local copy goes; the restore wizard brings back the backup saved before version 2. -----
    fs::remove(plan);
    QPushButton* restoreTab = buttonWithText(*form, QStringLiteral("Restore"));
    ASSERT_NE(restoreTab, nullptr);
    QTest::mouseClick(restoreTab, Qt::LeftButton);
    auto* restore = qobject_cast<RestoreFiles*>(form->view(TabType::RESTORE));
    ASSERT_NE(restore, nullptr);
    ASSERT_TRUE(processUntil([&] { return restore->isVisible(); }));
    EXPECT_EQ(restore->titleLabel()->text(), QStringLiteral("Step 1 of 3: Choose which files to restore"));
    // The view was made with the window, before the core started: showing it lists what is backed
    // up now, with nothing else to make it look again.
    QTreeWidgetItem* restoreNode = reveal(*restore->whichFiles(), work);
    ASSERT_NE(restoreNode, nullptr) << "the restore wizard lists no " << work;
    tickWithSpace(*restore->whichFiles()->tree(), restoreNode);
    EXPECT_EQ(restoreNode->checkState(0), Qt::Checked);
    saveScreenshot(*form, QStringLiteral("assembled-road-restore-step1"));
    QTest::mouseClick(restore->actionButton(), Qt::LeftButton);
    ASSERT_EQ(restore->titleLabel()->text(), QStringLiteral("Step 2 of 3: Choose restore options"));
    RestoreFilesOptions* restoreOptions = restore->options();
    EXPECT_EQ(restoreOptions->saveToDirectory->text(), QStringLiteral("This folder:"));
    EXPECT_EQ(restoreOptions->whenDate->text(), QStringLiteral("Backup saved before:"));
    QTest::mouseClick(restoreOptions->saveToDirectory, Qt::LeftButton);
    ASSERT_TRUE(restoreOptions->textBox1->isEnabled());
    const fs::path restored = home.path() / "restored";
    QTest::keyClicks(restoreOptions->textBox1, QString::fromStdString(restored.string()));
    QTest::mouseClick(restoreOptions->whenDate, Qt::LeftButton);
    const QDateTime secondSaved = QDateTime::fromSecsSinceEpoch(timesNs[1] / 1000000000).toLocalTime();
    restoreOptions->datePicker->setDate(secondSaved.date());
    restoreOptions->timePicker->setTime(secondSaved.time());
    ASSERT_EQ(restoreOptions->RestoreWhen(), std::optional<QDateTime>(secondSaved));
    saveScreenshot(*form, QStringLiteral("assembled-road-restore-step2"));
    pressLater(restore->actionButton());
    EXPECT_TRUE(processUntil(
        [&] { return restore->titleLabel()->text() == QStringLiteral("Step 3 of 3: Restore finished"); },
        DIALOG_LIMIT_MS))
        << restore->titleLabel()->text().toStdString();
    EXPECT_EQ(restore->progressPanel()->text->text(), QStringLiteral("Files restored successfully."))
        << restore->progressPanel()->resultBox->toPlainText().toStdString();
    saveScreenshot(*form, QStringLiteral("assembled-road-restore-finished"));
    std::vector<fs::path> restoredPlans;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(restored))
        if (entry.path().filename() == "plan.txt")
            restoredPlans.push_back(entry.path());
    ASSERT_EQ(restoredPlans.size(), 1u);
    EXPECT_EQ(TempDir::read(restoredPlans.front()), contents[0]);
    EXPECT_EQ(modifiedTime(restoredPlans.front()), timesNs[0] / 1000000000);
    EXPECT_EQ(modeOf(restoredPlans.front()), newFileMode()) << "a new file gets the mode the umask gives";
    EXPECT_FALSE(fs::exists(plan)) << "restored into the chosen folder only";

    // ----- "Reset", "Select All", the newest backup of everything into a new folder. -----
    QTest::mouseClick(restore->actionButton(), Qt::LeftButton);
    ASSERT_EQ(restore->titleLabel()->text(), QStringLiteral("Step 1 of 3: Choose which files to restore"));
    ASSERT_NE(reveal(*restore->whichFiles(), home.path() / "Documents/report.txt"), nullptr);
    QTest::mouseClick(restore->whichFiles()->selectAllButton(), Qt::LeftButton);
    ASSERT_TRUE(restore->actionButton()->isEnabled());
    QTest::mouseClick(restore->actionButton(), Qt::LeftButton);
    ASSERT_EQ(restore->titleLabel()->text(), QStringLiteral("Step 2 of 3: Choose restore options"));
    const fs::path everything = home.path() / "restored-all";
    // Clicked as the button's own click: the folder box's completion list, left open by the first
    // restore's typing, would take a mouse click.
    restoreOptions->whenMostRecent->click();
    ASSERT_EQ(restoreOptions->RestoreWhen(), std::nullopt);
    restoreOptions->textBox1->selectAll();
    QTest::keyClick(restoreOptions->textBox1, Qt::Key_Delete);
    QTest::keyClicks(restoreOptions->textBox1, QString::fromStdString(everything.string()));
    pressLater(restore->actionButton());
    EXPECT_TRUE(processUntil(
        [&] { return restore->titleLabel()->text() == QStringLiteral("Step 3 of 3: Restore finished"); },
        DIALOG_LIMIT_MS))
        << restore->titleLabel()->text().toStdString();
    EXPECT_EQ(restore->progressPanel()->text->text(), QStringLiteral("Files restored successfully."))
        << restore->progressPanel()->resultBox->toPlainText().toStdString();
    // Each file below the folder under its whole path: its bytes, time and a new file's mode.
    struct Expected {
        fs::path original;
        std::string content;
        int64_t seconds;
    };
    const std::vector<Expected> expected = {{home.path() / "Documents/report.txt", "the quarterly report",
                                             modifiedTime(home.path() / "Documents/report.txt")},
                                            {home.path() / "Documents/notes.txt", "notes of the meeting",
                                             modifiedTime(home.path() / "Documents/notes.txt")},
                                            {plan, contents[2], timesNs[2] / 1000000000}};
    for (const Expected& file : expected) {
        SCOPED_TRACE(file.original.string());
        const fs::path copy = everything / file.original.relative_path();
        ASSERT_TRUE(fs::is_regular_file(copy));
        EXPECT_EQ(TempDir::read(copy), file.content);
        EXPECT_EQ(modifiedTime(copy), file.seconds);
        EXPECT_EQ(modeOf(copy), newFileMode());
    }

    EXPECT_EQ(driveQuestions, 0);

    // Help -> "Check for Update" asks the program folder's updater, which the package manager's
    // updates leave with nothing to do.
    Updater::updaterFolder = fs::path(CORVANE_PROGRAM).parent_path().string();
    QAction* checkForUpdate = menuAction(*form, QStringLiteral("Check for &Update"));
    ASSERT_NE(checkForUpdate, nullptr);
    const size_t boxesBeforeUpdate = boxes.count();
    checkForUpdate->trigger();
    ASSERT_EQ(boxes.count(), boxesBeforeUpdate + 1);
    EXPECT_EQ(boxes.shown().back().text, QStringLiteral("No updates are needed."));
    EXPECT_FALSE(exitCode.has_value());
    Updater::updaterFolder.clear();

    std::string shown;
    for (const Testing::ShownBox& box : boxes.shown())
        shown += box.text.toStdString() + "\n";
    // The first start in a folder that held only the settings reports nothing lost, and applying
    // the choice confirms it; nothing else was asked.
    std::vector<std::string> texts;
    for (const Testing::ShownBox& box : boxes.shown())
        texts.push_back(box.text.left(60).toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"New backups added successfully. Corvane will back these file",
                                               "No updates are needed."}))
        << shown;

    // The session's end: no question, the core stopped and saved.
    MainForm::systemShutdown.store(true);
    form->Exit(false);
    EXPECT_EQ(exitCode, std::optional<int>(0));
    EXPECT_TRUE(fs::exists(home.path() / "data/Corvane/cleanshutdown"));
    form.reset();
}

} // namespace
} // namespace Velmora
