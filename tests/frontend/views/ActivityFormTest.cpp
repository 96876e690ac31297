/*
 * Checks the window that shows a panel for each running activity. Activities are entered into a
 * UserInterface, partly from a second thread, and the form, given a pointer to it, is expected to
 * follow. Since panels and their texts change through the event loop, the tests wait for them with
 * Testing::eventually and process events on each try; reading the panels straight after a change
 * could still see the old state.
 */
#include "frontend/views/ActivityForm.h"

#include "backup/UserInterface.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/window/BusyPanel.h"
#include "support/Eventually.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora::Frontend {
namespace {

BusyPanel* panel(ActivityForm& form, int index) {
    // The cast is unchecked, so it relies on the form's panels being BusyPanels and on an index
    // below panelCount().
    return static_cast<BusyPanel*>(form.panelAt(index));
}

std::vector<std::string> panelTexts(ActivityForm& form) {
    std::vector<std::string> out;
    for (int i = 0; i < form.panelCount(); ++i)
        out.push_back(panel(form, i)->captionText().toStdString());
    return out;
}

std::string caption(ActivityType type, const char* item) {
    return BusyPanelStatusCallBack::captionFor(type, item).toStdString();
}

// Whether the panels come to show these activities in this order (each caption starts with the
// busy display's caption of its activity); the panels' texts are set through queued calls.
bool panelsShow(ActivityForm& form, const std::vector<std::string>& captions) {
    // Events must be processed inside the condition: the queued caption changes are delivered on
    // this thread, which is the one that waits.
    return Testing::eventually([&] {
        QCoreApplication::processEvents();
        const std::vector<std::string> texts = panelTexts(form);
        if (texts.size() != captions.size())
            return false;
        // Compares beginnings alone: rfind at position 0 gives 0 when the panel's text starts with
        // the caption, so text after it is allowed.
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].rfind(captions[i], 0) != 0)
                return false;
        return true;
    });
}

void report(UserInterface& ui, ActivityType type, const std::string& item, uint64_t done, uint64_t total) {
    ui.setActivityProgress(ActivityID{type, item}, ActivityProgress::of(done, total, item), 0);
}

TEST(ActivityForm, ShowsOnePanelPerActivityMostImportantFirst) {
    UserInterface ui;
    // Entered in another order than the expected one, so the form has to sort; backing up comes
    // third here and first in the window.
    report(ui, ActivityType::CLEANING_BACKUP_HISTORY, "cleaning", 1, 4);
    report(ui, ActivityType::DOWNLOADING_FILES, "downloading", 2, 4);
    report(ui, ActivityType::BACKING_UP_FILES, "backing up", 3, 4);
    report(ui, ActivityType::CHECKING_FILES_FOR_CHANGES, "checking", 0, 0);
    ActivityForm form(&ui);
    form.show();
    EXPECT_TRUE(panelsShow(form, {caption(ActivityType::BACKING_UP_FILES, "backing up"),
                                  caption(ActivityType::DOWNLOADING_FILES, "downloading"),
                                  caption(ActivityType::CHECKING_FILES_FOR_CHANGES, "checking"),
                                  caption(ActivityType::CLEANING_BACKUP_HISTORY, "cleaning")}))
        << ::testing::PrintToString(panelTexts(form));
    // Backing up was reported as 3 of 4, hence 75.
    EXPECT_EQ(panel(form, 0)->percentShown(), 75);
    QCoreApplication::processEvents();
    Testing::saveScreenshot(form, "activity-window");

    // The 50 ms timer follows the list: an activity removed by a core thread loses its panel, one
    // added gets a new panel.
    std::thread core([&] {
        ui.removeActivity(ActivityID{ActivityType::DOWNLOADING_FILES, "downloading"});
        ui.removeActivity(ActivityID{ActivityType::CLEANING_BACKUP_HISTORY, "cleaning"});
        ui.setActivityProgressUnknown(ActivityID{ActivityType::RESTORING_FILES, "restoring"}, 0);
    });
    // The thread has ended before the wait starts, so all three changes are made: 4 panels less 2
    // removed plus 1 added gives 3.
    core.join();
    EXPECT_TRUE(Testing::eventually([&] {
        QCoreApplication::processEvents();
        return form.panelCount() == 3;
    }));
    EXPECT_TRUE(panelsShow(form, {caption(ActivityType::BACKING_UP_FILES, "backing up"),
                                  caption(ActivityType::CHECKING_FILES_FOR_CHANGES, "checking"),
                                  caption(ActivityType::RESTORING_FILES, "restoring")}))
        << ::testing::PrintToString(panelTexts(form));
    EXPECT_TRUE(panel(form, 2)->isMarquee()); // progress unknown
    EXPECT_EQ(form.windowTitle().toStdString(), "Corvane");

    ui.removeActivity(ActivityID{ActivityType::BACKING_UP_FILES, "backing up"});
    ui.removeActivity(ActivityID{ActivityType::CHECKING_FILES_FOR_CHANGES, "checking"});
    ui.removeActivity(ActivityID{ActivityType::RESTORING_FILES, "restoring"});
    EXPECT_TRUE(Testing::eventually([&] {
        QCoreApplication::processEvents();
        return form.panelCount() == 0;
    }));
}

TEST(ActivityForm, TheMainWindowKeepsOneWindowOpen) {
    UserInterface ui;
    ActivityForm* first = ActivityForm::showOrActivate(&ui, nullptr);
    EXPECT_EQ(ActivityForm::showOrActivate(&ui, nullptr), first);
    first->close();
    ActivityForm* second = ActivityForm::showOrActivate(&ui, nullptr);
    // After the close a call must give a visible window again; the pointers are not compared, so
    // it may be the same object or a new one.
    EXPECT_TRUE(second->isVisible());
    second->close();
}

} // namespace
} // namespace Velmora::Frontend
