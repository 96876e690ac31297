// constants.xml over the compiled defaults, from real files in the program and data folders.

#include "platform/Exceptions.h"
#include "platform/FilePath.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace Velmora {
namespace {

// Compared with the logged text in full, so a change of wording in the loader has to be repeated
// here.
const char* const MISSING_FILE_LINE = "Failed to find the constants file - falling back to default settings";

FilePath pathOf(const std::filesystem::path& path) {
    return FilePath(path.string());
}

// Gives each test a folder that serves as both program and data folder. The settings are global
// variables, so SetUp puts the defaults back instead of relying on what an earlier test left.
class ConstantsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders must be set before setDefaultSettings, which derives paths such as LOGS_DIR
        // from them; the other way round, those paths would point under the previous folders.
        ROOT_DIR = pathOf(folder.path());
        BIN_DIR = pathOf(folder.path());
        DATA_ROOT_DIR = ROOT_DIR;
        Settings::setDefaultSettings();
    }

    // Writes the file and applies it.
    void load(const std::string& content) {
        Settings::loadConstantsFile(pathOf(folder.write("constants.xml", content)));
    }

    Testing::FakeClock clock;
    Testing::TempDir folder;
};

TEST_F(ConstantsFile, KeysAtAnyDepthByExactNameWithTheirTextAlone) {
    load("<constants>\n"
         "  <network><buddies><THREAD_POOL_SIZE>5</THREAD_POOL_SIZE></buddies></network>\n"
         "  <debug_level>9</debug_level>\n"
         "  <DEBUG_LEVEL level=\"9\">2</DEBUG_LEVEL>\n"
         "  <NIRVANIX_USE_SSL_FOR_LOGIN>false</NIRVANIX_USE_SSL_FOR_LOGIN>\n"
         "  <MAX_SEND_NIRVANIX_SIZE_BYTES>1</MAX_SEND_NIRVANIX_SIZE_BYTES>\n"
         "  <NIRVANIX_APP_KEY> 0a1b2c3d-0000-1111-2222-333344445555 </NIRVANIX_APP_KEY>\n"
         "  <SUPERNODE_TIMEOUT> 30</SUPERNODE_TIMEOUT>\n"
         "  <LOGS_TIMEOUT_DAYS> 30</LOGS_TIMEOUT_DAYS>\n"
         "  <DELETE_LOG_FILES>TRUE</DELETE_LOG_FILES>\n"
         "  <SUPERNODE_PUSH_ADDRESS>push.example.org:80 &amp; more</SUPERNODE_PUSH_ADDRESS>\n"
         "  <ROOT_DIR>/srv/corvane/</ROOT_DIR>\n"
         "  <START_NEW_RUN_FILESIZE_RATIO>0.1</START_NEW_RUN_FILESIZE_RATIO>\n"
         "  <BUDDY_CACHE_REFRESH_TIMEOUT_MS>+5</BUDDY_CACHE_REFRESH_TIMEOUT_MS>\n"
         "  <THREAD_POOL_SIZE>6</THREAD_POOL_SIZE>\n"
         "</constants>\n");
    EXPECT_EQ(THREAD_POOL_SIZE, 6); // nested first, then again later: the later element wins
    EXPECT_EQ(DEBUG_LEVEL, 2);      // the lower-case element is no key; attributes are ignored
    // The element spells this name differently from the variable, so its false does not arrive and
    // the setting keeps true. The same goes for the next one, where 1 is given and 5242880 stays.
    EXPECT_TRUE(NIRAVNIX_USE_SSL_FOR_LOGIN);
    EXPECT_EQ(MAX_SEND_NIVRANIX_SIZE_BYTES, 5242880);
    EXPECT_EQ(NIRVANIX_APP_KEY, " 0a1b2c3d-0000-1111-2222-333344445555 ");
    // The same text, a space and 30, gives 30 here but 0 for LOGS_TIMEOUT_DAYS, so number
    // conversion is not uniform across settings.
    EXPECT_EQ(SUPERNODE_TIMEOUT, 30);
    EXPECT_EQ(LOGS_TIMEOUT_DAYS, 0);
    // Upper-case TRUE does not switch the flag on.
    EXPECT_FALSE(DELETE_LOG_FILES);
    // Entities are passed through as written: the escaped ampersand is not decoded.
    EXPECT_EQ(SUPERNODE_PUSH_ADDRESS, "push.example.org:80 &amp; more");
    EXPECT_EQ(ROOT_DIR, FilePath(L"/srv/corvane"));
    EXPECT_EQ(START_NEW_RUN_FILESIZE_RATIO, 0.1f);
    // A leading plus sign is not accepted: +5 ends as 0.
    EXPECT_EQ(BUDDY_CACHE_REFRESH_TIMEOUT_MS, 0u);
    // Derived paths stay where the defaults put them.
    EXPECT_EQ(LOGS_DIR, pathOf(folder.path() / "Logs"));
}

