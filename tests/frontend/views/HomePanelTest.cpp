/*
 * Tests the home panel: the status line with its link, the progress bars, the space warnings and
 * the list of files that still need a backup. The panel does not look at the program itself but
 * reads a HomeFacts value from its source on each refresh, so a test sets facts, calls refreshData
 * and looks the widgets up by object name. Most tests start from healthyFacts and change the few
 * fields that matter to them. The argument of refreshData decides whether the file list is
 * refreshed too. Tests of wrapping and clipping put the panel into the real main window, where
 * events have to be processed before sizes are measured.
 */
#include "frontend/views/HomePanel.h"

#include "frontend/support/ClippedText.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/MainForm.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

// The core as the panel reads it, set by each test.
class ScriptedHomeSource : public HomeStatusSource {
public:
    // Open to the tests, which change it between two refreshes of the same panel. The panel sees a
    // change at its next read, as each read hands out a copy.
    HomeFacts facts;
    std::vector<FilePath> notBackedUp;
    // -1 means that the list was never asked for, which lets a test prove that a collapsed box
    // makes no query.
    int lastLimit = -1;

    HomeFacts read() override { return facts; }
    std::vector<FilePath> filesNotBackedUp(int limit) override {
        lastLimit = limit;
        // Works on a copy, so cutting the result to the limit leaves the test's own list whole for
        // the next call.
        std::vector<FilePath> out = notBackedUp;
        if (out.size() > static_cast<size_t>(limit))
            out.resize(static_cast<size_t>(limit));
        return out;
    }
};

// The baseline: 1000 files watched and 1000 at both backup levels, one location online and plenty
// of space. A single changed field is then enough to bring about one status.
HomeFacts healthyFacts() {
    HomeFacts facts;
    facts.anythingChosen = true;
    facts.anyBackupableLocation = true;
    facts.filesWatched = 1000;
    facts.filesMinimallyBackedUp = 1000;
    facts.filesFullyBackedUp = 1000;
    facts.availableLocations = 1;
    facts.backupAllowance = 1024ULL * 1048576ULL;
    facts.sharedSpace = 1024ULL * 1048576ULL;
    return facts;
}

QString text(HomePanel& panel, const char* name) {
    auto* label = panel.findChild<QLabel*>(name);
    // A missing label gives a text that names it, so the comparison fails with a readable message
    // and not with a null access.
    return label ? label->text() : QString("<missing " + QString(name) + ">");
}

int bar(HomePanel& panel, const char* name) {
    auto* progress = panel.findChild<QProgressBar*>(name);
    // -1 cannot be mistaken for a share between 0 and 100, so a missing bar fails the comparison.
    return progress ? progress->value() : -1;
}

bool linkShows(HomePanel& panel, const QString& linkText) {
    auto* link = panel.findChild<QLabel*>("backupStatusLink");
    // Asks isHidden and not isVisible, because a child of a panel that was never shown is not
    // visible even when nothing has hidden it. The wording is compared through the accessible
    // name.
    return link && !link->isHidden() && link->accessibleName() == linkText;
}

struct PriorityCase {
    const char* what;
    // Applied to fresh healthy facts, so each row spells out only what differs from a fully backed
    // up state.
    std::function<void(HomeFacts&)> change;
    HomePanel::StatusType status;
    QString line;
    QString link; // empty: no link shown
};

