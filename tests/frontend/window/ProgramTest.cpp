// The real corvane as a child program on the test's display: found by its window title, second
// starts with -hide and -exit, no display, SIGTERM, a native crash reported at the next start, and
// its notices on a desktop's notification service.

#include "frontend/support/ChildProgram.h"
#include "frontend/support/NotificationDaemon.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/WindowClose.h"
#include "frontend/window/SingleInstance.h"
#include "standins/CrashReportStandIn.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <unistd.h>

namespace Velmora {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[1024];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

using Corvane = Testing::ChildProgram;

class Program : public ::testing::Test {
protected:
    void writeAccount(const std::string& constants = "") {
        home.write("data/Corvane/User.xml",
                   "<User uniqueCounter=\"3\" uniqueId=\"alice\" userPassword=\"pw\" port=\"0\" "
                   "rdhpServerPort=\"0\" "
                   "rdhpClientPort=\"0\" filenameKey=\"AAAA\" fileKey=\"AAAA\" publicKey=\"PUB\" "
                   "privateKey=\"PRIV\" "
                   "connectType=\"1\" publicAddress=\"127.0.0.1\" autogenerateRDHPPorts=\"0\" "
                   "useUPnP=\"0\"><Permissions></Permissions>\n"
                   "<PermittedBuddyKeys></PermittedBuddyKeys>\n</User>\n");
        home.write("data/Corvane/constants.xml",
                   "<constants><STARTUP_HANDSHAKE_SUPERNODE>0</STARTUP_HANDSHAKE_SUPERNODE>"
                   "<STARTUP_RDHP_ADDRESS_REG>0</STARTUP_RDHP_ADDRESS_REG>"
                   "<STARTUP_SEND_REC_MAIL>0</STARTUP_SEND_REC_MAIL>"
                   "<SUPERNODE_ADDRESS>127.0.0.1:1</SUPERNODE_ADDRESS>" +
                       constants + "</constants>");
        // A first run without a display writes the data file (with a display the program would ask
        // about the missing one).
        Corvane first(home, {"-noupdatecheck"}, false, "prime");
        ASSERT_TRUE(first.waitUntilRunning()) << first.errors();
        ASSERT_EQ(first.signal(SIGTERM), 0) << first.errors();
        fs::remove(home.path() / "data/Corvane/cleanshutdown");
    }
    bool has(const char* file) const { return fs::exists(home.path() / "data/Corvane" / file); }
    // The window's id when one with exactly this title is mapped; "" when none.
    std::string findWindow(const std::string& title) const {
        return commandOutput("DISPLAY=" + Testing::testDisplayName().toStdString() +
                             " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    }
    TempDir home;
};

TEST_F(Program, ItsWindowIsFoundByTitleAndSecondStartsHideOrExitIt) {
    ASSERT_NO_FATAL_FAILURE(writeAccount());
    // The quit question was answered "Yes" with "Don't ask me this again" before.
    home.write("data/Corvane/MessageBoxChoices.xml",
               "<?xml version=\"1.0\"?><MessageBoxChoices><choice name=\"NotifyAboutQuittingSN\" "
               "answer=\"Yes\"/></MessageBoxChoices>");
    Corvane first(home, {"-noupdatecheck"}, true);
    ASSERT_TRUE(first.waitUntilRunning()) << first.errors();
    ASSERT_TRUE(Testing::eventually([&] { return !findWindow("Corvane - alice").empty(); }))
        << first.errors();
    {
        Corvane hide(home, {"-hide"}, true, "hide");
        EXPECT_EQ(hide.wait(), 0) << hide.errors();
    }
    EXPECT_FALSE(first.exited());
    EXPECT_FALSE(findWindow("Corvane - alice").empty()) << "-hide changes nothing";
    Corvane exit(home, {"-exit"}, true, "exit");
    EXPECT_EQ(exit.wait(), 0) << exit.errors();
    EXPECT_EQ(first.wait(), 0) << first.errors();
    EXPECT_TRUE(has("cleanshutdown"));
}

// Started hidden and hidden again by the window's close button, the program tells the desktop's
// notification service each time, with its texts and its icon; a click on the notice shows the
// window.
TEST_F(Program, ItsNoticesReachTheDesktopsNotificationServiceAndAClickShowsTheWindow) {
    ASSERT_NO_FATAL_FAILURE(writeAccount());
    // The first run, without a display, ran hidden and told so once; this run is the first
    // with a desktop again.
    const fs::path data = home.path() / "data/Corvane/Data.xml";
    std::string document = TempDir::read(data);
    const std::string told = "<item key=\"dotNetUI_ShowRunningHiddenMessage\" value=\"1\"></item>";
    ASSERT_NE(document.find(told), std::string::npos) << document;
    document.erase(document.find(told), told.size());
    home.write("data/Corvane/Data.xml", document);
    TempDir desktopFolder;
    Testing::NotificationDaemon desktop(desktopFolder);
    ASSERT_FALSE(desktop.address().empty());
    ASSERT_TRUE(Testing::eventually([&] { return desktop.serving(); })) << desktop.daemonErrors();
    std::unique_ptr<Corvane> program;
    desktop.onBus([&] {
        program = std::make_unique<Corvane>(home, std::vector<std::string>{"-noupdatecheck", "-hide"}, true);
    });
    ASSERT_TRUE(program->waitUntilRunning()) << program->errors();
    const std::string icon =
        "string \"file://" + (fs::path(CORVANE_PROGRAM).parent_path() / "corvane.png").string() + "\"";
    struct Notice {
        const char* title;
        const char* text;
    };
    const Notice notices[] = {
        {"Corvane is running", "Corvane is running in the background and protecting your files. Right Click "
                               "the icon below for more options."},
        {"Corvane is running in background", "Corvane is still running in the background and protecting your "
                                             "files. Right Click on the icon below if you want to Exit."},
    };
    for (const Notice& notice : notices) {
        // Each title and text goes to the service once, with the program's icon.
        ASSERT_TRUE(Testing::eventually([&] {
            return desktop.monitored().find("string \"" + std::string(notice.text) + "\"") !=
                   std::string::npos;
        })) << desktop.monitored();
        const std::string seen = desktop.monitored();
        const size_t call = seen.rfind("member=Notify", seen.find(notice.text));
        ASSERT_NE(call, std::string::npos);
        const std::string arguments = seen.substr(call, seen.find(notice.text) - call);
        EXPECT_NE(arguments.find("string \"" + std::string(notice.title) + "\""), std::string::npos)
            << arguments;
        EXPECT_NE(arguments.find(icon), std::string::npos) << arguments;
        EXPECT_TRUE(findWindow("Corvane - alice").empty());
        ASSERT_TRUE(desktop.clickFirstNotice());
        ASSERT_TRUE(Testing::eventually([&] { return !findWindow("Corvane - alice").empty(); }))
            << program->errors();
        if (&notice == &notices[0]) {
            // The close button hides the window and says so.
            const std::string window = findWindow("Corvane - alice");
            ASSERT_TRUE(Testing::askWindowToClose(window.substr(0, window.find('\n'))));
            ASSERT_TRUE(Testing::eventually([&] { return findWindow("Corvane - alice").empty(); }));
        }
    }
    EXPECT_EQ(program->signal(SIGTERM), 0) << program->errors();
}

TEST_F(Program, WithoutADisplayItRunsHiddenAndSigtermEndsItWithZero) {
    ASSERT_NO_FATAL_FAILURE(writeAccount());
    Corvane program(home, {"-noupdatecheck"}, false);
    ASSERT_TRUE(program.waitUntilRunning()) << program.errors();
    EXPECT_EQ(program.signal(SIGTERM), 0) << program.errors();
    EXPECT_TRUE(has("cleanshutdown"));
    bool noted = false;
    for (const auto& entry : fs::directory_iterator(home.path() / "data/Corvane/Logs"))
        noted = noted || TempDir::read(entry.path()).find("There is no display: the program runs hidden") !=
                             std::string::npos;
    EXPECT_TRUE(noted);
}

// Without a display a second start's -exit asks the quit question as the Exit menu does; nobody can
// answer it, so it takes its safe answer "No" and the program goes on, unless "Yes" was remembered
// with "Don't ask me this again".
TEST_F(Program, WithoutADisplayExitEndsItOnlyWhenYesWasRemembered) {
    ASSERT_NO_FATAL_FAILURE(writeAccount());
    const fs::path logs = home.path() / "data/Corvane/Logs";
    auto questionLogged = [&] {
        for (const auto& entry : fs::directory_iterator(logs))
            if (TempDir::read(entry.path()).find("No display to show the message: Quitting Corvane") !=
                std::string::npos)
                return true;
        return false;
    };
    {
        Corvane program(home, {"-noupdatecheck"}, false);
        ASSERT_TRUE(program.waitUntilRunning()) << program.errors();
        Corvane exit(home, {"-exit"}, false, "exit");
        EXPECT_EQ(exit.wait(), 0) << exit.errors();
        // The question the program could not show is in its log; after it, it still runs.
        ASSERT_TRUE(Testing::eventually(questionLogged, std::chrono::milliseconds(60000)))
            << program.errors();
        EXPECT_FALSE(program.exited());
        EXPECT_EQ(program.signal(SIGTERM), 0) << program.errors();
    }
    fs::remove(home.path() / "data/Corvane/cleanshutdown");
    home.write("data/Corvane/MessageBoxChoices.xml",
               "<?xml version=\"1.0\"?><MessageBoxChoices><choice name=\"NotifyAboutQuittingSN\" "
               "answer=\"Yes\"/></MessageBoxChoices>");
    Corvane program(home, {"-noupdatecheck"}, false, "remembered");
    ASSERT_TRUE(program.waitUntilRunning()) << program.errors();
    Corvane exit(home, {"-exit"}, false, "exit-remembered");
    EXPECT_EQ(exit.wait(), 0) << exit.errors();
    EXPECT_EQ(program.wait(), 0) << program.errors();
    EXPECT_TRUE(has("cleanshutdown"));
}

// A start right after the running program was told to stop is not handed to the program that goes
// away: it says so, waits for it to end and then runs, alone. -exit with nothing running says that
// nothing runs.
TEST_F(Program, AStartWhileTheRunningOneEndsWaitsForItAndThenRuns) {
    ASSERT_NO_FATAL_FAILURE(writeAccount());
    {
        Corvane exit(home, {"-exit"}, false, "exit-alone");
        EXPECT_EQ(exit.wait(), 0) << exit.errors();
        EXPECT_EQ(exit.output(), "corvane: no Corvane is running\n");
    }
    Corvane first(home, {"-noupdatecheck"}, false, "first");
    ASSERT_TRUE(first.waitUntilRunning()) << first.errors();
    // A start's hand-over that changes nothing (-hide) tells when the program is ending.
    Frontend::SingleInstance probe((home.path() / "run").string());
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    using HandOver = Frontend::SingleInstance::HandOver;
    ASSERT_TRUE(Testing::eventually(
        [&] { return probe.sendToFirst({"-hide"}, std::chrono::milliseconds(2000)) == HandOver::Ending; },
        std::chrono::milliseconds(30000)))
        << "the program never said that it is ending; it has " << (first.exited() ? "" : "not ") << "ended";

    Corvane second(home, {"-noupdatecheck"}, false, "second");
    ASSERT_TRUE(second.waitUntilRunning()) << second.errors();
    EXPECT_EQ(first.wait(), 0) << first.errors();
    // The first may have ended before the second asked: then the second just starts. Otherwise
    // it says that it waits.
    EXPECT_EQ(second.errors().find("did not answer"), std::string::npos) << second.errors();
    EXPECT_FALSE(second.exited());
    // The one running now is the second: a start's -hide is taken.
    EXPECT_EQ(probe.sendToFirst({"-hide"}), HandOver::Acknowledged);
    EXPECT_EQ(second.signal(SIGTERM), 0) << second.errors();
}

TEST_F(Program, ANativeCrashIsOfferedAtTheNextStartAndSentOnOk) {
    Testing::TestCertificates certificates;
    StandIns::CrashReportStandIn upload(certificates.serverKeyAndCertificate("127.0.0.1", "IP:127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(writeAccount("<BUG_REPORT_URL>" + upload.uploadUrl() +
                                         "</BUG_REPORT_URL><SSL_CERT_PEM_FILE>" + certificates.caFile() +
                                         "</SSL_CERT_PEM_FILE>"));
    {
        Corvane crashing(home, {"-noupdatecheck", "-hide"}, true, "crash");
        ASSERT_TRUE(crashing.waitUntilRunning()) << crashing.errors();
        EXPECT_EQ(crashing.signal(SIGSEGV), 128 + SIGSEGV);
    }
    EXPECT_FALSE(has("cleanshutdown"));
    Corvane next(home, {"-noupdatecheck"}, true, "next");
    // The report form is the topmost window titled "Corvane"; OK is its default button.
    std::string form;
    ASSERT_TRUE(Testing::eventually(
        [&] {
            form = findWindow("Corvane");
            return !form.empty() || next.exited();
        },
        std::chrono::milliseconds(60000)));
    ASSERT_FALSE(next.exited()) << next.errors();
    const std::string window = form.substr(0, form.find('\n'));
    Testing::saveScreenScreenshot(QStringLiteral("CrashReportAtNextStart"));
    // There is no window manager to give it the focus: OK, in the form's lower right corner, is
    // clicked.
    const std::string display = "DISPLAY=" + Testing::testDisplayName().toStdString();
    const std::string geometry = commandOutput(display + " xdotool getwindowgeometry --shell " + window);
    std::smatch width, height;
    ASSERT_TRUE(std::regex_search(geometry, width, std::regex("WIDTH=(\\d+)")) &&
                std::regex_search(geometry, height, std::regex("HEIGHT=(\\d+)")))
        << geometry;
    const int x = std::stoi(width[1]) - 45, y = std::stoi(height[1]) - 22;
    ASSERT_TRUE(Testing::eventually(
        [&] {
            commandOutput(display + " xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                          std::to_string(y) + " click 1 2>&1");
            return !upload.uploads().empty();
        },
        std::chrono::milliseconds(30000)));
    const auto uploads = upload.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(std::regex_match(uploads[0].fileName, std::regex(R"(alice_\d+\.zip)")))
        << uploads[0].fileName;
    ASSERT_TRUE(next.waitUntilRunning()) << next.errors();
    EXPECT_EQ(next.signal(SIGTERM), 0) << next.errors();
}

} // namespace
} // namespace Velmora
