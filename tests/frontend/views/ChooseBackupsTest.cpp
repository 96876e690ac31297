/*
 * Tests the tree and the page on which a user ticks folders and files to back up, against a real
 * temporary folder. The fixture joins a live BackupSets, whose file system calls are recorded by
 * RecordingFS, with recorded prompts and a recorded busy runner. A tick goes into the tree's
 * pending changes, which work on a copy of the sets; applying carries them over to the live
 * object, after a question where backups would be deleted. Tests therefore compare three things:
 * node states, the pending changes and the live sets. Nodes exist once their parent has been
 * expanded, so a test reveals a path before it looks at it, and counts arrive later through the
 * event loop.
 */
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingDialogs.h"
#include "frontend/views/ChooseBackupsView.h"
#include "support/TempDir.h"

#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

// Replaces the file system work behind BackupSets: watches and deletions are noted instead of
// done, and whether something has backups is answered from a set that the test fills.
class RecordingFS : public BackupSets::IFSInteraction {
public:
    void watchDirectory(const FilePath& dir, bool) override { watches.push_back(dir); }
    void deleteBackups(BackupSets*, std::vector<FilePath>& files, std::vector<FilePath>& dirs,
                       ActivityAndProgressCallback*) override {
        // Copies both lists, because they belong to the caller and a test looks at them after the
        // call has returned. A second call replaces what the first one left.
        deletedFiles = files;
        deletedDirs = dirs;
    }
    void scanDirectory(const FilePath&) override {}
    void checkFile(const FilePath&) override {}
    // This answer and the next keep file filtering out of the tests: no extension is ignored and
    // hidden items are included.
    bool hasIgnoredExtension(const FilePath&) override { return false; }
    bool includeHiddenSystemItem(const FilePath&) override { return true; }
    bool hasBackupsOfFile(const FilePath& file) override { return backedUp.count(file) != 0; }
    // The match is on the exact path, so listing a folder in backedUp does not make its subfolders
    // or parents count as backed up.
    bool hasBackupsInDirectory(const FilePath& dir) override { return backedUp.count(dir) != 0; }
    void scheduleSerialise() override {}

    std::vector<FilePath> watches, deletedFiles, deletedDirs;
    std::set<FilePath> backedUp;
};

class ChooseBackupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sizes differ so that each count below can come from one set of files only: docs
        // holds 1000 + 2000 + 3000 = 6000 bytes in three files, docs without sub holds 1000 bytes
        // in one.
        dir.write("docs/a.txt", std::string(1000, 'a'));
        dir.write("docs/sub/b.txt", std::string(2000, 'b'));
        dir.write("docs/sub/c.txt", std::string(3000, 'c'));
        dir.write("other/d.txt", std::string(5000, 'd'));
        // The link points back at docs from inside other. If it were followed, the same three
        // files could be reached by two paths.
        std::filesystem::create_directory_symlink(dir.path() / "docs", dir.path() / "other" / "docs-link");
        root = FilePath(dir.path().string());
        docs = root / L"docs";
        sub = docs / L"sub";
    }

    std::unique_ptr<ChooseBackupsTreeView> makeTree() {
        // The tree gets pointers to fixture members, which outlive it because each test holds the
        // tree in a local variable.
        auto tree = std::make_unique<ChooseBackupsTreeView>(
            [this] { return &live; }, DialogServices{&prompts, &busy}, &label, &spinner);
        tree->resize(420, 480);
        return tree;
    }

    // Expands every folder from "/" down to the path, as the user would, and returns its node.
    QTreeWidgetItem* reveal(ChooseBackupsTreeView& tree, const FilePath& path) {
        // Walks up from the path and puts each parent in front, so the topmost folder comes first:
        // "/", "/tmp", "/tmp/x" for the path "/tmp/x". The loop ends when a parent is empty.
        std::vector<FilePath> chain;
        for (FilePath p = path; !p.empty(); p = p.getParentFolder())
            chain.insert(chain.begin(), p);
        QTreeWidgetItem* node = nullptr;
        for (const FilePath& p : chain) {
            // The lookup has to follow the parent's expansion in the previous round, since that is
            // what lists this node. A null result means the tree does not list this step.
            node = tree.findNode(p);
            if (!node)
                return nullptr;
            // The target itself stays unexpanded, so a test can change its state first and then
            // see what children listed afterwards take over.
            if (p != path)
                tree.expandNode(node);
        }
        return node;
    }

    // Counting does not finish within the call that starts it, so this keeps the event loop
    // running until the label matches, for up to 20 seconds.
    void waitForCount(const QString& text) { QTRY_COMPARE_WITH_TIMEOUT(label.text(), text, 20000); }

    Testing::TempDir dir;
    FilePath root, docs, sub;
    RecordingFS fs;
    // Declared after fs so that it is destroyed before the object whose address it was given.
    BackupSets live{&fs};
    Testing::RecordingPrompts prompts;
    Testing::RecordingBusyRunner busy;
    QLabel label;
    QLabel spinner;
};

