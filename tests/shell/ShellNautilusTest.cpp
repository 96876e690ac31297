// The extension in the real Nautilus 43: under Xvfb and a session bus of its own, in a private
// mount namespace whose extension folder is bind-mounted from a temporary install, so the host's
// folder is never changed. Files of each state show their emblems, and a change notice makes
// the file manager ask again; each command of the menus, chosen with the keyboard as a user does,
// acts on the one file selected or on the folder shown. The screenshots are saved for people to
// look at.

#include "ShellProgram.h"
#include "VirtualDisplay.h"
#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

// Last: Xlib's macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace Velmora;
using namespace Velmora::Testing;
namespace fs = std::filesystem;

namespace {

struct Colour {
    unsigned char r, g, b;
};
// The solid parts of the three emblems the installer draws.
constexpr Colour FULL{0x3a, 0xb5, 0x4a};
constexpr Colour MINIMAL{0xf5, 0xb0, 0x26};
constexpr Colour NOT_BACKED_UP{0xc6, 0x28, 0x28};

// The whole screen as RGB bytes, saved as a PNG.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    int count(Colour colour) const {
        int found = 0;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3)
            found += rgb[i] == colour.r && rgb[i + 1] == colour.g && rgb[i + 2] == colour.b;
        return found;
    }
    bool save(const std::string& file) const {
        GdkPixbuf* picture = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                                      width * 3, nullptr, nullptr);
        bool saved = gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(picture);
        return saved;
    }
};

