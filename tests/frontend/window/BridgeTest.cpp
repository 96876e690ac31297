/*
 * Tests the questions, warnings and notices that the window layer puts to the user, and what each
 * reply makes it return or do. A test queues button labels in a BoxAnswerer, calls the interface,
 * then compares the recorded boxes with the expected wording, buttons and result. Replies must be
 * queued before the question is asked, because the asking call returns only once its box is
 * answered. The helper, the message box manager and globalUser outlive a single test, so tests
 * that put hooks, pointers or remembered answers there take them out again.
 */
#include "archive/UIMessages.h"
#include "backup/MiscSettings.h"
#include "frontend/support/BoxAnswering.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/WindowsInterface.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"
#include "support/HeldPort.h"
#include "support/TempDir.h"

#include <QLabel>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Frontend {
namespace {

using Testing::HeldPort;

// Keeps the replies in arrival order, so comparing with a one-element list checks the value and
// also that the callback ran exactly once. Buddies are stored as strings so that expected values
// can be plain literals.
struct RecordingCallback : BuddyBooleanCallBack {
    std::vector<std::pair<std::string, bool>> answers;
    void answer(const UniqueID& buddy, bool yes, ActivityAndProgressCallback*) override {
        answers.emplace_back(buddy.toString(), yes);
    }
};

// GoogleTest builds a new fixture for each test, so ui and exitCodes start fresh, while the helper
// reached through instance() is shared by the whole run and is therefore initialised again in
// SetUp.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        WindowsInterfaceHelper::init(nullptr, nullptr, false, false);
        // Recording the code and returning lets a test carry on after a path that ends the
        // program, and then check which code was asked for.
        ui.hooks.endProcess = [this](int code) { exitCodes.push_back(code); };
    }
    WindowsInterface ui;
    std::vector<int> exitCodes;
};

// Runs one table of questions through the same checks. A row that leaves text or buttons empty
// skips that comparison, which lets a second row for the same question test just another button.
TEST_F(Bridge, EachQuestionsTextAndAnswer) {
    struct Case {
        const char* name;
        std::function<bool()> ask;
        QString text;
        // The list comparison is sensitive to order, so this fixes the position of the buttons as
        // well as their labels.
        QStringList buttons;
        QString press;
        // Follows the meaning of the button, not its position: "Cancel" comes first in the too
        // long path question and still gives false, while "Recover Anyway" in second place gives
        // true.
        bool expected;
    };
    const Case cases[] = {
        {"uninstall",
         [this] { return ui.askAboutUninstall(); },
         QStringLiteral(
             "WARNING: this will permanantly destroy all of your backups including local backup files and "
             "those saved on your "
             "buddies'. This action cannot be undone. \n\nAre you sure you want to remove all your backups?"),
         {QStringLiteral("Remove all backups"), QStringLiteral("Cancel")},
         QStringLiteral("Remove all backups"),
         true},
        {"uninstall cancelled",
         [this] { return ui.askAboutUninstall(); },
         QString(),
         {},
         QStringLiteral("Cancel"),
         false},
        {"no connection: retry",
         [this] { return ui.askAboutUninstallNoConnection(); },
         QString(),
         {QStringLiteral("Retry"), QStringLiteral("Uninstall Anyway")},
         QStringLiteral("Retry"),
         true},
        {"no connection: anyway",
         [this] { return ui.askAboutUninstallNoConnection(); },
         QString(),
         {},
         QStringLiteral("Uninstall Anyway"),
         false},
        {"block",
         [] { return WindowsInterface::confirmBlockBuddy(QStringLiteral("<i>bob</i>")); },
         QStringLiteral(
             "This will block \"<i>bob</i>\" from being able to backup to you. Do you wish to continue?"),
         {QStringLiteral("Block Buddy"), QStringLiteral("Cancel")},
         QStringLiteral("Block Buddy"),
         true},
        {"remove buddies",
         [] { return WindowsInterface::confirmDeleteBuddiesQuestion(true); },
         QString(),
         {QStringLiteral("Remove Buddies"), QStringLiteral("Cancel")},
         QStringLiteral("Remove Buddies"),
         true},
        {"remove buddy",
         [] { return WindowsInterface::confirmDeleteBuddiesQuestion(false); },
         QString(),
         {QStringLiteral("Remove Buddy"), QStringLiteral("Cancel")},
         QStringLiteral("Cancel"),
         false},
        {"too long path, first button",
         [] { return WindowsInterfaceHelper::instance().confirmRecoverTooLongPath(); },
         QString(),
         {QStringLiteral("Cancel"), QStringLiteral("Recover Anyway")},
         QStringLiteral("Cancel"),
         false},
        {"too long path, second button",
         [] { return WindowsInterfaceHelper::instance().confirmRecoverTooLongPath(); },
         QString(),
         {},
         QStringLiteral("Recover Anyway"),
         true},
        {"ignore extension",
         [] { return WindowsInterface::markExtensionAsIgnoredQuestion(QStringLiteral(".tmp")); },
         QStringLiteral("This will remove all backups of files with the extension \".tmp\". These files will "
                        "also be ignored in the "
                        "future. \n\n Do you wish to continue?"),
         {},
         QStringLiteral("Remove Backups"),
         true},
        {"update",
         [] { return WindowsInterfaceHelper::instance().questionUpdateCorvane(); },
         QStringLiteral("An update is available for Corvane. Would you like to update now?"),
         {QStringLiteral("Update Corvane"), QStringLiteral("Cancel")},
         QStringLiteral("Update Corvane"),
         true},
        {"guest exit",
         [] { return WindowsInterface::exitGuestModeWarning(); },
         QStringLiteral("This will exit Corvane.\n\nContinue?"),
         {QStringLiteral("Exit"), QStringLiteral("Cancel")},
         QStringLiteral("Cancel"),
         false},
    };
    for (const Case& c : cases) {
        // A new answerer for each row restarts the count, so index 0 below is the box of this row
        // and not of an earlier one.
        Testing::BoxAnswerer boxes;
        boxes.answer(c.press);
        EXPECT_EQ(c.ask(), c.expected) << c.name;
        // Fatal on purpose, since the checks below read the first box and there must be one.
        ASSERT_EQ(boxes.count(), 1u) << c.name;
        if (!c.text.isEmpty()) {
            EXPECT_EQ(boxes.shown()[0].text, c.text) << c.name;
        }
        if (!c.buttons.isEmpty()) {
            EXPECT_EQ(boxes.shown()[0].buttons, c.buttons) << c.name;
        }
        // Plain text matters most for the block row: the name "<i>bob</i>" has to appear with its
        // tags and not as italic text.
        EXPECT_TRUE(boxes.shown()[0].plainText) << c.name;
    }
}

