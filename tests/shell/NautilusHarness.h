#pragma once
// The file manager's side of the extension, as small as the extension needs it: the built module
// is dlopen'ed and registered through a GTypeModule of the test's own, items are fake
// NautilusFileInfo objects served to nautilus_file_info_lookup through nautilus_file_info_getter,
// and completions arrive on the default main context, which the test runs.

#include <chrono>
#include <functional>
#include <nautilus-extension.h>
#include <string>
#include <vector>

namespace Velmora::Testing {

// One item as the file manager shows it. Owned by the test (a reference of its own).
struct FakeItem {
    NautilusFileInfo* info = nullptr;
    std::vector<std::string> emblems() const;
    int invalidations() const;
    int completions() const; // update_complete calls for this item
    std::string uri() const;
};

// Makes an item for a local path, or for any URI (non-local items have no path).
FakeItem makeLocalItem(const std::string& path, bool directory = false);
FakeItem makeUriItem(const std::string& uri);
// Drops every item (their references and the look-up table).
void dropItems();

// A loaded extension module.
struct LoadedExtension {
    GType type = 0;
    GObject* provider = nullptr; // one instance of the extension's type
    NautilusInfoProvider* info() const { return NAUTILUS_INFO_PROVIDER(provider); }
    NautilusMenuProvider* menu() const { return NAUTILUS_MENU_PROVIDER(provider); }
};

// Loads the module at path once per process (later calls return the same one).
LoadedExtension& loadExtension(const std::string& path);

// Runs the default main context until the condition holds or the limit passes.
bool runUntil(const std::function<bool()>& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// update_file_info for the item; returns the operation's immediate result and its handle.
NautilusOperationResult startUpdate(const LoadedExtension& extension, FakeItem& item,
                                    NautilusOperationHandle** handle);
// update_file_info and, when it is in progress, runs the main context until it completes; the
// item's emblems afterwards.
std::vector<std::string> updateAndWait(const LoadedExtension& extension, FakeItem& item);

// A menu item's name, label and tip.
struct MenuEntry {
    std::string name;
    std::string label;
    std::string tip;
    bool operator==(const MenuEntry&) const = default;
};
std::vector<MenuEntry> describe(GList* items);

} // namespace Velmora::Testing