// Of every condition met in one refresh the lowest-valued status wins, whatever the order in which
// the panel checks them.
TEST(HomePanel, ShowsTheMostImportantStatusOfTheRefresh) {
    const std::vector<PriorityCase> cases = {
        {"all backed up", [](HomeFacts&) {}, HomePanel::ALL_BACKED_UP, "All files backed up", ""},
        {"nothing chosen, no buddies",
         [](HomeFacts& f) {
             // Two conditions hold at once. The missing choice outranks the missing buddy, so the
             // link offers to choose backups first.
             f.anythingChosen = false;
             f.anyBackupableLocation = false;
         },
         HomePanel::NO_BACKUPS_CHOSEN, "You haven't chosen any backups yet. ", "Choose backups"},
        {"no buddies", [](HomeFacts& f) { f.anyBackupableLocation = false; }, HomePanel::NO_BUDDIES_CHOSEN,
         "You haven't added any buddies yet. ", "Add buddy"},
        {"paused while files wait and nothing is chosen",
         [](HomeFacts& f) {
             // Pausing outranks even the missing choice, and 990 waiting files do not change the
             // line.
             f.paused = true;
             f.anythingChosen = false;
             f.filesMinimallyBackedUp = 10;
         },
         HomePanel::PAUSED, "Backups paused. ", "Resume"},
        {"waiting for a buddy",
         [](HomeFacts& f) {
             // 2234 watched less 1000 backed up leaves 1,234 files, written with a thousands
             // separator.
             f.filesWatched = 2234;
             f.filesMinimallyBackedUp = 1000;
             f.availableLocations = 0;
         },
         HomePanel::WAITING_BUDDIES, "Waiting for a buddy to come online. 1,234 files need backup.", ""},
        {"waiting for other files", [](HomeFacts& f) { f.filesMinimallyBackedUp = 998; },
         HomePanel::WAITING_OTHER, "Waiting for 2 files to be ready before backing up", ""},
        {"files wait while the program checks its data after an unclean stop",
         [](HomeFacts& f) {
             // 99 files are waiting, but the line carries the text of the running check and no
             // count.
             f.filesMinimallyBackedUp = 901;
             f.checking = "Checking data consistency";
         },
         HomePanel::CHECKING, "Checking data consistency", ""},
        {"a check before a locked file",
         [](HomeFacts& f) {
             // Both a check and a locked file hold here. The check wins, so the file is not named
             // while the check lasts.
             f.filesMinimallyBackedUp = 999;
             f.lockedFile = FilePath(L"/home/me/db.sqlite");
             f.checking = "Checking files for changes";
         },
         HomePanel::CHECKING, "Checking files for changes", ""},
        {"no buddy online while checking",
         [](HomeFacts& f) {
             // The reverse limit of the check's rank: with no location online, waiting for a buddy
             // comes before it. One file also needs the singular wording.
             f.filesMinimallyBackedUp = 999;
             f.availableLocations = 0;
             f.checking = "Checking files for changes";
         },
         HomePanel::WAITING_BUDDIES, "Waiting for a buddy to come online. 1 file needs backup.", ""},
        {"a check while everything is backed up leaves the line alone",
         [](HomeFacts& f) { f.checking = "Checking files for changes"; }, HomePanel::ALL_BACKED_UP,
         "All files backed up", ""},
        {"backing up while checking",
         [](HomeFacts& f) {
             // A transfer in progress comes before the check, whose text is then not shown at all.
             f.filesMinimallyBackedUp = 999;
             f.backingUp = true;
             f.checking = "Checking files for changes";
         },
         HomePanel::BACKING_UP, "Backing up 1 file", ""},
        {"a locked file",
         [](HomeFacts& f) {
             f.filesMinimallyBackedUp = 999;
             f.lockedFile = FilePath(L"/home/me/db.sqlite");
         },
         HomePanel::WAITING_FILES_LOCKED, "Can't backup locked file: db.sqlite (/home/me/db.sqlite)", ""},
        {"a file that can't be read, named with the system's text and before a locked one",
         [](HomeFacts& f) {
             // Both problems are set, so the row also fixes their rank: the unreadable file is
             // named and the locked one is not.
             f.filesMinimallyBackedUp = 999;
             f.lockedFile = FilePath(L"/home/me/db.sqlite");
             f.unreadableFile =
                 std::make_pair(FilePath(L"/home/me/other.key"), std::string("Permission denied"));
         },
         HomePanel::WAITING_FILE_UNREADABLE,
         "Can't back up file that can't be read: other.key (/home/me/other.key): Permission denied", ""},
        {"backing up, not throttled",
         [](HomeFacts& f) {
             f.filesMinimallyBackedUp = 999;
             f.backingUp = true;
         },
         HomePanel::BACKING_UP, "Backing up 1 file", ""},
        {"backing up, throttled while in use",
         [](HomeFacts& f) {
             // The reason for the throttle only changes the wording of the note. Without the
             // second flag the next row gets the plain "(throttled)".
             f.filesMinimallyBackedUp = 999;
             f.backingUp = true;
             f.throttledNow = true;
             f.throttledBecauseOfUserActivity = true;
         },
         HomePanel::BACKING_UP, "Backing up 1 file", "(throttled while computer in use)"},
        {"backing up, throttled",
         [](HomeFacts& f) {
             f.filesMinimallyBackedUp = 999;
             f.backingUp = true;
             f.throttledNow = true;
         },
         HomePanel::BACKING_UP, "Backing up 1 file", "(throttled)"},
    };
    for (const PriorityCase& c : cases) {
        // A new source and a new panel for each row, so no status or widget state is carried over
        // from the row before.
        ScriptedHomeSource source;
        source.facts = healthyFacts();
        c.change(source.facts);
        HomePanel panel(&source);
        panel.refreshData(false);
        EXPECT_EQ(panel.getCurrentStatus(), c.status) << c.what;
        // The tool tip repeats the whole line; the label may cut a long one with an ellipsis.
        EXPECT_EQ(panel.findChild<QLabel*>("statusLabel")->toolTip().toStdString(), c.line.toStdString())
            << c.what;
        auto* link = panel.findChild<QLabel*>("backupStatusLink");
        // For rows without a link the label must be hidden; whatever text it may hold does not
        // matter.
        if (c.link.isEmpty())
            EXPECT_TRUE(link->isHidden()) << c.what;
        else
            EXPECT_TRUE(linkShows(panel, c.link)) << c.what << ": " << link->accessibleName().toStdString();
    }
}