// Refusing permission must end the exchange: one box, and a single false passed to the callback,
// with no offer to add the buddy.
TEST_F(Bridge, ANoToPermissionAsksNothingMore) {
    RecordingCallback callback;
    Testing::BoxAnswerer boxes;
    boxes.answer(QStringLiteral("No"));
    ui.askAboutBuddyPermissionsHandler(UniqueID("alice"), "alice@example.com", &callback);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(
        boxes.shown()[0].text,
        QStringLiteral(
            "A backup buddy named \"alice\" (email address \"alice@example.com\") wants to backup their "
            "data to you. Is this OK?\n\nNote that you will not be asked again for this buddy"));
    EXPECT_EQ(callback.answers, (std::vector<std::pair<std::string, bool>>{{"alice", false}}));
}

TEST_F(Bridge, AYesToPermissionOffersToAddTheBuddy) {
    RecordingCallback callback;
    Testing::BoxAnswerer boxes;
    boxes.answer(QStringLiteral("Yes"));
    // Replies are used in the order they were queued, so this one goes to the second box, the
    // offer to add.
    boxes.answer(QStringLiteral("Don't Add Buddy"));
    ui.askAboutBuddyPermissionsHandler(UniqueID("alice"), "a@b", &callback);
    ASSERT_EQ(boxes.count(), 2u);
    EXPECT_EQ(boxes.shown()[1].text,
              QStringLiteral("Would you like to add this person as one of your backup buddies?"));
    // Declining to add the buddy leaves the permission as it was: the callback still gets one
    // true, and the second reply never reaches it.
    EXPECT_EQ(callback.answers, (std::vector<std::pair<std::string, bool>>{{"alice", true}}));
}

