/*
 * Lets child processes crash in several ways and checks the report each one leaves behind. The
 * child installs the handler and runs the fault; the parent then looks at the exit code, finds the
 * report in the test's temporary folder and reads its XML log and text dump. Reports made on
 * request and the tables that translate signals and exception codes are checked as well.
 */
#include "platform/CrashHandler.h"

#include "platform/Exceptions.h"
#include "platform/ThreadSanitizer.h"
#include "runtime/XmlReader.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {
namespace {

// The faults, each kept from the sanitizers, which would otherwise report them first.
__attribute__((no_sanitize("undefined", "address"))) void writeThroughNull() {
    // Both volatiles matter: the outer one keeps the compiler from knowing that the pointer is
    // null, the inner one keeps it from dropping the store.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// A real division instruction: in C++ a division by zero that nobody uses may be left out.
int divideByZero() {
    int quotient = 0;
    int zero = 0;
    asm volatile("" : "+r"(zero)); // not known to be zero any more
#if defined(__x86_64__)
    // cltd extends the 1 in eax into edx, because idivl divides the pair edx:eax. The zero divisor
    // raises a processor fault that Linux delivers as SIGFPE. The division overwrites edx, hence
    // the clobber.
    asm volatile("cltd\n\tidivl %[divisor]" : "=a"(quotient) : "a"(1), [divisor] "r"(zero) : "edx");
#else
    // The volatile operand and result keep the compiler from removing the division.
    volatile int one = 1;
    volatile int result = one / zero;
    quotient = result;
#endif
    return quotient;
}

[[noreturn]] void throwOut() {
    throw std::runtime_error("nobody catches this");
}
// Nothing may catch it: leaving a noexcept function ends the program through std::terminate.
void throwUncaught() noexcept {
    throwOut();
}

// Reports go to the Crashes folder below the test's own temporary folder, where the child writes
// them and the parent finds them.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef CORVANE_THREAD_SANITIZER_BUILD
        // A skip in SetUp also keeps the test body from running.
        GTEST_SKIP() << "the thread checker handles faults itself";
#endif
    }

    // Runs the body in a child with the handler installed; the child's exit code or 128 + signal.
    int crashInChild(const std::function<void()>& body) {
        return Testing::runInChild([&] {
            // Installed inside the child, so the test process keeps its own signal handling.
            CrashReport::Install(false, FilePath(folder.str()) / L"Crashes");
            body();
            // Reached only when the body survives; the 0 then differs from the 128 + signal that a
            // crash test expects.
            return 0;
        });
    }

    std::string file(const char* extension) const {
        const CrashReport::ReportFiles files =
            CrashReport::findPendingReport(FilePath(folder.str()) / L"Crashes");
        // Only the character after the dot is looked at: x selects the log, anything else the
        // dump. The argument therefore needs at least two characters.
        auto found = files.find(extension[1] == 'x' ? L"Crash Log" : L"Crash Dump");
        // A missing file reads as empty text, so the test fails in its own comparisons instead of
        // with an exception.
        if (found == files.end())
            return std::string();
        return Testing::TempDir::read(FilePath(found->second).toUTF8());
    }

    // The crash log read with the program's XML reader; checks its shape and returns the
    // ExceptionRecord's attributes (empty when it has none).
    std::map<std::string, std::string> readCrashLog() {
        const std::string text = file(".xml");
        XmlReader reader(text);
        std::vector<std::string> names;
        std::map<std::string, std::string> record;
        int modules = 0;
        // Peeking does not move on; nextElement does so after each pass, once everything needed
        // from the element has been copied.
        for (XMLNodeOrElement* element; (element = reader.peekAtTopNodeOrElement()); reader.nextElement()) {
            names.push_back(element->name);
            if (element->name == "ExceptionRecord")
                record = element->attributes;
            if (element->name == "Module") {
                ++modules;
                EXPECT_EQ(element->getAttribute("BaseAddress").substr(0, 2), "0x");
                // The prefix 0x and eight more characters.
                EXPECT_EQ(element->getAttribute("BaseAddress").size(), 10u);
                EXPECT_EQ(element->getAttribute("TimeStamp").size(), 19u);
                EXPECT_EQ(element->getAttribute("FileVersion"), "0.0.0.0");
            }
            if (element->name == "Processor") {
                // The child ran on this same machine, so its count is compared with the one asked
                // for here.
                EXPECT_EQ(std::stol(element->getAttribute("NumberOfProcessors")),
                          sysconf(_SC_NPROCESSORS_ONLN));
            }
        }
        EXPECT_GT(modules, 1) << text;
        EXPECT_FALSE(names.empty()) << text;
        // EXPECT_FALSE does not stop the function, and front() on an empty vector is undefined.
        if (!names.empty()) {
            EXPECT_EQ(names.front(), "Exception");
        }
        return record;
    }

    Testing::TempDir folder;
};

