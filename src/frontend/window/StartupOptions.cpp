/*
 * Turns the command line into a StartupOptions value, decides what a running program does about a
 * second start, and manages the temporary folders of guest runs. Parsing never fails: the first
 * word it does not know is stored in unknown, for unknownArgumentLine to report. For guest runs,
 * guestBaseFolder supplies a private folder per user, chooseGuestFolder finds a free name in it,
 * and removeGuestFolder deletes such a folder again, refusing any path that is not directly below
 * the base.
 */
#include "frontend/window/StartupOptions.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Frontend {

namespace {

// A null meaning marks a word that is accepted, and named by unknownArgumentLine, but has no line
// of its own in usage.
struct Switch {
    const char* word;
    const char* meaning;
};

// The program's own switches, in the order --help lists them.
const Switch SWITCHES[] = {
    {"-hide", "start with the window hidden (the tray icon shows it)"},
    {"-exit", "ask the running program to exit: it asks \"Do you still wish to quit?\" first"},
    {"-guest", "run as a guest in a temporary data folder, removed at the end"},
    {"-cwd", "use the current folder as the data folder"},
    {"-uninstall", "remove this installation's account and backups"},
    {"-clean", "check the stored data at start (also -clean1, -clean2, -clean3)"},
    {"-clean1", nullptr},
    {"-clean2", nullptr},
    {"-clean3", nullptr},
    {"-noupdatecheck", "do not look for a newer version"},
    {"-updateHost=URL", "look for a newer version at URL"},
    {"-nocrash", "leave a crash to the system instead of the crash report"},
    {"-debugmenu", "show the debug menu"},
    {"-D", "allow a second copy for debugging"},
    {"--version", "print the version and exit (also -v)"},
    {"-v", nullptr},
    {"--help", "print these switches and exit (also -h)"},
    {"-h", nullptr},
};

// The window toolkit's own options, which it takes from the command line itself; the session
// manager restarts a program with -session.
const char* const TOOLKIT_OPTIONS_WITH_VALUE[] = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin",
    "-style",    "-stylesheet",         "-session",       "-display",
    "-geometry", "-qwindowgeometry",    "-qwindowtitle",  "-qwindowicon"};
const char* const TOOLKIT_OPTIONS[] = {"-reverse", "-widgetcount"};

// True for words that stand alone. -updateHost= is matched by its beginning, because the table
// holds it with the placeholder URL and a real address would never equal that.
bool isSwitch(const std::string& argument) {
    if (argument.rfind("-updateHost=", 0) == 0)
        return true;
    for (const Switch& each : SWITCHES)
        if (argument == each.word)
            return true;
    for (const char* each : TOOLKIT_OPTIONS)
        if (argument == each)
            return true;
    return false;
}

// For these options the following argument is a value and must not be judged as a switch.
bool takesValue(const std::string& argument) {
    for (const char* each : TOOLKIT_OPTIONS_WITH_VALUE)
        if (argument == each)
            return true;
    return false;
}

} // namespace

std::string StartupOptions::usage() {
    std::string text = "usage: corvane [switches]\n";
    for (const Switch& each : SWITCHES) {
        if (!each.meaning)
            continue;
        std::string word = each.word;
        // Pads each word to 18 columns so the meanings line up: "-updateHost=URL" has 15
        // characters and gets 3 spaces. A word longer than 16 would still keep 2 spaces before its
        // meaning.
        word.resize(std::max<size_t>(word.size() + 2, 18), ' ');
        text += "  " + word + each.meaning + "\n";
    }
    text += "The session's end, SIGTERM, SIGHUP and SIGINT stop the program without a question.\n";
    return text;
}

std::string StartupOptions::unknownArgumentLine() const {
    std::string line = "corvane: unknown argument \"" + unknown.value_or("") + "\"; the switches are";
    for (const Switch& each : SWITCHES)
        line += std::string(" ") + each.word;
    return line;
}

StartupOptions StartupOptions::parse(int argc, char** argv) {
    std::vector<std::string> arguments;
    // Starts at 1 because argv[0] is the program's own name.
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return parse(arguments);
}

StartupOptions StartupOptions::parse(const std::vector<std::string>& arguments) {
    StartupOptions options;
    options.arguments = arguments;
    // Compares whole words, so "-clean1" does not count as "-clean". The order and repetition of
    // switches make no difference here.
    auto has = [&arguments](const char* word) {
        return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
    };
    options.noCrash = has("-nocrash");
    options.debugSecondCopy = has("-D");
    options.guest = has("-guest");
    options.currentDir = has("-cwd");
    options.exit = has("-exit");
    options.uninstall = has("-uninstall");
    options.hide = has("-hide");
    options.noUpdateCheck = has("-noupdatecheck");
    options.debugMenu = has("-debugmenu");
    options.version = has("--version") || has("-v");
    options.help = has("--help") || has("-h");
    // Looks for the first unknown word only. With "-platform offscreen -foo", the option at 0
    // skips its value at 1, and "-foo" at 2 is recorded. An option that needs a value but comes
    // last just ends the loop.
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (takesValue(arguments[i])) {
            ++i;
        } else if (!isSwitch(arguments[i])) {
            options.unknown = arguments[i];
            break;
        }
    }
    // The first -updateHost= wins; later ones are ignored.
    for (const std::string& argument : arguments) {
        if (argument.rfind("-updateHost=", 0) == 0) {
            options.updateHost = argument.substr(std::string("-updateHost=").size());
            break;
        }
    }
    // -cwd goes before -guest. With both given, options.guest is true but the mode is
    // SM_CURRENT_DIR, and guestMode below follows the mode, so it is false.
    options.startMode = options.currentDir ? StartMode::SM_CURRENT_DIR
                        : options.guest    ? StartMode::SM_GUEST
                                           : StartMode::SM_NORMAL;
    // One mode is chosen however many switches are given: -clean and -clean2 both mean 2 and win
    // over -clean1, which wins over -clean3. With none of them, cleanMode keeps its default.
    if (has("-clean") || has("-clean2"))
        options.initArgs.cleanMode = 2;
    else if (has("-clean1"))
        options.initArgs.cleanMode = 1;
    else if (has("-clean3"))
        options.initArgs.cleanMode = 3;
    options.initArgs.guestMode = options.startMode == StartMode::SM_GUEST;
    options.initArgs.uninstall = options.uninstall;
    return options;
}