TEST_F(Bridge, ADeadBuddyWithoutItsLocationHasNoCheckSentenceAndALeaveAnswersNo) {
    const QString text = WindowsInterface::buddyMayBeDeadText(UniqueID("carol"));
    // The whole text is compared, so any extra sentence would fail here. The site name is taken
    // from the interface so that the test doesn't depend on its value.
    EXPECT_EQ(text, QStringLiteral("Your buddy \"carol\" hasn't logged in to the ") +
                        WindowsInterface::siteName() +
                        QStringLiteral(" servers for a long time.\nThis may mean that your buddy is no "
                                       "longer using Corvane.\n\nWould you "
                                       "like to remove this buddy?"));
    RecordingCallback callback;
    Testing::BoxAnswerer boxes;
    boxes.answer(QStringLiteral("Leave Buddy"));
    ui.buddyMayBeDeadHandler(UniqueID("carol"), &callback);
    EXPECT_EQ(boxes.shown().at(0).buttons,
              (QStringList{QStringLiteral("Remove Buddy"), QStringLiteral("Leave Buddy")}));
    EXPECT_EQ(callback.answers, (std::vector<std::pair<std::string, bool>>{{"carol", false}}));
}

// The first call for a key returns true and stores "1"; later calls find that value and return
// false. Flags are separate per key, so the second key still gives true after the first is used
// up.
TEST_F(Bridge, OnceOnlyNoticesAreShownOncePerDataFolder) {
    MiscSettings settings;
    EXPECT_TRUE(WindowsInterface::oneOffFlagHelper(&settings, L"dotNetUI_ShowMinimiseWarning"));
    EXPECT_FALSE(WindowsInterface::oneOffFlagHelper(&settings, L"dotNetUI_ShowMinimiseWarning"));
    EXPECT_EQ(settings.getSetting(L"dotNetUI_ShowMinimiseWarning"), L"1");
    EXPECT_TRUE(WindowsInterface::oneOffFlagHelper(&settings, L"dotNetUI_ShowRunningHiddenMessage"));
}

// The size in bytes is divided by 1048576 and rounded down: 1048575 gives 0, and 5 * 1048576 + 1 =
// 5242881 gives 5. The dialog's true reply comes back as the result of the call.
TEST_F(Bridge, ALargeFileOneByteShortOfAMebibyteShowsZeroMegabytes) {
    std::vector<std::pair<QString, uint32_t>> asked;
    WindowsInterfaceHelper::instance().dialogHooks.largeFileWarnDialog = [&](const QString& name,
                                                                             uint32_t sizeMB, QWidget*) {
        asked.emplace_back(name, sizeMB);
        return true;
    };
    EXPECT_TRUE(ui.askWhatToDoAboutLargeFile(FilePath(L"/data/big.iso"), 1048575));
    EXPECT_TRUE(ui.askWhatToDoAboutLargeFile(FilePath(L"/data/big.iso"), 5ULL * 1048576 + 1));
    // The hook sits in the shared helper and refers to the local list, so it has to be removed
    // before the list goes out of scope.
    WindowsInterfaceHelper::instance().dialogHooks.largeFileWarnDialog = nullptr;
    EXPECT_EQ(asked, (std::vector<std::pair<QString, uint32_t>>{{QStringLiteral("/data/big.iso"), 0},
                                                                {QStringLiteral("/data/big.iso"), 5}}));
}

TEST_F(Bridge, ACoreThreadsQuestionBlocksUntilAnswered) {
    // Holds -1 until the worker has its reply, then 1 for yes or 0 for no, so the wait below can
    // tell a "no" from "not answered yet".
    std::atomic<int> answer{-1};
    Testing::BoxAnswerer boxes;
    boxes.answer(QStringLiteral("Remove all backups"));
    // The answerer presses only once the box is up; the thread waits for it meanwhile.
    std::thread core([&] { answer.store(ui.askAboutUninstall() ? 1 : 0); });
    // This thread has to keep processing events while the worker waits, because the box is shown
    // and pressed here. Joining first would leave both threads waiting for each other.
    ASSERT_TRUE(Testing::processUntil([&] { return answer.load() != -1; }));
    core.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(boxes.count(), 1u);
}

TEST_F(Bridge, RemoteTextsShowAsTyped) {
    Testing::BoxAnswerer boxes;
    ui.messageHandler("<b>hello</b> & <a href='x'>y</a>");
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.shown()[0].text, QStringLiteral("<b>hello</b> & <a href='x'>y</a>"));
    EXPECT_TRUE(boxes.shown()[0].plainText);
}