// The status line, its image and the two bars' icons against the files' levels, with two copies
// asked for: the line counts the files at no location yet, as the first bar does, so a file held
// at one location is backed up (the second bar shows the copies still to come), and a pass that is
// sending is "Backing up" the files still at no location. With fewer locations than the copies
// asked for the line still comes to "All files backed up".
TEST(HomePanel, TheStatusLineAndItsImagesFollowTheLevels) {
    struct LevelCase {
        const char* what;
        // Files held at one location or more. This number drives the first icon and the status
        // line; allCopies drives only the second icon.
        uint32_t atLeastOneCopy;
        uint32_t allCopies;
        bool backingUp;
        HomePanel::StatusType status;
        QString line;
        QString image;
        QString firstIcon;
        QString secondIcon;
    };
    // The waiting number is 1000 less the first level: 400 leaves 600 and 999 leaves 1. In the row
    // with 1000 and 300 a transfer is running, yet the line says all is backed up, because only
    // second copies are still missing.
    const std::vector<LevelCase> cases = {
        {"nothing backed up", 0, 0, false, HomePanel::WAITING_OTHER,
         "Waiting for 1,000 files to be ready before backing up", "clock24.Image", "clock16.Image",
         "clock16.Image"},
        {"some backed up", 400, 150, false, HomePanel::WAITING_OTHER,
         "Waiting for 600 files to be ready before backing up", "clock24.Image", "clock16.Image",
         "clock16.Image"},
        {"one file at no location", 999, 999, false, HomePanel::WAITING_OTHER,
         "Waiting for 1 file to be ready before backing up", "clock24.Image", "clock16.Image",
         "clock16.Image"},
        {"all at one location, two copies asked", 1000, 0, false, HomePanel::ALL_BACKED_UP,
         "All files backed up", "tick24.Image", "tick16.Image", "clock16.Image"},
        {"all at one location, the second copies going", 1000, 300, true, HomePanel::ALL_BACKED_UP,
         "All files backed up", "tick24.Image", "tick16.Image", "clock16.Image"},
        {"backing up the first copies", 300, 0, true, HomePanel::BACKING_UP, "Backing up 700 files",
         "spinner.Image", "clock16.Image", "clock16.Image"},
        {"backing up the last file", 999, 0, true, HomePanel::BACKING_UP, "Backing up 1 file",
         "spinner.Image", "clock16.Image", "clock16.Image"},
        {"all done", 1000, 1000, false, HomePanel::ALL_BACKED_UP, "All files backed up", "tick24.Image",
         "tick16.Image", "tick16.Image"},
    };
    for (const LevelCase& c : cases) {
        ScriptedHomeSource source;
        source.facts = healthyFacts();
        // Two copies are asked for while the healthy facts have one location online, so these rows
        // also cover fewer locations than copies.
        source.facts.idealBuddies = 2;
        source.facts.filesMinimallyBackedUp = c.atLeastOneCopy;
        source.facts.filesFullyBackedUp = c.allCopies;
        source.facts.backingUp = c.backingUp;
        HomePanel panel(&source);
        panel.refreshData(false);
        EXPECT_EQ(panel.getCurrentStatus(), c.status) << c.what;
        EXPECT_EQ(panel.findChild<QLabel*>("statusLabel")->toolTip().toStdString(), c.line.toStdString())
            << c.what;
        // The pictures are compared by the name kept in the label's "image" property, so no pixels
        // have to be examined.
        EXPECT_EQ(panel.findChild<QLabel*>("statusPicture")->property("image").toString(), c.image) << c.what;
        EXPECT_EQ(panel.findChild<QLabel*>("backedUpIcon")->property("image").toString(), c.firstIcon)
            << c.what;
        EXPECT_EQ(panel.findChild<QLabel*>("fullBackupIcon")->property("image").toString(), c.secondIcon)
            << c.what;
    }
}

