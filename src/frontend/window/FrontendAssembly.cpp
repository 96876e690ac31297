/*
 * Fills the hooks through which the main window, the views, the file manager's requests and the
 * core reach the dialogs. The constructor sets up what the views share, views() builds the hooks
 * of a window about to be made, attach() adds those of the built window, and makeInterface
 * installs the shell targets while the core's bridge is made. Hooks are called long after they are
 * set, so they look up the core's global pointers at the call and do nothing, or give a neutral
 * answer, while one they need is null. Many capture this, so the assembly has to outlive whatever
 * holds them.
 */
#include "frontend/window/FrontendAssembly.h"

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/RemovableDriveEvents.h"
#include "frontend/dialogs/AccountDialogs.h"
#include "frontend/dialogs/AddBackupBuddy2.h"
#include "frontend/dialogs/AddFileBackupLocation.h"
#include "frontend/dialogs/BuddyPropertiesDialog.h"
#include "frontend/dialogs/CannotConnectSuperNode.h"
#include "frontend/dialogs/CheckConnectionDialog.h"
#include "frontend/dialogs/CleanBackups.h"
#include "frontend/dialogs/DriveTransfers.h"
#include "frontend/dialogs/ImportExportDialogs.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/dialogs/RecoverVersion.h"
#include "frontend/dialogs/SmallDialogs.h"
#include "frontend/views/BackupsView.h"
#include "frontend/views/ChooseBackupsTreeView.h"
#include "frontend/views/ChooseBackupsView.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/ProgramAccountServices.h"
#include "frontend/window/ProgramDialogServices.h"
#include "frontend/window/Updater.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "locations/AddFileSystemLocation.h"
#include "locations/BackupLocation.h"
#include "locations/BackupLocationCollection.h"
#include "platform/Drives.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"

#include <QFileDialog>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>
#include <sys/stat.h>

namespace Velmora::Frontend {

namespace {

// Passed as a function to the choose-backups trees so that they ask again instead of keeping a
// pointer; null means that no file watcher exists yet.
BackupSets* liveSets() {
    return fileWatcher ? &fileWatcher->getBackupSets() : nullptr;
}

// The core's state as the file-system lists read it. The views are built before the core starts:
// the live selection is looked up at each question.
class LiveFileSystemListState : public FileSystemListState {
public:
    // Before the core is ready this answers false and leaves status as the caller set it.
    bool getDirectory(const FilePath& folder, bool allFiles, DirectoryStatus::Status& status) override {
        return ready() && core().getDirectory(folder, allFiles, status);
    }
    void getChildDirectoriesShallow(const FilePath& folder, bool allFiles,
                                    std::vector<DirectoryStatus::Status>& out) override {
        // Out keeps what it held when the core isn't ready, so the caller sees no error, just
        // nothing added.
        if (ready())
            core().getChildDirectoriesShallow(folder, allFiles, out);
    }
    void getWatchedFilePathsInDirShallow(const FilePath& folder, bool allFiles,
                                         std::map<FilePath, BackedUpLevel>& out) override {
        if (ready())
            core().getWatchedFilePathsInDirShallow(folder, allFiles, out);
    }
    // The zero given before the core is ready stands in for a status that can't be looked up yet.
    int getFileStatus(const FilePath& folder) override { return ready() ? core().getFileStatus(folder) : 0; }
    bool isChosen(const FilePath& path, bool isFolder) override {
        return ready() && core().isChosen(path, isFolder);
    }

private:
    // Asked from the views' threads too; a state made for an earlier selection is kept, as a
    // caller may still be reading through it.
    CoreFileSystemListState& core() {
        // Guards currentSets and states together. The returned reference stays good after the lock
        // is released, because growing the vector moves the unique_ptrs and not the objects they
        // own.
        std::lock_guard<std::mutex> guard(lock);
        BackupSets* sets = liveSets();
        // The test for an empty list is needed beside the comparison: currentSets starts as null,
        // so a first call with null sets would look unchanged and back() would read an empty
        // vector.
        if (states.empty() || sets != currentSets) {
            currentSets = sets;
            states.push_back(std::make_unique<CoreFileSystemListState>(sets));
        }
        return *states.back();
    }
    // The tables of the backed-up state exist once the core has started (the backup manager is
    // made after the database); the views are built before that and list only the disk then.
    static bool ready() { return fileWatcher != nullptr && backupManager != nullptr; }

