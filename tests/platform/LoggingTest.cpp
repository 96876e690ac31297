// The log writer, read back from a real log file.

#include "platform/Logging.h"

#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/Mutex.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "support/ExpectException.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

using Fields = Testing::LogFileCapture::Fields;

// Cuts a line at every tab and keeps empty fields, so a line with seven tabs always gives eight
// fields: "a\t\tb" becomes "a", "" and "b".
Fields splitFields(const std::string& line) {
    Fields fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    // The rest after the last tab is a field even when it is empty, so the result has at least one
    // element.
    fields.push_back(line.substr(start));
    return fields;
}

// Runs body on a thread registered under the name and waits for it; returns the thread's id.
uint32_t runRegisteredThread(const std::string& name, std::function<void()> body) {
    uint32_t id = Thread::startThread(std::move(body), PRIORITY_NORMAL, name);
    // Joining before the return means that the body has finished, and its lines have been written,
    // by the time the caller reads the log.
    Thread::join(id);
    return id;
}

// Gives each test a fake clock, a captured log file and a spare folder. The members are destroyed
// in reverse order, so the clock outlives the capture. A test that needs another threshold sets
// DEBUG_LEVEL itself.
class LogFile : public ::testing::Test {
protected:
    // The console has its own threshold, apart from DEBUG_LEVEL. It matters once a test sets
    // OUT_STREAM_PTR.
    void SetUp() override { SCREEN_DEBUG_LEVEL = 3; }
    // A test may have pointed this at a stream on its own stack, which is gone by now; a later
    // test must not write to it.
    void TearDown() override { OUT_STREAM_PTR = nullptr; }

    std::vector<Fields> lines() const { return log.lines(); }

    Testing::FakeClock clock; // 05/01/2010 14:03:09.042 UTC
    Testing::LogFileCapture log{4};
    Testing::TempDir dir;
};

TEST_F(LogFile, LineHasEightFields) {
    // Has to stand directly above the LOG_WARNING, since the last field is the line of that call.
    // Anything put between the two breaks the test.
    const int line = __LINE__ + 1;
    LOG_WARNING("disk full");
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    // The order is word, time, message, level, thread name, thread id, source file and line. The
    // milliseconds take four digits, so 42 is written as 0042. The thread name is empty because
    // the test's own thread is not registered.
    Fields expected = {"WARNING",   "05/01/2010 14:03:09.0042",
                       "disk full", "2",
                       "",          std::to_string(Platform::getCurrentThreadID()),
                       __FILE__,    std::to_string(line)};
    EXPECT_EQ(written[0], expected);
}

// The word and the level come from the function called: 1 for an error, 2 for a warning and the
// given one for debugF. logF takes both from its caller, even a negative level.
TEST_F(LogFile, EachCallGivesItsWordAndLevel) {
    logErrorF("e", "a.cpp", 10);
    logWarningF("w", "b.cpp", 20);
    debugF("d", 3, "c.cpp", 30);
    logF("custom", "NOTE", -1, "d.cpp", 40, true, nullptr);
    auto written = lines();
    ASSERT_EQ(written.size(), 4u);
    const std::vector<std::vector<std::string>> expected = {
        {"ERROR", "e", "1", "a.cpp", "10"},
        {"WARNING", "w", "2", "b.cpp", "20"},
        {"DEBUG", "d", "3", "c.cpp", "30"},
        {"NOTE", "custom", "-1", "d.cpp", "40"},
    };
    // Time, thread name and thread id are left out here, as they do not depend on which function
    // was called.
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(written[i].size(), 8u);
        EXPECT_EQ((std::vector<std::string>{written[i][0], written[i][2], written[i][3], written[i][6],
                                            written[i][7]}),
                  expected[i]);
    }
}

TEST_F(LogFile, TimeFieldFollowsTheClock) {
    clock.set(TimeStamp::fromUnixMs(1236434709042)); // 7 March 2009 14:05:09.042 UTC
    LOG_WARNING("a");
    // Ten hours and 958 ms after 14:05:09.042 is 00:05:10.000 on the next day, so the date, the
    // seconds and the milliseconds all have to roll over. The 7th of March also shows that the day
    // comes before the month.
    clock.advanceMs(3600000 * 10 + 958); // 8 March 2009 00:05:10.000
    LOG_WARNING("b");
    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0][1], "07/03/2009 14:05:09.0042");
    EXPECT_EQ(written[1][1], "08/03/2009 00:05:10.0000");
}

