// The program folder and the user's data folder.

#include "platform/ProgramFolders.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace Velmora {
namespace {

// Sets or unsets an environment variable for the object's lifetime.
class ScopedEnvironment {
public:
    // An absent value unsets the variable, while an empty one sets it to "". The old text is
    // copied because setenv may invalidate what getenv returned. Only the pointer to the name is
    // kept, so the name must outlive the object.
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name(name) {
        if (const char* old = std::getenv(name))
            previous = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // No previous value means the variable was unset, so it is removed again rather than left
    // empty.
    ~ScopedEnvironment() {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name;
    std::optional<std::string> previous;
};

TEST(ProgramFoldersTest, ProgramFolderHoldsTheRunningExecutable) {
    FilePath folder = Platform::getProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), L'/');
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::path(folder.toUTF8()) / "corvane_platform_tests"));
}

TEST(ProgramFoldersTest, DataFolderFollowsTheXdgRules) {
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, as a later getpwuid may overwrite the entry.
    const std::string passwordHome = entry->pw_dir;
    struct Case {
        std::optional<std::string> dataHome;
        std::optional<std::string> home;
        std::string expected;
    };
    // XDG_DATA_HOME counts only when absolute, then an absolute HOME, then the password entry. A
    // trailing slash, or a HOME of "/", must not give a double slash.
    const Case cases[] = {
        {"/srv/data", "/home/u", "/srv/data/Corvane"},
        {"/srv/data/", "/home/u", "/srv/data/Corvane"},
        {std::nullopt, "/home/u", "/home/u/.local/share/Corvane"},
        {"", "/home/u", "/home/u/.local/share/Corvane"},
        {"relative/data", "/home/u", "/home/u/.local/share/Corvane"},
        {std::nullopt, "/", "/.local/share/Corvane"},
        {std::nullopt, std::nullopt, passwordHome + "/.local/share/Corvane"},
        {std::nullopt, "not/absolute", passwordHome + "/.local/share/Corvane"},
    };
    for (const Case& c : cases) {
        // Both objects end with each turn, so no case sees the variables of the one before.
        ScopedEnvironment dataHome("XDG_DATA_HOME", c.dataHome);
        ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(Platform::getUserDataFolder().toUTF8(), c.expected)
            << (c.dataHome ? *c.dataHome : "(unset)") << " " << (c.home ? *c.home : "(unset)");
    }
}

} // namespace
} // namespace Velmora