// The home panel in the main window at its default size, read from a scripted source.
MainFormViews homeViewOf(ScriptedHomeSource& source) {
    MainFormViews views;
    // Captures the source by reference, so the source has to live at least as long as the views
    // that are made from it. Tabs other than HOME get no view.
    views.createView = [&source](TabType tab, QWidget* parent) -> QWidget* {
        return tab == TabType::HOME ? new HomePanel(&source, parent) : nullptr;
    };
    return views;
}
struct HomeInMainWindow {
    HomeInMainWindow() {
        // The panel is fetched after its tab has been activated. The cast gives null if the view
        // is of another type, which is why the tests check the pointer before they use it.
        form.show();
        form.activateTab(TabType::HOME);
        panel = qobject_cast<HomePanel*>(form.view(TabType::HOME));
    }
    // Has to stay above form: the form's initialiser uses it, and members are destroyed in reverse
    // order, so the panel goes before the source it reads from.
    ScriptedHomeSource source;
    MainForm form{MainFormOptions{}, homeViewOf(source)};
    HomePanel* panel = nullptr;
};

// In the main window at its default size every status line shows whole, the longest too (it
// wraps within the box, collapsed or not), with its link beside it.
TEST(HomePanel, InTheMainWindowAtItsDefaultSizeNoStatusLineIsCut) {
    HomeInMainWindow window;
    ScriptedHomeSource& source = window.source;
    MainForm& form = window.form;
    HomePanel* panel = window.panel;
    ASSERT_NE(panel, nullptr);
    const std::vector<std::function<void(HomeFacts&)>> states = {
        [](HomeFacts& f) { f.anythingChosen = false; },
        [](HomeFacts& f) { f.anyBackupableLocation = false; },
        [](HomeFacts& f) {
            // 1,233,567 files wait here, which makes this the longest line of the set. Its index 2
            // is used below to pick the state for the screenshots.
            f.filesWatched = 1234567;
            f.filesMinimallyBackedUp = 1000;
            f.availableLocations = 0;
        },
        [](HomeFacts& f) { f.filesMinimallyBackedUp = 998; },
        [](HomeFacts& f) {
            f.filesMinimallyBackedUp = 999;
            f.backingUp = true;
            f.throttledNow = true;
            f.throttledBecauseOfUserActivity = true;
        },
        [](HomeFacts& f) { f.backupAllowance = 0; },
    };
    // Both forms of the box are tried with the same states, since opening it leaves the status
    // line in a different layout.
    for (bool expanded : {false, true}) {
        panel->setBackupsBoxExpanded(expanded);
        for (size_t i = 0; i < states.size(); ++i) {
            // Starts from healthy facts in each round, or the changes of earlier states would add
            // up and a higher-ranked one would hide the line meant for this round.
            source.facts = healthyFacts();
            states[i](source.facts);
            panel->refreshData(false);
            // Layout work is queued as events, so the texts are measured only after those have
            // run.
            QCoreApplication::processEvents();
            if (i == 2)
                Testing::saveScreenshot(form,
                                        expanded ? "home-panel-long-line-expanded" : "home-panel-long-line");
            // Collected as strings so that a failure prints what was cut and not just how many
            // texts were.
            std::vector<std::string> clipped;
            for (const QString& note : Testing::clippedTexts(*panel))
                clipped.push_back(note.toStdString());
            EXPECT_EQ(clipped, std::vector<std::string>{}) << "state " << i << (expanded ? " expanded" : "");
        }
    }
}

