// The start command: it runs the program of the folder that the installation record beside the
// extension names. Variants of the extension are copied beside records of the test's own (naming a
// recording stand-in for the program, or a folder without one), and the extension installed by
// the installer into a scratch root starts the real program. How the program is started, and the
// one dialog the extension ever shows.

#include "NautilusHarness.h"
#include "ShellProgram.h"
#include "VirtualDisplay.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef CORVANE_TEST_ASAN
// Fontconfig keeps its caches, made when GTK lays out the dialog, until the process ends. (The
// suppression covers the whole test program: nothing else there uses fontconfig.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

using namespace Velmora::Testing;
namespace fs = std::filesystem;

namespace {

// A copy of the built module in the folder, as an installation puts it; its path.
std::string placeModule(const std::string& module, const fs::path& folder) {
    const fs::path copy = folder / fs::path(module).filename();
    fs::copy_file(module, copy, fs::copy_options::overwrite_existing);
    return copy.string();
}

void writeRecord(const fs::path& folder, const std::string& text) {
    std::ofstream(folder / "libcorvane-nautilus.conf") << text;
}

std::map<std::string, std::string> readRecord(const std::string& file) {
    std::map<std::string, std::string> fields;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

std::vector<MenuEntry> menuFor(LoadedExtension& extension, FakeItem& item, GList** keep) {
    GList one{item.info, nullptr, nullptr};
    *keep = nautilus_menu_provider_get_file_items(extension.menu(), &one);
    return describe(*keep);
}

TEST(ShellStart, TheProgramRunsInASessionOfItsOwnWithoutTheFileManagersDescriptors) {
    if (UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "GLib's locks (main context, child watch) are invisible to ThreadSanitizer";
    TempDir runtime; // nothing serves here: the program is not running
    TempDir files;
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    std::string record = files.str() + "/record";
    setenv("CORVANE_TEST_START_RECORD", record.c_str(), 1);
    // A descriptor that a plain fork and exec would hand on.
    int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);

    // The recorded folder holds the stand-in under the program's name.
    TempDir installed;
    const fs::path program = installed.path() / "bin/corvane";
    fs::create_directories(program.parent_path());
    fs::copy_file(CORVANE_SHELL_RECORDING_PROGRAM, program);
    writeRecord(installed.path(), "[Corvane]\nrootdir=" + program.parent_path().string() + "\n");
    LoadedExtension& extension =
        loadExtension(placeModule(CORVANE_NAUTILUS_RECORDING_MODULE, installed.path()));
    FakeItem item = makeLocalItem(files.str() + "/item");
    GList* menu = nullptr;
    ASSERT_EQ(menuFor(extension, item, &menu).size(), 1u);
    nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(menu->data));
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(record); }));

    auto fields = readRecord(record);
    EXPECT_EQ(fields["argc"], "1");
    EXPECT_EQ(fields["argv0"], program.string());
    EXPECT_EQ(fields["cwd"], std::filesystem::current_path().string());
    EXPECT_EQ(fields["sid"], fields["pid"]) << "a session of its own";
    EXPECT_EQ(fields["fds"], "0,1,2");

    // The extension reaps it: no zombie stays.
    std::string proc = "/proc/" + fields["pid"];
    EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(proc); }));
    nautilus_menu_item_list_free(menu);
    close(inherited);
    dropItems();
}

