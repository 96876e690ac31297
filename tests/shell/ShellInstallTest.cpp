// corvane-shell-install into a temporary root and a scratch home: one copy of each file however
// often it runs, uninstall that keeps the folders, a failed install that leaves nothing behind, the
// icon cache brought up to date, and the desktop and log-in entries that run the program.

#include "support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace Velmora::Testing;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string output;
};

// The user's folders the installer writes its desktop entries to; never the real ones.
struct Home {
    fs::path data, config;
};

const Home& scratchHome() {
    static TempDir folder;
    static const Home home{folder.path() / "data", folder.path() / "config"};
    return home;
}

Outcome runInstaller(const std::string& arguments, const Home& home = scratchHome()) {
    std::string command = "HOME='" + home.data.parent_path().string() + "' XDG_DATA_HOME='" +
                          home.data.string() + "' XDG_CONFIG_HOME='" + home.config.string() + "' '" +
                          CORVANE_SHELL_INSTALL + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    Outcome result{-1, ""};
    if (!pipe)
        return result;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        result.output += buffer;
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Every entry below root, relative, folders marked with a trailing '/'.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    return entries;
}

std::set<std::string> files(const fs::path& root) {
    std::set<std::string> found;
    for (const std::string& entry : tree(root))
        if (entry.back() != '/')
            found.insert(entry);
    return found;
}

std::string relative(const std::string& absolute) {
    return absolute.substr(1);
}

std::set<std::string> expectedFiles() {
    std::set<std::string> expected{relative(CORVANE_NAUTILUS_EXTENSION_DIR) + "/libcorvane-nautilus.so",
                                   relative(CORVANE_NAUTILUS_EXTENSION_DIR) + "/libcorvane-nautilus.conf"};
    for (int size : {16, 24, 32, 48})
        for (const char* kind : {"full", "minimal", "not"})
            expected.insert(relative(CORVANE_ICON_DIR) + "/hicolor/" + std::to_string(size) + "x" +
                            std::to_string(size) + "/emblems/emblem-corvane-" + kind + ".png");
    return expected;
}

std::string contents(const fs::path& file) {
    return TempDir::read(file);
}

// The width and height of a PNG file's header; {0, 0} when it is not a PNG.
std::pair<unsigned, unsigned> pngSize(const fs::path& file) {
    std::string bytes = contents(file);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto number = [&](size_t at) {
        return (unsigned(uint8_t(bytes[at])) << 24) | (unsigned(uint8_t(bytes[at + 1])) << 16) |
               (unsigned(uint8_t(bytes[at + 2])) << 8) | unsigned(uint8_t(bytes[at + 3]));
    };
    return {number(16), number(20)};
}

TEST(ShellInstall, InstallingTwiceLeavesOneCopyAndUninstallKeepsTheFolders) {
    TempDir root;
    ASSERT_EQ(runInstaller("install --root " + root.str()).status, 0);
    Outcome second = runInstaller("install --root " + root.str());
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(files(root.path()), expectedFiles()) << "one copy each, no temporary file left";
    EXPECT_EQ(contents(root.path() / relative(CORVANE_NAUTILUS_EXTENSION_DIR) / "libcorvane-nautilus.so"),
              contents(CORVANE_NAUTILUS_MODULE));
    for (int size : {16, 48}) {
        fs::path emblem = root.path() / relative(CORVANE_ICON_DIR) /
                          ("hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                           "/emblems/emblem-corvane-not.png");
        EXPECT_EQ(pngSize(emblem), std::make_pair(unsigned(size), unsigned(size)));
    }

    std::set<std::string> folders;
    for (const std::string& entry : tree(root.path()))
        if (entry.back() == '/')
            folders.insert(entry);
    for (int round = 0; round < 2; ++round) {
        Outcome removed = runInstaller("uninstall --root " + root.str());
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_TRUE(files(root.path()).empty());
        EXPECT_EQ(tree(root.path()), folders);
    }
}

TEST(ShellInstall, AFailedInstallLeavesNothingBehind) {
    TempDir root;
    // A file where the 32-pixel folder must be: the extension and the smaller emblems are
    // written before the install meets it.
    root.write(relative(CORVANE_ICON_DIR) + "/hicolor/32x32", "in the way");
    std::set<std::string> before = tree(root.path());
    Outcome failed = runInstaller("install --root " + root.str());
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.output.find("32x32"), std::string::npos) << failed.output;
    EXPECT_EQ(tree(root.path()), before);
}