TEST_F(LogFile, LevelThresholds) {
    struct Case {
        int debugLevel;
        int level;
        bool written;
    };
    // A line is written when its level is not above DEBUG_LEVEL. The pairs lie on both sides of
    // that limit, and with -1 even level 0 is dropped.
    const Case cases[] = {
        {0, 1, false}, {0, 2, false}, {1, 1, true}, {1, 2, false},  {4, 4, true},
        {4, 5, false}, {4, 1, true},  {6, 6, true}, {-1, 0, false},
    };
    for (const Case& c : cases) {
        DEBUG_LEVEL = c.debugLevel;
        debugF("probe", c.level, __FILE__, __LINE__);
    }
    DEBUG_LEVEL = 4;
    auto written = lines();
    std::vector<std::string> levels;
    for (const Fields& fields : written)
        levels.push_back(fields[3]);
    // The cases marked as written give the levels 1, 4, 1, 6 in the order of the calls, so a line
    // that is missing, extra or misplaced shows up.
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.written)
            expected.push_back(std::to_string(c.level));
    EXPECT_EQ(levels, expected);
}

TEST_F(LogFile, ThrownLinesComeBeforeTheWarningTheyBelongTo) {
    int throwLine = 0;
    int warnLine = 0;
    try {
        // Must stay directly above the throw, because the logged line number is that of
        // THROW_EXCEPTION.
        throwLine = __LINE__ + 1;
        THROW_EXCEPTION(FileException("Can't open file", 13));
    } catch (FileException& e) {
        // Must stay directly above LOG_WARNING_EX for the same reason.
        warnLine = __LINE__ + 1;
        LOG_WARNING_EX("copy failed", e);
    }
    auto written = lines();
    ASSERT_EQ(written.size(), 3u);
    // The code 13 appears twice: FileException puts it into its own message in brackets, and the
    // log adds the one in parentheses to any exception it reports.
    const std::string text =
        "The following exception was thrown: Can't open file [OS Error: 13] (OS error=13)";
    // The throw itself, at level 4, then the exception reported with the warning, at its level.
    EXPECT_EQ(written[0][0], "THROWN");
    EXPECT_EQ(written[0][2], text);
    EXPECT_EQ(written[0][3], "4");
    EXPECT_EQ(written[0][6], __FILE__);
    EXPECT_EQ(written[0][7], std::to_string(throwLine));
    EXPECT_EQ(written[1][0], "THROWN");
    EXPECT_EQ(written[1][2], text);
    // The second THROWN line takes the warning's level, 2, but still gives the line of the throw,
    // so the exception must carry its origin with it.
    EXPECT_EQ(written[1][3], "2");
    EXPECT_EQ(written[1][7], std::to_string(throwLine));
    EXPECT_EQ(written[2][0], "WARNING");
    EXPECT_EQ(written[2][2], "copy failed");
    EXPECT_EQ(written[2][7], std::to_string(warnLine));
}

TEST_F(LogFile, ThrowsAreNotLoggedBelowLevelFour) {
    // The throw logs itself at level 4 and is now silent. LOG_ERROR_EX still reports the
    // exception, at the error's level 1, so the cause is not lost at a lower threshold.
    DEBUG_LEVEL = 3;
    try {
        THROW_EXCEPTION(Exception("plain"));
    } catch (Exception& e) {
        LOG_ERROR_EX("failed", e);
    }
    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0][0], "THROWN");
    EXPECT_EQ(written[0][2], "The following exception was thrown: plain (OS error=0)");
    EXPECT_EQ(written[0][3], "1");
    EXPECT_EQ(written[1][0], "ERROR");
}

