// The start command of extension variants built to run a recording stand-in for the program, or
// a program that does not exist: how the program is started, and the one dialog the extension
// ever shows.

#include "NautilusHarness.h"
#include "VirtualDisplay.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <map>
#include <string>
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

namespace {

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

    LoadedExtension& extension = loadExtension(CORVANE_NAUTILUS_RECORDING_MODULE);
    FakeItem item = makeLocalItem(files.str() + "/item");
    GList* menu = nullptr;
    ASSERT_EQ(menuFor(extension, item, &menu).size(), 1u);
    nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(menu->data));
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(record); }));

    auto fields = readRecord(record);
    EXPECT_EQ(fields["argc"], "1");
    EXPECT_EQ(fields["argv0"], CORVANE_SHELL_RECORDING_PROGRAM);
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

    LoadedExtension& extension = loadExtension(CORVANE_NAUTILUS_MISSING_MODULE);
    FakeItem item = makeLocalItem(files.str() + "/item");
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
    EXPECT_STREQ(text, "Couldn't start Corvane. Error: Couldn't run process - error code=2");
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
    dropItems();
}

} // namespace
