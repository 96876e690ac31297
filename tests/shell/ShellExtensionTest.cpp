// The built extension module in the test harness, against the test server on the socket where
// the program serves: emblems per state, the menu for each kind of selection, the commands'
// path sets, cancelled updates and change notices. Each test runs in a process of its own under
// ctest, since the module's client (back-off, switch cache) lives as long as the process.

#include "NautilusHarness.h"
#include "ShellProgram.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Velmora::Testing;

namespace {

// The module reads its switch file under g_get_user_config_dir(), which GLib fixes at its first
// use: one folder for the whole process.
const std::string& configFolder() {
    static const std::string folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-shell-config-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        // The process's folder goes with the process, so that runs leave nothing in /tmp. The
        // path outlives every static it could be destroyed with.
        static const std::string* const removed = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*removed, ignored);
        });
        return pattern;
    }();
    return folder;
}

void writeSwitches(const std::string& content) {
    std::filesystem::create_directories(configFolder() + "/Corvane");
    FILE* file = std::fopen((configFolder() + "/Corvane/shell.conf").c_str(), "w");
    std::fputs(content.c_str(), file);
    std::fclose(file);
}

void removeSwitches() {
    std::filesystem::remove(configFolder() + "/Corvane/shell.conf");
}

class ShellExtension : public ::testing::Test {
protected:
    void SetUp() override {
        // The module's connection, back-off and switch cache outlive a test; ctest runs each test
        // in a process of its own.
        if (UNDER_THREAD_SANITIZER)
            GTEST_SKIP() << "GLib's locks (main context, sources) are invisible to ThreadSanitizer";
        static int testsInProcess = 0;
        if (++testsInProcess > 1)
            GTEST_SKIP() << "runs only as the first extension test of its process (as ctest runs it)";
        configFolder();
        removeSwitches();
        setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
        extension = &loadExtension(CORVANE_NAUTILUS_MODULE);
    }
    void TearDown() override {
        removeSwitches();
        dropItems();
    }

    void serve() { server = std::make_unique<TestShellServer>(shellSocketPath(runtime.str())); }

    std::string local(const std::string& name) const { return files.str() + "/" + name; }

    std::vector<MenuEntry> fileMenu(const std::vector<FakeItem>& selection) {
        GList* list = nullptr;
        for (const FakeItem& item : selection)
            list = g_list_append(list, item.info);
        GList* menu = nautilus_menu_provider_get_file_items(extension->menu(), list);
        g_list_free(list);
        std::vector<MenuEntry> entries = describe(menu);
        lastMenu.reset(menu);
        return entries;
    }

    // Activates the named item of the last menu.
    void activate(const std::string& name) {
        for (GList* entry = lastMenu.get(); entry; entry = entry->next) {
            char* itemName = nullptr;
            g_object_get(entry->data, "name", &itemName, nullptr);
            bool match = name == itemName;
            g_free(itemName);
            if (match) {
                nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(entry->data));
                return;
            }
        }
        ADD_FAILURE() << "no menu item " << name;
    }

    struct MenuDeleter {
        void operator()(GList* list) const { nautilus_menu_item_list_free(list); }
    };

    TempDir runtime;
    TempDir files;
    LoadedExtension* extension = nullptr;
    std::unique_ptr<TestShellServer> server;
    std::unique_ptr<GList, MenuDeleter> lastMenu;
};

const MenuEntry ADD{"Corvane::add", "Backup with Corvane", "Backup the selected items using Corvane"};
const MenuEntry REMOVE{"Corvane::remove", "Remove from Corvane", "Remove the selected backups from Corvane"};
const MenuEntry ROLLBACK{"Corvane::rollback", "Roll-back using Corvane",
                         "Roll-back the selected item(s) to an older backed up version"};
const MenuEntry START{"Corvane::start", "Corvane not running - start now",
                      "Corvane isn't currently running; start it now"};
// The file manager keys both menus' actions by name: the background's items have names of their own.
MenuEntry inBackground(MenuEntry entry) {
    entry.name = "Corvane::background-" + entry.name.substr(std::string("Corvane::").size());
    return entry;
}