TEST_F(LogFile, TabsAndLineBreaksInTextStayInTheirField) {
    struct Case {
        std::string message;
        std::string written;
    };
    // Tabs, CR and LF are written as a backslash and a letter, because a real one would start a
    // new field or line. Backslashes are not doubled, so a message that already holds the two
    // characters \n looks the same in the log as one with a line break, and the text can't be
    // turned back without doubt.
    const Case cases[] = {
        {"a\tb", "a\\tb"},
        {"one\r\ntwo", "one\\r\\ntwo"},
        {"trailing\n", "trailing\\n"},
        {"forged\r\nERROR\t01/01/2010 00:00:00.0000\tall is lost",
         "forged\\r\\nERROR\\t01/01/2010 00:00:00.0000\\tall is lost"},
        {"back\\slash and \\n text", "back\\slash and \\n text"},
        {"", ""},
    };
    for (const Case& c : cases)
        LOG_WARNING(c.message);
    auto written = lines();
    // One line for each message: a break that got through would raise this count, and a tab would
    // raise the field count below.
    ASSERT_EQ(written.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(written[i].size(), 8u) << i;
        EXPECT_EQ(written[i][0], "WARNING");
        EXPECT_EQ(written[i][2], cases[i].written);
    }

    // The same must hold for the two other texts that come from outside the call: the thread's
    // name and an exception's message. The handler is empty because the throw has already logged
    // itself at level 4.
    runRegisteredThread("odd\tname\n", [] {
        try {
            THROW_EXCEPTION(Exception("peer said:\r\nbye"));
        } catch (Exception&) {
        }
    });
    auto more = lines();
    ASSERT_EQ(more.size(), std::size(cases) + 1);
    EXPECT_EQ(more.back()[2], "The following exception was thrown: peer said:\\r\\nbye (OS error=0)");
    EXPECT_EQ(more.back()[4], "odd\\tname\\n");
}

TEST_F(LogFile, AClockThatFailsLosesTheLineWithoutRecursing) {
    // The clock's own failure is thrown through THROW_EXCEPTION, which logs it in turn.
    struct BrokenClock : Platform::Clock {
        // Writing a line asks for the time, the failure is logged, and that asks for the time
        // again. Without a stop in the logger this would go on until the stack ran out.
        TimeStamp now() override { THROW_EXCEPTION(Exception("Couldn't get system time", 22)); }
    } broken;
    Platform::setClock(&broken);
    LOG_WARNING("lost");
    // The fixture's clock must be back before the next line, which needs a time, and before the
    // broken one goes out of scope.
    Platform::setClock(&clock);
    LOG_WARNING("kept");
    auto written = lines();
    // Neither the warning nor the THROWN line of the clock's failure was written, and the logger
    // still works afterwards.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][2], "kept");
}

TEST_F(LogFile, ThreadNameComesFromTheRegistry) {
    LOG_WARNING("unregistered");
    // startThread gives back the same id that the log writes, so a line can be matched to its
    // thread by number as well as by name.
    uint32_t id = runRegisteredThread("Work scheduler", [] { LOG_WARNING("registered"); });
    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0][4], "");
    EXPECT_EQ(written[1][4], "Work scheduler");
    EXPECT_EQ(written[1][5], std::to_string(id));
}

TEST_F(LogFile, LinesOutsideTheOpenFileAreDropped) {
    closeLogFile();
    // The temporary stream is closed at the end of the statement, so this text is in the file
    // before openLogFile() runs. The single line expected at the end leaves no room for it:
    // opening starts the file afresh.
    std::ofstream(log.path(), std::ios::binary) << "left from an earlier run\r\n";
    LOG_WARNING("before");
    EXPECT_FALSE(isLogFileOpen());
    openLogFile();
    EXPECT_TRUE(isLogFileOpen());
    LOG_WARNING("while open");
    closeLogFile();
    EXPECT_FALSE(isLogFileOpen());
    LOG_WARNING("after");
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][2], "while open");
}

TEST_F(LogFile, OpeningCreatesMissingFolders) {
    closeLogFile();
    // None of these three folders exists yet, so openLogFile() has to make the whole chain and not
    // just the last one.
    LOGS_DIR = FilePath(dir.str()) / L"deeper/still/Logs";
    LOG_FILE = LOGS_DIR / L"Log_x.txt";
    openLogFile();
    LOG_WARNING("there");
    closeLogFile();
    std::string text = Testing::TempDir::read(LOG_FILE.toUTF8());
    // The file holds one line, so its whole text can be split as one. at() throws if the message
    // field is missing, where [] would read past the end.
    EXPECT_EQ(splitFields(text).at(2), "there");
}