Screenshot grab(const std::string& display) {
    Screenshot shot;
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return shot;
    Window root = DefaultRootWindow(connection);
    XWindowAttributes attributes;
    XGetWindowAttributes(connection, root, &attributes);
    XImage* image =
        XGetImage(connection, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image) {
        shot.width = attributes.width;
        shot.height = attributes.height;
        shot.rgb.resize(size_t(shot.width) * shot.height * 3);
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                unsigned char* out = &shot.rgb[(size_t(y) * shot.width + x) * 3];
                out[0] = (pixel & image->red_mask) >> 16;
                out[1] = (pixel & image->green_mask) >> 8;
                out[2] = pixel & image->blue_mask;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(connection);
    return shot;
}

int statusRequestsFor(const ShellProgram& program, const std::string& path) {
    int found = 0;
    for (const ShellRequest& request : program.requests())
        found += request.code == 0 && request.paths == std::vector<std::string>{path};
    return found;
}

std::string relative(const std::string& absolute) {
    return absolute.substr(1);
}

// Whether this machine lets a child make a private mount namespace and bind-mount in it (a
// container without the capability does not).
bool canBindMountPrivately() {
    TempDir from;
    TempDir onto;
    std::string source = from.str();
    std::string target = onto.str();
    pid_t child = fork();
    if (child == 0) {
        bool ok = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the real file manager needs here; empty when it can run, else why not.
std::string whyNotRealFileManager(const std::vector<const char*>& tools) {
    if (UNDER_THREAD_SANITIZER)
        return "the file manager's GLib locks are invisible to ThreadSanitizer";
    if (geteuid() != 0)
        return "needs root for the private mount namespace that holds the extension folder";
    for (const char* tool : tools)
        if (access(tool, X_OK) != 0)
            return std::string("needs ") + tool;
    if (!canBindMountPrivately())
        return "this machine refuses a private mount namespace with a bind mount";
    return "";
}

// The extension installed into a scratch root by the installer, the plain build in place of the
// sanitizer one (the file manager has not their run-time).
void installInto(const TempDir& root) {
    std::string install = std::string("'") + CORVANE_SHELL_INSTALL + "' install --root '" + root.str() + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
    fs::path installed = root.path() / relative(CORVANE_NAUTILUS_EXTENSION_DIR) / "libcorvane-nautilus.so";
    fs::copy_file(CORVANE_NAUTILUS_PLAIN_MODULE, installed, fs::copy_options::overwrite_existing);
}

// The file manager with a session bus of its own, in a session of its own and a private mount
// namespace that sees the scratch root's extension folder; ended with its helpers when the object
// goes. Its output is in the log.
class FileManagerSession {
public:
    FileManagerSession(const TempDir& root, const std::string& home, const std::string& runtime,
                       const std::string& display, const std::vector<std::string>& arguments,
                       const std::string& log) {
        std::vector<std::string> environment{
            "PATH=/usr/bin:/bin",
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CACHE_HOME=" + home + "/.cache",
            "XDG_RUNTIME_DIR=" + runtime,
            "XDG_DATA_DIRS=" + root.str() + "/usr/share:/usr/share",
            "DISPLAY=" + display,
            "GDK_BACKEND=x11",
            "GSK_RENDERER=cairo",
            "GSETTINGS_BACKEND=memory",
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none",
            "LANG=C.UTF-8",
        };
        const std::string extensionFolder = CORVANE_NAUTILUS_EXTENSION_DIR;
        const std::string installedFolder = root.str() + extensionFolder;
        std::vector<std::string> argv{"dbus-run-session", "--", "/usr/bin/nautilus"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Everything the child needs is made before the fork: it must not allocate.
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (std::string& argument : argv)
            args.push_back(argument.data());
        args.push_back(nullptr);
        session = fork();
        if (session == 0) {
            // A session of its own, so that the test ends the file manager and its helpers together.
            setsid();
            int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (output >= 0) {
                dup2(output, 1);
                dup2(output, 2);
            }
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(installedFolder.c_str(), extensionFolder.c_str(), nullptr, MS_BIND, nullptr) != 0)
                _exit(90);
            execve("/usr/bin/dbus-run-session", args.data(), envp.data());
            _exit(91);
        }
    }
    ~FileManagerSession() {
        if (session <= 0)
            return;
        kill(-session, SIGTERM);
        for (int i = 0; i < 100 && waitpid(session, nullptr, WNOHANG) == 0; ++i)
            usleep(50000);
        kill(-session, SIGKILL);
        waitpid(session, nullptr, 0);
    }
    FileManagerSession(const FileManagerSession&) = delete;
    FileManagerSession& operator=(const FileManagerSession&) = delete;
    bool started() const { return session > 0; }

private:
    pid_t session = -1;
};

TEST(ShellNautilus, FilesShowTheirEmblemsInTheRealFileManager) {
    const std::string why =
        whyNotRealFileManager({"/usr/bin/nautilus", "/usr/bin/Xvfb", "/usr/bin/dbus-run-session"});
    if (!why.empty())
        GTEST_SKIP() << why;

    TempDir root;
    TempDir home;
    TempDir runtime;
    TempDir shown;
    ASSERT_EQ(chmod(runtime.str().c_str(), 0700), 0);
    installInto(root);

    const std::string full = shown.write("full.txt", "1").string();
    const std::string minimal = shown.write("minimal.txt", "2").string();
    const std::string notBackedUp = shown.write("not.txt", "3").string();
    const std::string unmanaged = shown.write("other.txt", "0").string();
    TestShellServer program(shellSocketPath(runtime.str()));
    program.setStatus(full, 1);
    program.setStatus(minimal, 2);
    program.setStatus(notBackedUp, 3);
    NoticeSender notices(shellSocketPath(runtime.str(), ".events"));

    VirtualDisplay screen;
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";

    std::string log = (fs::current_path() / "shell-nautilus.log").string();
    FileManagerSession fileManager(root, home.str(), runtime.str(), screen.display,
                                   {"--new-window", shown.str()}, log);
    ASSERT_TRUE(fileManager.started());

    const auto limit = std::chrono::seconds(60);
    ASSERT_TRUE(eventually(
        [&] {
            return statusRequestsFor(program, full) > 0 && statusRequestsFor(program, minimal) > 0 &&
                   statusRequestsFor(program, notBackedUp) > 0 && statusRequestsFor(program, unmanaged) > 0;
        },
        limit))
        << "the file manager did not ask for every item; its output is in " << log;

    Screenshot shot;
    bool drawn = eventually(
        [&] {
            shot = grab(screen.display);
            return shot.count(FULL) > 4 && shot.count(MINIMAL) > 4 && shot.count(NOT_BACKED_UP) > 4;
        },
        limit);
    EXPECT_TRUE(shot.save((fs::current_path() / "shell-nautilus-emblems.png").string()));
    EXPECT_TRUE(drawn) << "not every emblem was drawn: full " << shot.count(FULL) << ", minimal "
                       << shot.count(MINIMAL) << ", not " << shot.count(NOT_BACKED_UP);

    // The program tells of a change: the file manager asks again and draws the new state.
    ASSERT_TRUE(eventually([&] { return notices.tryAccept(); }, limit));
    int asked = statusRequestsFor(program, full);
    program.setStatus(full, 3);
    ASSERT_TRUE(notices.send(full + std::string(1, '\0')));
    EXPECT_TRUE(eventually([&] { return statusRequestsFor(program, full) > asked; }, limit));
    bool redrawn = eventually(
        [&] {
            shot = grab(screen.display);
            return shot.count(FULL) == 0 && shot.count(MINIMAL) > 4 && shot.count(NOT_BACKED_UP) > 4;
        },
        limit);
    EXPECT_TRUE(shot.save((fs::current_path() / "shell-nautilus-refreshed.png").string()));
    EXPECT_TRUE(redrawn) << "the changed item kept its old emblem";
    EXPECT_EQ(program.malformed(), 0);
}

// Whether a window is shown at the top of the screen's tree: the file manager's own (a plain one),
// or the menu it shows over everything else (an override-redirect one).
bool windowShown(const std::string& display, bool overrideRedirect) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return false;
    bool shown = false;
    Window rootWindow = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(connection, DefaultRootWindow(connection), &rootWindow, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(connection, children[i], &attributes))
                shown = bool(attributes.override_redirect) == overrideRedirect &&
                        attributes.map_state == IsViewable;
        }
        XFree(children);
    }
    XCloseDisplay(connection);
    return shown;
}
bool popupShown(const std::string& display) {
    return windowShown(display, true);
}