// A file that can't be read, deep in a long path: in the main window at its default size the line
// wraps within the box and only the path is cut, in its middle, so that the file's name, the end of
// its path and the system's reason all show; the tool tip holds the whole line. The same for a
// locked file.
TEST(HomePanel, InTheMainWindowALongPathIsCutInTheMiddleKeepingTheNameAndTheCause) {
    HomeInMainWindow window;
    ASSERT_NE(window.panel, nullptr);
    // Far too long for one line and without a space in it, so the label cannot wrap it between
    // words and has to shorten it.
    const std::wstring path = L"/home/alice/Documents/projects/2026/clients/a-rather-long-client-name/"
                              L"contracts/signed/scans/archive/secret-keys/server.key";
    struct Case {
        const char* what;
        bool unreadable;
        // What must survive the cut: the file's name and the first folders at the start, the name
        // again and the system's reason at the end.
        QString start, end;
    } cases[] = {
        {"unreadable", true, "Can't back up file that can't be read: server.key (/home/alice/",
         "server.key): Permission denied"},
        {"locked", false, "Can't backup locked file: server.key (/home/alice/", "server.key)"},
    };
    for (const Case& c : cases) {
        // Resets the facts for each case, since an unreadable file left over from the first one
        // would outrank the locked file of the second.
        window.source.facts = healthyFacts();
        window.source.facts.filesMinimallyBackedUp = 999;
        if (c.unreadable)
            window.source.facts.unreadableFile =
                std::make_pair(FilePath(path), std::string("Permission denied"));
        else
            window.source.facts.lockedFile = FilePath(path);
        window.panel->refreshData(false);
        // The box grows to the wrapped line once its layout has been redone.
        for (int round = 0; round < 3; ++round)
            QCoreApplication::processEvents();
        Testing::saveScreenshot(window.form, QString("home-panel-long-") + c.what + "-file");
        auto* label = window.panel->findChild<QLabel*>("statusLabel");
        const QString shown = label->text();
        EXPECT_TRUE(shown.startsWith(c.start)) << c.what << ": " << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.end)) << c.what << ": " << shown.toStdString();
        // The character is the ellipsis. With the start and the end both intact, the cut must lie
        // between them.
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << c.what << ": " << shown.toStdString();
        // Every line of it fits the label, and the label fits its box.
        for (const QString& word : shown.split(' '))
            EXPECT_LE(label->fontMetrics().horizontalAdvance(word), label->width()) << c.what;
        EXPECT_TRUE(label->isVisible());
        // heightForWidth is the height that the wrapped text needs at the label's present width; a
        // smaller label would lose its last line.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << c.what;
        std::vector<std::string> clipped;
        for (const QString& note : Testing::clippedTexts(*window.panel))
            clipped.push_back(note.toStdString());
        EXPECT_EQ(clipped, std::vector<std::string>{}) << c.what;
        // The tool tip is where the uncut path can still be read, so it must hold the whole of it.
        EXPECT_TRUE(label->toolTip().contains(QString::fromStdWString(path))) << c.what;
    }
}