TEST_F(ShellExtension, EachStateGivesItsEmblemAndEveryUpdateCompletes) {
    serve();
    struct Case {
        const char* name;
        int status;
        std::vector<std::string> emblems;
    };
    const Case cases[] = {
        {"unmanaged", 0, {}},
        {"fully", 1, {"corvane-full"}},
        {"minimally", 2, {"corvane-minimal"}},
        {"not backed up", 3, {"corvane-not"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeItem item = makeLocalItem(local(c.name));
        server->setStatus(local(c.name), c.status);
        EXPECT_EQ(updateAndWait(*extension, item), c.emblems);
        EXPECT_EQ(item.completions(), 1);
    }
    EXPECT_EQ(server->requests().size(), 4u);

    // An item without a local path is done at once, without a request.
    FakeItem remote = makeUriItem("http://example.invalid/file");
    NautilusOperationHandle* handle = nullptr;
    EXPECT_EQ(startUpdate(*extension, remote, &handle), NAUTILUS_OPERATION_COMPLETE);
    EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(ShellExtension, ACancelledUpdateIsDropped) {
    serve();
    server->setStatus(local("first"), 1);
    server->setStatus(local("second"), 3);
    FakeItem first = makeLocalItem(local("first"));
    FakeItem second = makeLocalItem(local("second"));

    server->holdReplies(true);
    NautilusOperationHandle* handle = nullptr;
    ASSERT_EQ(startUpdate(*extension, first, &handle), NAUTILUS_OPERATION_IN_PROGRESS);
    ASSERT_NE(handle, nullptr);
    nautilus_info_provider_cancel_update(extension->info(), handle);
    server->holdReplies(false);

    // One worker answers in order, and completions run on the main context in order: once the
    // second item is done, the first one's answer has been dealt with.
    EXPECT_EQ(updateAndWait(*extension, second), std::vector<std::string>{"corvane-not"});
    EXPECT_TRUE(first.emblems().empty());
    EXPECT_EQ(first.completions(), 0);
}

TEST_F(ShellExtension, TheMenuFollowsTheSelectionAndTheSwitches) {
    serve();
    for (const char* name : {"a", "b", "c", "folder"})
        std::filesystem::create_directories(local(name));
    server->setStatus(local("a"), 1);
    server->setStatus(local("b"), 0);
    server->setStatus(local("c"), 2);
    FakeItem a = makeLocalItem(local("a"));
    FakeItem b = makeLocalItem(local("b"));
    FakeItem c = makeLocalItem(local("c"));
    FakeItem remote = makeUriItem("http://example.invalid/file");

    // One unmanaged item offers only the back-up; the status questions stop at it.
    size_t before = server->requests().size();
    EXPECT_EQ(fileMenu({c, b, a}), std::vector<MenuEntry>{ADD});
    auto asked = server->requests();
    ASSERT_EQ(asked.size() - before, 2u);
    EXPECT_EQ(asked[before].paths, std::vector<std::string>{local("a")});
    EXPECT_EQ(asked[before + 1].paths, std::vector<std::string>{local("b")});

    // Every item managed: remove and roll back, with their tips.
    EXPECT_EQ(fileMenu({c, a, remote}), (std::vector<MenuEntry>{REMOVE, ROLLBACK}));

    // Only items without a local path: no menu, no question.
    before = server->requests().size();
    EXPECT_TRUE(fileMenu({remote}).empty());
    EXPECT_EQ(server->requests().size(), before);

    // The background acts on the folder shown.
    server->setStatus(local("folder"), 3);
    FakeItem folder = makeLocalItem(local("folder"), true);
    GList* background = nautilus_menu_provider_get_background_items(extension->menu(), folder.info);
    EXPECT_EQ(describe(background), (std::vector<MenuEntry>{inBackground(REMOVE), inBackground(ROLLBACK)}));
    nautilus_menu_item_list_free(background);

    // Overlays off: every status is 0, so any selection offers the back-up and gets no emblem.
    writeSwitches("[Corvane]\nDisableIconOverlays=\n");
    EXPECT_TRUE(eventually([&] { return fileMenu({a, c}) == std::vector<MenuEntry>{ADD}; }));
    EXPECT_TRUE(updateAndWait(*extension, a).empty());

    // Menu off: nothing, for items and for the background.
    writeSwitches("[Corvane]\nDisableContextMenu=\n");
    EXPECT_TRUE(eventually([&] { return fileMenu({a}).empty(); }));
    EXPECT_EQ(nautilus_menu_provider_get_background_items(extension->menu(), folder.info), nullptr);

    // The program gone: once the open connection has failed, the menu offers the start.
    removeSwitches();
    server.reset();
    EXPECT_TRUE(eventually([&] { return fileMenu({a}) == std::vector<MenuEntry>{START}; }));
}

TEST_F(ShellExtension, CommandsHandTheSortedPathSetToTheProgram) {
    serve();
    server->setStatus(local("x"), 1);
    server->setStatus(local("y"), 3);
    FakeItem x = makeLocalItem(local("x"));
    FakeItem y = makeLocalItem(local("y"));
    FakeItem remote = makeUriItem("http://example.invalid/file");
    FakeItem unmanaged = makeLocalItem(local("z"));

    struct Case {
        std::vector<FakeItem> selection;
        const char* item;
        int code;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {{y, x, y, remote}, "Corvane::remove", 2, {local("x"), local("y")}},
        {{y, x}, "Corvane::rollback", 3, {local("x"), local("y")}},
        {{unmanaged, x}, "Corvane::add", 1, {local("x"), local("z")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        auto commands = [&] {
            std::vector<ShellRequest> found;
            for (const ShellRequest& request : server->requests())
                if (request.code != 0)
                    found.push_back(request);
            return found;
        };
        size_t before = commands().size();
        fileMenu(c.selection);
        activate(c.item);
        ASSERT_TRUE(eventually([&] { return commands().size() == before + 1; }));
        EXPECT_EQ(commands().back().code, c.code);
        EXPECT_EQ(commands().back().paths, c.paths);
    }
}

TEST_F(ShellExtension, NoticesInvalidateTheirItemsAndEverythingAfterAReconnect) {
    serve();
    NoticeSender notices(shellSocketPath(runtime.str(), ".events"));
    auto awaitNotices = [&] { return runUntil([&] { return notices.tryAccept(); }); };
    FakeItem a = makeLocalItem(local("a"));
    FakeItem b = makeLocalItem(local("b"));
    FakeItem c = makeLocalItem(local("c"));
    FakeItem never = makeLocalItem(local("never shown"));
    server->setStatus(local("a"), 1);
    updateAndWait(*extension, a);
    updateAndWait(*extension, b);
    updateAndWait(*extension, c);
    ASSERT_TRUE(awaitNotices()) << "a request's connection opens the notices";

    EXPECT_TRUE(notices.send(local("a") + std::string(1, '\0') + local("unknown") + std::string(1, '\0')));
    EXPECT_TRUE(runUntil([&] { return a.invalidations() == 1; }));
    EXPECT_EQ(b.invalidations(), 0);

    EXPECT_TRUE(notices.send(std::string(1, '\0')));
    EXPECT_TRUE(runUntil([&] { return b.invalidations() == 1 && c.invalidations() == 1; }));
    EXPECT_EQ(a.invalidations(), 2);
    EXPECT_EQ(never.invalidations(), 0) << "only items the extension answered for";

    // The program restarts: what was shown is asked again as soon as it has gone, and the notices
    // sent meanwhile are lost, so a new connection refreshes every item shown once more.
    notices.dropConnection();
    server.reset();
    EXPECT_TRUE(runUntil([&] { return b.invalidations() == 2 && c.invalidations() == 2; }));
    serve();
    updateAndWait(*extension, a); // notices the old connection is gone and connects to the new program
    ASSERT_TRUE(awaitNotices());
    EXPECT_TRUE(runUntil([&] { return b.invalidations() == 3 && c.invalidations() == 3; }));
    EXPECT_EQ(never.invalidations(), 0);
}

// The program ends between two menus (its sockets close, the extension's connection stays open
// until it is used): the next menu is the start command, not an unmanaged item's "Backup with
// Corvane"; the emblems shown are asked again and show nothing while nothing answers; once the
// program serves again they come back without the user doing anything, and each command's label
// runs that command.
TEST_F(ShellExtension, AProgramThatEndsBetweenTwoMenusIsNoticedByMenusAndEmblems) {
    serve();
    auto notices = std::make_unique<NoticeSender>(shellSocketPath(runtime.str(), ".events"));
    FakeItem x = makeLocalItem(local("x"));
    server->setStatus(local("x"), 1);
    // The emblems an update added.
    auto update = [&] {
        const size_t before = x.emblems().size();
        const std::vector<std::string> all = updateAndWait(*extension, x);
        return std::vector<std::string>(all.begin() + before, all.end());
    };
    EXPECT_EQ(update(), std::vector<std::string>{"corvane-full"});
    ASSERT_TRUE(runUntil([&] { return notices->tryAccept(); }));
    EXPECT_EQ(fileMenu({x}), (std::vector<MenuEntry>{REMOVE, ROLLBACK}));

    // The program ends.
    notices.reset();
    server.reset();
    EXPECT_TRUE(runUntil([&] { return x.invalidations() == 1; })) << "the emblem shown is not current";
    EXPECT_EQ(update(), std::vector<std::string>{});
    EXPECT_EQ(fileMenu({x}), std::vector<MenuEntry>{START});
    EXPECT_EQ(fileMenu({x}), std::vector<MenuEntry>{START}) << "the same menu when it is built again";

    // The program serves again: its emblems come back, and the menu's commands reach it.
    serve();
    server->setStatus(local("x"), 2);
    notices = std::make_unique<NoticeSender>(shellSocketPath(runtime.str(), ".events"));
    EXPECT_TRUE(runUntil([&] { return notices->tryAccept(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(runUntil([&] { return x.invalidations() == 2; }));
    EXPECT_EQ(update(), std::vector<std::string>{"corvane-minimal"});
    EXPECT_EQ(fileMenu({x}), (std::vector<MenuEntry>{REMOVE, ROLLBACK}));
    activate(REMOVE.name);
    EXPECT_TRUE(eventually([&] {
        for (const ShellRequest& request : server->requests())
            if (request.code == 2)
                return request.paths == std::vector<std::string>{local("x")};
        return false;
    }));
}

TEST(ShellModule, ExportsOnlyItsEntryPoints) {
    std::string command = std::string("nm -D --defined-only '") + CORVANE_NAUTILUS_MODULE + "'";
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, output)) {
        std::string text(line);
        auto last = text.find_last_of(' ');
        std::string name = text.substr(last + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        char kind = last >= 1 ? text[last - 1] : '?';
        if (kind != 'A')
            symbols.push_back(name);
    }
    ASSERT_EQ(pclose(output), 0);
    std::sort(symbols.begin(), symbols.end());
    EXPECT_EQ(symbols, (std::vector<std::string>{"nautilus_module_initialize", "nautilus_module_list_types",
                                                 "nautilus_module_shutdown"}));
}

} // namespace