TEST(ShellInstall, AnExistingIconCacheIsRefreshed) {
    TempDir root;
    fs::path theme = root.path() / relative(CORVANE_ICON_DIR) / "hicolor";
    // A theme with another program's icon and a cache of it.
    root.write(relative(CORVANE_ICON_DIR) + "/hicolor/16x16/apps/other.png",
               "the cache tool reads names only");
    ASSERT_EQ(std::system(("/usr/bin/gtk-update-icon-cache -q -f -t '" + theme.string() + "'").c_str()), 0);
    ASSERT_NE(contents(theme / "icon-theme.cache").find("other"), std::string::npos);
    ASSERT_EQ(contents(theme / "icon-theme.cache").find("emblem-corvane-full"), std::string::npos);

    ASSERT_EQ(runInstaller("install --root " + root.str()).status, 0);
    EXPECT_NE(contents(theme / "icon-theme.cache").find("emblem-corvane-full"), std::string::npos);
    ASSERT_EQ(runInstaller("uninstall --root " + root.str()).status, 0);
    EXPECT_EQ(contents(theme / "icon-theme.cache").find("emblem-corvane-full"), std::string::npos);
}

TEST(ShellInstall, ThereIsNoPerUserRegistration) {
    TempDir root;
    Outcome refused = runInstaller("install --user --root " + root.str());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("per-user"), std::string::npos) << refused.output;
    EXPECT_TRUE(tree(root.path()).empty());
    EXPECT_NE(runInstaller("reinstall --root " + root.str()).status, 0);
}

TEST(ShellInstall, ARootThatDoesNotExistIsMadeAndTheProgramsFolderIsRecorded) {
    TempDir scratch;
    const fs::path root = scratch.path() / "not/yet";
    // Nothing was installed there: uninstalling makes nothing.
    Outcome nothing = runInstaller("uninstall --root " + root.string());
    EXPECT_EQ(nothing.status, 0) << nothing.output;
    EXPECT_FALSE(fs::exists(scratch.path() / "not"));

    Outcome made = runInstaller("install --root " + root.string());
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(files(root), expectedFiles());
    // The record names the folder of the installer, which holds the program.
    const fs::path installer = fs::canonical(CORVANE_SHELL_INSTALL);
    const std::string record =
        contents(root / relative(CORVANE_NAUTILUS_EXTENSION_DIR) / "libcorvane-nautilus.conf");
    EXPECT_EQ(record, "[Corvane]\nrootdir=" + installer.parent_path().string() + "\n");
    EXPECT_TRUE(fs::exists(installer.parent_path() / "corvane"));

    // A root below a file cannot be made, and nothing is left of the attempt.
    scratch.write("file", "in the way");
    Outcome refused = runInstaller("install --root " + (scratch.path() / "file/below").string());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("is not a folder"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(scratch.path() / "file/below"));
}