// A person editing the file may comment it: every key outside a comment counts, and what a
// comment holds, keys included, changes nothing.
TEST_F(ConstantsFile, CommentsAreAllowedAnywhereAndWhatTheyHoldIsNoKey) {
    struct Case {
        const char* what;
        const char* content;
        int32_t threads;
        int32_t debugLevel;
    };
    // Defaults are 3 threads and level 4, so those numbers mark a key that was not applied. In the
    // third case the 9 sits inside a comment, so threads stays 3. In the last, the unclosed
    // comment runs to the end of the file and hides its key, yet the key before it still counts
    // and no exception is raised.
    const Case cases[] = {
        {"before the root",
         "<!-- local changes -->\n<c><THREAD_POOL_SIZE>5</THREAD_POOL_SIZE>"
         "<DEBUG_LEVEL>2</DEBUG_LEVEL></c>",
         5, 2},
        {"between keys",
         "<c><THREAD_POOL_SIZE>5</THREAD_POOL_SIZE>\n  <!-- the log, quieter -->\n"
         "  <DEBUG_LEVEL>2</DEBUG_LEVEL></c>",
         5, 2},
        {"holding a key",
         "<c><!-- <THREAD_POOL_SIZE>9</THREAD_POOL_SIZE> --><DEBUG_LEVEL>2</DEBUG_LEVEL></c>", 3, 2},
        {"over lines, with markup",
         "<c>\n<!--\n  <DEBUG_LEVEL>7</DEBUG_LEVEL> <a> & </b>\n-->\n"
         "<THREAD_POOL_SIZE>5</THREAD_POOL_SIZE></c>",
         5, 4},
        {"never closed", "<c><THREAD_POOL_SIZE>5</THREAD_POOL_SIZE></c>\n<!-- <DEBUG_LEVEL>2</DEBUG_LEVEL>",
         5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset, the 5 threads from the second case would carry over and break the 3
        // expected by the third.
        Settings::setDefaultSettings();
        load(c.content);
        EXPECT_EQ(THREAD_POOL_SIZE, c.threads);
        EXPECT_EQ(DEBUG_LEVEL, c.debugLevel);
    }
}

TEST_F(ConstantsFile, AKeyWithChildElementsGetsEmptyText) {
    // The 1 is the text of OFF and is not handed up to its parent.
    load("<c><DB_SYNCHRONOUS><OFF>1</OFF></DB_SYNCHRONOUS></c>");
    EXPECT_EQ(DB_SYNCHRONOUS, "");
}

TEST_F(ConstantsFile, OnlyTheFirst500000BytesCount) {
    const std::string first = "<DEBUG_LEVEL>2</DEBUG_LEVEL>";
    const std::string last = "<THREAD_POOL_SIZE>7</THREAD_POOL_SIZE>";
    struct Case {
        size_t lastEndsAt;
        bool lastApplied;
    };
    for (const Case& c : {Case{500000, true}, Case{500001, false}, Case{600000, false}}) {
        // Padding puts the end of the second element exactly at lastEndsAt: the elements take 28
        // and 38 bytes, so 499934 spaces make it end at 500000. One more space pushes its closing
        // bracket past the limit, and the cut-off element is ignored without an error.
        std::string content =
            first + std::string(c.lastEndsAt - first.size() - last.size(), ' ') + last + "\n";
        ASSERT_EQ(content.size(), c.lastEndsAt + 1);
        Settings::setDefaultSettings();
        load(content);
        EXPECT_EQ(DEBUG_LEVEL, 2) << c.lastEndsAt;
        EXPECT_EQ(THREAD_POOL_SIZE, c.lastApplied ? 7 : 3) << c.lastEndsAt;
    }
}

TEST_F(ConstantsFile, AnEmptyFileStopsWithAnErrorNamingIt) {
    // Zero bytes is an error, unlike plain text without any element, which FilesThatChangeNothing
    // shows is accepted.
    FilePath file = pathOf(folder.write("constants.xml", ""));
    std::string message = Testing::messageOfThrown<Exception>([&] { Settings::loadConstantsFile(file); });
    EXPECT_NE(message.find(file.toUTF8()), std::string::npos) << message;
    EXPECT_NE(message.find("XML corrupted: "), std::string::npos) << message;
}

TEST_F(ConstantsFile, APathThatIsNotUtf8StopsAfterTheElementsBeforeIt) {
    // The byte c3 opens a two-byte UTF-8 sequence, but an angle bracket follows, so the path
    // cannot be converted. Elements are applied in file order and nothing is rolled back:
    // DEBUG_LEVEL keeps its new 2, and THREAD_POOL_SIZE is not reached.
    FilePath file =
        pathOf(folder.write("constants.xml", "<c><DEBUG_LEVEL>2</DEBUG_LEVEL><LOGS_DIR>/x\xc3</LOGS_DIR>"
                                             "<THREAD_POOL_SIZE>7</THREAD_POOL_SIZE></c>"));
    std::string message = Testing::messageOfThrown<Exception>([&] { Settings::loadConstantsFile(file); });
    EXPECT_NE(message.find(file.toUTF8()), std::string::npos) << message;
    EXPECT_NE(message.find("Failed to convert string from UTF8: /x\xc3"), std::string::npos) << message;
    EXPECT_EQ(DEBUG_LEVEL, 2);
    EXPECT_EQ(THREAD_POOL_SIZE, 3);
}

TEST_F(ConstantsFile, FilesThatChangeNothing) {
    Testing::LogFileCapture log{4};
    std::filesystem::create_directory(folder.path() / "a folder");
    struct Case {
        const char* what;
        FilePath path;
        bool logsMissing;
    };
    // An empty path is skipped without a log line, while a path that names a folder is treated
    // like a missing file.
    const Case cases[] = {
        {"empty path", FilePath(), false},
        {"missing file", pathOf(folder.path() / "absent.xml"), true},
        {"a folder", pathOf(folder.path() / "a folder"), true},
        {"plain text", pathOf(folder.write("words.xml", "DEBUG_LEVEL 2, THREAD_POOL_SIZE 7")), false},
        {"no known key", pathOf(folder.write("other.xml", "<c><NOT_A_KEY>2</NOT_A_KEY></c>")), false},
    };
    for (const Case& c : cases) {
        // Taken afresh for each case because the log grows across the loop.
        size_t before = log.lines().size();
        EXPECT_NO_THROW(Settings::loadConstantsFile(c.path)) << c.what;
        EXPECT_EQ(DEBUG_LEVEL, 4) << c.what;
        EXPECT_EQ(THREAD_POOL_SIZE, 3) << c.what;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), before + (c.logsMissing ? 1 : 0)) << c.what;
        if (c.logsMissing) {
            EXPECT_EQ(lines.back()[0], "DEBUG");
            EXPECT_EQ(lines.back()[2], MISSING_FILE_LINE);
            EXPECT_EQ(lines.back()[3], "1");
        }
    }
    // At level 0 the missing-file line is not written, so the count stays at the 2 from the loop.
    DEBUG_LEVEL = 0;
    Settings::loadConstantsFile(pathOf(folder.path() / "absent.xml"));
    EXPECT_EQ(log.lines().size(), 2u);
}

