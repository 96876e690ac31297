/*
 * Starts real programs through Platform::runProcess and checks what comes back: exit codes,
 * errors, arguments, priority, and the end of a wait that is interrupted. Most tests run the
 * helper named by CORVANE_TEST_CHILD, whose first argument picks what it does; where it has
 * something to report, it writes a file in a TempDir that the test reads back. Both forms of
 * runProcess are used, a vector of arguments and one command line, and the splitting and quoting
 * behind the second are also tested alone. The last tests compare the xdelta3 wrapper with the
 * installed tool.
 */
#include "platform/Process.h"

#include "platform/Exceptions.h"
#include "platform/Lifecycle.h"
#include "platform/TextConversion.h"
#include "platform/Thread.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::TempDir;

// Upper bound for waiting on another thread or a child. A passing run ends its waits much sooner,
// so the length only matters when something hangs.
constexpr auto WAIT_BOUND = 10s;

std::wstring wide(const std::string& text) {
    return Platform::fromUTF8(text);
}

std::wstring child() {
    return wide(CORVANE_TEST_CHILD);
}

// The child ends each argument with a NUL, so blanks, line breaks and empty arguments can be told
// apart: "a\0\0b\0" gives "a", "" and "b". Text after the last NUL would be dropped.
std::vector<std::string> readArguments(const fs::path& file) {
    std::string content = TempDir::read(file);
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(content.substr(start, end - start));
    return arguments;
}

// Quotes each argument by itself and joins them with one blank; the first gets no blank because
// the line is still empty then.
std::wstring quoteCommandLine(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (const std::wstring& argument : arguments)
        line += (line.empty() ? L"" : L" ") + Platform::quoteCommandLineArgument(argument);
    return line;
}

// Returns the OS error of the exception and puts its text in message. A run that does not throw
// gives 0 and "no exception", so that a test expecting a failure fails on both values. Exceptions
// of other types pass through to the test framework.
int runError(const std::function<void()>& run, std::string& message) {
    try {
        run();
    } catch (Exception& e) {
        message = e.getMessage();
        return e.getOSError();
    }
    message = "no exception";
    return 0;
}

TEST(ProcessTest, ExitCodesPassThrough) {
    struct Case {
        std::vector<std::wstring> arguments;
        uint32_t code;
    };
    // A child ended by a signal is reported as 128 plus the signal's number, as shells do: signal
    // 15 gives 143. The last two cases have no slash in the name, so they also cover the search on
    // PATH.
    const std::vector<Case> cases = {
        {{child(), L"exit", L"0"}, 0},
        {{child(), L"exit", L"3"}, 3},
        {{child(), L"exit", L"255"}, 255},
        {{child(), L"signal", L"15"}, 128 + SIGTERM},
        {{L"true"}, 0}, // found on PATH
        {{L"false"}, 1},
    };
    // The failure text names the argument after the program; the modulo falls back to the program
    // itself when there is no other: 1 % 3 is 1, but 1 % 1 is 0, which stays inside the vector.
    for (const Case& c : cases)
        EXPECT_EQ(Platform::runProcess(c.arguments, PRIORITY_NORMAL), c.code)
            << Platform::toUTF8(c.arguments[1 % c.arguments.size()]);
    // The one-string form must give the same result after its line has been quoted here and split
    // again by runProcess.
    EXPECT_EQ(Platform::runProcess(quoteCommandLine({child(), L"exit", L"7"}), PRIORITY_NORMAL), 7u);
}

