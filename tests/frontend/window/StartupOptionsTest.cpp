/*
 * Covers the way from the command line to what a start does. Arguments are parsed into
 * StartupOptions, and a second start's options together with the running program's state give one
 * action. The guest tests work on real folders below a temporary TMPDIR: the base folder is made
 * or refused, a free numbered folder is chosen in it, and removal must stay within it. TMPDIR is
 * set only around the calls that read it.
 */
#include "frontend/window/StartupOptions.h"

#include "platform/Exceptions.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Frontend {
namespace {

namespace fs = std::filesystem;

TEST(StartupOptions, TheCommandLineTable) {
    struct Case {
        std::vector<std::string> arguments;
        StartMode mode;
        bool guestFlag;
        bool singleInstance;
        int cleanMode;
        bool uninstall;
    };
    // With both -guest and -cwd the mode is the current folder and the guest flag stays off, yet
    // the single instance is still given up. For the clean modes position does not decide: "-clean
    // -clean3" gives 2, its first, and "-clean3 -clean1" gives 1, its last. "-CWD" and "cwd"
    // change nothing, since case and dash count.
    const Case cases[] = {
        {{}, StartMode::SM_NORMAL, false, true, 0, false},
        {{"-guest", "-cwd"}, StartMode::SM_CURRENT_DIR, false, false, 0, false},
        {{"-guest"}, StartMode::SM_GUEST, true, false, 0, false},
        {{"-cwd"}, StartMode::SM_CURRENT_DIR, false, true, 0, false},
        {{"-D"}, StartMode::SM_NORMAL, false, false, 0, false},
        {{"-clean", "-clean3"}, StartMode::SM_NORMAL, false, true, 2, false},
        {{"-clean3", "-clean1"}, StartMode::SM_NORMAL, false, true, 1, false},
        {{"-clean3"}, StartMode::SM_NORMAL, false, true, 3, false},
        {{"-clean2"}, StartMode::SM_NORMAL, false, true, 2, false},
        {{"-uninstall", "-CWD", "cwd"}, StartMode::SM_NORMAL, false, true, 0, true},
    };
    for (const Case& c : cases) {
        const StartupOptions options = StartupOptions::parse(c.arguments);
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(options.startMode, c.mode);
        EXPECT_EQ(options.initArgs.guestMode, c.guestFlag);
        EXPECT_EQ(options.singleInstance(), c.singleInstance);
        EXPECT_EQ(options.initArgs.cleanMode, c.cleanMode);
        EXPECT_EQ(options.initArgs.uninstall, c.uninstall);
        // The list is kept whole, including arguments that were not recognised.
        EXPECT_EQ(options.arguments, c.arguments);
    }
    const StartupOptions flags = StartupOptions::parse(
        {"-hide", "-exit", "-nocrash", "-noupdatecheck", "-debugmenu", "-updateHost=a", "-updateHost=b"});
    EXPECT_TRUE(flags.hide && flags.exit && flags.noCrash && flags.noUpdateCheck && flags.debugMenu);
    // Of a repeated -updateHost the first value wins.
    EXPECT_EQ(flags.updateHost, std::optional<std::string>("a"));
    EXPECT_FALSE(StartupOptions::parse({"-updatehost=x"}).updateHost);
    EXPECT_FALSE(StartupOptions::parse({"-Hide"}).hide);
}

TEST(StartupOptions, ASecondStartByStateAndArguments) {
    using A = SecondStartAction;
    const std::vector<std::string> arguments[] = {{"-exit"}, {"-uninstall"}, {"-hide"}, {}};
    // Each row's actions stand in the order of the arguments array above, and the loop pairs them
    // by index; a new argument needs a new entry in every row and a higher loop bound. While
    // starting or setting up, -hide is treated like a plain start.
    const std::pair<ProgramState, std::vector<A>> table[] = {
        {ProgramState::Starting, {A::EndAtOnce, A::EndAtOnce, A::ShowActiveForm, A::ShowActiveForm}},
        {ProgramState::SettingUp, {A::EndAtOnce, A::EndAtOnce, A::ShowSetupDialog, A::ShowSetupDialog}},
        {ProgramState::Running, {A::Exit, A::Uninstall, A::Nothing, A::ShowWindow}},
    };
    for (const auto& [state, actions] : table)
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(decideSecondStart(state, StartupOptions::parse(arguments[i])), actions[i])
                << static_cast<int>(state) << " " << testing::PrintToString(arguments[i]);
    // -exit wins over -uninstall, as the running program checks it first.
    EXPECT_EQ(decideSecondStart(ProgramState::Running, StartupOptions::parse({"-uninstall", "-exit"})),
              A::Exit);
}

TEST(StartupOptions, AGuestTakesTheFirstFreeFolderAndRemovesOnlyItsOwn) {
    Testing::TempDir temporary;
    ::setenv("TMPDIR", temporary.str().c_str(), 1);
    // The call creates the folder as well as naming it, as the lstat below confirms. TMPDIR is
    // needed only during the call.
    const std::string base = guestBaseFolder();
    ::unsetenv("TMPDIR");
    EXPECT_EQ(base, temporary.str() + "/corvane-" + std::to_string(::geteuid()));
    struct stat info {};
    // lstat does not follow links, so the mode checked is that of the entry itself.
    ASSERT_EQ(::lstat(base.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::create_directory(base + "/Corvane0");
    fs::create_directory(base + "/Corvane1");
    // Corvane0 and Corvane1 are taken, so the lowest free number is 2.
    const std::string folder = chooseGuestFolder(base);
    EXPECT_EQ(folder, base + "/Corvane2");

    // The guest's data, and a link planted in it to a file outside, whose target stays.
    fs::create_directories(folder + "/Logs/deep");
    temporary.write("Corvane2/x", "");
    const fs::path outside = temporary.write("keep/target.txt", "mine");
    // One link points to a file and the other to its folder. Removal has to delete the links
    // themselves; following either would destroy target.txt, whose text is read back afterwards.
    fs::create_symlink(outside, folder + "/Logs/link");
    fs::create_directory_symlink(outside.parent_path(), folder + "/Logs/deep/folderlink");

    std::ofstream(folder + "/Logs/deep/file.txt") << "data";
    EXPECT_TRUE(removeGuestFolder(folder, base));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(Testing::TempDir::read(outside), "mine");
    EXPECT_TRUE(fs::exists(base + "/Corvane1"));

    // Only folders in the guest base folder, named as guests name theirs.
    EXPECT_FALSE(removeGuestFolder(outside.parent_path().string(), base));
    // This path begins with the base folder's text but leads out of it to the keep folder, so
    // comparing prefixes alone would let it through.
    EXPECT_FALSE(removeGuestFolder(base + "/../keep", base));
    EXPECT_TRUE(fs::exists(outside));
    // A link in a guest folder's place goes; its target stays.
    fs::create_directory_symlink(outside.parent_path(), base + "/Corvane7");
    // The name fits the guests' pattern, so the call succeeds, but it may remove only the link.
    EXPECT_TRUE(removeGuestFolder(base + "/Corvane7", base));
    EXPECT_TRUE(fs::exists(outside));
}

TEST(StartupOptions, AGuestBaseFolderOpenToOthersIsRefused) {
    Testing::TempDir temporary;
    const std::string base = temporary.str() + "/corvane-" + std::to_string(::geteuid());
    fs::create_directory(base);
    // The mode is set separately because the umask would trim the one given at creation. Owner and
    // name are right, so the open mode is the only reason left to refuse.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    ::setenv("TMPDIR", temporary.str().c_str(), 1);
    // A folder that already exists with such a mode is reported by an exception rather than used.
    EXPECT_THROW(guestBaseFolder(), FileException);
    ::unsetenv("TMPDIR");
}

} // namespace
} // namespace Velmora::Frontend