TEST_F(LogFile, OpeningFailsWhenTheFileCannotBeMade) {
    closeLogFile();
    // Sets up two obstacles: a plain file where the first case needs a folder, and a folder that
    // has the log file's name for the second.
    dir.write("plainfile", "x");
    std::filesystem::create_directories(dir.path() / "Logs" / "Log_x.txt");
    struct Case {
        const wchar_t* logsDir;
        const char* message;
    };
    const Case cases[] = {
        {L"plainfile/Logs", "Can't create directory "}, // a file where a folder must go
        {L"Logs", "Can't open log file"},               // a folder where the file must go
    };
    for (const Case& c : cases) {
        LOGS_DIR = FilePath(dir.str()) / c.logsDir;
        LOG_FILE = LOGS_DIR / L"Log_x.txt";
        std::string message = Testing::messageOfThrown<Exception>([] { openLogFile(); });
        // rfind with position 0 finds the text only at the very start, which makes this a test of
        // the prefix; what follows it is not compared.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_FALSE(isLogFileOpen());
    }
}

// The log's size settings as the other tests leave them: no size, no total, nothing removed.
struct LogSizeSettings {
    // The reset sits in a destructor so that it also happens when a failed ASSERT leaves the test
    // early. Otherwise the limits would carry over into the tests that follow.
    ~LogSizeSettings() {
        LOG_FILE_MAX_BYTES = 0;
        LOGS_MAX_TOTAL_BYTES = 0;
        DELETE_LOG_FILES = false;
    }
};