// An ignored SIGCHLD is inherited through exec, as when the program is started by a launcher that
// ignores it; the platform's start-up must undo it, or no child's exit code could be had.
TEST(ProcessDeathTest, ExitCodesSurviveAnInheritedIgnoredSIGCHLD) {
    // The threadsafe style runs the test program anew for the child instead of going on from a
    // bare fork, which matters as other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The signal is ignored before init() runs, as it would be on inheriting it. The result goes
    // to stderr because EXPECT_EXIT matches its pattern against that; the ignored signal stays
    // confined to this child process.
    EXPECT_EXIT(
        {
            signal(SIGCHLD, SIG_IGN);
            Platform::init();
            uint32_t code = 0;
            std::string failure = "none";
            try {
                code =
                    Platform::runProcess(std::vector<std::wstring>{L"sh", L"-c", L"exit 3"}, PRIORITY_NORMAL);
            } catch (Exception& e) {
                failure = e.getMessage();
            }
            fprintf(stderr, "code=%u failure=%s\n", code, failure.c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0), "code=3 failure=none");
}

TEST(ProcessTest, AMissingProgramIsNotFound) {
    // The first two name a program that does not exist, by path and by search on PATH. The last
    // two split into no arguments at all, as an empty option adds none, and must give the same
    // error rather than reach for a first argument.
    const std::vector<std::wstring> commandLines = {
        L"/nonexistent/folder/program arg",
        L"corvane-no-such-program-on-the-path",
        L"",
        L"\"\"",
    };
    for (const std::wstring& commandLine : commandLines) {
        std::string message;
        EXPECT_EQ(runError([&] { Platform::runProcess(commandLine, PRIORITY_LOW); }, message), ENOENT)
            << Platform::toUTF8(commandLine);
        // The error's number is also part of the text: ENOENT is 2 on Linux, so the message ends
        // in "[OS Error: 2]".
        EXPECT_EQ(message, "Couldn't run process [OS Error: " + std::to_string(ENOENT) + "]");
    }
}

TEST(ProcessTest, ArgumentVectorArrivesIntact) {
    TempDir dir;
    fs::path out = dir.path() / "args";
    // Each of these would be changed by a shell or by a split at blanks. The vector form does
    // neither, so even the empty argument must arrive, which the one-string form would drop.
    const std::vector<std::string> arguments = {
        "plain",       "with blanks",       "",           "\"quoted\"", "back\\slash\\", "tab\there",
        "line\nbreak", "\xc3\xa9t\xc3\xa9", "-cvnoflush",
    };
    std::vector<std::wstring> command = {child(), L"args", wide(out.string())};
    for (const std::string& argument : arguments)
        command.push_back(wide(argument));
    ASSERT_EQ(Platform::runProcess(command, PRIORITY_NORMAL), 0u);
    EXPECT_EQ(readArguments(out), arguments);
}

TEST(ProcessTest, OneStringCommandLineIsSplitByTheWindowsRules) {
    struct Case {
        std::wstring line;
        std::vector<std::wstring> arguments;
    };
    // Quotes group and vanish, even inside a word: a"b c"d is one argument, ab cd. Backslashes
    // count only before a quote, where each pair gives one: the two before the closing quote of
    // "C:\dir\\" leave one, and the quote still closes. A quote left open runs to the end of the
    // line.
    const std::vector<Case> cases = {
        {L"a b c", {L"a", L"b", L"c"}},
        {L"  a \t b  ", {L"a", L"b"}},
        {L"\"a b\" c", {L"a b", L"c"}},
        {L"a \"\" b", {L"a", L"b"}}, // an empty option adds no argument
        {L"a\"b c\"d", {L"ab cd"}},
        {L"\"say \\\"hi\\\"\"", {L"say \"hi\""}},
        {L"C:\\dir\\ x", {L"C:\\dir\\", L"x"}}, // backslashes before no quote are literal
        {L"\"C:\\dir\\\\\" x", {L"C:\\dir\\", L"x"}},
        {L"a\\\\\\\"b", {L"a\\\"b"}}, // 3 backslashes and a quote: one backslash, a literal quote
        {L"\"unterminated quote", {L"unterminated quote"}},
        {L"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::splitCommandLine(c.line), c.arguments) << Platform::toUTF8(c.line);
}

TEST(ProcessTest, QuotedArgumentsSplitBackExactly) {
    // The argument ending in a backslash also has blanks, so it needs quotes, and its last
    // backslash must be doubled or it would escape the closing quote. There is no empty argument
    // here, since splitting drops those.
    const std::vector<std::wstring> arguments = {
        L"plain",     L"with blanks", L"\"",     L"\\", L"\\\\\"", L"ends in backslash\\",
        L"a\"b\\\"c", L"\t",          L"x\\y z",
    };
    EXPECT_EQ(Platform::splitCommandLine(quoteCommandLine(arguments)), arguments);
}

TEST(ProcessTest, QuotedCommandLineReachesARealChild) {
    TempDir dir;
    fs::path out = dir.path() / "args";
    const std::vector<std::wstring> arguments = {L"two words", L"\"quoted\"", L"trailing\\", L"-s",
                                                 L"/tmp/x y/file"};
    std::vector<std::wstring> command = {child(), L"args", wide(out.string())};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The empty option added at the end must not reach the child, which the comparison of sizes
    // below shows.
    ASSERT_EQ(Platform::runProcess(quoteCommandLine(command) + L" \"\"", PRIORITY_NORMAL), 0u);
    std::vector<std::string> seen = readArguments(out);
    // Ends the test on a difference, as the loop would otherwise index past the end of the shorter
    // list.
    ASSERT_EQ(seen.size(), arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ(seen[i], Platform::toUTF8(arguments[i]));
}

// The policy starts at -1 because SCHED_OTHER is 0 on Linux: a report that was empty must not pass
// for normal priority.
struct ChildState {
    int policy = -1;
    int nice = 0;
    bool sigpipeDefault = false;
    std::vector<int> descriptors;
};

// The report is a row of numbers: the policy, the nice value, 1 if SIGPIPE has its default action,
// then the open descriptors up to the end of the file. The loop stops at the first failed read.
ChildState readState(const fs::path& file) {
    std::istringstream in(TempDir::read(file));
    ChildState state;
    int sigpipe = 0;
    in >> state.policy >> state.nice >> sigpipe;
    state.sigpipeDefault = sigpipe == 1;
    for (int fd; in >> fd;)
        state.descriptors.push_back(fd);
    return state;
}

TEST(ProcessTest, ChildGetsItsPriorityAndNothingOfOursButStdoutAndStderr) {
    TempDir dir;
    // A descriptor that is not close-on-exec, and SIGPIPE ignored here: neither reaches the child.
    int leaked = open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(leaked, 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // The old action is kept in previous, since a signal's action belongs to the whole process and
    // later tests share it.
    sigaction(SIGPIPE, &ignore, &previous);

    struct Case {
        ThreadPriority priority;
        int policy;
    };
    // Low priority means the SCHED_IDLE policy, not just a higher nice value. Each priority gets
    // its own report file, so the first child's report cannot stand in for the second's.
    for (const Case& c : {Case{PRIORITY_NORMAL, SCHED_OTHER}, Case{PRIORITY_LOW, SCHED_IDLE}}) {
        fs::path out = dir.path() / ("state" + std::to_string(c.priority));
        ASSERT_EQ(Platform::runProcess({child(), L"state", wide(out.string())}, c.priority), 0u);
        ChildState state = readState(out);
        EXPECT_EQ(state.policy, c.policy);
        EXPECT_TRUE(state.sigpipeDefault);
        // The list must match exactly: the leaked descriptor would show up as a further number,
        // and a closed stdin would leave 0 out.
        EXPECT_EQ(state.descriptors, (std::vector<int>{0, 1, 2}));
    }
    sigaction(SIGPIPE, &previous, nullptr);
    close(leaked);
}

// A refusal is logged and the child runs; a child that has ended by the time its priority is
// changed (ESRCH) needed no change, and nothing is said of it. The caller runs at the child's
// priority, so that it starts the child itself and changes its priority before it reaps it.
TEST(ProcessTest, RefusedChildPriorityIsLoggedAndTheChildRuns) {
    Testing::ConsoleLog console;
    for (const int refusal : {EPERM, ESRCH}) {
        SCOPED_TRACE(refusal);
        TempDir dir;
        const fs::path out = dir.path() / "state";
        testing::internal::CaptureStderr();
        std::promise<uint32_t> code;
        auto codeFuture = code.get_future();
        Thread::startThread(
            [&] {
                // Set inside the thread and not before it starts, because the thread's own change
                // to low priority has to succeed first.
                Platform::setPriorityChangeFailure(refusal);
                // No exit code reaches 1000, so this value is left only when runProcess threw.
                uint32_t result = 1000;
                try {
                    result = Platform::runProcess({child(), L"state", wide(out.string())}, PRIORITY_LOW);
                } catch (ExceptionWithLine&) {
                }
                // Undone before the test goes on: the next case's thread would otherwise meet the
                // refusal when it lowers itself, and its child would not start low.
                Platform::setPriorityChangeFailure(0);
                code.set_value(result);
            },
            PRIORITY_LOW, "processRunner");
        const bool ended = codeFuture.wait_for(WAIT_BOUND) == std::future_status::ready;
        // The capture is ended before the assertion below, so that a timeout does not leave stderr
        // redirected.
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_EQ(codeFuture.get(), 0u);
        // The change was refused, yet the child runs at SCHED_IDLE, because a child inherits the
        // scheduling policy of the thread that starts it.
        EXPECT_EQ(readState(out).policy, SCHED_IDLE) << "the caller's own priority";
        // Both sides are booleans: the text must be there for EPERM and must be missing for ESRCH.
        EXPECT_EQ(log.find("Couldn't change thread priority of new process.") != std::string::npos,
                  refusal == EPERM)
            << log;
        if (refusal == EPERM)
            EXPECT_NE(log.find("Couldn't change thread priority of new process." + std::to_string(EPERM)),
                      std::string::npos)
                << log;
    }
}

// At the caller's priority the caller starts and waits for the child; at another a helper thread
// at the child's priority does both: either way an interruption kills and reaps it.
TEST(ProcessTest, InterruptingTheWaitKillsAndReapsTheChild) {
    for (ThreadPriority priority : {PRIORITY_NORMAL, PRIORITY_LOW}) {
        TempDir dir;
        fs::path pidFile = dir.path() / "pid";
        std::promise<std::string> outcome;
        auto outcomeFuture = outcome.get_future();
        // The id returned is what Thread::interrupt needs below. The thread reports exactly one of
        // three outcomes, so a normal return or another exception shows up by name instead of as a
        // timeout.
        uint32_t waiter = Thread::startThread(
            [&] {
                try {
                    Platform::runProcess({child(), L"wait", wide(pidFile.string())}, priority);
                    outcome.set_value("returned");
                } catch (ThreadInterruptedException&) {
                    outcome.set_value("interrupted");
                } catch (ExceptionWithLine& e) {
                    outcome.set_value(e.getMessage());
                }
            },
            PRIORITY_NORMAL, "processWaiter");

        // Bounded polls for the child to be up.
        pid_t pid = 0;
        // The file can exist for a moment before the child has written to it, so an empty text
        // counts as not ready and is read again.
        for (auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
             pid == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
            std::string text = fs::exists(pidFile) ? TempDir::read(pidFile) : "";
            if (!text.empty())
                pid = std::atoi(text.c_str());
        }
        ASSERT_GT(pid, 0) << "the child did not start, priority " << priority;
        // Signal 0 delivers nothing and only asks whether the process exists. This proves the
        // child was there before the interruption, which gives the ESRCH below its meaning.
        ASSERT_EQ(kill(pid, 0), 0);
        Thread::interrupt(waiter);

        ASSERT_EQ(outcomeFuture.wait_for(WAIT_BOUND), std::future_status::ready);
        EXPECT_EQ(outcomeFuture.get(), "interrupted") << priority;
        // Reaped before the exception left: not even a zombie is left under that id.
        errno = 0;
        // Signal 0 still succeeds for a zombie, so a child that was killed but not waited for
        // would fail here.
        EXPECT_EQ(kill(pid, 0), -1) << priority;
        EXPECT_EQ(errno, ESRCH) << priority;
    }
}

class Xdelta3WrapperTest : public testing::Test {
protected:
    // The order of the checks matters: a wrapper missing from the build is a failure, while a
    // system without xdelta3 only skips the tests. The files are written once both are present.
    void SetUp() override {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        wrapper = fs::path(bin) / "xdelta3";
        ASSERT_TRUE(fs::exists(wrapper)) << wrapper;
        if (!fs::exists("/usr/bin/xdelta3"))
            GTEST_SKIP() << "xdelta3 is not installed";
        std::string source, target;
        // Every 97th line differs, which is 21 of the 2000 (0, 97, up to 1940), so the two files
        // are nearly the same and a real delta is small.
        for (int i = 0; i < 2000; ++i) {
            source += "line " + std::to_string(i) + " of the first version\n";
            target += "line " + std::to_string(i) + (i % 97 == 0 ? " changed\n" : " of the first version\n");
        }
        sourceFile = dir.write("source", source);
        targetFile = dir.write("target", target);
        targetText = target;
    }

    // The program is a parameter so that the same arguments can go to the wrapper or straight to
    // the tool.
    uint32_t run(const std::vector<std::string>& arguments, const fs::path& program) {
        std::vector<std::wstring> command = {wide(program.string())};
        for (const std::string& argument : arguments)
            command.push_back(wide(argument));
        // Normal priority: an idle-class child would crawl while the machine is busy with builds.
        return Platform::runProcess(command, PRIORITY_NORMAL);
    }

    TempDir dir;
    fs::path wrapper, sourceFile, targetFile;
    std::string targetText;
};

TEST_F(Xdelta3WrapperTest, EncodeAndDecodeRoundTrip) {
    for (bool noFlush : {true, false}) {
        fs::path delta = dir.path() / ("delta" + std::to_string(noFlush));
        fs::path decoded = dir.path() / ("decoded" + std::to_string(noFlush));
        // A small source buffer (-B) spares the tool its default 64 MiB allocation.
        std::vector<std::string> encode = {
            "-e", "-f", "-B", "1048576", "-s", sourceFile.string(), targetFile.string(), delta.string()};
        std::vector<std::string> decode = {
            "-d", "-f", "-B", "1048576", "-s", sourceFile.string(), delta.string(), decoded.string()};
        // The option goes first when encoding and after -d when decoding, so the wrapper has to
        // find it at either place.
        if (noFlush) {
            encode.insert(encode.begin(), "-cvnoflush");
            decode.insert(decode.begin() + 1, "-cvnoflush");
        }
        ASSERT_EQ(run(encode, wrapper), 0u) << noFlush;
        // The target is about 60 KB, so the delta has to stay below about 6 KB.
        EXPECT_LT(fs::file_size(delta), targetText.size() / 10); // a delta, not a copy
        ASSERT_EQ(run(decode, wrapper), 0u) << noFlush;
        EXPECT_EQ(TempDir::read(decoded), targetText);
    }
}

TEST_F(Xdelta3WrapperTest, FailuresKeepTheToolsExitCode) {
    fs::path garbage = dir.write("garbage", "this is not a delta");
    fs::path out = dir.path() / "out";
    std::vector<std::string> badDecode = {
        "-d", "-f", "-B", "1048576", "-s", sourceFile.string(), garbage.string(), out.string()};
    std::vector<std::string> badOption = {"--no-such-option"};
    // Two kinds of failure: an input that is no delta, and an option the tool does not know.
    for (const auto& arguments : {badDecode, badOption}) {
        // The tool's own code is the reference, so no number is fixed here that could differ
        // between its versions. It must not be 0, or two successes would count as a match.
        uint32_t direct = run(arguments, "/usr/bin/xdelta3");
        EXPECT_NE(direct, 0u);
        std::vector<std::string> withOption = arguments;
        withOption.insert(withOption.begin(), "-cvnoflush");
        EXPECT_EQ(run(withOption, wrapper), direct);
    }
}

} // namespace
} // namespace Velmora
