// The extension in the real Nautilus 43: under Xvfb and a session bus of its own, in a private
// mount namespace whose extension folder is bind-mounted from a temporary install, so the host's
// folder is never changed. Files of each state show their emblems, and a change notice makes
// the file manager ask again. The screenshots are saved for people to look at.

#include "ShellProgram.h"
#include "VirtualDisplay.h"
#include "support/Eventually.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

// Last: Xlib's macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

TEST(ShellNautilus, FilesShowTheirEmblemsInTheRealFileManager) {
    if (UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "the file manager's GLib locks are invisible to ThreadSanitizer";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the private mount namespace that holds the extension folder";
    for (const char* tool : {"/usr/bin/nautilus", "/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << "needs " << tool;
    if (!canBindMountPrivately())
        GTEST_SKIP() << "this machine refuses a private mount namespace with a bind mount";

    TempDir root;
    TempDir home;
    TempDir runtime;
    TempDir shown;
    ASSERT_EQ(chmod(runtime.str().c_str(), 0700), 0);
    std::string install = std::string("'") + CORVANE_SHELL_INSTALL + "' install --root '" + root.str() + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
    // The file manager has no sanitizer run-time: it loads the plain build.
    fs::path installed = root.path() / relative(CORVANE_NAUTILUS_EXTENSION_DIR) / "libcorvane-nautilus.so";
    fs::copy_file(CORVANE_NAUTILUS_PLAIN_MODULE, installed, fs::copy_options::overwrite_existing);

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
    std::vector<std::string> environment{
        "PATH=/usr/bin:/bin",
        "HOME=" + home.str(),
        "XDG_CONFIG_HOME=" + home.str() + "/.config",
        "XDG_DATA_HOME=" + home.str() + "/.local/share",
        "XDG_CACHE_HOME=" + home.str() + "/.cache",
        "XDG_RUNTIME_DIR=" + runtime.str(),
        "XDG_DATA_DIRS=" + root.str() + "/usr/share:/usr/share",
        "DISPLAY=" + screen.display,
        "GDK_BACKEND=x11",
        "GSK_RENDERER=cairo",
        "GSETTINGS_BACKEND=memory",
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "LANG=C.UTF-8",
    };
    const std::string extensionFolder = CORVANE_NAUTILUS_EXTENSION_DIR;
    const std::string installedFolder = root.str() + extensionFolder;
    const std::string folder = shown.str();
    // Everything the child needs is made before the fork: it must not allocate.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own, so that the test ends the file manager and its helpers together.
        setsid();
        int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (output >= 0) {
            dup2(output, 1);
            dup2(output, 2);
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(installedFolder.c_str(), extensionFolder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(90);
        execle("/usr/bin/dbus-run-session", "dbus-run-session", "--", "/usr/bin/nautilus", "--new-window",
               folder.c_str(), static_cast<char*>(nullptr), envp.data());
        _exit(91);
    }
    struct EndSession {
        pid_t session;
        ~EndSession() {
            kill(-session, SIGTERM);
            for (int i = 0; i < 100 && waitpid(session, nullptr, WNOHANG) == 0; ++i)
                usleep(50000);
            kill(-session, SIGKILL);
            waitpid(session, nullptr, 0);
        }
    } end{child};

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

} // namespace