// Keeps program and data folders apart, so a test can tell which one a value or derived path came
// from. No defaults are set here, since buildSettings is given both folders and applies them
// itself.
class BuildSettings : public ::testing::Test {
protected:
    FilePath programFolder() const { return pathOf(program.path()); }
    FilePath dataFolder() const { return pathOf(data.path()); }

    Testing::FakeClock clock; // 05/01/2010 14:03:09.042 UTC
    Testing::TempDir program;
    Testing::TempDir data;
};

TEST_F(BuildSettings, WithoutAnyConstantsFileEverySettingIsItsDefault) {
    Testing::LogFileCapture log{4};
    Settings::buildSettings(programFolder(), dataFolder());
    EXPECT_EQ(BIN_DIR, programFolder());
    EXPECT_EQ(ROOT_DIR, dataFolder());
    EXPECT_EQ(DATA_ROOT_DIR, dataFolder());
    // The name comes from the fake clock, with the 42 milliseconds padded to four digits.
    EXPECT_EQ(LOG_FILE, pathOf(data.path() / "Logs" / "Log_05_01_2010_14_03_09_0042.txt"));
    EXPECT_EQ(SSL_CERT_PEM_FILE, pathOf(program.path() / "cacerts.pem"));
    EXPECT_EQ(DEBUG_LEVEL, 4);
    EXPECT_EQ(THREAD_POOL_SIZE, 3);
    // One line for each of the two places where constants.xml is looked for.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{MISSING_FILE_LINE, MISSING_FILE_LINE}));
}

