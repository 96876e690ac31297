#include "frontend/window/ViewsWiring.h"

#include "frontend/support/QtTestEnvironment.h"
#include "frontend/views/BuddyView.h"
#include "frontend/views/HomePanel.h"

#include <QWidget>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

// The main window's hooks get the views; the hooks other parts set for other tabs stay theirs.
TEST(ViewsWiring, TheMainWindowsHooksMakeTheViewsAndKeepTheOthers) {
    ViewsWiring parts;
    MainFormViews views;
    int otherTabs = 0;
    views.createView = [&](TabType, QWidget* parent) -> QWidget* {
        ++otherTabs;
        return new QWidget(parent);
    };
    addViews(views, parts);
    QWidget window;
    std::unique_ptr<QWidget> home(views.createView(TabType::HOME, &window));
    EXPECT_NE(qobject_cast<HomePanel*>(home.get()), nullptr);
    // No listing yet: the backups tab is left to the other hook.
    std::unique_ptr<QWidget> backups(views.createView(TabType::BACKUP_STATUS, &window));
    EXPECT_EQ(qobject_cast<HomePanel*>(backups.get()), nullptr);
    std::unique_ptr<QWidget> restore(views.createView(TabType::RESTORE, &window));
    EXPECT_EQ(otherTabs, 2);
    std::unique_ptr<QWidget> strip(views.createBuddyView(&window));
    EXPECT_NE(qobject_cast<BuddyView*>(strip.get()), nullptr);
    // Without the core nothing is read, and nothing fails.
    views.refreshBuddyList(strip.get());
    views.tabSelected(TabType::HOME, home.get());
    EXPECT_EQ(static_cast<HomePanel*>(home.get())->getCurrentStatus(), HomePanel::NO_BACKUPS_CHOSEN);
    EXPECT_TRUE(bool(views.aboutDialog));
    EXPECT_TRUE(bool(views.activityForm));
    EXPECT_EQ(makeChat(&window), nullptr);
}

} // namespace
} // namespace Velmora::Frontend