TEST(HomePanel, TheThrottledNoteIsSmallAndItsLinkAsksToChangeTheThrottle) {
    ScriptedHomeSource source;
    source.facts = healthyFacts();
    source.facts.filesMinimallyBackedUp = 10;
    source.facts.backingUp = true;
    source.facts.throttledNow = true;
    HomePanel panel(&source);
    panel.refreshData(false);
    auto* link = panel.findChild<QLabel*>("backupStatusLink");
    EXPECT_EQ(link->font().pointSize(), 10);
    // The link is one and the same label in each status. What a click asks for depends on the
    // status of the last refresh.
    QSignalSpy throttle(&panel, &HomePanel::changeBandwidthThrottle);
    emit link->linkActivated("act");
    EXPECT_EQ(throttle.count(), 1);

    // Files are still being sent according to the facts, but the pause takes the status over, and
    // with it the meaning of the link.
    source.facts.paused = true;
    panel.refreshData(false);
    QSignalSpy resume(&panel, &HomePanel::resumeBackups);
    emit link->linkActivated("act");
    EXPECT_EQ(resume.count(), 1);
    // Still the one signal from before: a click must not ask for both things.
    EXPECT_EQ(throttle.count(), 1);
}

TEST(HomePanel, BarsExaggerateNothingNearFull) {
    ScriptedHomeSource source;
    source.facts = healthyFacts();
    // 950 of 1000 files are 95%, while the second level has 500, or 50%. That puts one bar near
    // its end and leaves the other in the middle.
    source.facts.filesMinimallyBackedUp = 950;
    source.facts.filesFullyBackedUp = 500;
    HomePanel panel(&source);
    panel.resize(640, 480);
    panel.show();
    panel.refreshData(false);
    EXPECT_EQ(text(panel, "backupsProgressLabel"), "95%");
    // The label gives the true share, but near the end the bar is held back, 85 for 95%, so that
    // the remaining gap can be seen. In the middle, as with 50 below, both agree.
    EXPECT_EQ(bar(panel, "backupProgress"), 85);
    EXPECT_EQ(text(panel, "fullLabel"), "50%");
    EXPECT_EQ(bar(panel, "fullProgress"), 50);
    EXPECT_EQ(panel.findChild<QLabel*>("fullBackupIcon")->toolTip(), "500 files need backup");
    QCoreApplication::processEvents();
    Testing::saveScreenshot(panel, "home-panel-95-percent");

    source.facts.filesMinimallyBackedUp = 1000;
    source.facts.filesFullyBackedUp = 1000;
    panel.refreshData(false);
    EXPECT_EQ(text(panel, "backupsProgressLabel"), "100%");
    // The holding back ends at completion: with 1000 of 1000 files the bar is full.
    EXPECT_EQ(bar(panel, "backupProgress"), 100);
    EXPECT_EQ(bar(panel, "fullProgress"), 100);
    EXPECT_EQ(panel.findChild<QLabel*>("backedUpIcon")->toolTip(), "All files backed up");

    // With no files watched the share would be a division by zero. The label has to read 0%, not
    // 100%.
    source.facts.filesWatched = 0;
    source.facts.filesMinimallyBackedUp = 0;
    source.facts.filesFullyBackedUp = 0;
    panel.refreshData(false);
    EXPECT_EQ(text(panel, "backupsProgressLabel"), "0%");
}

TEST(HomePanel, BackupSpaceOverTheAllowanceReadsRedWarnsAndOffersMoreSpace) {
    ScriptedHomeSource source;
    source.facts = healthyFacts();
    // 100 MB are allowed and 110 MB are used, so the label must report the 10 MB of excess and not
    // a negative amount of free space.
    source.facts.backupAllowance = 100ULL * 1048576ULL;
    source.facts.dataAtLocations = 110ULL * 1048576ULL;
    HomePanel panel(&source);
    panel.resize(640, 480);
    panel.show();
    panel.refreshData(false);
    auto* label = panel.findChild<QLabel*>("mySpaceLabel");
    EXPECT_EQ(label->text(), "10 MB over limit");
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_TRUE(panel.findChild<QLabel*>("backupSpaceIcon")->property("warning").toBool());
    EXPECT_EQ(panel.getCurrentStatus(), HomePanel::NO_BACKUP_SPACE);
    EXPECT_TRUE(linkShows(panel, "Increase backup space"));
    // 110 of 100 would be 110%, but the bar stops at its full length.
    EXPECT_EQ(bar(panel, "mySpaceProgress"), 100);
    QCoreApplication::processEvents();
    Testing::saveScreenshot(panel, "home-panel-over-limit");

    // A higher-priority status still wins over the space warning.
    source.facts.anythingChosen = false;
    // The space is still over its limit, yet the line changes, so the space warning ranks below a
    // missing choice of backups.
    panel.refreshData(false);
    EXPECT_EQ(panel.getCurrentStatus(), HomePanel::NO_BACKUPS_CHOSEN);
}

