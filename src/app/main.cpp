// The corvane desktop program: one per user, with its window and tray icon over the core. With no
// display it runs hidden (and says so in its log), backs up, and answers every question with the
// choice that changes nothing: without an account it ends with exit code 2.
//
// A second start hands its arguments to the running program and ends: -exit makes it ask the quit
// question, -uninstall uninstall, -hide changes nothing, no argument brings its window forward. A
// start while the running program is ending waits for it to end and then starts as the first;
// -exit with no program running says so and ends with code 0. The
// session's end (the session manager's request, SIGTERM, SIGHUP, SIGINT) ends the program without a
// question, with exit code 0. --help and -h list the switches; any other word ends the start with
// exit code 2 and one line that names it.

#include "frontend/views/CVIcons.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/FrontendAssembly.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/QtPlatformSetup.h"
#include "frontend/window/SingleInstance.h"
#include "frontend/window/StartupOptions.h"
#include "frontend/window/Updater.h"
#include "platform/Constants.h"
#include "platform/CrashHandler.h"
#include "platform/Exceptions.h"
#include "platform/Lifecycle.h"
#include "platform/Logging.h"
#include "platform/ProgramFolders.h"
#include "root/VelmoraClass.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

using namespace Velmora;
using namespace Velmora::Frontend;

// Exceptions escaping an event handler end in the fatal-error routine, not in a silent abort.
class CorvaneApplication : public QApplication {
public:
    CorvaneApplication(int& argc, char** argv, bool handleExceptions)
        : QApplication(argc, argv), handle(handleExceptions) {}

    bool notify(QObject* receiver, QEvent* event) override {
        if (!handle)
            return QApplication::notify(receiver, event);
        try {
            return QApplication::notify(receiver, event);
        } catch (ExceptionWithLine& e) {
            ExceptionHandler::fatalError(e);
        } catch (std::exception& e) {
            ExceptionHandler::fatalError("Caught exception in the window toolkit", e);
        }
    }

private:
    bool handle;
};

int signalPipe[2] = {-1, -1};

// How long a start waits for an ending program to be gone: the core gives its threads 10 s, or
// 60 s when the end was asked to wait long, and saves after them.
constexpr std::chrono::seconds ENDING_WAIT(90);

void onStopSignal(int) {
    // A start from now on is told that this program is ending.
    SingleInstance::markEnding();
    const char byte = 1;
    // Only an async-signal-safe write here; the UI thread does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void showFatalError(const std::string& sourceFile, int line, const std::string& message) {
    std::cerr << "corvane: " << message << "\n";
    (void)sourceFile;
    (void)line;
}

} // namespace

int main(int argc, char** argv) {
    const StartupOptions options = StartupOptions::parse(argc, argv);
    if (options.help) {
        std::cout << StartupOptions::usage();
        return 0;
    }
    if (options.unknown) {
        std::cerr << options.unknownArgumentLine() << std::endl;
        return 2;
    }
    setFatalShowError(showFatalError);
    if (options.version) {
        // As every start, the data folder is laid out and the log begun first.
        Platform::init();
        DEBUG_LEVEL = 4;
        SCREEN_DEBUG_LEVEL = 4;
        static UserInterface quiet;
        velmoraClass =
            new VelmoraClass(&quiet, options.currentDir ? FilePath() : Platform::getUserDataFolder(),
                             Platform::getProgramFolder(), options.initArgs);
        std::cout << "Corvane " << SOFTWARE_VERSION << " (protocol " << PROTOCOL_VERSION << ")\n";
        closeLogFile();
        return 0;
    }
    choosePlatformBeforeStart();
    CorvaneApplication app(argc, argv, !options.noCrash);
    QApplication::setQuitOnLastWindowClosed(false);
    setUpIconTheme();
    CVIcons::ensureResources();

    SingleInstance instance;
    if (options.singleInstance() && !instance.becomeFirst()) {
        // A program runs already: it gets the arguments.
        switch (instance.sendToFirst(options.arguments)) {
        case SingleInstance::HandOver::Acknowledged:
            return 0;
        case SingleInstance::HandOver::NoAnswer:
            // The one that held the lock may have ended between the lock and the hand-over: its
            // socket goes just before its lock.
            if (instance.becomeFirstWithin(std::chrono::seconds(2)))
                break;
            std::cerr << "corvane: the Corvane that is running did not answer" << std::endl;
            return 1;
        case SingleInstance::HandOver::Ending:
            if (options.exit) {
                std::cout << "corvane: the Corvane that was running is already shutting down" << std::endl;
                return 0;
            }
            std::cout << "corvane: the Corvane that was running is shutting down; starting once it has ended"
                      << std::endl;
            if (!instance.becomeFirstWithin(ENDING_WAIT)) {
                std::cerr << "corvane: the Corvane that was running did not end within "
                          << ENDING_WAIT.count() << " s; start again once it has" << std::endl;
                return 1;
            }
            break;
        }
    }
    if (options.exit) {
        if (options.singleInstance())
            std::cout << "corvane: no Corvane is running" << std::endl;
        return 0;
    }

    if (!options.noCrash)
        CrashReport::Install(false);
    ExceptionHandler::setRestartArguments(options.arguments);
    // A restart must find the lock free, or it would hand its arguments to this dying process.
    ExceptionHandler::setBeforeRestart([&instance] { instance.release(); });

    Updater::urlOverride = options.updateHost;
    Updater::programArguments = options.arguments;
    if (!options.noUpdateCheck && !options.uninstall)
        Updater::runUpdater();

    // The session's end: the stop signals reach the UI thread through a pipe.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        sigaction(signal, &action, nullptr);

    MainFormOptions formOptions;
    formOptions.hideWindowAtStartup = options.hide;
    formOptions.startMode = options.startMode;
    formOptions.initArgs = options.initArgs;
    formOptions.showDebugMenu = options.debugMenu;
    formOptions.arguments = options.arguments;
    MainForm* form = nullptr;
    // The views and dialogs of the whole front end; it lives as long as the window.
    auto* assembly = new FrontendAssembly();
    try {
        form = new MainForm(formOptions, assembly->views(options.startMode == StartMode::SM_GUEST));
        assembly->attach(*form);
    } catch (ExceptionWithLine& e) {
        terminalErrorF("Caught Exception in MainForm setup: " + e.getMessage(), __FILE__, __LINE__, &e);
    }
    instance.setHandler(
        [form](const std::vector<std::string>& arguments) { form->handleSecondStart(arguments); });
    form->onEnding = [&instance] { instance.beginEnding(); };

    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, form, [form] {
        char drained[16];
        while (::read(signalPipe[0], drained, sizeof drained) > 0) {
        }
        MainForm::systemShutdown.store(true);
        form->Exit(false);
    });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, form, [form](QSessionManager&) {
        MainForm::systemShutdown.store(true);
        form->Exit(false);
    });

    try {
        form->start();
        assembly->started(*form);
    } catch (ExceptionWithLine& e) {
        terminalErrorF("Caught Exception in MainForm setup: " + e.getMessage(), __FILE__, __LINE__, &e);
    } catch (std::exception& e) {
        ExceptionHandler::fatalError("Caught CLR Exception in MainForm setup", e);
    }
    std::cout << "corvane: running" << std::endl;
    // A stop signal that came during the start-up is handled now.
    return QApplication::exec();
}
