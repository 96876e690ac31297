#pragma once
// The desktop program's command line: whole, case-sensitive words in any order. A word that is no
// switch of the program nor one of the window toolkit's own is kept as the unknown one, and the
// program refuses to start on it. It also holds what the second start of a running program asks
// of the first.

#include "root/VelmoraClass.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Frontend {

enum class StartMode { SM_NORMAL = 0, SM_CURRENT_DIR = 1, SM_GUEST = 2 };

struct StartupOptions {
    std::vector<std::string> arguments; // all but the program's path
    bool noCrash = false;
    bool debugSecondCopy = false; // -D
    bool guest = false;
    bool currentDir = false;
    bool exit = false;
    bool uninstall = false;
    bool hide = false;
    bool noUpdateCheck = false;
    bool debugMenu = false;
    bool version = false;
    bool help = false; // --help, -h
    std::optional<std::string> updateHost;
    std::optional<std::string> unknown; // the first word that is no switch
    StartMode startMode = StartMode::SM_NORMAL;
    VelmoraClass::InitArgs initArgs;

    // The single-instance rule is off with -D or -guest.
    bool singleInstance() const { return !debugSecondCopy && !guest; }

    static StartupOptions parse(const std::vector<std::string>& arguments);
    static StartupOptions parse(int argc, char** argv);

    // The switches, one line each, for --help.
    static std::string usage();
    // One line naming the unknown word and the switches accepted.
    std::string unknownArgumentLine() const;
};

// What the running program is doing when a second start arrives.
enum class ProgramState { Starting, SettingUp, Running };

enum class SecondStartAction {
    EndAtOnce,       // the first instance ends with code 0 (it is still starting)
    ShowSetupDialog, // the set-up dialog and the active form come forward
    ShowActiveForm,  // the active form comes forward (no set-up dialog is open)
    Exit,            // Exit(false): with the quit question
    Uninstall,
    ShowWindow,
    Nothing,
};

SecondStartAction decideSecondStart(ProgramState state, const StartupOptions& secondStart);

// The guest data folder: <base>/Corvane<n> for the smallest n whose folder does not exist.
std::string chooseGuestFolder(const std::string& base);
// The folder under which guest runs keep their data: corvane-<uid> (0700, this user's, not a link)
// under $TMPDIR or /tmp. Throws when it cannot be made private.
std::string guestBaseFolder();
// Removes the guest folder and everything in it when it lies in the guest base folder; links are
// removed, never followed. False when something could not be removed.
bool removeGuestFolder(const std::string& folder, const std::string& base);

} // namespace Velmora::Frontend