// xdotool with its arguments on the display; true when it succeeded.
bool xdotool(const std::string& display, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& argument : argv)
        args.push_back(argument.data());
    args.push_back(nullptr);
    const std::string variable = "DISPLAY=" + display;
    pid_t child = fork();
    if (child == 0) {
        putenv(const_cast<char*>(variable.c_str()));
        execv("/usr/bin/xdotool", args.data());
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether another client holds the keyboard: the file manager's menu grabs it once it takes keys.
bool keyboardGrabbed(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return false;
    const int result = XGrabKeyboard(connection, DefaultRootWindow(connection), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        XUngrabKeyboard(connection, CurrentTime);
    XCloseDisplay(connection);
    return result == AlreadyGrabbed;
}

// The middle row of the menu's highlighted item on the screen (the light grey the menu marks its
// focused item with, across most of a row of the menu), or -1 when none is marked or no menu is shown.
int highlightedRow(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection)
        return -1;
    int left = 0, top = 0, width = 0, height = 0;
    Window rootWindow = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(connection, DefaultRootWindow(connection), &rootWindow, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(connection, children[i], &attributes) && attributes.override_redirect &&
                attributes.map_state == IsViewable) {
                left = attributes.x;
                top = attributes.y;
                width = attributes.width;
                height = attributes.height;
            }
        }
        XFree(children);
    }
    XCloseDisplay(connection);
    if (width == 0)
        return -1;
    const Screenshot shot = grab(display);
    int first = -1, last = -1;
    for (int y = std::max(top, 0); y < std::min(top + height, shot.height); ++y) {
        int marked = 0;
        for (int x = std::max(left, 0); x < std::min(left + width, shot.width); ++x) {
            const unsigned char* pixel = &shot.rgb[(size_t(y) * shot.width + x) * 3];
            marked += pixel[0] == 0xeb && pixel[1] == 0xeb && pixel[2] == 0xeb;
        }
        if (marked > width / 2) {
            first = first < 0 ? y : first;
            last = y;
        }
    }
    return first < 0 ? -1 : (first + last) / 2;
}

