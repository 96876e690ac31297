/*
 * Exercises the small helpers for flag files, deletion, text clean-up and the global mutex, then
 * the process-wide effects of Platform::init and the working folder. File tests work in a TempDir
 * and read results back through Platform calls or captured stderr. Tests that change a global
 * setting or the working folder save the old value first and put it back, since later tests share
 * the process.
 */
#include "platform/Utilities.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Lifecycle.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;

FilePath pathOf(const fs::path& path) { return FilePath(path.string()); }

TEST(UtilitiesTest, FlagFileIsCreatedEmptyOrEmptied) {
    TempDir dir;
    FilePath fresh = pathOf(dir.path()) / L"firstrun";
    FilePath existing = pathOf(dir.write("cleanshutdown", "left over content"));
    // The first pass creates one file and empties the other; the second repeats both calls on
    // files that are already there and empty, under the other flush setting.
    for (bool hardFlushes : {true, false}) {
        bool saved = ALLOW_HARD_FLUSHES;
        ALLOW_HARD_FLUSHES = hardFlushes;
        createFlagFile(fresh);
        createFlagFile(existing);
        ALLOW_HARD_FLUSHES = saved;
        EXPECT_TRUE(Platform::doesFileExist(fresh));
        EXPECT_EQ(Platform::getFileSize(fresh), 0u);
        EXPECT_EQ(Platform::getFileSize(existing), 0u);
    }
}

TEST(UtilitiesTest, FlagFileInAMissingFolderOnlyWarns) {
    Testing::ConsoleLog console;
    TempDir dir;
    // The parent folder is missing too, so the call cannot succeed by creating the file alone.
    FilePath path = pathOf(dir.path()) / L"missing" / L"checkdoneonce";
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(createFlagFile(path));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Couldn't flag file " + path.toUTF8()), std::string::npos) << log;
    EXPECT_FALSE(Platform::doesFileExist(path));
}

TEST(UtilitiesTest, TryDeleteFileSwallowsOnlyFileFailures) {
    Testing::ConsoleLog console;
    TempDir dir;
    FilePath file = pathOf(dir.write("doomed", "x"));
    FilePath inMissingFolder = pathOf(dir.path()) / L"missing" / L"file";
    int savedLevel = SCREEN_DEBUG_LEVEL;
    // Set ahead of both captures, so the silent calls and the logged one run at the same level and
    // the silence is not a matter of a different setting.
    SCREEN_DEBUG_LEVEL = 3;

    testing::internal::CaptureStderr();
    tryDeleteFile(FilePath());
    tryDeleteFile(file);
    tryDeleteFile(file); // already gone: silent
    std::string quiet = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // This file is as absent as the one deleted twice above, but here its folder is missing as
    // well, and that is logged.
    tryDeleteFile(inMissingFolder);
    std::string logged = testing::internal::GetCapturedStderr();
    SCREEN_DEBUG_LEVEL = savedLevel;

    EXPECT_FALSE(Platform::doesFileExist(file));
    EXPECT_EQ(quiet.find("Couldn't delete file"), std::string::npos) << quiet;
    EXPECT_NE(logged.find("Couldn't delete file \"" + inMissingFolder.toUTF8() + "\""), std::string::npos) << logged;
}

TEST(UtilitiesTest, DoesFileExistNoThrow) {
    TempDir dir;
    EXPECT_TRUE(doesFileExistNoThrow(pathOf(dir.write("here", "x"))));
    // A folder does not count as an existing file.
    EXPECT_FALSE(doesFileExistNoThrow(pathOf(dir.path())));
    EXPECT_FALSE(doesFileExistNoThrow(pathOf(dir.path()) / L"missing"));
}

TEST(UtilitiesTest, GlobalMutexIsReadyAndRecursive) {
    ASSERT_NE(globalMutex.getHandle(), nullptr);
    FunctionMutexLock outer(globalMutex);
    // The same thread takes the mutex again while the outer lock still holds it, which only a
    // recursive mutex allows.
    FunctionMutexLock inner(globalMutex);
    EXPECT_TRUE(outer.isLocked() && inner.isLocked());
}

TEST(TextUtilitiesTest, NarrowTrim) {
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"\t a b \r\n", "a b"},
        {" \t\n\v\f\r", ""},
        {"", ""},
        {"plain", "plain"},
        {"\vx\f", "x"},
        {"a\x01", "a\x01"}, // only the six white-space characters go
    };
    for (const Case& c : cases) {
        std::string text = c.input;
        // Trims in place; the addresses are compared to show that the result is a reference to the
        // argument, not to a copy.
        EXPECT_EQ(&trim(text), &text);
        EXPECT_EQ(text, c.expected) << c.input;
    }
}

TEST(TextUtilitiesTest, NarrowReplaceAll) {
    struct Case {
        std::string text, find, replacement, expected;
    };
    // The first two rows peel the brackets off an address in two calls, the first result being the
    // second input. An empty search text leaves the text as it is.
    const std::vector<Case> cases = {
        {"[fe80::1]", "[", "", "fe80::1]"},
        {"fe80::1]", "]", "", "fe80::1"},
        {"aaa", "a", "aa", "aaaaaa"}, // the replacement is never searched again
        {"abc", "", "x", "abc"},
        {"abcabc", "bc", "-", "a-a-"},
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        replaceAll(text, c.find, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.find;
    }
}

TEST(TextUtilitiesTest, StripNewlines) {
    EXPECT_EQ(stripNewlines("-----BEGIN KEY-----\r\nMIIB\r\nIjAN\r\n-----END KEY-----\r\n"),
              "-----BEGIN KEY-----MIIBIjAN-----END KEY-----");
    // Carriage return and line feed are each removed on their own, not just as a pair.
    EXPECT_EQ(stripNewlines("a\rb\nc"), "abc");
    EXPECT_EQ(stripNewlines(""), "");
}

TEST(LifecycleTest, InitIgnoresBrokenPipes) {
    Platform::init();
    struct sigaction current {};
    // With a null new action, sigaction only reads the current handler.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // A write to a pipe without reader now fails instead of ending the process.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    // Cleared so that the EPIPE checked below can only come from the write.
    errno = 0;
    EXPECT_EQ(write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
    EXPECT_NO_THROW(Platform::shutdownNetworking());
}

TEST(LifecycleTest, WorkingFolder) {
    fs::path original = fs::current_path();
    TempDir dir;
    Platform::setCurrentWorkingDirectory(pathOf(dir.path()));
    // The system reports the folder with symbolic links resolved, so the expected path is made
    // canonical as well.
    EXPECT_EQ(Platform::getCurrentWorkingDirectory(), pathOf(fs::canonical(dir.path())));
    Platform::setCurrentWorkingDirectory(FilePath(L"/"));
    EXPECT_EQ(Platform::getCurrentWorkingDirectory(), FilePath(L"/"));
    try {
        Platform::setCurrentWorkingDirectory(pathOf(dir.path()) / L"missing");
        // Records the failure without leaving the test, so the original folder is still restored
        // at the end.
        ADD_FAILURE() << "no exception";
    } catch (Exception& e) {
        // The error number is part of the message: on Linux ENOENT is 2, giving "chdir failed [OS
        // Error: 2]".
        EXPECT_EQ(e.getMessage(), "chdir failed [OS Error: " + std::to_string(ENOENT) + "]");
    }
    fs::current_path(original);
}

} // namespace
} // namespace Velmora