TEST(ShellStart, AProgramThatCannotStartIsReportedInADialog) {
    if (UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "GLib's and GTK's locks are invisible to ThreadSanitizer";
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "needs Xvfb for the dialog";
    VirtualDisplay screen;
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", screen.display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSK_RENDERER", "cairo", 1);
    // The dialog draws without GL. Probing for it loads Mesa's software driver, which is unloaded
    // at exit with an allocation of its own that LeakSanitizer reports as this program's leak.
    setenv("GDK_DEBUG", "gl-disable", 1);
    TempDir runtime;
    TempDir files;
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    // The environment is complete before GTK starts: its threads read it (fontconfig's loader
    // does at once), and a setenv beside a getenv can crash the reader.
    ASSERT_TRUE(gtk_init_check());

    TempDir installed;
    LoadedExtension& extension =
        loadExtension(placeModule(CORVANE_NAUTILUS_MISSING_MODULE, installed.path()));
    FakeItem item = makeLocalItem(files.str() + "/item");
    struct Case {
        const char* record; // nullptr: none
        const char* error;
    };
    const std::string empty = installed.str() + "/empty";
    fs::create_directories(empty);
    const std::string noProgram = "[Corvane]\nrootdir=" + empty + "\n";
    const Case cases[] = {
        {nullptr, "Installation record not found"},
        {"[Other]\nrootdir=/usr/bin\n", "Installation record not found"},
        {"[Corvane]\nrootdir=bin\n", "Installation record value not found"},
        {"[Corvane]\nprogram=/usr/bin\n", "Installation record value not found"},
        {noProgram.c_str(), "Couldn't run process - error code=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fs::remove(installed.path() / "libcorvane-nautilus.conf");
        if (c.record)
            writeRecord(installed.path(), c.record);
        GList* menu = nullptr;
        ASSERT_EQ(menuFor(extension, item, &menu).size(), 1u);
        nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(menu->data));

        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(runUntil([&] {
            GListModel* windows = gtk_window_get_toplevels();
            for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
                GtkWindow* window = GTK_WINDOW(g_list_model_get_item(windows, i));
                g_object_unref(window);
                if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
                    dialog = GTK_WIDGET(window);
            }
            return dialog != nullptr;
        }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Corvane");
        char* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_EQ(std::string(text ? text : ""), std::string("Couldn't start Corvane. Error: ") + c.error);
        g_free(text);

        // OK closes it.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        EXPECT_TRUE(runUntil([] {
            GListModel* windows = gtk_window_get_toplevels();
            for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
                GObject* window = G_OBJECT(g_list_model_get_item(windows, i));
                bool open = GTK_IS_MESSAGE_DIALOG(window);
                g_object_unref(window);
                if (open)
                    return false;
            }
            return true;
        }));
        nautilus_menu_item_list_free(menu);
    }
    dropItems();
}

// The process that serves the socket, from the socket's peer credentials; -1 when none does.
pid_t servingProcess(const std::string& socketPath) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    pid_t pid = -1;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
        pid = peer.pid;
    ::close(client);
    return pid;
}

TEST(ShellStart, TheInstalledExtensionStartsTheProgramTheInstallerRecorded) {
    if (UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "GLib's locks (main context, child watch) are invisible to ThreadSanitizer";
    // The installed copy is the extension itself, whose type one process can register once.
    if (g_type_from_name("CorvaneNautilusExtension") != 0)
        GTEST_SKIP() << "runs only in a process that has not loaded the extension (as ctest runs it)";
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);

    // A user with an account and no display: the program runs hidden and serves its sockets. No
    // central server, no router port mapping: nothing leaves the machine.
    TempDir home;
    writeLocalAccount(home.str());
    const fs::path runtime = home.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    home.write("files/item", "content");
    // The program inherits the file manager's environment.
    setenv("HOME", home.str().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    TempDir root;
    const std::string install =
        std::string("'") + CORVANE_SHELL_INSTALL + "' install --root '" + root.str() + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
    const fs::path installed = root.path() / std::string(CORVANE_NAUTILUS_EXTENSION_DIR).substr(1);
    LoadedExtension& extension = loadExtension((installed / "libcorvane-nautilus.so").string());

    FakeItem item = makeLocalItem(home.str() + "/files/item");
    GList* menu = nullptr;
    ASSERT_EQ(menuFor(extension, item, &menu),
              (std::vector<MenuEntry>{{"Corvane::start", "Corvane not running - start now",
                                       "Corvane isn't currently running; start it now"}}));
    nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(menu->data));
    nautilus_menu_item_list_free(menu);

    // Once the program serves, the menu offers its commands (the item is in no backup set).
    const std::string socket = shellSocketPath(runtime.string());
    EXPECT_TRUE(runUntil(
        [&] {
            GList* now = nullptr;
            auto entries = menuFor(extension, item, &now);
            nautilus_menu_item_list_free(now);
            return entries.size() == 1 && entries[0].name == "Corvane::add";
        },
        std::chrono::seconds(180)))
        << "the program did not serve; its logs are in " << home.str() << "/data/Corvane/Logs";
    const pid_t pid = servingProcess(socket);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
              fs::canonical(fs::path(bin) / "corvane"));
    // It stops in order on SIGTERM, and the extension reaps it.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(
        runUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, std::chrono::seconds(120)));
    dropItems();
}

} // namespace