// A long run goes on in new files once one passes the size; the oldest beyond the total go, and
// what is left is the run's first file and an unbroken tail ending with the newest line, each
// continued file starting with the version line and the name of the file before it.
TEST_F(LogFile, ALongRunGoesOnInNewFilesAndKeepsItsNewestLinesWithinTheTotal) {
    LogSizeSettings restore;
    LOG_FILE_MAX_BYTES = 4096;
    LOGS_MAX_TOTAL_BYTES = 20000;
    DELETE_LOG_FILES = true;
    // Each line is longer than 90 bytes, so 2000 of them make over 180,000 bytes. That is many
    // times the total of 20000, so both the change of file and the clean-up must happen.
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i)
        LOG_WARNING("line " + std::to_string(i) + std::string(60, '.'));

    namespace fs = std::filesystem;
    const fs::path folder = log.path().parent_path();
    uint64_t total = 0;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // The run's first file is Log_test.txt; the continued ones are named by date and time,
        // again with four digits for the milliseconds.
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                     std::regex(R"(Log_(test|\d\d_\d\d_\d{4}_\d\d_\d\d_\d\d_\d{4})\.txt)")))
            << entry.path();
        total += fs::file_size(entry.path());
        ++files;
    }
    // A total of 20000 has room for several files of about 4096 bytes. The upper limit below comes
    // to 20000 + 2 * (4096 + 200) = 28592, where the 200 allows for the line that takes a file
    // past the size.
    EXPECT_GE(files, 4);
    // The total, the file that passed the size and the file the run began with.
    EXPECT_LE(total, LOGS_MAX_TOTAL_BYTES + 2 * (LOG_FILE_MAX_BYTES + 200));
    EXPECT_TRUE(fs::exists(log.path())) << "the run's first file stays";
    EXPECT_TRUE(isLogFileKept(LOG_FILE));

    // A crash report gets two files, because the open one may have just begun: first the file
    // before it, then the open one.
    const std::vector<FilePath> crashFiles = logFilesForCrashReport();
    ASSERT_EQ(crashFiles.size(), 2u);
    EXPECT_TRUE(isLogFileKept(crashFiles[0]));
    EXPECT_TRUE(isLogFileKept(crashFiles[1]));
    EXPECT_TRUE(logFileContinuedFrom(crashFiles[1]).equalsLiteral(crashFiles[0]));

    // From the open file back through the files each continues: the line numbers run without a
    // gap to the newest.
    std::vector<int> numbers;
    int chained = 0;
    // Follows the files backwards from the open one. The walk ends at a predecessor that the
    // clean-up has removed, at an empty path, or by the break at the run's first file.
    for (FilePath file = crashFiles[1]; !file.empty() && fs::exists(file.toUTF8());
         file = logFileContinuedFrom(file)) {
        ++chained;
        const std::vector<Fields> fileLines = [&] {
            std::vector<Fields> split;
            std::istringstream in(Testing::TempDir::read(file.toUTF8()));
            for (std::string line; std::getline(in, line, '\n');) {
                // getline cuts at LF, so a CR must be left at the end of the text. The check for
                // an empty line comes first because back() and pop_back() need at least one
                // character.
                if (line.empty() || line.back() != '\r') {
                    ADD_FAILURE() << "a line without CR LF in " << file.toUTF8();
                    continue;
                }
                line.pop_back();
                split.push_back(splitFields(line));
            }
            return split;
        }();
        // The first file does not start with the two lines that a continued file has, so the
        // checks below do not fit it.
        if (file.equalsLiteral(LOG_FILE))
            break;
        // The version line, the line naming the file before, and at least one message.
        ASSERT_GE(fileLines.size(), 3u);
        EXPECT_EQ(fileLines[0][2], "Corvane SOFTWARE_VERSION=2.0.0.2 PROTOCOL_VERSION=1.9.3");
        EXPECT_EQ(fileLines[1][2].rfind("Log continued from " + folder.string() + "/Log_", 0), 0u)
            << fileLines[1][2];
        std::vector<int> inFile;
        for (size_t i = 2; i < fileLines.size(); ++i)
            inFile.push_back(std::stoi(fileLines[i][2].substr(5)));
        // The walk goes from new to old, so the numbers of each file belong in front of those
        // gathered so far.
        numbers.insert(numbers.begin(), inFile.begin(), inFile.end());
    }
    EXPECT_GE(chained, 2);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), count - 1);
    // Each number must follow the one before, so no line was lost at a change of file. The limit
    // after the loop is (20000 - 2 * 4096) / 400, so at least 29 lines have to be left.
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "a gap before line " << numbers[i];
    // The clean-up removed only what the total had no room for.
    EXPECT_GE(numbers.size(), (LOGS_MAX_TOTAL_BYTES - 2 * LOG_FILE_MAX_BYTES) / 400);
}

// Without a size nothing is ever moved, and without DELETE_LOG_FILES no file is removed.
TEST_F(LogFile, TheSizeAndTheTotalAreKeptOnlyWhenSet) {
    LogSizeSettings restore;
    namespace fs = std::filesystem;
    const fs::path folder = log.path().parent_path();
    // Makes new iterators on every call, so the count is that of the folder at that moment.
    auto fileCount = [&] { return std::distance(fs::directory_iterator(folder), fs::directory_iterator()); };
    for (int i = 0; i < 300; ++i)
        LOG_WARNING(std::string(100, 'a'));
    // With the size at 0 there is no limit, so one file takes all 300 lines, over 30000 bytes.
    EXPECT_EQ(fileCount(), 1);
    LOG_FILE_MAX_BYTES = 1000;
    LOGS_MAX_TOTAL_BYTES = 2000;
    DELETE_LOG_FILES = false;
    for (int i = 0; i < 300; ++i)
        LOG_WARNING(std::string(100, 'b'));
    // Each line is over 130 bytes, so a file passes 1000 bytes after eight lines at most and 300
    // lines need more than 30 files. All of them stay, although they exceed the total many times
    // over, because DELETE_LOG_FILES is off.
    EXPECT_GT(fileCount(), 20);
    DELETE_LOG_FILES = true;
    // The first file alone is larger than the total of 2000, so every file that may go does go.
    // The three that remain are kept whatever their size.
    removeLogFilesBeyondTotal();
    // The first, the one before the open one and the open one.
    EXPECT_EQ(fileCount(), 3);
}