// Opens the menu of the selection (the menu key) or of the folder shown (a right click on an empty
// spot of the view, which leaves nothing selected) and chooses the item that many arrow presses up
// from below its last item. The window lies at the screen's
// top left; without a window manager the keyboard goes where the pointer is. A window still being
// laid out may drop the key: then the menu is asked for again, any late one closed first, each
// time waiting longer (the screen is 1280x1024). Each press is made once the menu has taken the keyboard and
// shown where the last one left its mark, so that none is lost or lands beneath. False when that failed.
bool chooseFromMenu(const std::string& display, bool background, int upwards, std::chrono::seconds limit) {
    const std::vector<std::string> open =
        background ? std::vector<std::string>{"click", "3"} : std::vector<std::string>{"key", "shift+F10"};
    bool opened = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds wait(3000);
    while (!opened && std::chrono::steady_clock::now() < deadline) {
        if (!xdotool(display, {"mousemove", "420", "330"}) || !xdotool(display, open))
            return false;
        opened = eventually([&] { return popupShown(display) && keyboardGrabbed(display); }, wait);
        if (!opened && !xdotool(display, {"key", "Escape"}))
            return false;
        wait = std::min(wait * 2, std::chrono::milliseconds(30000));
    }
    if (!opened)
        return false;
    // The menu holds the keyboard now. The pointer goes to the screen's far corner, away from the
    // menu, so that no item it passes over takes the mark from the keys.
    if (!xdotool(display, {"mousemove", "1279", "1023"}))
        return false;
    // Up moves the mark to the item above, and from the first item (or from none) round to the
    // last: pressed until the mark goes down the screen, it is on the last item, whichever item the
    // menu marked when it opened.
    int row = highlightedRow(display);
    const auto press = [&] {
        const int before = row;
        return xdotool(display, {"key", "Up"}) &&
               eventually([&] { return (row = highlightedRow(display)) >= 0 && row != before; }, limit);
    };
    bool onLast = false;
    for (int presses = 0; presses < 30 && !onLast; ++presses) {
        const int before = row;
        if (!press())
            return false;
        onLast = before < 0 || row > before;
    }
    if (!onLast)
        return false;
    for (int i = 1; i < upwards; ++i)
        if (!press())
            return false;
    grab(display).save((fs::current_path() / "shell-nautilus-menu.png").string());
    return xdotool(display, {"key", "Return"});
}

std::vector<ShellRequest> commandsOf(const ShellProgram& program) {
    std::vector<ShellRequest> commands;
    for (const ShellRequest& request : program.requests())
        if (request.code != 0)
            commands.push_back(request);
    return commands;
}

// Three files in a folder, one of them selected (or none, for the folder's own menu): each
// command, chosen in the menu with the keyboard, reaches the program with that file alone, or
// with the folder shown. The file manager keys the actions of both menus by the items' names, so
// items of one name in both would run with the folder's path.
TEST(ShellNautilus, EachMenuCommandActsOnTheSelectedFileOrTheFolderShown) {
    const std::string why = whyNotRealFileManager(
        {"/usr/bin/nautilus", "/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/bin/xdotool"});
    if (!why.empty())
        GTEST_SKIP() << why;

    TempDir root;
    TempDir home;
    TempDir runtime;
    TempDir shown;
    ASSERT_EQ(chmod(runtime.str().c_str(), 0700), 0);
    installInto(root);
    const std::string folder = (shown.path() / "Docs").string();
    const std::string alpha = shown.write("Docs/alpha.txt", "a").string();
    const std::string beta = shown.write("Docs/beta.txt", "b").string();
    const std::string gamma = shown.write("Docs/gamma.txt", "c").string();

    // Room below the file manager's window for its longest menu, so that it is never cut short.
    VirtualDisplay screen("1280x1024x24");
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";

    // The menus end with the extension's items and then "Properties": from the end upwards.
    struct Case {
        const char* name;
        int status;      // of the folder and its three files
        bool background; // the folder's own menu instead of the selection's
        int upwards;     // arrow presses from below the last item
        int code;
    };
    const Case cases[] = {
        {"remove", 1, false, 3, 2},
        {"roll back", 2, false, 2, 3},
        {"back up", 0, false, 2, 1},
        {"roll back the folder shown", 3, true, 2, 3},
    };
    const auto limit = std::chrono::seconds(60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestShellServer program(shellSocketPath(runtime.str()));
        for (const std::string& path : {folder, alpha, beta, gamma})
            program.setStatus(path, c.status);
        std::string log = (fs::current_path() / "shell-nautilus-menu.log").string();
        std::vector<std::string> arguments{"--new-window"};
        if (c.background)
            arguments.push_back(folder);
        else
            arguments.insert(arguments.end(), {"--select", beta});
        FileManagerSession fileManager(root, home.str(), runtime.str(), screen.display, arguments, log);
        ASSERT_TRUE(fileManager.started());
        ASSERT_TRUE(eventually([&] { return statusRequestsFor(program, beta) > 0; }, limit))
            << "the file manager did not show the folder; its output is in " << log;
        ASSERT_TRUE(eventually([&] { return windowShown(screen.display, false); }, limit));

        // Now and then the file manager drops the Return that chooses the marked item (seen in a
        // loaded run, with the right item marked on the screen): then the menu is chosen from
        // again, a few times at the most. Whatever arrives is checked below, so a command that
        // reaches the program with the wrong paths fails at once.
        bool arrived = false;
        for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
            ASSERT_TRUE(chooseFromMenu(screen.display, c.background, c.upwards, limit))
                << "no menu opened; the file manager's output is in " << log;
            arrived = eventually([&] { return !commandsOf(program).empty(); }, std::chrono::seconds(20));
            if (!arrived)
                ASSERT_TRUE(xdotool(screen.display, {"key", "Escape"}));
        }
        ASSERT_TRUE(arrived) << "no command arrived";
        const std::vector<ShellRequest> commands = commandsOf(program);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].code, c.code);
        EXPECT_EQ(commands[0].paths, std::vector<std::string>{c.background ? folder : beta});
        EXPECT_EQ(program.malformed(), 0);
    }
}