TEST_F(ChooseBackupsTest, TickingAFolderChoosesItAndCountsItsFilesUntickingASubfolderDropsThem) {
    auto tree = makeTree();
    QSignalSpy changes(tree.get(), &ChooseBackupsTreeView::changesMade);
    tree->fullRefresh();
    waitForCount(QStringLiteral("0"));
    QTreeWidgetItem* docsNode = reveal(*tree, docs);
    ASSERT_NE(docsNode, nullptr);
    EXPECT_EQ(docsNode->checkState(0), Qt::Unchecked);

    docsNode->setCheckState(0, Qt::Checked); // the user's tick
    // One tick gives one signal, although the tree also changes the fonts of several nodes in
    // response.
    EXPECT_EQ(changes.count(), 1);
    ASSERT_EQ(prompts.addResults.size(), 1u);
    EXPECT_EQ(prompts.addResults[0], std::make_pair(docs, int(BackupSets::AR_ADDED)));
    EXPECT_TRUE(tree->changes()->addedDirs.count(docs));
    EXPECT_TRUE(docsNode->font(0).bold());
    EXPECT_TRUE(tree->findNode(root)->font(0).bold()); // holds a chosen folder below it
    EXPECT_TRUE(tree->findNode(FilePath(L"/"))->font(0).bold());
    EXPECT_FALSE(tree->findNode(root / L"other")->font(0).bold());
    EXPECT_TRUE(live.getRootDirectories().empty()); // nothing applied yet
    // 6000 bytes are 5.86 KB, and the label drops the fraction.
    waitForCount(QStringLiteral("3 (5 KB)"));

    // The children are listed only now, after the tick, so sub must take its state from the
    // pending changes and not from the still empty live sets.
    tree->expandNode(docsNode);
    QTreeWidgetItem* subNode = tree->findNode(sub);
    ASSERT_NE(subNode, nullptr);
    EXPECT_EQ(subNode->checkState(0), Qt::Checked);
    subNode->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(changes.count(), 2);
    // The pending copy no longer covers sub but still covers a.txt beside it, so the untick made
    // an exclusion inside docs and did not drop docs itself.
    EXPECT_EQ(tree->changes()->copy->getBackupSettings(sub, true), nullptr);
    EXPECT_NE(tree->changes()->copy->getBackupSettings(docs / L"a.txt", false), nullptr);
    EXPECT_EQ(docsNode->checkState(0), Qt::Checked);
    EXPECT_TRUE(docsNode->font(0).bold());
    tree->expandNode(subNode);
    // Files listed under an unticked folder start unticked, even though docs further up is still
    // chosen.
    EXPECT_EQ(tree->findNode(sub / L"b.txt")->checkState(0), Qt::Unchecked);
    // Only a.txt is left. Its 1000 bytes are just under 1 KB and show as 1 KB, not as 0.
    waitForCount(QStringLiteral("1 (1 KB)"));
    tree->show();
    Testing::saveScreenshot(*tree, QStringLiteral("choose-backups-tree"));
    EXPECT_TRUE(prompts.shown.isEmpty());
}

TEST_F(ChooseBackupsTest, AFolderChosenButExcludedBelowShowsTheExcludedPartUnticked) {
    // Puts the choice straight into the live sets before a tree exists, so the test sees how a
    // stored choice is read back and not how a tick is handled.
    BackupSets::Changes setUp = live.makeChanges();
    setUp.addDir(docs);
    setUp.removeDir(sub);
    setUp.applyChanges(false, nullptr);
    auto tree = makeTree();
    tree->fullRefresh();
    QTreeWidgetItem* subNode = reveal(*tree, sub);
    ASSERT_NE(subNode, nullptr);
    EXPECT_EQ(tree->findNode(docs)->checkState(0), Qt::Checked);
    EXPECT_TRUE(tree->findNode(docs)->font(0).bold());
    EXPECT_EQ(subNode->checkState(0), Qt::Unchecked);
    // a.txt can be found here because revealing sub has already expanded docs.
    EXPECT_EQ(tree->findNode(docs / L"a.txt")->checkState(0), Qt::Checked);
    waitForCount(QStringLiteral("1 (1 KB)"));
}

