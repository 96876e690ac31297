// The corvane program. Until the root object exists it does what the root object does first, and
// then offers only what is built so far: it lays out the data folder, builds the settings from the
// compiled defaults and the constants.xml files of the program folder and the data folder, and
// opens the log of this run.

#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/ProgramFolders.h"
#include "platform/Utilities.h"
#include "runtime/Constants.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/SettingsLoader.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace Velmora;

// How a fatal error reaches the user of a program without windows.
void showFatalError(const std::string& /*sourceFile*/, int /*line*/, const std::string& message) {
    std::cerr << "corvane: " << message << "\n";
}

// The data folder as the root object takes it: a folder made now is private to the user and marked
// as a first run, and it becomes the process's current folder.
FilePath prepareDataFolder(const FilePath& folder) {
    FilePath root = Platform::normalisePath(folder);
    if (!Platform::doesFolderExist(root)) {
        Platform::createDirectoryRecursive(root);
        ::chmod(root.toUTF8().c_str(), 0700);
        createFlagFile(root / L"firstrun");
    }
    Platform::setCurrentWorkingDirectory(root);
    return root;
}

void startUp() {
    FilePath programFolder = Platform::getProgramFolder();
    FilePath dataFolder = prepareDataFolder(Platform::getUserDataFolder());
    Settings::buildSettings(programFolder, dataFolder);
    openLogFile();
    logVersionLine();
}

void printVersion() {
    std::cout << "Corvane " << SOFTWARE_VERSION << " (protocol " << PROTOCOL_VERSION << ")\n";
}

void printUsage() {
    std::cerr << "usage: corvane --version\n";
}

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            printVersion();
            return 0;
        }
        std::cerr << "corvane: unknown option " << argv[i] << "\n";
        printUsage();
        return 2;
    }
    printVersion();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // First of all: a write to a closed connection must fail, not end the process.
    Platform::init();
    // As the front end does before it creates the root object; the defaults then set 4 and 3.
    DEBUG_LEVEL = 4;
    SCREEN_DEBUG_LEVEL = 4;
    setFatalShowError(showFatalError);
    try {
        startUp();
    } catch (ExceptionWithLine& e) {
        terminalErrorF("VL Exception: " + e.getMessage(), __FILE__, __LINE__, &e);
    } catch (std::exception& e) {
        terminalErrorF(std::string("std exception: ") + e.what(), __FILE__, __LINE__);
    }
    int code = run(argc, argv);
    closeLogFile();
    return code;
}