// The program's change notices as a reader of its events socket sees them.
class NoticeReader {
public:
    explicit NoticeReader(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NoticeReader() {
        if (fd >= 0)
            ::close(fd);
    }
    NoticeReader(const NoticeReader&) = delete;
    NoticeReader& operator=(const NoticeReader&) = delete;
    // Every complete notice read so far.
    const std::vector<std::string>& notices() {
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\0') {
                    read.push_back(pending);
                    pending.clear();
                } else {
                    pending += buffer[i];
                }
            }
        return read;
    }
    bool connected = false;

private:
    int fd = -1;
    std::string pending;
    std::vector<std::string> read;
};

// The real program backs up a folder of three files to a disk location (one of the two copies
// asked for: each file is minimally backed up) while the real file manager shows the folder. A
// file is edited: once the program has backed its new version up, the change has come on the
// events socket and the file manager shows the file's emblem as before the edit, with no reload.
TEST(ShellNautilus, AnEmblemFollowsTheBackupOfAnEditedFileWithoutAReload) {
    const std::string why =
        whyNotRealFileManager({"/usr/bin/nautilus", "/usr/bin/Xvfb", "/usr/bin/dbus-run-session"});
    if (!why.empty())
        GTEST_SKIP() << why;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);

    // The accounts are made in forked children before this process starts a thread of its own.
    TempDir homes;
    TestCertificates certificates;
    StandInProgram standIn(certificates.serverKeyAndCertificate("server", "DNS:localhost,IP:127.0.0.1"),
                           homes.str() + "/accounts.sqlite");
    ASSERT_NE(standIn.port, 0u);
    ProgramHome alice(homes, "alice", "alice");
    ProgramHome bob(homes, "bob", "bob");
    for (const ProgramHome* home : {&alice, &bob})
        writeProgramConstants(homes, *home, standIn.port, certificates);
    fs::create_directories(alice.watched());
    std::vector<std::string> files;
    for (const char* name : {"alpha.txt", "beta.txt", "gamma.txt"}) {
        files.push_back((alice.watched() / name).string());
        std::ofstream(files.back()) << "the first text of " << name;
    }
    const std::string& edited = files[1];
    ASSERT_EQ(makeBuddies(alice, bob, homes.path() / "disk"), 0) << alice.log();

    // Alice's program, hidden: Bob's is not running, so the disk holds the only copy.
    RunningProgram program(alice.path, {}, std::string(bin) + "/corvane",
                           {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(program.waitUntilRunning()) << alice.err() << alice.log();
    const auto level = [&](const std::string& path) {
        return valueOf(alice.database(),
                       "SELECT BACKUPSTATUS FROM WATCHEDFILEPATHS WHERE PATH = '" + path + "'");
    };
    const auto versions = [&](const std::string& path) {
        return valueOf(alice.database(), "SELECT COUNT(*) FROM VERSIONS WHERE WF_FILE = '" + path + "'");
    };
    const auto limit = std::chrono::seconds(240);
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(files.begin(), files.end(),
                               [&](const std::string& f) { return level(f) == "1"; });
        },
        limit))
        << "not every file reached the disk\n"
        << alice.log();

    TempDir root;
    TempDir fileManagerHome;
    installInto(root);
    VirtualDisplay screen;
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    const std::string runtime = (alice.path / "run").string();
    std::string log = (fs::current_path() / "shell-nautilus-emblem.log").string();
    FileManagerSession fileManager(root, fileManagerHome.str(), runtime, screen.display,
                                   {"--new-window", alice.watched().string()}, log);
    ASSERT_TRUE(fileManager.started());
    Screenshot shot;
    const auto allMinimal = [&] {
        shot = grab(screen.display);
        return shot.count(MINIMAL) > 12 && shot.count(NOT_BACKED_UP) == 0 && shot.count(FULL) == 0;
    };
    ASSERT_TRUE(eventually(allMinimal, limit))
        << "the files' emblems were not drawn; the file manager's output is in " << log;
    EXPECT_TRUE(shot.save((fs::current_path() / "shell-nautilus-backed-up.png").string()));

    NoticeReader notices(shellSocketPath(runtime, ".events"));
    ASSERT_TRUE(notices.connected);
    const std::string before = versions(edited);
    std::ofstream(edited, std::ios::app) << ", and an edit";
    ASSERT_TRUE(eventually([&] { return versions(edited) != before && level(edited) == "1"; }, limit))
        << "the edit was not backed up\n"
        << alice.log();
    EXPECT_TRUE(eventually(
        [&] {
            const auto& told = notices.notices();
            return std::find(told.begin(), told.end(), edited) != told.end();
        },
        limit))
        << "the program did not tell of the change on its events socket";
    const bool followed = eventually(allMinimal, limit);
    EXPECT_TRUE(shot.save((fs::current_path() / "shell-nautilus-after-edit.png").string()));
    EXPECT_TRUE(followed) << "the edited file's emblem did not come back: not backed up "
                          << shot.count(NOT_BACKED_UP) << ", minimal " << shot.count(MINIMAL);
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