    std::mutex lock;
    BackupSets* currentSets = nullptr;
    // Only the newest state is compared, so going from selection A to B and back to A leaves three
    // entries. They are freed together with this object.
    std::vector<std::unique_ptr<CoreFileSystemListState>> states;
};

// The choose-backups tree on the set-up wizard's last page.
class ChooseBackupsSetupChoice : public SetupFileChoice {
public:
    // The holder has to exist first, as it is the parent of both the label and the tree, and the
    // tree also takes the label. Members are initialised in the order they are declared below, so
    // that order must stay. Qt's parent ownership frees the widgets, which is why there is no
    // destructor here.
    explicit ChooseBackupsSetupChoice(QWidget* parent)
        : holder(new QWidget(parent)), count(new QLabel(holder)),
          tree(new ChooseBackupsTreeView(liveSets, programDialogServices(), count, nullptr, holder)) {
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(tree, 1);
        layout->addWidget(count);
    }
    QWidget* widget() override { return holder; }
    void refreshAndPreselectDocuments() override {
        tree->fullRefresh();
        // The tree is refreshed before the default folders are chosen in it. With fewer than three
        // roots nothing is preselected, which also keeps the indexes 0 to 2 in range.
        const std::vector<FilePath> roots = Platform::getTreeRootFolders();
        if (roots.size() >= 3)
            tree->selectDefaultMyDocuments(roots[0], roots[1], roots[2]);
    }
    void finish() override {
        tree->cancelFileSizeWork();
        tree->applyChanges(true);
    }
    ChooseBackupsTreeView* treeView() const { return tree; }

private:
    // Plain pointers: the holder belongs to the parent given to the constructor, and the other two
    // belong to the holder.
    QWidget* holder;
    QLabel* count;
    ChooseBackupsTreeView* tree;
};

// Opens nothing without a super node, since the reminder takes it by reference. The caller gets no
// result either way.
void openPasswordReminder(AccountServices& account, QWidget* owner) {
    if (!superNode)
        return;
    PasswordReminder reminder(account, *superNode, owner);
    reminder.exec();
}

// The guard for functions that dereference several of these globals without further tests. For
// example, addDiskLocation uses globalUser and backupManager directly, and showOptions also needs
// fileWatcher and velmoraClass.
bool coreRunning() {
    return globalUser && superNode && backupManager && fileWatcher && velmoraClass;
}

// Keeps the order and any duplicates, giving one path for each text.
std::vector<FilePath> toPaths(const QStringList& texts) {
    std::vector<FilePath> paths;
    for (const QString& text : texts)
        paths.emplace_back(text.toStdWString());
    return paths;
}

// Usable without a running core: the user ID is then empty, each name counts as unique and
// uniqueifyName returns its input. The ID is copied now, while the name functions look up
// backupManager when they are called.
AddLocationServices addLocationServices() {
    AddLocationServices services;
    const DialogServices dialogs = programDialogServices();
    services.prompts = dialogs.prompts;
    services.busy = dialogs.busy;
    services.userID = globalUser ? globalUser->getUniqueID().toString() : std::string();
    services.isUniqueName = [](const std::string& name) {
        return !backupManager || backupManager->getCollection().isUniqueName(name);
    };
    services.uniqueifyName = [](const std::string& name) {
        return backupManager ? backupManager->getCollection().uniqueifyName(name) : name;
    };
    services.openFullSyncHelp = [] { DotNetUtils::OpenHelpWebPage(HelpURLs::FullSync()); };
    return services;
}

// The disk-location wizard; for a drive just inserted it starts at the drive's name.
void addDiskLocation(QWidget* owner, const std::optional<FilePath>& drive) {
    if (!coreRunning())
        return;
    // The plain pointer is taken before the adder is moved into the wizard, because the moved-from
    // unique_ptr can't be relied on afterwards. The create callback uses it while the wizard is
    // open.
    auto adder = std::make_unique<AddFileSystemLocation>(globalUser->getUniqueID().toString(),
                                                         backupManager->getCollection());
    AddFileSystemLocation* creator = adder.get();
    AddFileBackupLocationImpl wizard(
        addLocationServices(), std::move(adder),
        [creator](const std::string& name, bool fullSync) { return creator->create(name, fullSync); }, owner);
    // When the wizard doesn't accept the drive it is never shown.
    if (drive && !wizard.setFoundDriveMode(*drive))
        return;
    wizard.exec();
}

// Returns true when an import ran.
bool importBackups(QWidget* owner, bool others, const std::optional<FilePath>& drive) {
    if (!coreRunning())
        return false;
    // Declared before the dialog so that it is destroyed after it, as the dialog gets just a plain
    // pointer.
    std::unique_ptr<Importer> importer = makeCoreImporter(*backupManager, *globalUser, others);
    ImportOthersBackupsDialog dialog(others, drive, programDialogServices(), importer.get(), owner);
    return dialog.exec() == QDialog::Accepted;
}

// With a buddy the data stored for that buddy is exported, without one the user's own. The
// exporter is made for the same choice, so the two have to agree.
void exportBackups(QWidget* owner, const std::optional<std::string>& buddy) {
    if (!coreRunning())
        return;
    std::unique_ptr<Exporter> exporter =
        makeCoreExporter(*backupManager, globalUser->getUniqueID().toString(), buddy);
    if (buddy) {
        ExportOthersDataDialog dialog(addLocationServices(), std::move(exporter), *buddy, owner);
        dialog.exec();
    } else {
        ExportDataDialog dialog(addLocationServices(), std::move(exporter), std::nullopt, owner);
        dialog.exec();
    }
}

// A cancelled choice ends here; otherwise one branch runs after the choice dialog has returned.
void importExport(QWidget* owner) {
    ImportProcessDialog choice(owner);
    if (choice.exec() != QDialog::Accepted)
        return;
    switch (choice.result()) {
    case ImportProcessDialog::ImportMine:
        // The restore tab is shown only after an accepted import of the user's own backups;
        // importing those of others leaves the tab as it is. The form is looked up afterwards and
        // may be null.
        if (importBackups(owner, false, std::nullopt))
            if (MainForm* form = MainForm::Instance())
                form->activateTab(TabType::RESTORE);
        break;
    case ImportProcessDialog::ExportMine:
        exportBackups(owner, std::nullopt);
        break;
    case ImportProcessDialog::ImportOthers:
        importBackups(owner, true, std::nullopt);
        break;
    case ImportProcessDialog::ExportOthers: {
        // The list stays empty when there is no archiver, so that case ends in the same message as
        // an archiver that stores nothing for others.
        QStringList buddies;
        if (archiver)
            for (const UniqueID& id : archiver->getBuddiesWithStoredData())
                buddies << QString::fromStdString(id.toString());
        if (buddies.isEmpty()) {
            programPrompts().information(
                QStringLiteral("You don't have any backups belonging to other buddies - nothing to export"));
            break;
        }
        MultipleChoiceDialog pick(buddies, QStringLiteral("Choose which Buddy you want to export data for."),
                                  QStringLiteral("Corvane - Choose Buddy"), owner);
        pick.exec();
        // The result is an index into buddies. With two buddies, 1 exports the second one's data,
        // while -1 or 2 falls outside the list and exports nothing.
        if (pick.result >= 0 && pick.result < buddies.size())
            exportBackups(owner, buddies[pick.result].toStdString());
        break;
    }
    default:
        break;
    }
}

// The options dialog at the pages chosen; OK saves the user record.
void showOptions(AccountServices& account, QWidget* owner, OptionsDialog::Show show, bool fromOptionsMenu) {
    // The order matters: coreRunning proves velmoraClass non-null before its settings are asked
    // for, and the dialog's core takes those settings by reference.
    if (!coreRunning() || !velmoraClass->getMiscSettings())
        return;
    OptionsDialog dialog(
        account,
        OptionsDialog::Core::of(*globalUser, *fileWatcher, *velmoraClass->getMiscSettings(), *backupManager),
        show, fromOptionsMenu, owner);
    // The save is tried only after OK, as the second operand isn't evaluated otherwise. A failed
    // save is logged and the changes stay in the running program.
    if (dialog.exec() == QDialog::Accepted && !velmoraClass->saveUser(USER_FILEPATH))
        LOG_WARNING("The changed options could not be saved");
}

// Three answers are kept apart because the core's yes-or-no question has to tell a lasting refusal
// from a postponement.
enum class DriveAnswer { YES, NEVER, NOT_NOW };

// Anything but an explicit Yes or No, such as closing the question, counts as NOT_NOW, so a drive
// is never refused for good by accident.
DriveAnswer askAboutDrive(const FilePath& drive, bool backingUp, QWidget* owner) {
    RemovableDriveInserted question(drive, backingUp, &programPrompts(), {}, {}, owner);
    const int answer = question.exec();
    if (answer == RemovableDriveInserted::Yes)
        return DriveAnswer::YES;
    return answer == RemovableDriveInserted::No ? DriveAnswer::NEVER : DriveAnswer::NOT_NOW;
}

// The bridge of the joined program: it also answers the core's questions about inserted drives,
// on the window thread. The core reads a "no" as "never ask again about this drive": "Not now"
// and a question cut short by the program's end answer "yes" without opening anything.
class AssembledInterface : public WindowsInterface, public RemovableDriveQuestions {
public:
    bool askAboutInsertedDrive(const FilePath& drive, bool backingUp) override {
        WindowsInterfaceHelper& helper = WindowsInterfaceHelper::instance();
        // The answer crosses the threads as an int. NOT_NOW is the value used when the window
        // thread gives none.
        const int answer = helper.onUiThread<int>(
            [&] { return static_cast<int>(askAboutDrive(drive, backingUp, helper.getWindowToShowFrom())); },
            static_cast<int>(DriveAnswer::NOT_NOW));
        // The reports come one at a time from the drive monitor's thread.
        yesGiven.store(answer == static_cast<int>(DriveAnswer::YES));
        // For example, NOT_NOW stores false in yesGiven yet returns true: the core may go on to
        // one of the two calls below, which then return at once. NEVER is the one answer that
        // returns false.
        return answer != static_cast<int>(DriveAnswer::NEVER);
    }
    void importOthersBackupsFrom(const FilePath& drive) override {
        // The exchange reads and clears the flag in one step, so one yes opens at most one dialog.
        if (!yesGiven.exchange(false))
            return;
        WindowsInterfaceHelper& helper = WindowsInterfaceHelper::instance();
        helper.onUiThreadVoid([&] { importBackups(helper.getWindowToShowFrom(), true, drive); });
    }
    void addDiskLocationOn(const FilePath& drive) override {
        // Uses up the same yes as the import above; after a postponed question this returns
        // without opening the wizard.
        if (!yesGiven.exchange(false))
            return;
        WindowsInterfaceHelper& helper = WindowsInterfaceHelper::instance();
        helper.onUiThreadVoid([&] { addDiskLocation(helper.getWindowToShowFrom(), drive); });
    }

private:
    // Carries a real yes from the question to the follow-up call, because the bool returned to the
    // core can't tell it from "Not now".
    std::atomic<bool> yesGiven{false};
};

} // namespace

std::unique_ptr<SetupFileChoice> makeChooseBackupsSetupChoice(QWidget* parent) {
    return std::make_unique<ChooseBackupsSetupChoice>(parent);
}

// The listing is built on *listState, so listState must be made first and destroyed last. The
// order of the members in the class ensures this, not the order written here.
FrontendAssembly::FrontendAssembly()
    : setupFileChoice(makeChooseBackupsSetupChoice), account(programAccountServices()),
      listState(std::make_unique<LiveFileSystemListState>()),
      listing(std::make_unique<FileSystemBackupsListing>(*listState)) {
    // A plain pointer: the listing stays owned by this object, so the views that use it must not
    // outlive the assembly.
    parts.backupsListing = listing.get();
    parts.buddyProperties = [this](const UniqueID& id) {
        if (!backupManager)
            return;
        BuddyPropertiesDialog::ShowAsDialog(account, backupManager->getCollection(), archiver,
                                            WindowsInterfaceHelper::instance().getWindowToShowFrom(),
                                            QString::fromStdString(id.toString()));
    };
    parts.backupsActions.versionWindow = [this](const FilePath& file, WatchedFilesType type) {
        RecoverVersion::Services services;
        services.dialogs = programDialogServices();
        services.engine = &engine;
        // Without a backup manager the map is left untouched, so no location is added for the
        // version.
        services.locationsForVersion = [](const WatchedFile& wf, uint32_t version,
                                          std::map<std::string, uint32_t>& out) {
            if (backupManager)
                backupManager->getBackupLocationsForVersion(wf, version, out);
        };
        // Qt returns an empty string when the user cancels, and that is handed on as the target.
        services.chooseTarget = [](QWidget* parent, const QString& startName) {
            return QFileDialog::getSaveFileName(parent, QStringLiteral("Save Version"), startName);
        };
        RecoverVersion dialog(services);
        dialog.ShowDialog(WindowsInterfaceHelper::instance().getWindowToShowFrom(), file, type);
    };
    parts.backupsActions.restoreWindow = [this](const std::vector<FilePath>& files,
                                                const std::vector<FilePath>& dirs,
                                                const FilePath& sourceRoot) {
        // An empty source root becomes no root at all rather than an empty text. The fixed false
        // is the topMost argument, which the file manager's requests set for themselves.
        RestoreFiles::restoreFilesAndDirs(
            WindowsInterfaceHelper::instance().getWindowToShowFrom(), files, dirs,
            sourceRoot.empty() ? std::nullopt : std::optional<QString>(QString::fromStdWString(sourceRoot)),
            false, restoreServices());
    };
}

FrontendAssembly::~FrontendAssembly() = default;

// Gives out plain pointers to the engine and the list state owned here, so the result must not
// outlive this object. The cast is needed because this const method hands out an engine that the
// restore may change.
RestoreServices FrontendAssembly::restoreServices() const {
    RestoreServices services;
    services.dialogs = programDialogServices();
    services.engine = const_cast<CoreRestoreEngine*>(&engine);
    services.state = listState.get();
    services.locationsNotInSync = [] {
        std::vector<QString> names;
        std::vector<BackupLocation*> outOfSync;
        // The out list is used only when areAllInSync says no. The result is empty both when all
        // are in sync and when there is no backup manager.
        if (backupManager && !backupManager->getCollection().areAllInSync(&outOfSync))
            for (BackupLocation* location : outOfSync)
                names.push_back(QString::fromStdString(location->getName()));
        return names;
    };
    return services;
}

MainFormViews FrontendAssembly::views(bool guestMode) {
    // Set before addViews below, which is given parts.
    parts.guestMode = guestMode;
    MainFormViews views;
    // Builds two of the tabs and returns null for the others. The new view is owned by its Qt
    // parent.
    views.createView = [this](TabType tab, QWidget* parent) -> QWidget* {
        if (tab == TabType::CHOOSE_BACKUPS)
            return new ChooseBackupsView(
                liveSets, programDialogServices(),
                [] {
                    if (MainForm* form = MainForm::Instance())
                        form->activateTab(TabType::HOME);
                },
                parent);
        if (tab == TabType::RESTORE)
            return new RestoreFiles(restoreServices(), parent);
        return nullptr;
    };
    // The cast picks the view by its real class and gives null for others, so the tab argument
    // isn't needed.
    views.tabSelected = [](TabType, QWidget* view) {
        if (auto* choose = qobject_cast<ChooseBackupsView*>(view))
            choose->fullRefresh();
        // The view was built with the window, before the core had started: its tree is listed
        // again each time it is shown, from the backed-up state as it is then.
        if (auto* restore = qobject_cast<RestoreFiles*>(view))
            restore->Reset();
    };
    // Changed folders are passed to the restore view alone; the choose-backups view is refreshed
    // when its tab is selected.
    views.directoriesChanged = [](TabType, QWidget* view, const QStringList& folders) {
        if (auto* restore = qobject_cast<RestoreFiles*>(view))
            restore->directoriesChanged(toPaths(folders));
    };
    // The buddy strip's "Add Buddy" takes this hook when the views are added.
    // "Add Buddy" asks what kind of location first: a buddy opens the add-buddy wizard (again while
    // the user asks for another), a drive or folder the disk-location wizard.
    views.addBuddyDialog = [this](QWidget* owner) {
        // This one test also covers the callbacks below, which dereference superNode,
        // backupManager and globalUser while the chooser is open.
        if (!coreRunning())
            return;
        AddBackupLocation chooser(
            programDialogServices().prompts,
            [this](QWidget* parent) {
                AddBackupBuddy2 wizard(account,
                                       AddBackupBuddy2::Core::of(*superNode, *backupManager,
                                                                 globalUser->getUniqueID().toString()),
                                       parent);
                wizard.exec();
                // Tells the chooser whether to open the wizard again. Each round gets a new
                // wizard, so nothing entered for one buddy carries over to the next.
                return wizard.AddAnother;
            },
            [](QWidget* parent) { addDiskLocation(parent, std::nullopt); }, owner);
        chooser.ShowDialog(owner);
    };
    // Has to come after addBuddyDialog is set, because the strip takes that hook here; set later,
    // it would be missed.
    addViews(views, parts);
    // The shell targets are installed while the bridge is being made, so they are in place before
    // the caller has the interface.
    views.makeInterface = [this] {
        std::unique_ptr<WindowsInterface> ui = std::make_unique<AssembledInterface>();
        installShellTargets();
        return ui;
    };
    // A guest sees the network pages, and the dialog is then told that it was not opened from the
    // options menu.
    views.optionsDialog = [this](QWidget* owner, bool guest) {
        showOptions(account, owner, guest ? OptionsDialog::Show::ALL_NETWORK : OptionsDialog::Show::ALL,
                    !guest);
    };
    // Every page other than BACKUP_SPACE opens the bandwidth limits, so a new OptionsPage value
    // needs its own case here.
    views.optionsDialogAt = [this](QWidget* owner, OptionsPage page) {
        showOptions(account, owner,
                    page == OptionsPage::BACKUP_SPACE ? OptionsDialog::Show::BACKUP_SPACE
                                                      : OptionsDialog::Show::BANDWIDTH_LIMITS,
                    false);
    };
    views.connectionCheckDialog = [this](QWidget* owner) {
        if (!coreRunning())
            return;
        CheckConnectionDialog dialog(account, CheckConnectionDialog::Steps::of(*backupManager, *superNode),
                                     owner);
        dialog.exec();
    };
    views.importExportDialog = [](QWidget* owner) { importExport(owner); };
    // Folds three answers into two: NEVER and NOT_NOW both give false here, unlike in
    // AssembledInterface, where NOT_NOW counts as true.
    views.removableDriveInserted = [](const FilePath& drive, bool offerBackup, QWidget* owner) {
        return askAboutDrive(drive, offerBackup, owner) == DriveAnswer::YES;
    };
    views.importOthersBackups = [](const FilePath& drive, QWidget* owner) {
        importBackups(owner, true, drive);
    };
    views.addDiskLocationForDrive = [](const FilePath& drive, QWidget* owner) {
        addDiskLocation(owner, drive);
    };
    // Needs just the backup manager, not the whole core. The cleaning callback looks the global up
    // again when the dialog runs it.
    views.cleanBackupsDialog = [](QWidget* owner) {
        if (!backupManager)
            return;
        CleanBackups dialog(
            programDialogServices(),
            [](uint32_t days, ActivityAndProgressCallback* progress) {
                backupManager->cleanBackupsHistory(days, progress);
            },
            owner);
        dialog.exec();
    };
    return views;
}

void FrontendAssembly::attach(MainForm& form) {
    WindowsInterfaceHooks& hooks = form.interfaceHooks;
    // False means either that no user is loaded or that the wizard wasn't accepted; the caller
    // can't tell which.
    hooks.runSetupWizard = [this](QWidget* owner) {
        if (!globalUser)
            return false;
        // setupFileChoice is read when the wizard opens, so a replacement made after attach()
        // still takes effect.
        Setup wizard(
            account, *globalUser, setupFileChoice,
            [this](QWidget* parent) { openPasswordReminder(account, parent); }, owner);
        return wizard.exec() == QDialog::Accepted;
    };
    // Needs a loaded user but not a super node, as the password reminder tests for that itself.
    hooks.guestLogIn = [this](QWidget* owner) {
        if (!globalUser)
            return false;
        return runGuestLogIn(account, *globalUser, owner,
                             [this](QWidget* parent) { openPasswordReminder(account, parent); });
    };
    hooks.cannotConnectDialog = [this](const QString& text, QWidget* owner) {
        CannotConnectSuperNode dialog(account, text, false, owner);
        dialog.exec();
    };
}

// The targets live in the helper's single instance and capture this, so no request may arrive
// after the assembly is gone.
void FrontendAssembly::installShellTargets() {
    ShellRequestTargets& shell = WindowsInterfaceHelper::instance().shellTargets;
    shell.backupSelectedItems = [this](const std::vector<FilePath>& paths, bool topMost) {
        std::vector<BackupsView::ItemToAdd> items;
        for (const FilePath& path : paths) {
            struct stat info {};
            BackupsView::ItemToAdd item;
            item.path = path;
            // stat follows links, so a link to a folder counts as a folder. A path that can't be
            // read, for example one deleted meanwhile, is added as a file.
            item.isFolder = ::stat(path.toUTF8().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            items.push_back(item);
        }
        BackupsView::backupSelectedItems(items, topMost, parts.backupsActions);
    };
    shell.deleteFilesAndDirs = [this](const QStringList& files, const QStringList& dirs, QWidget*,
                                      bool topMost) {
        // The file type is asked of the view at each request, so it follows the view's present
        // setting. The owner argument isn't used.
        BackupsView::deleteFilesAndDirs(toPaths(files), toPaths(dirs), BackupsView::getWFT(), topMost,
                                        parts.backupsActions);
    };
    shell.restoreFilesAndDirs = [this](const QStringList& files, const QStringList& dirs, QWidget* owner,
                                       bool topMost) {
        // No source root is given, as the paths come from the file manager and not from a tree
        // with a root.
        RestoreFiles::restoreFilesAndDirs(owner, toPaths(files), toPaths(dirs), std::nullopt, topMost,
                                          restoreServices());
    };
}

void FrontendAssembly::started(MainForm& form) {
    parts.chat = makeChat(&form);
}

} // namespace Velmora::Frontend