TEST_F(LogFile, VersionLineAtLevelOne) {
    DEBUG_LEVEL = 1;
    logVersionLine();
    // The version line is a DEBUG line of level 1, so this second call writes nothing and one line
    // is expected.
    DEBUG_LEVEL = 0;
    logVersionLine();
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][0], "DEBUG");
    EXPECT_EQ(written[0][2], "Corvane SOFTWARE_VERSION=2.0.0.2 PROTOCOL_VERSION=1.9.3");
    EXPECT_EQ(written[0][3], "1");
}

TEST_F(LogFile, ConsoleGetsShortLinesUpToItsOwnLevel) {
    std::ostringstream console;
    OUT_STREAM_PTR = &console;
    // The file now takes level 1 and the console levels up to 3. So the warning (2) and the first
    // debug line (3) reach the console alone, level 4 reaches neither, and the error (1) reaches
    // both.
    DEBUG_LEVEL = 1;
    LOG_WARNING("to both?\tno");
    LOG_DEBUG(3, "console only");
    LOG_DEBUG(4, "nowhere");
    LOG_ERROR("both");
    // A console line is the word and the message, each followed by a tab, and a plain LF. Tabs in
    // the message are escaped here as well.
    EXPECT_EQ(console.str(), "WARNING\tto both?\\tno\t\nDEBUG\tconsole only\t\nERROR\tboth\t\n");
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][2], "both");

    // The console does not depend on the file: with the log closed, its lines still come.
    closeLogFile();
    LOG_WARNING("console without a file");
    EXPECT_NE(console.str().find("WARNING\tconsole without a file\t\n"), std::string::npos);
}

// LOG_DEBUG must compare the level before it evaluates its message, which saves the cost of
// building text that goes nowhere. A message with a side effect is therefore not safe to rely on,
// as that effect depends on the level.
TEST_F(LogFile, DebugMessagesAreBuiltOnlyWhenWritten) {
    int built = 0;
    auto message = [&built] {
        ++built;
        return std::string("expensive");
    };
    DEBUG_LEVEL = 3;
    LOG_DEBUG(4, message());
    EXPECT_EQ(built, 0);
    LOG_DEBUG(3, message());
    EXPECT_EQ(built, 1);
}

TEST_F(LogFile, LinesOfManyThreadsStayWhole) {
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                LOG_WARNING("thread " + std::to_string(t) + " line " + std::to_string(i) +
                            std::string(100, 'x'));
        });
    for (std::thread& writer : writers)
        writer.join();
    auto written = lines();
    ASSERT_EQ(written.size(), static_cast<size_t>(threads * perThread));
    // The next line number expected from each thread. Lines of different threads may mix in any
    // order, but those of one thread must keep theirs.
    std::vector<int> next(threads, 0);
    for (const Fields& fields : written) {
        ASSERT_EQ(fields.size(), 8u);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(fields[2].c_str(), "thread %d line %d", &t, &i), 2) << fields[2];
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
        // The text before the padding has no "x" in it, so exactly 100 characters must follow from
        // the first one. A line cut short or mixed with another fails here or in the field count.
        EXPECT_EQ(fields[2].size(), fields[2].find('x') + 100);
    }
}

// After a shutdown that had to abandon threads, locking is off and an abandoned thread may still
// log while the file closes. Its line must not land in a file that is opened next and takes the
// closed descriptor's number.
TEST_F(LogFile, ALineCaughtByTheCloseNeverReachesTheFileOpenedAfter) {
    // With locking off, nothing holds the writers back while the file is closed and opened under
    // them.
    Platform::setMutexesDisabled(true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&stop] {
            while (!stop.load())
                LOG_WARNING("abandoned thread still logging");
        });
    std::vector<std::filesystem::path> others;
    for (int round = 0; round < 300; ++round) {
        closeLogFile();
        others.push_back(dir.path() / ("other" + std::to_string(round)));
        // open() hands out the lowest free descriptor, so the new file is likely to get the number
        // the log has just given up. O_EXCL makes sure that the file is new and therefore empty.
        const int other = ::open(others.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(other, 0);
        // Each opened file stays open for a moment, to give a stale writer the time to reach it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::close(other);
        openLogFile();
    }
    // The writers must have ended before locking is turned on again and the files are examined.
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    Platform::setMutexesDisabled(false);
    // The test itself writes nothing to these files, so a single byte in one of them came from a
    // writer that used the old descriptor.
    for (const std::filesystem::path& other : others)
        EXPECT_EQ(std::filesystem::file_size(other), 0u) << other;
    // Shows that the writers really logged; otherwise the empty files above would prove nothing.
    EXPECT_FALSE(lines().empty());
}

