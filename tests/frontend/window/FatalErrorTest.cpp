#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/ErrorReport.h"
#include "frontend/window/ExceptionHandler.h"
#include "platform/Settings.h"
#include "standins/CrashReportStandIn.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Frontend {
namespace {

namespace fs = std::filesystem;

// Collects standard output until the pipe closes. The exit status is dropped and a failed popen
// gives an empty string, so callers notice a failing command only by comparing the output.
std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Values that were not given get no line at all: without an exception there are just file and
// message, and with an empty file name the file line goes too, its line number with it.
TEST(FatalErrors, TheExceptionLogHasALineForEachGivenValue) {
    EXPECT_EQ(ExceptionHandler::exceptionLogText("Store.cpp", 42, "the store is broken", nullptr),
              "file=Store.cpp:42\nmessage=the store is broken\n");
    // The four texts come out in this order as message, details, source and target site.
    const ExceptionHandler::ExceptionText text{"oops", "oops [a.cpp:1]", "Velmora::Exception", "a.cpp:1"};
    EXPECT_EQ(ExceptionHandler::exceptionLogText("", 0, "m", &text),
              "message=m\nexceptionMessage=oops\nexceptionDetails=oops "
              "[a.cpp:1]\nexceptionSource=Velmora::Exception\n"
              "exceptionTargetSite=a.cpp:1\n");
}

// Two logs from different folders go in by full path, and the archive must list them without any
// folder.
TEST(FatalErrors, TheZipBeforeAnyUserIsTheUnknownUsersAndHoldsBareNames) {
    Testing::TempDir folder;
    const auto a = folder.write("deep/one/Corvane.log", "log text");
    const auto b = folder.write("other/CorvaneException.log", "message=x\n");
    const std::string zip =
        ExceptionHandler::zipLogs({{a.string(), "Log File"}, {b.string(), "Exception log"}}, folder.str(),
                                  ExceptionHandler::currentUserId());
    // The digits are the local time in ticks. A count near 6.39e17 has 18 digits, which is why the
    // pattern can ask for exactly that many.
    EXPECT_TRUE(std::regex_match(fs::path(zip).filename().string(), std::regex(R"(unknownUser_\d{18}\.zip)")))
        << zip;
    const std::string listing = runCommand("unzip -Z1 '" + zip + "'");
    EXPECT_EQ(listing, "Corvane.log\nCorvaneException.log\n");
    EXPECT_EQ(runCommand("unzip -p '" + zip + "' Corvane.log"), "log text");
    // Ticks since the year 1: about 63.9e16 in 2026.
    EXPECT_GT(ExceptionHandler::localTicksNow(), 638000000000000000LL);
}

// Runs the form against an HTTPS server on the loopback address. The upload address and the
// certificate file are process-wide, so TearDown empties both for the tests that follow. The
// certificates must stay declared before the server, whose initialiser uses them.
class CrashUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", home.str().c_str(), 1);
        SSL_CERT_PEM_FILE = FilePath(certificates.caFile());
        ErrorReport::setUploadUrl(server.uploadUrl());
    }
    void TearDown() override {
        ErrorReport::setUploadUrl(std::string());
        SSL_CERT_PEM_FILE = FilePath();
    }
    Testing::TempDir home;
    Testing::TestCertificates certificates;
    StandIns::CrashReportStandIn server{certificates.serverKeyAndCertificate("127.0.0.1", "IP:127.0.0.1")};
};