TEST_F(CrashTest, FaultsLeaveBothFilesWithTheirExceptionNames) {
    struct Case {
        const char* what;
        std::function<void()> fault;
        int signal;
        const char* code;
        const char* description;
    };
    // The last two rows both end in SIGABRT, since std::terminate aborts by default; only the
    // exception code tells an escaped exception from a plain abort.
    const std::vector<Case> cases = {
        {"null write", writeThroughNull, SIGSEGV, "0xc0000005", "EXCEPTION_ACCESS_VIOLATION"},
        {"division by zero", [] { divideByZero(); }, SIGFPE, "0xc0000094", "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {"abort", [] { abort(); }, SIGABRT, "0x40000015", "EXCEPTION_UNKNOWN"},
        {"uncaught exception", throwUncaught, SIGABRT, "0xe06d7363", "EXCEPTION_UNKNOWN"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // For example, the null write ends with SIGSEGV, which is 11 on Linux, so 139 is expected.
        EXPECT_EQ(crashInChild(test.fault), 128 + test.signal);
        // The folder is not emptied between rows, so the lookup has to lead to the latest crash's
        // files; otherwise the second row would still see the code of the first.
        const std::map<std::string, std::string> record = readCrashLog();
        EXPECT_EQ(record.count("ExceptionCode") ? record.at("ExceptionCode") : "", test.code);
        EXPECT_EQ(record.count("ExceptionDescription") ? record.at("ExceptionDescription") : "",
                  test.description);
        // The module is given by its absolute path.
        EXPECT_EQ(record.count("ModuleName") ? record.at("ModuleName").substr(0, 1) : "", "/");
        // A fault names the faulting instruction; an escaped exception has no address.
        const std::string address = record.count("ExceptionAddress") ? record.at("ExceptionAddress") : "";
        if (test.signal == SIGABRT && std::string(test.code) == "0xe06d7363") {
            EXPECT_EQ(address, "0");
        } else {
            EXPECT_EQ(address.substr(0, 2), "0x") << address;
        }
        const std::string dump = file(".dmp");
        EXPECT_NE(dump.find(std::string("Exception: ") + test.description), std::string::npos) << dump;
        EXPECT_NE(dump.find("Backtrace:\n"), std::string::npos);
        EXPECT_NE(dump.find("Modules:\n"), std::string::npos);
        // The dump also carries the text of the escaped exception, not just its code.
        if (std::string(test.what) == "uncaught exception") {
            EXPECT_NE(dump.find("nobody catches this"), std::string::npos) << dump;
        }
    }
    // The folder is private and the files are the user's own.
    struct stat info;
    ASSERT_EQ(stat((folder.path() / "Crashes").c_str(), &info), 0);
    // The mask drops the file type bits; 0700 gives access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CrashTest, AReportOnRequestHasNoExceptionRecord) {
    const int code = Testing::runInChild([&] {
        CrashReport::CCrashHandler* handler = CrashReport::Install(true, FilePath(folder.str()) / L"Crashes");
        const CrashReport::ReportFiles files = CrashReport::GenerateErrorReport(handler, nullptr);
        // The child can report back only through its exit code, so both conditions are folded into
        // it: two files listed and a log path that is not empty.
        return files.size() == 2 && !files.at(L"Crash Log").empty() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    // The log must still have its modules and its Exception element first; the empty map says only
    // that the ExceptionRecord is absent.
    EXPECT_TRUE(readCrashLog().empty());
    EXPECT_NE(file(".dmp").find("Report requested without an exception"), std::string::npos);
}

TEST(CrashReportTest, CodesAreNamedAsTheWindowsBuildNamesThem) {
    EXPECT_STREQ(CrashReport::describeExceptionCode(0xc0000005), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_STREQ(CrashReport::describeExceptionCode(0xc00000fd), "EXCEPTION_STACK_OVERFLOW");
    // A code outside the table gets a name too, so the result can always be printed.
    EXPECT_STREQ(CrashReport::describeExceptionCode(0x12345678), "EXCEPTION_UNKNOWN");
    // The signal alone is not enough: SIGBUS gives one code for a misaligned address and another
    // for a nonexistent one, so the signal's detail code must be passed along.
    EXPECT_EQ(CrashReport::exceptionCodeOfSignal(SIGBUS, BUS_ADRALN), 0x80000002u);
    EXPECT_EQ(CrashReport::exceptionCodeOfSignal(SIGBUS, BUS_ADRERR), 0xc0000006u);
    EXPECT_EQ(CrashReport::exceptionCodeOfSignal(SIGILL, ILL_ILLOPC), 0xc000001du);
    EXPECT_EQ(CrashReport::exceptionCodeOfSignal(SIGFPE, FPE_FLTDIV), 0xc000008eu);
    // Having no report is an ordinary state and yields an empty result, not an error.
    Testing::TempDir empty;
    EXPECT_TRUE(CrashReport::findPendingReport(FilePath(empty.str())).empty());
}

} // namespace
} // namespace Velmora
