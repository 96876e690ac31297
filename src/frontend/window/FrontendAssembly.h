#pragma once
// Joins the parts of the front end into the one program: the views and the dialogs fill the main
// window's hooks and the bridge's hooks, the dialogs get the program window's services, and the
// file manager's requests reach the backups view's operations. One FrontendAssembly per program;
// it must outlive the main window.

#include "frontend/dialogs/RestoreFiles.h"
#include "frontend/dialogs/Setup.h"
#include "frontend/window/CoreAdapters.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/ViewsWiring.h"

#include <memory>

namespace Velmora::Frontend {

class AccountServices;

class FrontendAssembly {
public:
    FrontendAssembly();
    ~FrontendAssembly();
    FrontendAssembly(const FrontendAssembly&) = delete;
    FrontendAssembly& operator=(const FrontendAssembly&) = delete;

    // The hooks of a main window about to be built; the bridge it makes at its start answers the
    // core's drive questions and hands the file manager's requests to the backups view.
    MainFormViews views(bool guestMode);
    // The bridge's dialogs for the built window: the set-up wizard, the guest log-in and the
    // cannot-connect dialog.
    void attach(MainForm& form);
    // The file manager's requests to the backups view's operations.
    void installShellTargets();
    // Once the main window runs: the chat of the loaded user.
    void started(MainForm& form);

    // The set-up wizard's file choice; by default the choose-backups tree. Tests may replace it.
    SetupFileChoiceFactory setupFileChoice;

    ViewsWiring parts;
    AccountServices& account;
    RestoreServices restoreServices() const;

private:
    std::unique_ptr<FileSystemListState> listState;
    CoreRestoreEngine engine;
    std::unique_ptr<FileSystemBackupsListing> listing;
};

// The choose-backups tree as the set-up wizard's last page.
std::unique_ptr<SetupFileChoice> makeChooseBackupsSetupChoice(QWidget* parent);

} // namespace Velmora::Frontend