TEST_F(CrashUpload, OkSendsTheZipUnlessSendIsOff) {
    const auto log = home.write("files/Corvane.log", "a log");
    {
        // Lives in a block of its own, so this form is gone before the second one opens.
        ErrorReport form({{log.string(), "Log File"}});
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        Testing::saveScreenshot(form, QStringLiteral("ErrorReport"));
        EXPECT_TRUE(form.restartCheckBox()->isChecked());
        EXPECT_TRUE(form.sendCheckBox()->isChecked());
        // Only sending is switched off. OK still closes the form and the restart stays chosen, so
        // the two boxes work independently.
        form.sendCheckBox()->setChecked(false);
        QTest::mouseClick(form.okButton(), Qt::LeftButton);
        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(form.sentZip().empty());
        EXPECT_TRUE(form.restartChosen());
    }
    EXPECT_TRUE(server.uploads().empty());
    // The false stands for a crash of an earlier run: the restart box is hidden, and restartChosen
    // must then be false.
    ErrorReport form({{log.string(), "Log File"}}, false);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_FALSE(form.restartCheckBox()->isVisible()) << "a crash of the last run offers no restart";
    // No wait follows the click, so the upload has to be complete by the time the OK handler
    // returns.
    QTest::mouseClick(form.okButton(), Qt::LeftButton);
    ASSERT_FALSE(form.sentZip().empty());
    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].field, "file");
    EXPECT_EQ(uploads[0].fileName, fs::path(form.sentZip()).filename().string());
    EXPECT_TRUE(std::regex_match(uploads[0].fileName, std::regex(R"(unknownUser_\d+\.zip)")))
        << uploads[0].fileName;
    // A zip archive begins with the letters PK, so this tells a real archive from an empty or
    // wrong body.
    EXPECT_EQ(uploads[0].bytes.substr(0, 2), "PK");
    EXPECT_FALSE(form.restartChosen());
}

// The child process's end: its exit code, its output and the crash folder it left.
struct ChildEnd {
    // Stays -1 when the child could not be started and is set to -1 when a signal ended it, so an
    // expected code of 1 also proves an orderly exit.
    int code = -1;
    std::string out;
};

// Passes the home folder as the child's first argument and sets XDG_DATA_HOME for that one
// command, leaving this process's environment alone. The further arguments go to the shell
// unquoted, so they must be plain words.
ChildEnd runFatalChild(const Testing::TempDir& home, const std::vector<std::string>& arguments) {
    std::string command =
        "XDG_DATA_HOME='" + home.str() + "/data' '" CORVANE_FATAL_CHILD "' '" + home.str() + "'";
    for (const std::string& argument : arguments)
        command += " " + argument;
    ChildEnd end;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            end.out.append(buffer, n);
        // pclose waits for the child and returns a wait status, not an exit code, so the code has
        // to be unpacked from it.
        const int status = ::pclose(pipe);
        end.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return end;
}

TEST(FatalErrorsInChildren, TheCoresRequestWritesTheLogsAndEndsWithOne) {
    Testing::TempDir home;
    const ChildEnd end = runFatalChild(home, {"core", "norestart", "nosend"});
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.out, "forms=1\n");
    const fs::path crashes = home.path() / "data/Corvane/Crashes";
    EXPECT_EQ(Testing::TempDir::read(crashes / "CorvaneException.log"),
              "file=Store.cpp:42\nmessage=the store is broken\n");
    // A position of 0 means the copy begins with the run's first line: a short log is copied from
    // its start.
    EXPECT_EQ(Testing::TempDir::read(crashes / "Corvane.log").find("the run's log\n"), 0u);
    const std::string log = Testing::TempDir::read(home.path() / "run.log");
    EXPECT_NE(log.find("ProcessInfo: Handle count: "), std::string::npos);
    EXPECT_NE(log.find("Fatal error caught by FrontEnd: file=Store.cpp:42"), std::string::npos);
    // Masked to the nine permission bits, the folder must be open to its owner and to nobody else,
    // since it holds the user's logs.
    EXPECT_EQ(fs::status(crashes).permissions() & fs::perms::all, fs::perms::owner_all);
    bool anyZip = false;
    for (const auto& entry : fs::directory_iterator(crashes))
        anyZip = anyZip || entry.path().extension() == ".zip";
    EXPECT_FALSE(anyZip) << "Send was off";
}