TEST_F(ChooseBackupsTest, SingleFilesAreCountedAndALinkedFolderIsNotListed) {
    auto tree = makeTree();
    tree->fullRefresh();
    QTreeWidgetItem* file = reveal(*tree, root / L"other" / L"d.txt");
    ASSERT_NE(file, nullptr);
    // Revealing d.txt expanded other, so a null result means that the link was left out, not that
    // its parent had yet to be listed.
    EXPECT_EQ(tree->findNode(root / L"other" / L"docs-link"), nullptr);
    file->setCheckState(0, Qt::Checked);
    EXPECT_EQ(tree->changes()->addedFiles.count(root / L"other" / L"d.txt"), 1u);
    EXPECT_TRUE(tree->findNode(root / L"other")->font(0).bold());
    // 5000 bytes are 4.88 KB, shown as 4.
    waitForCount(QStringLiteral("1 (4 KB)"));
    file->setCheckState(0, Qt::Unchecked);
    waitForCount(QStringLiteral("0"));
}

TEST_F(ChooseBackupsTest, TheSystemDriveAndTheWholeComputerAreAskedAboutAndANoKeepsThemUnticked) {
    auto tree = makeTree();
    tree->fullRefresh();
    struct Case {
        QTreeWidgetItem* node;
        QString question;
    };
    // The two nodes ask different questions: "/" counts as the system drive, while the top item of
    // the tree stands for the whole computer.
    const std::vector<Case> cases = {{tree->findNode(FilePath(L"/")), QStringLiteral("systemDrive")},
                                     {tree->tree()->topLevelItem(0), QStringLiteral("wholeSystem")}};
    for (const Case& test : cases) {
        ASSERT_NE(test.node, nullptr);
        prompts.shown.clear();
        // One "no" is supplied for each case, and the shown list is emptied first, so the
        // comparison below also proves that exactly one question was asked.
        prompts.answers = {false};
        test.node->setCheckState(0, Qt::Checked);
        EXPECT_EQ(prompts.shown, QStringList{test.question});
        EXPECT_EQ(test.node->checkState(0), Qt::Unchecked);
        EXPECT_TRUE(tree->changes()->addedDirs.empty());
    }
    // After a "no" the tree does not even try to add the folder, so no result of an addition is
    // reported.
    EXPECT_TRUE(prompts.addResults.empty());
}

TEST_F(ChooseBackupsTest, ApplyingAsksBeforeDeletionsAndTellsAboutAdditions) {
    auto tree = makeTree();
    tree->fullRefresh();
    QTreeWidgetItem* docsNode = reveal(*tree, docs);
    docsNode->setCheckState(0, Qt::Checked);
    tree->applyChanges(false);
    EXPECT_EQ(busy.captions, QStringList{"Applying changes"});
    EXPECT_EQ(prompts.shown, QStringList{"remembered: newBackupsAdded"});
    EXPECT_EQ(live.getRootDirectories(), std::vector<FilePath>{docs});
    // The node is looked up by path again, so the check does not depend on applying having kept
    // the old node objects.
    EXPECT_EQ(tree->findNode(docs)->checkState(0), Qt::Checked);

    // Unticking a folder that has backups: "no" applies nothing and shows the live choice again.
    fs.backedUp.insert(docs);
    // docs was marked as backed up only after the first apply. That is why this removal raises the
    // deletion question.
    tree->findNode(docs)->setCheckState(0, Qt::Unchecked);
    prompts.shown.clear();
    prompts.answers = {false};
    tree->applyChanges(false);
    EXPECT_EQ(prompts.shown, QStringList{"deletions"});
    EXPECT_EQ(live.getRootDirectories(), std::vector<FilePath>{docs});
    EXPECT_EQ(tree->findNode(docs)->checkState(0), Qt::Checked);
    // Still the one caption from the first apply: the question comes before the busy runner, and a
    // "no" never reaches it.
    EXPECT_EQ(busy.captions.size(), 1);

    // The refusal brought the tick back, so the folder has to be unticked once more before the
    // same question can be answered with "yes".
    tree->findNode(docs)->setCheckState(0, Qt::Unchecked);
    prompts.shown.clear();
    prompts.answers = {true};
    tree->applyChanges(false);
    EXPECT_EQ(prompts.shown, QStringList{"deletions"});
    EXPECT_TRUE(live.getRootDirectories().empty());
    EXPECT_EQ(fs.deletedDirs, std::vector<FilePath>{docs});
    waitForCount(QStringLiteral("0"));
}