TEST(HomePanel, FiftyMebibytesLeftIsNotLowButOneByteLessIs) {
    ScriptedHomeSource source;
    source.facts = healthyFacts();
    source.facts.backupAllowance = 200ULL * 1048576ULL;
    // Exactly the low space limit is left: 200 MB less 50 MB means that 150 MB are used. This is
    // the last value without a warning.
    source.facts.dataAtLocations = source.facts.backupAllowance - HomePanel::LOW_SPACE_BYTES;
    HomePanel panel(&source);
    panel.refreshData(false);
    EXPECT_FALSE(panel.findChild<QLabel*>("backupSpaceIcon")->property("warning").toBool());
    EXPECT_EQ(text(panel, "mySpaceLabel"), "50 MB free");
    EXPECT_EQ(panel.findChild<QLabel*>("mySpaceLabel")->palette().color(QPalette::WindowText),
              QColor(Qt::black));
    EXPECT_EQ(panel.getCurrentStatus(), HomePanel::ALL_BACKED_UP);

    // One more byte used leaves one byte less than the limit. The warning and the status both
    // follow, so the comparison is strict.
    source.facts.dataAtLocations += 1;
    panel.refreshData(false);
    EXPECT_TRUE(panel.findChild<QLabel*>("backupSpaceIcon")->property("warning").toBool());
    EXPECT_EQ(panel.getCurrentStatus(), HomePanel::NO_BACKUP_SPACE);

    // The shared space warns but never takes the status line.
    source.facts.dataAtLocations = 0;
    // 20 bytes used of 10 shared are 10 bytes too many, shown as 1 KB because a smaller excess
    // must not read as 0. The panel's own use was set to 0 above, so its warning cannot interfere.
    source.facts.sharedSpace = 10;
    source.facts.spaceUsedByBuddies = 20;
    panel.refreshData(false);
    EXPECT_TRUE(panel.findChild<QLabel*>("buddiesSpaceIcon")->property("warning").toBool());
    EXPECT_EQ(text(panel, "buddiesSpaceLabel"), "1 KB over limit");
    EXPECT_EQ(panel.getCurrentStatus(), HomePanel::ALL_BACKED_UP);
}

// Reads the full path kept as user data in the first column, since the visible text there is only
// the file's name. Rows come in the order of the list.
std::vector<QString> listedPaths(HomePanel& panel) {
    auto* list = panel.findChild<QTreeWidget*>("listView1");
    std::vector<QString> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out.push_back(list->topLevelItem(i)->data(0, Qt::UserRole).toString());
    return out;
}