// While the program is not in its Running state, exit and uninstall both end it at once, and any
// other start only brings up the dialog or form that is showing. When it runs, the checks are
// ordered: "-exit -hide" gives Exit, and -hide counts only without -exit and -uninstall.
SecondStartAction decideSecondStart(ProgramState state, const StartupOptions& secondStart) {
    if (state != ProgramState::Running) {
        if (secondStart.exit || secondStart.uninstall)
            return SecondStartAction::EndAtOnce;
        return state == ProgramState::SettingUp ? SecondStartAction::ShowSetupDialog
                                                : SecondStartAction::ShowActiveForm;
    }
    if (secondStart.exit)
        return SecondStartAction::Exit;
    if (secondStart.uninstall)
        return SecondStartAction::Uninstall;
    if (secondStart.hide)
        return SecondStartAction::Nothing;
    return SecondStartAction::ShowWindow;
}

// Returns the first free name without creating the folder: with Corvane0 and Corvane1 present it
// gives Corvane2. lstat does not follow links, so a dangling link also counts as taken.
std::string chooseGuestFolder(const std::string& base) {
    for (unsigned n = 0;; ++n) {
        const std::string candidate = base + "/Corvane" + std::to_string(n);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT)
            return candidate;
    }
}

// Creates the folder if needed and throws unless it ends up as a real directory owned by this user
// and closed to others.
std::string guestBaseFolder() {
    const char* temporary = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since the folder would then depend on the current directory.
    std::string parent = temporary && temporary[0] == '/' ? temporary : "/tmp";
    // "/var/tmp//" becomes "/var/tmp", while a lone "/" is kept.
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const std::string folder = parent + "/corvane-" + std::to_string(::geteuid());
    // An existing folder is fine here, as earlier guest runs leave it in place; whether it may be
    // used is decided by the check below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        THROW_EXCEPTION(FileException("Couldn't create the guest folder " + folder, errno));
    struct stat info {};
    // lstat reports a link as a link, so a link to a directory is refused too. The mask 077 covers
    // all group and other bits: mode 0700 gives 0 and passes, 0750 gives 050 and is refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        THROW_EXCEPTION(
            FileException("The guest folder " + folder + " is not a private folder of this user", EPERM));
    return folder;
}

namespace {

// Removes everything below the open folder without following a link: each entry is opened
// relative to its folder with O_NOFOLLOW, so a link swapped in meanwhile is only unlinked.
bool removeContents(int folder) {
    bool ok = true;
    // closedir also closes the descriptor given to fdopendir. Working on a copy leaves folder open
    // for the unlinkat and openat calls, and for the caller, who closes it.
    const int copy = ::dup(folder);
    if (copy < 0)
        return false;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return false;
    }
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Removes files and links directly. It fails for a directory, which is then opened and
        // emptied below.
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            continue;
        const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            // One entry that can't be removed does not stop the rest; it only makes the result
            // false.
            ok = false;
            continue;
        }
        // The call stands before ok, so that && can't skip it after an earlier failure.
        ok = removeContents(child) && ok;
        ::close(child);
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            ok = false;
    }
    ::closedir(listing);
    return ok;
}

} // namespace

// False when the path is refused, when the folder does not exist and when anything in it could not
// be removed; in the last case the rest may already be gone.
bool removeGuestFolder(const std::string& folder, const std::string& base) {
    // Only a folder directly in the guest base folder, named as the guest runs name theirs.
    if (base.empty() || folder.size() <= base.size() + 1 ||
        folder.compare(0, base.size() + 1, base + "/") != 0)
        return false;
    // For base "/tmp/corvane-1000" and folder "/tmp/corvane-1000/Corvane0" the name is "Corvane0".
    // A name with a further slash, such as "Corvane0/..", is refused because it could lead out of
    // the base.
    const std::string name = folder.substr(base.size() + 1);
    if (name.rfind("Corvane", 0) != 0 || name.find('/') != std::string::npos)
        return false;
    // From here on, the folder is reached only through this descriptor, so renaming or replacing
    // the base path meanwhile can't redirect the removal.
    const int parent = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0)
        return false;
    bool ok = false;
    const int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
        ok = removeContents(child);
        ::close(child);
        // Tried even when removeContents reported a failure; rmdir semantics make it fail on a
        // folder that is not empty.
        ok = ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    } else {
        // A link in the folder's place is removed itself; what it points to stays.
        ok = ::unlinkat(parent, name.c_str(), 0) == 0;
    }
    ::close(parent);
    return ok;
}

} // namespace Velmora::Frontend