// The words of a desktop entry's Exec value, unquoted as the desktop does.
std::vector<std::string> execWords(const std::string& value) {
    // The key-file string escapes first, then the quoting of the Exec line.
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i)
        unescaped += value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\' ? value[++i] : value[i];
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted && c == '\\' && i + 1 < unescaped.size()) {
            word += unescaped[++i];
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            word += unescaped[++i];
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

std::string keyOf(const std::string& entry, const std::string& key) {
    const std::string start = "\n" + key + "=";
    const size_t at = entry.find(start);
    if (at == std::string::npos)
        return "";
    const size_t from = at + start.size();
    return entry.substr(from, entry.find('\n', from) - from);
}

bool validates(const fs::path& entry, std::string& output) {
    FILE* pipe = popen(("desktop-file-validate '" + entry.string() + "' 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ShellInstall, TheProgramGoesIntoTheApplicationsMenuAndStartsHiddenAtLogIn) {
    TempDir root, folder;
    // Folders the desktop does not have yet are made; a folder with a blank, a quote, a dollar
    // and a backslash shows that the entries still run the one program.
    const Home home{folder.path() / "my data" / "share", folder.path() / "con\\fig $\"x\""};
    const fs::path menuEntry = home.data / "applications/corvane.desktop";
    const fs::path loginEntry = home.config / "autostart/corvane.desktop";
    const fs::path icon = home.data / "icons/hicolor/64x64/apps/corvane.png";
    Outcome made = runInstaller("install --root " + root.str(), home);
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path program = fs::canonical(CORVANE_SHELL_INSTALL).parent_path() / "corvane";
    for (const fs::path& entry : {menuEntry, loginEntry}) {
        std::string output;
        EXPECT_TRUE(validates(entry, output)) << entry << "\n" << output;
        EXPECT_EQ(output, "") << entry;
        EXPECT_EQ(keyOf(contents(entry), "Icon"), "corvane");
        EXPECT_EQ(execWords(keyOf(contents(entry), "Exec")).at(0), program.string());
    }
    EXPECT_EQ(execWords(keyOf(contents(menuEntry), "Exec")), std::vector<std::string>{program.string()});
    EXPECT_EQ(execWords(keyOf(contents(loginEntry), "Exec")),
              (std::vector<std::string>{program.string(), "-hide"}));
    EXPECT_EQ(keyOf(contents(menuEntry), "NoDisplay"), "");
    EXPECT_EQ(keyOf(contents(loginEntry), "NoDisplay"), "true");
    EXPECT_EQ(pngSize(icon), std::make_pair(64u, 64u));
    EXPECT_EQ(contents(icon), contents(program.parent_path() / "corvane.png"));

    // The entries run the program hidden: it starts and answers as the program does.
    const std::vector<std::string> words = execWords(keyOf(contents(loginEntry), "Exec"));
    std::string command = "'" + words.at(0) + "' --help";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string help;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        help += buffer;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_NE(help.find("-hide"), std::string::npos) << help;

    for (int round = 0; round < 2; ++round) {
        Outcome removed = runInstaller("uninstall --root " + root.str(), home);
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_FALSE(fs::exists(menuEntry));
        EXPECT_FALSE(fs::exists(loginEntry));
        EXPECT_FALSE(fs::exists(icon));
    }
    // With the extension's root gone too, uninstall still takes the user's entries away.
    ASSERT_EQ(runInstaller("install --root " + root.str(), home).status, 0);
    fs::remove_all(root.path());
    EXPECT_EQ(runInstaller("uninstall --root " + root.str(), home).status, 0);
    EXPECT_FALSE(fs::exists(menuEntry));
    EXPECT_FALSE(fs::exists(loginEntry));
}

TEST(ShellInstall, AnEntryThatCannotBeWrittenTakesBackTheWholeInstall) {
    TempDir root, folder;
    const Home home{folder.path() / "data", folder.path() / "config"};
    // A file where the log-in entries' folder must be: the menu entry and the icon come first.
    folder.write("config/autostart", "in the way");
    const std::set<std::string> before = tree(folder.path());
    Outcome failed = runInstaller("install --root " + root.str(), home);
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.output.find("autostart"), std::string::npos) << failed.output;
    EXPECT_EQ(tree(folder.path()), before);
    EXPECT_TRUE(files(root.path()).empty());
}

} // namespace