TEST(HomePanel, TheNeedBackupListKeepsItsRowsDropsGoneOnesAndShowsAtMostOneHundred) {
    ScriptedHomeSource source;
    source.facts = healthyFacts();
    source.facts.filesMinimallyBackedUp = 997;
    source.notBackedUp = {L"/home/me/a.txt", L"/home/me/b.pdf", L"/home/me/docs/c"};
    HomePanel panel(&source);
    panel.resize(640, 480);
    panel.show();
    // Collapsed, the list is not asked for.
    panel.refreshData(true);
    EXPECT_TRUE(listedPaths(panel).empty());
    // The refresh did ask for the list, but a collapsed box makes no query, so the limit still has
    // its starting value.
    EXPECT_EQ(source.lastLimit, -1);

    panel.setBackupsBoxExpanded(true);
    // Opening the box makes the query by itself, without another refresh, and hands over the
    // panel's own maximum.
    EXPECT_EQ(source.lastLimit, HomePanel::MAX_LISTED_FILES);
    ASSERT_EQ(listedPaths(panel),
              (std::vector<QString>{"/home/me/a.txt", "/home/me/b.pdf", "/home/me/docs/c"}));
    auto* list = panel.findChild<QTreeWidget*>("listView1");
    // Remembered to tell later whether the row for b.pdf is the same object or has been made anew.
    QTreeWidgetItem* kept = list->topLevelItem(1);
    EXPECT_EQ(kept->text(0), "b.pdf");
    EXPECT_EQ(kept->text(1), "/home/me");
    EXPECT_EQ(list->topLevelItem(2)->text(1), "/home/me/docs");
    QCoreApplication::processEvents();
    Testing::saveScreenshot(panel, "home-panel-expanded");

    // a.txt is gone and new.odt has come, while the two files in between stay.
    source.notBackedUp = {L"/home/me/b.pdf", L"/home/me/docs/c", L"/home/me/new.odt"};
    panel.refreshData(true);
    EXPECT_EQ(listedPaths(panel),
              (std::vector<QString>{"/home/me/b.pdf", "/home/me/docs/c", "/home/me/new.odt"}));
    // b.pdf has moved from row 1 to row 0 because a.txt above it went. Keeping the object also
    // keeps what hangs on it, such as its selection.
    EXPECT_EQ(list->topLevelItem(0), kept); // the same row, not a new one

    // Without the flag the rows stay as they were.
    source.notBackedUp = {};
    // The source is empty now, but with false the list is not touched and still has its three
    // rows.
    panel.refreshData(false);
    EXPECT_EQ(listedPaths(panel).size(), 3U);

    // 150 paths are offered, and the scripted source cuts them to the limit it is given, so 100
    // rows show that the panel passed the right limit on.
    for (int i = 0; i < 150; ++i)
        source.notBackedUp.push_back(FilePath(L"/data/f" + std::to_wstring(i)));
    panel.refreshData(true);
    EXPECT_EQ(listedPaths(panel).size(), 100U);
}

TEST(HomePanel, BoxesStartCollapsedAndToggleTheirLinks) {
    ScriptedHomeSource source;
    source.facts = healthyFacts();
    // Appears in the second bar's caption once the box is open: "to 3 buddies".
    source.facts.idealBuddies = 3;
    HomePanel panel(&source);
    panel.resize(640, 480);
    panel.show();
    panel.refreshData(false);
    EXPECT_FALSE(panel.isBackupsBoxExpanded());
    EXPECT_FALSE(panel.isSpaceBoxExpanded());
    EXPECT_EQ(panel.findChild<QLabel*>("backupsExpandLinkLabel")->accessibleName(), "More...");
    EXPECT_EQ(text(panel, "label3"), "Files backed up:");
    // isVisible can be used here because the panel has been shown; in a panel that was never shown
    // it would be false in either state.
    EXPECT_FALSE(panel.findChild<QTreeWidget*>("listView1")->isVisible());
    QCoreApplication::processEvents();
    Testing::saveScreenshot(panel, "home-panel-collapsed");

    emit panel.findChild<QLabel*>("backupsExpandLinkLabel")->linkActivated("act");
    // The two boxes open separately, each by its own link, so both links are activated before both
    // states are checked.
    emit panel.findChild<QLabel*>("backupSpaceMore")->linkActivated("act");
    EXPECT_TRUE(panel.isBackupsBoxExpanded());
    EXPECT_TRUE(panel.isSpaceBoxExpanded());
    EXPECT_EQ(panel.findChild<QLabel*>("backupsExpandLinkLabel")->accessibleName(), "Hide");
    // The caption grows with the box. Collapsed it speaks of files backed up in general, while
    // opened it has to tell one copy from the full number, as both bars are explained.
    EXPECT_EQ(text(panel, "label3"), "Files backed up to\nat least 1 buddy:");
    EXPECT_EQ(text(panel, "label12"), "Files backed up\nto 3 buddies:");
    EXPECT_TRUE(panel.findChild<QTreeWidget*>("listView1")->isVisible());
    EXPECT_TRUE(panel.findChild<QProgressBar*>("buddiesSpaceProgress")->isVisible());

    // The spy has to be in place before the link is activated, since it records only signals sent
    // after it was made.
    QSignalSpy increase(&panel, &HomePanel::increaseBackupSpace);
    emit panel.findChild<QLabel*>("increaseBackupSpaceLink")->linkActivated("act");
    EXPECT_EQ(increase.count(), 1);
}

} // namespace
} // namespace Velmora::Frontend
