/*
 * Connects the dialogs and views to the running core. The constructor fills parts with the hooks
 * for buddy properties, version and restore windows; views() adds the tab factory and the dialog
 * openers and passes parts to addViews; installInterface() sets the set-up and log-in hooks and
 * the shell's requests; started() adds the chat once a form exists. The core is reached through
 * global pointers that may still be null, so the hooks that dereference them test them when they
 * run, not when they are made. Many of the lambdas capture this, so the assembly has to outlive
 * whatever holds them.
 */
#include "frontend/FrontendAssembly.h"

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "frontend/AccountDialogs.h"
#include "frontend/AddBackupBuddy2.h"
#include "frontend/BackupsView.h"
#include "frontend/BuddyPropertiesDialog.h"
#include "frontend/CannotConnectSuperNode.h"
#include "frontend/CheckConnectionDialog.h"
#include "frontend/ChooseBackupsTreeView.h"
#include "frontend/ChooseBackupsView.h"
#include "frontend/CleanBackups.h"
#include "frontend/OptionsDialog.h"
#include "frontend/ProgramAccountServices.h"
#include "frontend/ProgramDialogServices.h"
#include "frontend/RecoverVersion.h"
#include "frontend/WindowsInterfaceHelper.h"
#include "platform/Drives.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/VelmoraClass.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"
#include "watch/FileWatcher.h"

#include <QFileDialog>
#include <QVBoxLayout>
#include <mutex>
#include <sys/stat.h>

namespace Velmora::Frontend {

namespace {

// Null until the file watcher exists. The views receive the function itself rather than its
// result, so a view built early still finds the selection later.
BackupSets* liveSets() {
    return fileWatcher ? &fileWatcher->getBackupSets() : nullptr;
}

// The core's state as the file-system lists read it. The views are built before the core starts:
// the live selection is looked up at each question.
class LiveFileSystemListState : public FileSystemListState {
public:
    // Until ready() holds, the answer is false and status is left untouched; the list queries
    // below likewise leave out as it was, and getFileStatus gives 0.
    bool getDirectory(const FilePath& folder, bool allFiles, DirectoryStatus::Status& status) override {
        return ready() && core().getDirectory(folder, allFiles, status);
    }
    void getChildDirectoriesShallow(const FilePath& folder, bool allFiles,
                                    std::vector<DirectoryStatus::Status>& out) override {
        if (ready())
            core().getChildDirectoriesShallow(folder, allFiles, out);
    }
    void getWatchedFilePathsInDirShallow(const FilePath& folder, bool allFiles,
                                         std::map<FilePath, BackedUpLevel>& out) override {
        if (ready())
            core().getWatchedFilePathsInDirShallow(folder, allFiles, out);
    }
    int getFileStatus(const FilePath& folder) override { return ready() ? core().getFileStatus(folder) : 0; }
    bool isChosen(const FilePath& path, bool isFolder) override {
        return ready() && core().isChosen(path, isFolder);
    }

private:
    // Asked from the views' threads too; a state made for an earlier selection is kept, as a
    // caller may still be reading through it.
    CoreFileSystemListState& core() {
        // The lock covers only the lookup and the growth of states; the query itself runs after it
        // is released, so a slow listing on one thread does not hold up the others.
        std::lock_guard<std::mutex> guard(lock);
        BackupSets* sets = liveSets();
        // The states.empty() test matters on the first call: currentSets starts as null, so
        // comparing pointers alone would find no change for a null selection and back() would be
        // called on an empty vector.
        if (states.empty() || sets != currentSets) {
            currentSets = sets;
            states.push_back(std::make_unique<CoreFileSystemListState>(sets));
        }
        // The reference stays good when the vector grows, because each state sits in its own heap
        // object and only the unique_ptr moves.
        return *states.back();
    }
    // The tables of the backed-up state exist once the core has started (the backup manager is
    // made after the database); the views are built before that and list only the disk then.
    static bool ready() { return fileWatcher != nullptr && backupManager != nullptr; }

