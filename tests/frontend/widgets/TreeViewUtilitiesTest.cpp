/*
 * Exercises two tree helpers on real Qt widgets: one turns file paths into a folder hierarchy, the
 * other fills a tree from a worker thread while a progress bar and a placeholder are shown in its
 * place. Paths added on a worker have to reach the tree on its own thread, so the tests wait with
 * QTRY_VERIFY, which keeps events running. For the asynchronous view the order is construction,
 * which hides the tree, then adding handlers, then doWork().
 */
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/widgets/AsyncUITreeView.h"
#include "frontend/widgets/FileBasedTreeViewHelper.h"

#include <QProgressBar>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora::Frontend {
namespace {

TEST(FileBasedTreeViewHelper, BuildsTheFolderChainOnceAndTagsOnlyTheNodesItCreatedForFiles) {
    QTreeWidget tree;
    FileBasedTreeViewHelper helper(&tree);
    helper.addFile(QStringLiteral("/home/me/a.txt"), QStringLiteral("(3 versions)"));
    // Adding a known path again without a suffix makes no second node and leaves the text "a.txt
    // (3 versions)" as it was.
    helper.addFile(QStringLiteral("/home/me/a.txt"));
    helper.addFile(QStringLiteral("/home/me/b.txt"));
    // The folder of an existing node is added as a file: it keeps no tag.
    helper.addFile(QStringLiteral("/home/me"));

    ASSERT_EQ(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree.topLevelItem(0);
    EXPECT_EQ(root->text(0), QStringLiteral("/"));
    ASSERT_EQ(root->childCount(), 1);
    QTreeWidgetItem* me = helper.nodeFor(QStringLiteral("/home/me"));
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->childCount(), 2);
    EXPECT_FALSE(me->data(0, FileBasedTreeViewHelper::PATH_ROLE).isValid());
    QTreeWidgetItem* a = helper.nodeFor(QStringLiteral("/home/me/a.txt"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(0), QStringLiteral("a.txt (3 versions)"));
    EXPECT_EQ(a->data(0, FileBasedTreeViewHelper::PATH_ROLE).toString(), QStringLiteral("/home/me/a.txt"));
    EXPECT_FALSE(me->icon(0).isNull());

    FileBasedTreeViewHelper::setAllToCheckedState(root, true);
    EXPECT_EQ(a->checkState(0), Qt::Checked);
    EXPECT_EQ(me->checkState(0), Qt::Checked);
    // The state goes down to the children but not up: unchecking this folder unchecks a.txt, while
    // the root stays checked.
    FileBasedTreeViewHelper::setAllToCheckedState(me, false);
    EXPECT_EQ(a->checkState(0), Qt::Unchecked);
    EXPECT_EQ(root->checkState(0), Qt::Checked);
    tree.expandAll();
    tree.resize(320, 200);
    tree.show();
    Testing::saveScreenshot(tree, QStringLiteral("file-based-tree"));
}

TEST(FileBasedTreeViewHelper, AFileAddedFromAnotherThreadArrivesOnTheTreesThread) {
    QTreeWidget tree;
    FileBasedTreeViewHelper helper(&tree);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        helper.addFile(QStringLiteral("/srv/data/c.bin"));
        done = true;
    });
    // Events must run before the join. If addFile() waits for the tree's thread, joining first
    // would block that thread and neither side could go on.
    QTRY_VERIFY(done.load());
    worker.join();
    ASSERT_NE(helper.nodeFor(QStringLiteral("/srv/data/c.bin")), nullptr);
}

// The layout makes both widgets children of the window, which deletes them; the raw pointers own
// nothing. A test may still delete the tree early, since a deleted child leaves its parent's list.
struct AsyncFixture {
    QWidget window;
    QTreeWidget* tree;
    QProgressBar* bar;
    AsyncFixture() {
        auto* layout = new QVBoxLayout(&window);
        tree = new QTreeWidget;
        bar = new QProgressBar;
        layout->addWidget(tree);
        layout->addWidget(bar);
        window.resize(300, 240);
    }
};

TEST(AsyncUITreeView, FillsOnItsThreadThenShowsTheRealTree) {
    AsyncFixture f;
    f.window.show();
    AsyncUITreeView async(f.tree, f.bar);
    EXPECT_TRUE(f.tree->isHidden());
    EXPECT_TRUE(f.bar->isVisible());
    ASSERT_NE(async.placeholder(), nullptr);
    Testing::saveScreenshot(f.window, QStringLiteral("async-tree-filling"));
    std::atomic<bool> ranOnWorker{false};
    FileBasedTreeViewHelper helper(f.tree);
    const auto uiThread = std::this_thread::get_id();
    async.addUpdateTreeHandler([&] {
        ranOnWorker = std::this_thread::get_id() != uiThread;
        helper.addFile(QStringLiteral("/home/me/a.txt"));
    });
    async.doWork();
    QTRY_VERIFY(f.tree->isVisible());
    EXPECT_TRUE(ranOnWorker.load());
    EXPECT_TRUE(f.bar->isHidden());
    EXPECT_EQ(f.tree->topLevelItemCount(), 1);
    // The placeholder may still exist when the tree becomes visible, so its removal gets a wait of
    // its own.
    QTRY_VERIFY(async.placeholder() == nullptr);
    Testing::saveScreenshot(f.window, QStringLiteral("async-tree-filled"));
}

TEST(AsyncUITreeView, CancelledBeforeThePlaceholderIsShownNeverUpdates) {
    AsyncFixture f; // never shown: the stand-in's window does not exist
    AsyncUITreeView async(f.tree, f.bar);
    std::atomic<int> updates{0};
    async.addUpdateTreeHandler([&] { ++updates; });
    async.doWork();
    // With no window shown, the placeholder never appears and the handler's turn never comes, so
    // the count of 0 does not depend on how soon this call follows doWork().
    async.cancel();
    EXPECT_FALSE(async.isRunning());
    EXPECT_TRUE(async.cancelled());
    EXPECT_EQ(updates.load(), 0);
    // isHidden() tells of an explicit hide. A test for not being visible would pass anyway here,
    // because the window was never shown.
    EXPECT_TRUE(f.tree->isHidden());
}

TEST(AsyncUITreeView, AGoneTreeCountsAsCancelled) {
    AsyncFixture f;
    auto* async = new AsyncUITreeView(f.tree, f.bar); // owned by the tree
    EXPECT_FALSE(async->cancelled());
    QPointer<AsyncUITreeView> watch(async);
    // The view goes with its tree. QPointer turns null when its object is destroyed, so the check
    // below does not touch freed memory.
    delete f.tree;
    EXPECT_TRUE(watch.isNull());
}

} // namespace
} // namespace Velmora::Frontend