// "name (process N, user U)" of this test's own process, as the kernel names it.
QString thisProcess() {
    // The kernel keeps at most 15 characters of a process name, so reading it from here gives the
    // same shortened form that the message shows for a long executable name.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    // The lookup returns null when the user id has no account entry, as can happen in a container;
    // the numeric id is then used, for example "user 1000".
    const passwd* entry = ::getpwuid(::getuid());
    return QString::fromStdString(name + " (process " + std::to_string(::getpid()) + ", user " +
                                  (entry ? std::string(entry->pw_name) : std::to_string(::getuid())) + ")");
}

TEST_F(Bridge, ABindingErrorNamesThePortAndWhatHoldsItAndEndsWithCodeZeroWhenNothingChanged) {
    // The kinds as the core numbers them.
    static_assert(BIND_RDHP_CLIENT == 0 && BIND_RDHP_SERVER == 1 && BIND_TCP_SERVER == 2);
    // Both sockets stay open for the whole test, so the ports are really taken and the holder
    // named in the message is this very process.
    HeldPort tcp(SOCK_STREAM), udp(SOCK_DGRAM);
    ASSERT_NE(tcp.port, 0u);
    ASSERT_NE(udp.port, 0u);
    const struct {
        BindFailureType kind;
        uint32_t port;
        QString named;
    } kinds[] = {
        {BIND_TCP_SERVER, tcp.port, QStringLiteral("TCP port %1 (the buddy server)").arg(tcp.port)},
        {BIND_RDHP_SERVER, udp.port, QStringLiteral("UDP port %1 (the RDHP server)").arg(udp.port)},
        {BIND_RDHP_CLIENT, udp.port, QStringLiteral("UDP port %1 (the RDHP client)").arg(udp.port)},
    };
    for (const auto& [kind, port, named] : kinds) {
        SCOPED_TRACE(named.toStdString());
        exitCodes.clear();
        Testing::BoxAnswerer boxes;
        // Nothing is changed while the box is up, so the call reports false, meaning the program
        // can't go on, and asks for exactly one exit with code 0.
        EXPECT_FALSE(ui.bindingError(static_cast<int>(port), kind));
        EXPECT_EQ(exitCodes, std::vector<int>{0});
        ASSERT_EQ(boxes.count(), 1u);
        EXPECT_TRUE(boxes.shown()[0].text.startsWith(
            QStringLiteral("Cannot start Corvane as it cannot bind to the required port.")));
        // Only the start and the end of the message are compared; the wording between them is free
        // to change without breaking this test.
        EXPECT_TRUE(boxes.shown()[0].text.endsWith(QStringLiteral("The port that is taken: ") + named +
                                                   QStringLiteral(", held by ") + thisProcess() +
                                                   QStringLiteral(".")))
            << boxes.shown()[0].text.toStdString();
    }
    // Drops the 0 left by the last pass of the loop. A blocked account ends the program with code
    // 1, unlike the binding error's 0.
    exitCodes.clear();
    Testing::BoxAnswerer boxes;
    ui.blockedAccountWarning();
    EXPECT_EQ(exitCodes, (std::vector<int>{1}));
}

// The user changes the ports in the dialog: the program goes on, and the core makes the server
// again on them; a port nobody holds is named without a holder.
TEST_F(Bridge, ABindingErrorWhosePortsTheUserChangesLetsTheProgramGoOn) {
    User user(false, nullptr);
    // The interface sees the port settings through this global, so the edits made to the local
    // user below are what it detects. The pointer must be cleared before that user is destroyed.
    globalUser = &user;
    const struct {
        const char* name;
        // Edits build up, since the rows share one user. Each is therefore relative to the current
        // value, an addition or a flip, so it makes a difference whatever the earlier rows did.
        std::function<void()> change;
        bool changed;
    } cases[] = {
        {"nothing", [] {}, false},
        {"the TCP port", [&] { user.port += 1; }, true},
        {"the UDP ports chosen by hand", [&] { user.autogenerateRDHPPorts = !user.autogenerateRDHPPorts; },
         true},
        {"the RDHP server port", [&] { user.rdhpServerPort += 2; }, true},
        {"the RDHP client port", [&] { user.rdhpClientPort += 2; }, true},
    };
    QString shown;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        exitCodes.clear();
        // Stands in for the dialog and makes the edit while the dialog would be open, so the
        // settings differ between the moment before it and the moment after. It refers to the
        // current row and is replaced on the next pass.
        ui.hooks.cannotConnectDialog = [&](const QString& text, QWidget*) {
            shown = text;
            each.change();
        };
        EXPECT_EQ(ui.bindingError(0, BIND_TCP_SERVER), each.changed);
        // A changed setting must leave the list empty, as the program continues; the "nothing" row
        // must give one exit with code 0.
        EXPECT_EQ(exitCodes, each.changed ? std::vector<int>{} : std::vector<int>{0});
        EXPECT_TRUE(shown.endsWith(QStringLiteral("The port that is taken: TCP port 0 (the buddy server).")))
            << shown.toStdString();
    }
    ui.hooks.cannotConnectDialog = nullptr;
    globalUser = nullptr;
}