TEST_F(BuildSettings, TheDataFolderFileWinsOverTheProgramFolderFile) {
    program.write("constants.xml",
                  "<c><THREAD_POOL_SIZE>5</THREAD_POOL_SIZE><SUPERNODE_TIMEOUT>60</SUPERNODE_TIMEOUT>"
                  "<NIRVANIX_APP_KEY>deployment-key</NIRVANIX_APP_KEY></c>");
    data.write("constants.xml",
               "<c><THREAD_POOL_SIZE>0</THREAD_POOL_SIZE><NIRVANIX_APP_KEY>mine</NIRVANIX_APP_KEY></c>");
    // Both files are applied, program folder first. THREAD_POOL_SIZE goes to 5 and then 0, zero
    // counting as a value like any other, while SUPERNODE_TIMEOUT, given only in the first file,
    // keeps 60.
    Settings::buildSettings(programFolder(), dataFolder());
    EXPECT_EQ(THREAD_POOL_SIZE, 0);
    EXPECT_EQ(SUPERNODE_TIMEOUT, 60);
    EXPECT_EQ(NIRVANIX_APP_KEY, "mine");
}

TEST_F(BuildSettings, AProgramFolderFileThatMovesTheDataFolder) {
    Testing::TempDir elsewhere;
    // Given with a trailing separator, which the path rule removes before the second file is
    // looked for.
    program.write("constants.xml",
                  "<c><ROOT_DIR>" + elsewhere.str() + "/</ROOT_DIR><BIN_DIR>/nowhere</BIN_DIR></c>");
    // This file would give 1, but the second lookup uses the ROOT_DIR just read, so the 9 from
    // elsewhere applies.
    data.write("constants.xml", "<c><THREAD_POOL_SIZE>1</THREAD_POOL_SIZE></c>");
    elsewhere.write("constants.xml", "<c><THREAD_POOL_SIZE>9</THREAD_POOL_SIZE></c>");
    Settings::buildSettings(programFolder(), dataFolder());
    EXPECT_EQ(ROOT_DIR, pathOf(elsewhere.path()));
    EXPECT_EQ(THREAD_POOL_SIZE, 9);
    // The derived paths stay under the folders the caller gave.
    EXPECT_EQ(DATA_ROOT_DIR, dataFolder());
    EXPECT_EQ(MY_FILES_DIR, pathOf(data.path() / "MyFiles"));
    EXPECT_EQ(LOGS_DIR, pathOf(data.path() / "Logs"));
    EXPECT_EQ(USER_FILEPATH, pathOf(data.path() / "User.xml"));
    // The file set BIN_DIR to /nowhere, yet the certificate path is not derived again from it.
    EXPECT_EQ(SSL_CERT_PEM_FILE, pathOf(program.path() / "cacerts.pem"));
}

TEST_F(BuildSettings, ABrokenProgramFolderFileStopsBeforeTheDataFolderFile) {
    // An empty file raises an exception that buildSettings lets through, so the data folder's file
    // is not applied and THREAD_POOL_SIZE is 3 rather than 1.
    program.write("constants.xml", "");
    data.write("constants.xml", "<c><THREAD_POOL_SIZE>1</THREAD_POOL_SIZE></c>");
    std::string message =
        Testing::messageOfThrown<Exception>([&] { Settings::buildSettings(programFolder(), dataFolder()); });
    EXPECT_NE(message.find((program.path() / "constants.xml").string()), std::string::npos) << message;
    EXPECT_EQ(THREAD_POOL_SIZE, 3);
}

} // namespace
} // namespace Velmora