    // Guards currentSets and states, which have to change together: currentSets is the selection
    // that the last entry of states was made for.
    std::mutex lock;
    BackupSets* currentSets = nullptr;
    std::vector<std::unique_ptr<CoreFileSystemListState>> states;
};

// The choose-backups tree on the set-up wizard's last page.
class ChooseBackupsSetupChoice : public SetupFileChoice {
public:
    // The members are initialised in the order they are declared, and each needs the one before:
    // count is a child of holder, and tree is given both. All three are freed through holder's Qt
    // parent, so the class has no destructor of its own.
    explicit ChooseBackupsSetupChoice(QWidget* parent)
        : holder(new QWidget(parent)), count(new QLabel(holder)),
          tree(new ChooseBackupsTreeView(liveSets, programDialogServices(), count, nullptr, holder)) {
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(tree, 1);
        layout->addWidget(count);
    }
    QWidget* widget() override { return holder; }
    // The documents preselection needs three root folders, handed over in the order the platform
    // lists them; with fewer, the tree is refreshed and nothing is preselected.
    void refreshAndPreselectDocuments() override {
        tree->fullRefresh();
        const std::vector<FilePath> roots = Platform::getTreeRootFolders();
        if (roots.size() >= 3)
            tree->selectDefaultMyDocuments(roots[0], roots[1], roots[2]);
    }
    // The size counting is cancelled first, so that it is no longer wanted by the time the changes
    // are applied.
    void finish() override {
        tree->cancelFileSizeWork();
        tree->applyChanges(true);
    }
    ChooseBackupsTreeView* treeView() const { return tree; }

private:
    QWidget* holder;
    QLabel* count;
    ChooseBackupsTreeView* tree;
};

// Does nothing without a super node, since the dialog takes it by reference. Otherwise it blocks
// until the dialog is closed.
void openPasswordReminder(AccountServices& account, QWidget* owner) {
    if (!superNode)
        return;
    PasswordReminder reminder(account, *superNode, owner);
    reminder.exec();
}

// True only when all five globals are set. Dialogs that dereference several of them ask this once
// before they are built.
bool coreRunning() {
    return globalUser && superNode && backupManager && fileWatcher && velmoraClass;
}

// Keeps order and duplicates: two texts give two paths, and an empty list gives an empty vector.
std::vector<FilePath> toPaths(const QStringList& texts) {
    std::vector<FilePath> paths;
    for (const QString& text : texts)
        paths.emplace_back(text.toStdWString());
    return paths;
}

} // namespace

std::unique_ptr<SetupFileChoice> makeChooseBackupsSetupChoice(QWidget* parent) {
    return std::make_unique<ChooseBackupsSetupChoice>(parent);
}

// listing is built on *listState, so listState has to stay declared before it in the class;
// members are initialised in declaration order, not in the order written here.
FrontendAssembly::FrontendAssembly()
    : setupFileChoice(makeChooseBackupsSetupChoice), account(programAccountServices()),
      listState(std::make_unique<LiveFileSystemListState>()),
      listing(std::make_unique<FileSystemBackupsListing>(*listState)) {
    parts.backupsListing = listing.get();
    // The manager is tested on each call because its collection is read to build the dialog;
    // before the core has started, a request for the properties is simply dropped.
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
        // Without a backup manager, out stays as the caller passed it, so no locations are added.
        services.locationsForVersion = [](const WatchedFile& wf, uint32_t version,
                                          std::map<std::string, uint32_t>& out) {
            if (backupManager)
                backupManager->getBackupLocationsForVersion(wf, version, out);
        };
        // Qt returns a null string when the user cancels the file dialog, and that is passed on
        // unchanged.
        services.chooseTarget = [](QWidget* parent, const QString& startName) {
            return QFileDialog::getSaveFileName(parent, QStringLiteral("Save Version"), startName);
        };
        RecoverVersion dialog(services);
        dialog.ShowDialog(WindowsInterfaceHelper::instance().getWindowToShowFrom(), file, type);
    };
    // An empty source root becomes nullopt, so the restore code can tell "no root given" from a
    // real path. The false stands where the shell's restore request below passes its topMost, so a
    // window opened from here is not kept on top.
    parts.backupsActions.restoreWindow = [this](const std::vector<FilePath>& files,
                                                const std::vector<FilePath>& dirs,
                                                const FilePath& sourceRoot) {
        RestoreFiles::restoreFilesAndDirs(
            WindowsInterfaceHelper::instance().getWindowToShowFrom(), files, dirs,
            sourceRoot.empty() ? std::nullopt : std::optional<QString>(QString::fromStdWString(sourceRoot)),
            false, restoreServices());
    };
}

FrontendAssembly::~FrontendAssembly() = default;

// The result holds plain pointers to engine and listState, so it must not be used after the
// assembly is gone. The const_cast is needed because engine is const inside this const method
// while the services take a pointer they can change it through.
RestoreServices FrontendAssembly::restoreServices() const {
    RestoreServices services;
    services.dialogs = programDialogServices();
    services.engine = const_cast<CoreRestoreEngine*>(&engine);
    services.state = listState.get();
    return services;
}