// terminalErrorF ends the process, so each case runs in a forked child.

// A registered thread that runs until it is interrupted and says so.
void startStoppableThread() {
    uint32_t id = Thread::startThread(
        [] {
            try {
                for (;;) {
                    Platform::sleepMs(1);
                    Thread::checkInterrupted();
                }
            } catch (ThreadInterruptedException&) {
                std::cerr << "thread stopped\n";
                // Passed on after the message, so that the interruption also reaches the code that
                // runs the thread.
                throw;
            }
        },
        PRIORITY_NORMAL, "stoppable");
    // Waits for about five seconds at most until the thread is registered. The test expects
    // "thread stopped" as the first output, so the thread has to be known before the fatal error
    // begins.
    for (int i = 0; i < 5000 && !Thread::isRegistered(id); ++i)
        Platform::sleepMs(1);
}

// The three handlers below write to stderr because EXPECT_EXIT compares the child's stderr with
// its pattern, which makes the order of the steps visible.
void recordShowError(const std::string& sourceFile, int line, const std::string& message) {
    std::cerr << "show error " << sourceFile << ":" << line << " " << message << "\n";
}
// Fails after its message, to show that an exception from the shutdown does not change how the
// process ends.
void throwingShutdown() {
    std::cerr << "shut down root\n";
    THROW_EXCEPTION(Exception("shutdown failed"));
}
// Raises a second fatal error while the first is still being handled.
void fatalAgainInShutdown() {
    std::cerr << "shut down root\n";
    TERMINAL_ERROR("worse");
}

using TerminalError = LogFile;

TEST_F(TerminalError, LogsTheErrorAndExitsWithOne) {
    // The child writes to the same log file, so the parent can read its lines once it has exited.
    // The empty pattern accepts any output.
    EXPECT_EXIT(terminalErrorF("disk gone", "main.cpp", 12), ::testing::ExitedWithCode(1), "");
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][0], "ERROR");
    EXPECT_EQ(written[0][2], "disk gone");
    EXPECT_EQ(written[0][6], "main.cpp");
}

TEST_F(TerminalError, RunsTheStepsInOrderAndSurvivesAFailingShutdown) {
    // The expected order is: stop the threads, show the error, shut down the root. The handlers
    // are set inside the child, so they do not stay set for other tests.
    EXPECT_EXIT(
        {
            startStoppableThread();
            setFatalShowError(recordShowError);
            setFatalShutdownRoot(throwingShutdown);
            Exception cause("root cause");
            terminalErrorF("fatal", "x.cpp", 7, &cause);
        },
        ::testing::ExitedWithCode(1), "thread stopped\nshow error x.cpp:7 fatal\nshut down root\n");
    auto written = lines();
    // At least two, since the exception thrown by the shutdown may add lines of its own. The first
    // two are fixed: the cause, then the error it led to.
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0][0], "THROWN");
    EXPECT_EQ(written[0][2], "The following exception was thrown: root cause (OS error=0)");
    EXPECT_EQ(written[1][0], "ERROR");
    EXPECT_EQ(written[1][2], "fatal");
}

TEST_F(TerminalError, AFatalErrorDuringItsStepsStillExitsWithOne) {
    EXPECT_EXIT(
        {
            setFatalShutdownRoot(fatalAgainInShutdown);
            terminalErrorF("first", "x.cpp", 1);
        },
        ::testing::ExitedWithCode(1), "shut down root\n");
    auto written = lines();
    // Exactly two lines: had the second error started the steps again, the shutdown would have run
    // once more and logged another "worse".
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0][2], "first");
    EXPECT_EQ(written[1][2], "worse");
}

} // namespace
} // namespace Velmora
