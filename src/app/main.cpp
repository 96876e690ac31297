// The corvane program without windows: it starts the whole core through the root object, runs it
// until SIGINT or SIGTERM, and stops it in order, its files saved. Every notice of the core is
// logged and printed; every question is answered with the choice that changes nothing: no set-up
// wizard (without an account the program ends with exit code 2), no uninstall, permission
// questions left unanswered.
//
// Options: -cwd (the current folder is the data folder), -clean, -clean1, -clean2, -clean3 (the
// integrity checks to run), --version or -v (print the version and end). Others are ignored.

#include "backup/UserInterface.h"
#include "platform/Lifecycle.h"
#include "platform/ProgramFolders.h"
#include "runtime/Constants.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/VelmoraClass.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

using namespace Velmora;

// How a fatal error reaches the user of a program without windows.
void showFatalError(const std::string& /*sourceFile*/, int /*line*/, const std::string& message) {
    std::cerr << "corvane: " << message << "\n";
}

void notice(const std::string& text) {
    LOG_WARNING(text);
    std::cerr << "corvane: " << text << "\n";
}

class ConsoleUserInterface : public UserInterface {
public:
    bool setupUserForFirstTime() override {
        notice("no account is set up");
        return false;
    }
    void missingOverrideDir(const FilePath& folder) override {
        notice("the folder of the backup files is missing: " + folder.toUTF8());
    }
    void messageHandler(const std::string& text) override { notice(text); }
    void userFileCorrupted() override { notice("the user file could not be read"); }
    void dataFileCorrupted() override {
        notice("the data file could not be read; starting with what was readable");
    }
    bool askAboutUninstall() override {
        notice("uninstalling needs the user's confirmation: not uninstalling");
        return false;
    }
    bool askAboutUninstallNoConnection() override { return false; }
    void bindingError(int port, BindFailureType type) override {
        notice("port " + std::to_string(port) + " is already taken (server " + std::to_string(type) + ")");
        // The user's network settings are kept for the next start; the program cannot run.
        try {
            if (velmoraClass)
                velmoraClass->saveUser(USER_FILEPATH);
        } catch (std::exception&) {
        }
        endProcessWithCode(1);
    }
    void blockedAccountWarning() override { notice("this account is blocked at the central server"); }
    void needLatestVersionMessage() override {
        notice("the central server needs a newer version of the program");
    }
    void runningOutOfAllowanceHandler() override { notice("the backup allowance is running out"); }
    void runningOutOfHDSpaceWarningHandler(const FilePath& drive) override {
        notice("the disk is running out of space: " + drive.toUTF8());
    }
    void notEnoughBuddiesForBackupCopiesWarning() override {
        notice("not enough buddies for the backup copies");
    }
};

void printVersion() {
    std::cout << "Corvane " << SOFTWARE_VERSION << " (protocol " << PROTOCOL_VERSION << ")\n";
}

} // namespace

int main(int argc, char** argv) {
    // First of all: a write to a closed connection must fail, not end the process.
    Platform::init();
    // As the front end does before it creates the root object; the defaults then set 4 and 3.
    DEBUG_LEVEL = 4;
    SCREEN_DEBUG_LEVEL = 4;
    setFatalShowError(showFatalError);

    bool useCurrentFolder = false, versionOnly = false;
    VelmoraClass::InitArgs args;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--version" || option == "-v")
            versionOnly = true;
        else if (option == "-cwd")
            useCurrentFolder = true;
        else if (option == "-clean" || option == "-clean2")
            args.cleanMode = 2;
        else if (option == "-clean1")
            args.cleanMode = 1;
        else if (option == "-clean3")
            args.cleanMode = 3;
    }

    // Every thread of the core inherits this mask, so that the two stop signals reach only the
    // wait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    static ConsoleUserInterface ui;
    const FilePath dataFolder = useCurrentFolder ? FilePath() : Platform::getUserDataFolder();
    VelmoraClass* root = new VelmoraClass(&ui, dataFolder, Platform::getProgramFolder(), args);
    velmoraClass = root;
    if (versionOnly) {
        printVersion();
        closeLogFile();
        return 0;
    }
    try {
        root->loadUser();
    } catch (ExceptionWithLine& e) {
        terminalErrorF("VL Exception: " + e.getMessage(), __FILE__, __LINE__, &e);
    } catch (std::exception& e) {
        terminalErrorF(std::string("std exception: ") + e.what(), __FILE__, __LINE__);
    }
    root->velmoraInit(nullptr, nullptr);
    std::cout << "corvane: running" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    LOG_DEBUG(3, std::string("Stopping on signal ") + ::strsignal(signal));
    try {
        root->shutdown(false, false);
    } catch (std::exception& e) {
        std::cerr << "corvane: the shutdown failed: " << e.what() << "\n";
    }
    // Killed threads may still use every object: nothing is freed.
    if (root->threadsWereKilled())
        endProcessWithCode(0);
    delete root;
    velmoraClass = nullptr;
    Platform::shutdown();
    return 0;
}
