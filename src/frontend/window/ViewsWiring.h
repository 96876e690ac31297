#pragma once
// Puts the home panel, the backups view, the buddy strip, the about box, the activity window and
// the buddy chat into the main window's hooks. The parts the views read live in ViewsWiring, which
// must outlive the main window; hooks already set for other tabs and dialogs are kept.

#include "frontend/chat/JabberChat.h"
#include "frontend/views/BackupsViewSources.h"
#include "frontend/views/BuddyView.h"
#include "frontend/views/HomeStatusSource.h"
#include "frontend/window/MainForm.h"

#include <memory>

namespace Velmora::Frontend {

struct ViewsWiring {
    CoreHomeStatusSource homeSource;
    BuddyLocations buddyLocations;
    BackupsViewActions backupsActions;
    // The backups view's listing (the choose-backups tree's file-system list); without one the
    // tab keeps its placeholder.
    BackupsListing* backupsListing = nullptr;
    bool guestMode = false;
    // The buddy properties dialog, when its owner provides one.
    std::function<void(const UniqueID&)> buddyProperties;
    // Made by makeChat once the user is loaded; the buddy strip's "Chat" uses it.
    std::unique_ptr<JabberChat> chat;
};

void addViews(MainFormViews& views, ViewsWiring& parts);

// The chat client of the loaded user: its id, its chat password, CHAT_SERVER_ADDRESS, the proxy
// the user's settings give for the chat server, and the program's CA file. Null without a user.
std::unique_ptr<JabberChat> makeChat(QWidget* owner);

} // namespace Velmora::Frontend
