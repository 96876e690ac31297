// The built extension module in the test harness against the program's own socket service: the
// real LocalService answering from a real watched-files database and backup sets, and handing the
// menu's commands to the program's user interface.

#include "NautilusHarness.h"
#include "backup/LocalService.h"
#include "backup/UserInterface.h"
#include "platform/NamedPipe.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"
#include "support/ShellRequestFakes.h"
#include "support/TempDir.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/BackupSets.h"
#include "watch/WatchedFile.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace Velmora;
using namespace Velmora::Testing;

namespace {

// Each test gets its own folders, backup set, recording user interface and running service, and
// talks to that service through the loaded extension. Only "set" is added to the backup sets;
// "outside" exists for files that are not managed.
class ShellRealService : public ::testing::Test {
protected:
    void SetUp() override {
        if (UNDER_THREAD_SANITIZER)
            GTEST_SKIP() << "GLib's locks (main context, sources) are invisible to ThreadSanitizer";
        // The count is kept per process, so when several of these tests share one process, those
        // after the first are skipped before they touch the environment.
        static int testsInProcess = 0;
        if (++testsInProcess > 1)
            GTEST_SKIP() << "runs only as the first extension test of its process (as ctest runs it)";
        // Set before the service starts and the extension is loaded, so that both run with the
        // temporary folder in their environment.
        setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
        std::filesystem::create_directories(files.path() / "set/folder");
        std::filesystem::create_directories(files.path() / "outside");
        auto changes = sets.makeChanges();
        ASSERT_EQ(changes.addDir(FilePath(path("set"))), BackupSets::AR_ADDED);
        changes.applyChanges(false, nullptr);
        service.start();
        const std::string socket = Platform::getPipePath().toUTF8();
        // The extension is loaded only once a connection succeeds, so no test can begin before the
        // socket listens. Every attempt uses a new client socket and closes it again.
        ASSERT_TRUE(eventually([&] {
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copying at most one byte less than the array holds keeps the last byte of the zeroed
            // address as terminator.
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            const bool up = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(client);
            return up;
        }));
        extension = &loadExtension(CORVANE_NAUTILUS_MODULE);
    }
    // GoogleTest also calls this after a skip or a fatal failure in SetUp, so stop() can be
    // reached without start() having run.
    void TearDown() override {
        dropItems();
        service.stop();
    }

    std::string path(const std::string& relative) const { return (files.path() / relative).string(); }
    // A file of the set with a watched-file record of the level.
    void watched(const std::string& relative, BackedUpLevel level) {
        files.write(relative, "content");
        WatchedFile::insert(FilePath(path(relative)), TimeStamp(1000), level, WatchedFile::RS_LIVE);
    }

    // The order of the members matters: they are destroyed in reverse, so the service goes before
    // the sets and the user interface whose addresses it was given, and the sets go before fs.
    WatchedFilesDatabase db;
    TempDir runtime;
    TempDir files;
    Testing::QuietFS fs;
    BackupSets sets{&fs};
    Testing::RecordingShellInterface ui;
    LocalService service{LocalService::Services{&sets, &ui}};
    LoadedExtension* extension = nullptr;
};

TEST_F(ShellRealService, EachRecordedLevelGivesItsEmblem) {
    watched("set/not.txt", BL_NOT);
    watched("set/minimal.txt", BL_MINIMALLY);
    watched("set/full.txt", BL_FULLY);
    watched("set/fullplus.txt", BL_FULLY_PLUS);
    files.write("outside/other.txt", "content");
    struct Case {
        const char* relative;
        std::vector<std::string> emblems;
    };
    // Four levels map to three emblems, because BL_FULLY and BL_FULLY_PLUS share "corvane-full".
    // The file outside the set has no record and must get an empty list.
    const Case cases[] = {
        {"set/not.txt", {"corvane-not"}},   {"set/minimal.txt", {"corvane-minimal"}},
        {"set/full.txt", {"corvane-full"}}, {"set/fullplus.txt", {"corvane-full"}},
        {"outside/other.txt", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        FakeItem item = makeLocalItem(path(c.relative));
        EXPECT_EQ(updateAndWait(*extension, item), c.emblems);
    }
}

// Goes the whole way from a menu entry to the user interface: the entry is found by name and
// activated, and the text that arrives is compared with the command and its paths.
TEST_F(ShellRealService, TheMenusCommandsReachTheProgramsShellRequests) {
    watched("set/a.txt", BL_FULLY);
    watched("set/b.txt", BL_MINIMALLY);
    files.write("outside/new.txt", "content");
    FakeItem a = makeLocalItem(path("set/a.txt"));
    FakeItem b = makeLocalItem(path("set/b.txt"));
    FakeItem fresh = makeLocalItem(path("outside/new.txt"));
    // Backed-up items offer removal and roll-back; a selection with an unmanaged item offers the
    // back-up.
    const auto activate = [&](std::vector<FakeItem*> items, const std::string& command) {
        GList* selection = nullptr;
        for (FakeItem* item : items)
            selection = g_list_append(selection, item->info);
        GList* menu = nautilus_menu_provider_get_file_items(extension->menu(), selection);
        bool found = false;
        for (GList* entry = menu; entry; entry = entry->next) {
            char* name = nullptr;
            // g_object_get returns a copy of the string, which is why each pass frees it.
            g_object_get(entry->data, "name", &name, nullptr);
            if (command == name) {
                nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(entry->data));
                found = true;
            }
            g_free(name);
        }
        nautilus_menu_item_list_free(menu);
        // Frees just the links of the list; the file infos are used again in the next selection.
        g_list_free(selection);
        EXPECT_TRUE(found) << command;
    };
    // b is selected before a, yet the expected text below names a first, so the order of selection
    // is not what the test expects to see.
    activate({&b, &a}, "Corvane::remove");
    activate({&b, &a}, "Corvane::rollback");
    activate({&fresh, &a}, "Corvane::add");
    // The leading space lets the pair follow the verb directly, as in "delete <a> <b>". The entry
    // named remove is expected to arrive as "delete".
    std::string pair = " ";
    pair += path("set/a.txt");
    pair += " ";
    pair += path("set/b.txt");
    // The calls may arrive after activate has returned. Waiting for all three keeps the comparison
    // from seeing a partial list, and it then checks their order too.
    ASSERT_TRUE(eventually([&] { return ui.calls().size() == 3; }));
    EXPECT_EQ(ui.calls(),
              (std::vector<std::string>{std::string("delete").append(pair), std::string("rollback").append(pair),
                                        std::string("add ").append(path("outside/new.txt")).append(" ").append(path("set/a.txt"))}));
}

} // namespace