TEST_F(Bridge, ASecondShellRequestWhileTheFirstIsOpenIsRefused) {
    WindowsInterfaceHelper& helper = WindowsInterfaceHelper::instance();
    std::vector<size_t> requests;
    bool secondSent = false;
    helper.shellTargets.backupSelectedItems = [&](const std::vector<FilePath>& paths, bool topMost) {
        requests.push_back(paths.size());
        EXPECT_TRUE(topMost);
        // Limits the handler to one nested request. If that request were wrongly let through, the
        // handler would run again and add a second entry to requests instead of nesting without
        // end.
        if (!secondSent) {
            secondSent = true;
            // The second request arrives while the first one's question is open.
            ui.shellAddBackups({FilePath(L"/b")});
            helper.genericMessageBox(QStringLiteral("the first request's dialog"));
        }
    };
    Testing::BoxAnswerer boxes;
    // Two paths here against one in the nested request, so the recorded size shows which request
    // reached the handler: {2} means only the first did.
    ui.shellAddBackups({FilePath(L"/a"), FilePath(L"/a2")});
    // Waits for both boxes and for the count of running requests to fall back to zero, so the
    // handler, which refers to locals of this test, is no longer in use when it is removed.
    ASSERT_TRUE(
        Testing::processUntil([&] { return boxes.count() >= 2 && helper.shellRequestsInProgress() == 0; }));
    helper.shellTargets.backupSelectedItems = nullptr;
    EXPECT_EQ(requests, std::vector<size_t>{2});
    const auto shown = boxes.shown();
    ASSERT_EQ(shown.size(), 2u);
    // The refusal comes up inside the first request's dialog, so it may come first.
    std::set<std::string> texts{shown[0].text.toStdString(), shown[1].text.toStdString()};
    EXPECT_EQ(texts, (std::set<std::string>{"the first request's dialog",
                                            "Work already in progress. Please try again later."}));
}

TEST_F(Bridge, NamedBoxesRememberTheirAnswersAcrossRuns) {
    Testing::TempDir folder;
    MessageBoxExManager& manager = MessageBoxExManager::instance();
    // The manager is shared by the whole run, so an answer remembered earlier would suppress the
    // box this test needs to see.
    manager.forget(QStringLiteral("addBackupsQuestion"));
    {
        Testing::BoxAnswerer boxes;
        // The second argument asks for the reply to be remembered, which is what gives save
        // something to write for this question.
        boxes.answer(QStringLiteral("Backup"), true);
        EXPECT_TRUE(WindowsInterfaceHelper::instance().questionAddBackups(false));
    }
    const QString file = QString::fromStdString(folder.str()) + QStringLiteral("/MessageBoxChoices.xml");
    ASSERT_TRUE(manager.save(file));
    // Clearing the answer from memory before loading proves that it comes back from the file and
    // not from the earlier question.
    manager.forget(QStringLiteral("addBackupsQuestion"));
    manager.load(file);
    // No reply is queued, so the true below can come only from the remembered answer; the zero
    // count confirms that no box appeared.
    Testing::BoxAnswerer none;
    EXPECT_TRUE(WindowsInterfaceHelper::instance().questionAddBackups(false));
    EXPECT_EQ(none.count(), 0u) << "the remembered answer skips the box";
    manager.forget(QStringLiteral("addBackupsQuestion"));
    // A broken file leaves the answers as they were.
    folder.write("MessageBoxChoices.xml", "<MessageBoxChoices><choice name=\"x\"");
    manager.load(file);
    EXPECT_FALSE(manager.rememberedAnswer(QStringLiteral("x")));
}

} // namespace
} // namespace Velmora::Frontend