// guestMode is stored first because addViews receives parts further down. addBuddyDialog also has
// to be set before that call, while the hooks after it are simply filled in before the return.
MainFormViews FrontendAssembly::views(bool guestMode) {
    parts.guestMode = guestMode;
    MainFormViews views;
    // Makes only the two tabs named here; null is the answer for any other tab. The main form is
    // looked up when the callback runs, as it may not exist while the view is being made.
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
    // qobject_cast gives null for a view of another class, so selecting a different tab does
    // nothing here, while each selection of the choose-backups tab reads the tree afresh.
    views.tabSelected = [](TabType, QWidget* view) {
        if (auto* choose = qobject_cast<ChooseBackupsView*>(view))
            choose->fullRefresh();
    };
    views.directoriesChanged = [](TabType, QWidget* view, const QStringList& folders) {
        if (auto* restore = qobject_cast<RestoreFiles*>(view))
            restore->directoriesChanged(toPaths(folders));
    };
    // The buddy strip's "Add Buddy" takes this hook when the views are added.
    views.addBuddyDialog = [this](QWidget* owner) {
        if (!coreRunning())
            return;
        // Each round builds a new wizard, so nothing typed for one buddy carries over to the next.
        // The flag is copied out because the wizard is already destroyed when the loop condition
        // is evaluated.
        bool again = false;
        do {
            AddBackupBuddy2 wizard(
                account,
                AddBackupBuddy2::Core::of(*superNode, *backupManager, globalUser->getUniqueID().toString()),
                owner);
            wizard.exec();
            again = wizard.AddAnother;
        } while (again);
    };
    addViews(views, parts);
    // The hooks are installed before the interface is handed over, so its receiver gets it
    // complete.
    views.makeInterface = [this] {
        auto ui = std::make_unique<WindowsInterface>();
        installInterface(*ui);
        return ui;
    };
    // The misc settings get their own test because coreRunning() covers only the object that hands
    // them out. A guest gets ALL_NETWORK and false for the next argument, a normal user ALL and
    // true.
    views.optionsDialog = [this](QWidget* owner, bool guest) {
        if (!coreRunning() || !velmoraClass->getMiscSettings())
            return;
        OptionsDialog dialog(account,
                             OptionsDialog::Core::of(*globalUser, *fileWatcher,
                                                     *velmoraClass->getMiscSettings(), *backupManager),
                             guest ? OptionsDialog::Show::ALL_NETWORK : OptionsDialog::Show::ALL, !guest,
                             owner);
        // The user is saved only after the dialog was accepted; && skips saveUser on cancel. A
        // failed save is logged and the dialog still closes.
        if (dialog.exec() == QDialog::Accepted && !velmoraClass->saveUser(USER_FILEPATH))
            LOG_WARNING("The changed options could not be saved");
    };
    views.connectionCheckDialog = [this](QWidget* owner) {
        if (!coreRunning())
            return;
        CheckConnectionDialog dialog(account, CheckConnectionDialog::Steps::of(*backupManager, *superNode),
                                     owner);
        dialog.exec();
    };
    // Only the backup manager is needed here, so this works without the rest of coreRunning().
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

// The first three hooks belong to ui, but the shell targets are set on the shared helper instance:
// a second call replaces them there, whichever ui it was given.
void FrontendAssembly::installInterface(WindowsInterface& ui) {
    // True only when the wizard was accepted; a cancelled wizard and a missing user both give
    // false.
    ui.hooks.runSetupWizard = [this](QWidget* owner) {
        if (!globalUser)
            return false;
        Setup wizard(
            account, *globalUser, setupFileChoice,
            [this](QWidget* parent) { openPasswordReminder(account, parent); }, owner);
        return wizard.exec() == QDialog::Accepted;
    };
    ui.hooks.guestLogIn = [this](QWidget* owner) {
        if (!globalUser)
            return false;
        return runGuestLogIn(account, *globalUser, owner,
                             [this](QWidget* parent) { openPasswordReminder(account, parent); });
    };
    ui.hooks.cannotConnectDialog = [this](const QString& text, QWidget* owner) {
        CannotConnectSuperNode dialog(account, text, false, owner);
        dialog.exec();
    };
    ShellRequestTargets& shell = WindowsInterfaceHelper::instance().shellTargets;
    shell.backupSelectedItems = [this](const std::vector<FilePath>& paths, bool topMost) {
        std::vector<BackupsView::ItemToAdd> items;
        for (const FilePath& path : paths) {
            struct stat info {};
            BackupsView::ItemToAdd item;
            item.path = path;
            // stat follows links, so a link to a folder counts as a folder. When stat fails, &&
            // stops before info is read and the item is treated as a file.
            item.isFolder = ::stat(path.toUTF8().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            items.push_back(item);
        }
        BackupsView::backupSelectedItems(items, topMost, parts.backupsActions);
    };
    // The owner widget is not used. The file type from getWFT() is read when the request arrives,
    // so it is the one in force at that moment.
    shell.deleteFilesAndDirs = [this](const QStringList& files, const QStringList& dirs, QWidget*,
                                      bool topMost) {
        BackupsView::deleteFilesAndDirs(toPaths(files), toPaths(dirs), BackupsView::getWFT(), topMost,
                                        parts.backupsActions);
    };
    shell.restoreFilesAndDirs = [this](const QStringList& files, const QStringList& dirs, QWidget* owner,
                                       bool topMost) {
        RestoreFiles::restoreFilesAndDirs(owner, toPaths(files), toPaths(dirs), std::nullopt, topMost,
                                          restoreServices());
    };
}

// The chat is the one part that needs the form itself, so it cannot be made in the constructor or
// in views().
void FrontendAssembly::started(MainForm& form) {
    parts.chat = makeChat(&form);
}

} // namespace Velmora::Frontend