TEST_F(ChooseBackupsTest, TheSetUpWizardAppliesAtOnceAndChoosesDocumentsWithoutPicturesBelowIt) {
    // Written before the tree is made, so that there is a real file inside the subfolder that must
    // stay out of the choice.
    dir.write("docs/Pictures/p.png", "p");
    auto tree = makeTree();
    tree->fullRefresh();
    tree->selectDefaultMyDocuments(docs, docs / L"Pictures", root / L"Music");
    tree->applyChanges(true);
    // With true as the argument, applying goes past both the busy runner and the prompts, yet the
    // live sets have changed when it returns.
    EXPECT_TRUE(busy.captions.isEmpty());
    EXPECT_TRUE(prompts.shown.isEmpty());
    EXPECT_EQ(live.getRootDirectories(), std::vector<FilePath>{docs});
    EXPECT_EQ(live.getBackupSettings(docs / L"Pictures" / L"p.png", false), nullptr);
    EXPECT_NE(live.getBackupSettings(docs / L"a.txt", false), nullptr);
}

TEST_F(ChooseBackupsTest, TheViewGlowsWhileChangesWaitAndAsksBeforeATabChangeAbandonsThem) {
    // Counts calls of the third constructor argument, which the view makes after its Apply button
    // has done its work.
    int homeTabShown = 0;
    ChooseBackupsView view([this] { return &live; }, DialogServices{&prompts, &busy},
                           [&] { ++homeTabShown; });
    view.resize(520, 520);
    view.show();
    view.fullRefresh();
    EXPECT_FALSE(view.applyButton()->isEnabled());
    QTRY_COMPARE(view.countLabel()->text(), QStringLiteral("0"));
    Testing::saveScreenshot(view, QStringLiteral("choose-backups-view"));

    reveal(*view.treeView(), docs)->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(view.applyButton()->isEnabled());
    EXPECT_TRUE(view.isGlowing());
    // The glow builds up over time, so its strength is polled, whereas isGlowing is already true
    // right after the tick.
    QTRY_VERIFY(view.glowAlpha() > 20);
    QTRY_COMPARE(view.countLabel()->text(), QStringLiteral("3 (5 KB)"));
    Testing::saveScreenshot(view, QStringLiteral("choose-backups-view-pending"));

    prompts.answers = {false};
    // A "no" to abandoning means that the tab must not change, and the pending tick stays with
    // Apply still enabled.
    EXPECT_FALSE(view.allowTabChange());
    EXPECT_EQ(
        prompts.shown.back(),
        QStringLiteral("binary: You have changes which you haven't applied yet. Do you want to abandon these "
                       "change? [Abandon Changes|Cancel]"));
    EXPECT_TRUE(view.applyButton()->isEnabled());

    prompts.answers = {true};
    // A "yes" lets the tab change and drops the pending changes at once: button, glow and the list
    // of added folders are all back to their idle state.
    EXPECT_TRUE(view.allowTabChange());
    EXPECT_FALSE(view.applyButton()->isEnabled());
    EXPECT_FALSE(view.isGlowing());
    EXPECT_EQ(view.glowAlpha(), 0);
    EXPECT_TRUE(view.treeView()->changes()->addedDirs.empty());

    // Without pending changes a tab change asks nothing.
    prompts.shown.clear();
    EXPECT_TRUE(view.allowTabChange());
    EXPECT_TRUE(prompts.shown.isEmpty());

    reveal(*view.treeView(), docs)->setCheckState(0, Qt::Checked);
    QTest::mouseClick(view.applyButton(), Qt::LeftButton);
    EXPECT_EQ(homeTabShown, 1);
    EXPECT_FALSE(view.applyButton()->isEnabled());
    EXPECT_EQ(live.getRootDirectories(), std::vector<FilePath>{docs});

    // Reset drops pending changes.
    view.treeView()->findNode(docs)->setCheckState(0, Qt::Unchecked);
    EXPECT_TRUE(view.applyButton()->isEnabled());
    // The signal is sent directly, which spares the test from finding where the link's words lie
    // inside the label.
    emit view.resetLink()->linkActivated(QStringLiteral("reset"));
    EXPECT_FALSE(view.applyButton()->isEnabled());
    EXPECT_EQ(live.getRootDirectories(), std::vector<FilePath>{docs});
}

} // namespace
} // namespace Velmora::Frontend
