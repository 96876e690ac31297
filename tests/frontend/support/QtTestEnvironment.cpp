#include "frontend/support/QtTestEnvironment.h"

#include "frontend/window/QtPlatformSetup.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Qt's xcb start leaks about 1 KB inside libdbus that the program never owns.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace Velmora::Testing {
namespace {

pid_t spawn(const std::vector<std::string>& arguments, const posix_spawn_file_actions_t* actions)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Asks the child to end, and ends it when it has not within a few seconds: Xvfb can miss a
// SIGTERM that comes just before it waits for its clients, and then sleeps until its screen saver's
// ten-minute timer.
void endChild(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR))
            break;
        if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    pid = -1;
}

class QtTestEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        startXvfb();
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Qt's accessibility bridge and a session's settings portal would talk to a bus that
        // tests do not have.
        ::setenv("QT_ACCESSIBILITY", "0", 1);
        ::unsetenv("SESSION_MANAGER");
        // With no address set, libdbus autolaunches a session bus by forking from its own thread;
        // under the sanitizers that child can deadlock before it runs anything, and the test waits
        // for it for good. An address that cannot connect fails at once and never autolaunches.
        // The tray host is an XEmbed one, so nothing here needs a session bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-tests-have-no-session-bus", 1);
        static int argc = 1;
        static char name[] = "corvane_frontend_tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        Frontend::setUpIconTheme();
    }

    void TearDown() override
    {
        delete application;
        application = nullptr;
        endChild(trayPid);
        endChild(xvfbPid);
    }

    QString display;
    pid_t trayPid = -1;

private:
    void startXvfb()
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server writes its display number to descriptor 3.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        xvfbPid = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"},
                        &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_GT(xvfbPid, 0) << "Xvfb could not be started: is the xvfb package installed?";
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ASSERT_GT(left.count(), 0) << "Xvfb did not report its display";
            pollfd waiting{fds[0], POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[16];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            ASSERT_GT(got, 0) << "Xvfb ended before it reported its display";
            number.append(buffer, static_cast<size_t>(got));
        }
        ::close(fds[0]);
        number.pop_back();
        display = QStringLiteral(":") + QString::fromStdString(number);
        ::setenv("DISPLAY", display.toUtf8().constData(), 1);
    }

    QApplication* application = nullptr;
    pid_t xvfbPid = -1;
};

QtTestEnvironment* const environment =
    static_cast<QtTestEnvironment*>(::testing::AddGlobalTestEnvironment(new QtTestEnvironment));

QString screenshotFolder()
{
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    QString folder = bin != nullptr ? QString::fromLocal8Bit(bin) + QStringLiteral("/../screenshots")
                                    : QDir::tempPath() + QStringLiteral("/corvane-screenshots");
    QDir().mkpath(folder);
    return QDir(folder).absolutePath();
}

} // namespace

QString testDisplayName()
{
    return environment->display;
}

bool ensureTrayHost()
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return true;
    // Qt takes a tray host's announcement (its MANAGER message) as a new tray and takes every
    // shown icon out and in again, which closes a balloon shown meanwhile. The host owns its
    // selection, and so counts as available, before Qt has read that message, so the wait is for
    // that too: an icon shown while there is no tray gets its tray window only when Qt reads it.
    QPixmap picture(16, 16);
    picture.fill(Qt::gray);
    QSystemTrayIcon probe{QIcon(picture)};
    probe.show();
    const auto placed = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (QLatin1String(widget->metaObject()->className()) == QLatin1String("QSystemTrayIconSys"))
                return true;
        return false;
    };
    if (environment->trayPid <= 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        environment->trayPid = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                      "--height", "24", "--SetDockType", "true"},
                                     &actions);
        posix_spawn_file_actions_destroy(&actions);
        if (environment->trayPid <= 0)
            return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (QSystemTrayIcon::isSystemTrayAvailable() && placed())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

QString saveScreenshot(QWidget& widget, const QString& name)
{
    const QString path = screenshotFolder() + QStringLiteral("/") + name + QStringLiteral(".png");
    widget.grab().save(path);
    return path;
}

QString saveScreenScreenshot(const QString& name)
{
    const QString path = screenshotFolder() + QStringLiteral("/") + name + QStringLiteral(".png");
    if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(path);
    return path;
}

} // namespace Velmora::Testing