TEST(FatalErrorsInChildren, ABigLogIsCutToItsLast25MiB) {
    Testing::TempDir home;
    const ChildEnd end = runFatalChild(home, {"biglog", "norestart", "nosend"});
    EXPECT_EQ(end.code, 1);
    const fs::path copy = home.path() / "data/Corvane/Crashes/Corvane.log";
    ASSERT_TRUE(fs::exists(copy));
    // 26214400 is 25 * 1024 * 1024, so the copy fills the limit to the byte.
    EXPECT_EQ(fs::file_size(copy), 26214400u);
    // The 30 MiB of filler and the lines logged before the copy: the copy starts in the sixth MiB.
    const std::string copied = Testing::TempDir::read(copy);
    // A little over 5 MiB falls away at the front: 30 MiB and the late lines, less 25. The first
    // mark must be gone and the next one kept, which places the cut between them.
    EXPECT_EQ(copied.find('\x06'), std::string::npos);
    EXPECT_NE(copied.find('\x07'), std::string::npos);
    EXPECT_NE(copied.find("ProcessInfo: Handle count: "), std::string::npos);
    const std::string text =
        Testing::TempDir::read(home.path() / "data/Corvane/Crashes/CorvaneException.log");
    EXPECT_NE(text.find("exceptionMessage=Dummy Exception\n"), std::string::npos) << text;
}

// A run whose log went on in new files: the report's copy still begins before the open file does
// and ends with the run's last lines.
TEST(FatalErrorsInChildren, ALogThatWentOnInNewFilesIsCopiedAcrossItsLastTwo) {
    Testing::TempDir home;
    const ChildEnd end = runFatalChild(home, {"rotatedlog", "norestart", "nosend"});
    EXPECT_EQ(end.code, 1);
    const std::string copied = Testing::TempDir::read(home.path() / "data/Corvane/Crashes/Corvane.log");
    // A continued file opens with this heading. Finding it twice shows that the copy reaches back
    // over the start of the open file into the one before.
    const size_t firstHead = copied.find("Log continued from ");
    ASSERT_NE(firstHead, std::string::npos);
    EXPECT_NE(copied.find("Log continued from ", firstHead + 1), std::string::npos)
        << "the file before the open one is in the copy";
    // The tab closes the number, so a longer number starting with the same digits cannot match.
    EXPECT_NE(copied.find("numbered line 1999\t"), std::string::npos);
    EXPECT_NE(copied.find("ProcessInfo: Handle count: "), std::string::npos);
    // Lines from the file before the open one, in order before the newest.
    const size_t earlier = copied.find("numbered line 1600\t");
    ASSERT_NE(earlier, std::string::npos);
    EXPECT_LT(earlier, copied.find("numbered line 1999\t"));
}

// Both threads report a failure, yet the child must count a single form and still end with code 1.
TEST(FatalErrorsInChildren, TwoThreadsFailingAtOnceShowOneForm) {
    Testing::TempDir home;
    const ChildEnd end = runFatalChild(home, {"twothreads", "norestart", "nosend"});
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.out, "forms=1\n");
}

TEST(FatalErrorsInChildren, ARestartRunsTheProgramAgainWithItsArguments) {
    Testing::TempDir home;
    const ChildEnd end = runFatalChild(home, {"exception", "restart", "nosend"});
    EXPECT_EQ(end.code, 1);
    const fs::path runs = home.path() / "runs.txt";
    // The second run is started by the first and may still be on its way when the first has ended,
    // so its line is waited for.
    ASSERT_TRUE(Testing::eventually([&] {
        const std::string text = Testing::TempDir::read(runs);
        return std::count(text.begin(), text.end(), '\n') == 2;
    }));
    // Each run writes its arguments as one line. Two equal lines show that the restarted program
    // got the home folder and all three words again, in the same order.
    const std::string line = home.str() + " exception restart nosend\n";
    EXPECT_EQ(Testing::TempDir::read(runs), line + line);
}

} // namespace
} // namespace Velmora::Frontend
