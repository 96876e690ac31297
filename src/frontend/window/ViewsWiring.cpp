/*
 * Fills the main window's hooks with functions that build, refresh and connect the real views. For
 * creating a tab, selecting it and changed folders, the new hook handles its own views and passes
 * the rest to the hook that was there before; the buddy strip, about box and activity hooks are
 * replaced outright. Most of the new hooks hold a reference to the shared parts and read them when
 * they run, so a part such as the chat may be filled in after addViews. The chat client itself is
 * built separately from the loaded user.
 */
#include "frontend/window/ViewsWiring.h"

#include "backup/UserInterface.h"
#include "frontend/dialogs/AboutDialog.h"
#include "frontend/views/ActivityForm.h"
#include "frontend/views/BackupsView.h"
#include "frontend/views/HomePanel.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"

namespace Velmora::Frontend {

namespace {

// The home panel's requests go to the main window that hosts it, found when the user acts.
void connectHomePanel(HomePanel& home) {
    // Wraps an action into a slot that looks up the hosting window at the moment of the signal. If
    // the panel's window is no MainForm, the request is dropped. The reference to home is valid
    // because home is both sender and context, so the connection ends with it.
    auto onForm = [&home](auto action) {
        return [&home, action] {
            if (auto* form = qobject_cast<MainForm*>(home.window()))
                action(*form);
        };
    };
    QObject::connect(&home, &HomePanel::chooseBackups, &home,
                     onForm([](MainForm& form) { form.activateTab(TabType::CHOOSE_BACKUPS); }));
    QObject::connect(&home, &HomePanel::browseBackups, &home,
                     onForm([](MainForm& form) { form.activateTab(TabType::BACKUP_STATUS); }));
    QObject::connect(&home, &HomePanel::addBuddies, &home,
                     onForm([](MainForm& form) { form.showAddBuddyDialog(); }));
    QObject::connect(&home, &HomePanel::increaseBackupSpace, &home,
                     onForm([](MainForm& form) { form.showIncreaseBackupSpaceOption(); }));
    QObject::connect(&home, &HomePanel::changeBandwidthThrottle, &home,
                     onForm([](MainForm& form) { form.showChangeBandwidthThrottleOptions(); }));
    QObject::connect(&home, &HomePanel::resumeBackups, &home, onForm([&home](MainForm& form) {
        form.pauseOrResumeWork();
        // The line shows the resumed state at once, not at the next status tick.
        home.refreshData(false);
    }));
}

} // namespace

void addViews(MainFormViews& views, ViewsWiring& parts) {
    // The old hook is copied before it is overwritten; calling views.createView from inside the
    // new one would call itself without end.
    auto previousCreate = views.createView;
    views.createView = [&parts, previousCreate](TabType tab, QWidget* parent) -> QWidget* {
        if (tab == TabType::HOME) {
            auto* home = new HomePanel(&parts.homeSource, parent);
            connectHomePanel(*home);
            return home;
        }
        if (tab == TabType::BACKUP_STATUS && parts.backupsListing) {
            // Read when the tab is built, so a user loaded after addViews still counts. Without a
            // user the view gets 2.
            const uint32_t ideal = globalUser ? static_cast<uint32_t>(globalUser->getIdealBackupScore()) : 2;
            return new BackupsView(parts.backupsListing, &parts.backupsActions, parts.guestMode, ideal,
                                   parent);
        }
        return previousCreate ? previousCreate(tab, parent) : nullptr;
    };
    auto previousSelected = views.tabSelected;
    views.tabSelected = [previousSelected](TabType tab, QWidget* view) {
        // The view's type decides, not the tab: a placeholder on the HOME or BACKUP_STATUS tab, or
        // a null view, fails both casts and goes to the earlier hook.
        if (auto* home = qobject_cast<HomePanel*>(view))
            home->refreshData(true);
        else if (auto* backups = qobject_cast<BackupsView*>(view))
            backups->refresh();
        else if (previousSelected)
            previousSelected(tab, view);
    };
    auto previousChanged = views.directoriesChanged;
    views.directoriesChanged = [previousChanged](TabType tab, QWidget* view, const QStringList& folders) {
        if (auto* backups = qobject_cast<BackupsView*>(view)) {
            std::vector<FilePath> paths;
            for (const QString& folder : folders)
                paths.emplace_back(folder.toStdWString());
            backups->directoriesChanged(paths);
        } else if (previousChanged) {
            previousChanged(tab, view, folders);
        }
    };
    // Taken here by copy, so an addBuddyDialog set after addViews doesn't reach the strip.
    auto addBuddy = views.addBuddyDialog;
    views.createBuddyView = [&parts, addBuddy](QWidget* parent) -> QWidget* {
        auto* strip = new BuddyView(&parts.buddyLocations, parent);
        strip->startChat = [&parts](const std::string& buddy) {
            // Tested at the click: until the chat has been made, the request does nothing.
            if (parts.chat)
                parts.chat->StartChat(buddy);
        };
        // The strip owns this function, so the captured pointer lives as long as the function
        // does. The owner window is asked for at the click.
        if (addBuddy)
            strip->addLocationDialog = [addBuddy, strip] { addBuddy(strip->window()); };
        strip->propertiesDialog = [&parts](const UniqueID& id) {
            if (parts.buddyProperties)
                parts.buddyProperties(id);
        };
        return strip;
    };
    views.refreshBuddyList = [](QWidget* view) {
        if (auto* strip = qobject_cast<BuddyView*>(view))
            strip->update();
    };
    views.aboutDialog = [](QWidget* owner) {
        // exec runs its own event loop, in which the main window may be destroyed. QPointer then
        // turns null and the debug menu request is dropped; it is null from the start when owner
        // is no MainForm.
        QPointer<MainForm> form = qobject_cast<MainForm*>(owner);
        AboutDialog about(
            [form] {
                if (form)
                    form->showDebugMenu();
            },
            owner);
        about.exec();
    };
    views.activityForm = [](QWidget* owner) {
        if (userInterface)
            ActivityForm::showOrActivate(userInterface, owner);
    };
}

std::unique_ptr<JabberChat> makeChat(QWidget* owner) {
    if (!globalUser)
        return nullptr;
    const ChatServerAddress server = ChatServerAddress::parse(CHAT_SERVER_ADDRESS);
    std::string proxyHost;
    int proxyPort = 0;
    // The proxy is looked up for the chat server's own address. When there is none, the host is
    // emptied so that nothing the call may have left in it reaches the client.
    if (!globalUser->getHttpProxy("https://" + server.host + ":" + std::to_string(server.port), proxyHost,
                                  proxyPort))
        proxyHost.clear();
    // On a first start the password arrives with the first handshake, after the window is up.
    return std::make_unique<JabberChat>(
        owner, globalUser->getUniqueID().toString(),
        [] { return globalUser ? globalUser->getChatPassword() : std::string(); }, CHAT_SERVER_ADDRESS,
        proxyHost, proxyPort, SSL_CERT_PEM_FILE.toUTF8());
}

} // namespace Velmora::Frontend