// The whole road of one command: the real program, hidden, its question about adding backups
// answered beforehand ("don't ask me this again"), and the real file manager showing a folder
// that is not backed up. "Backup with Corvane" on one of its three files chooses that file alone:
// the program reports it managed, and neither its neighbours nor the folder.
TEST(ShellNautilus, BackingUpOneFileWithTheRealProgramChoosesThatFileAlone) {
    const std::string why = whyNotRealFileManager(
        {"/usr/bin/nautilus", "/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/bin/xdotool"});
    if (!why.empty())
        GTEST_SKIP() << why;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);

    TempDir home;
    writeLocalAccount(home.str());
    home.write("data/Corvane/MessageBoxChoices.xml",
               "<?xml version=\"1.0\"?><MessageBoxChoices>"
               "<choice name=\"addBackupsQuestion\" answer=\"Yes\"/></MessageBoxChoices>");
    const std::string folder = (home.path() / "Other").string();
    const std::string alpha = home.write("Other/alpha.txt", "a").string();
    const std::string beta = home.write("Other/beta.txt", "b").string();
    const std::string gamma = home.write("Other/gamma.txt", "c").string();
    RunningProgram program(home.path(), {}, std::string(bin) + "/corvane",
                           {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(program.waitUntilRunning()) << TempDir::read(home.path() / "err.txt");
    const std::string runtime = (home.path() / "run").string();
    const std::string socket = shellSocketPath(runtime);
    for (const std::string& path : {folder, alpha, beta, gamma})
        ASSERT_EQ(askStatus(socket, path), 0) << path;

    TempDir root;
    TempDir fileManagerHome;
    installInto(root);
    VirtualDisplay screen("1280x1024x24");
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    std::string log = (fs::current_path() / "shell-nautilus-add.log").string();
    FileManagerSession fileManager(root, fileManagerHome.str(), runtime, screen.display,
                                   {"--new-window", "--select", beta}, log);
    ASSERT_TRUE(fileManager.started());
    const auto limit = std::chrono::seconds(60);
    ASSERT_TRUE(eventually([&] { return windowShown(screen.display, false); }, limit));
    // "Backup with Corvane" is the one item of the extension, above "Properties".
    ASSERT_TRUE(chooseFromMenu(screen.display, false, 2, limit))
        << "no menu opened; the file manager's output is in " << log;
    EXPECT_TRUE(eventually([&] { return askStatus(socket, beta) > 0; }, limit)) << "the file was not chosen";
    for (const std::string& path : {folder, alpha, gamma})
        EXPECT_EQ(askStatus(socket, path), 0) << path << " was chosen too";
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

} // namespace
