// The files that commits free go to deleting threads while a DeferredFileDeletions lives on the
// committing thread, and are all gone when it ends; commits on other threads, rolled-back
// transactions and threads without one behave as before.

#include "DatabaseTestSupport.h"
#include "database/DeferredFileDeletions.h"
#include "database/FileDeletionDBPostCommitHook.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Testing {
namespace {

namespace fs = std::filesystem;
using Databases::DBSession;
using Databases::TransactionScope;

class DeferredFileDeletionsTest : public DatabaseTest {
protected:
    // Files with data, in a folder of their own.
    std::vector<fs::path> makeFiles(const std::string& name, int count) {
        std::vector<fs::path> files;
        fs::create_directories(folder.path() / name);
        for (int i = 0; i < count; ++i) {
            files.push_back(folder.path() / name / ("file" + std::to_string(i)));
            std::ofstream(files.back(), std::ios::binary) << "the data of " << i;
        }
        return files;
    }
    // One transaction that inserts a row and frees the file, committed or rolled back.
    void freeInTransaction(const fs::path& file, int id, bool rollBack = false) {
        DBSession session = db().getSession();
        insert(session, id);
        db().addPostCommitHook(new FileDeletionDBPostCommitHook(FilePath(file.string())));
        if (rollBack)
            db().setRollbackOnly();
    }
    static int existing(const std::vector<fs::path>& files) {
        int count = 0;
        for (const fs::path& file : files)
            count += fs::exists(file) ? 1 : 0;
        return count;
    }
};

TEST_F(DeferredFileDeletionsTest, EveryFileFreedByACommitOnTheThreadIsGoneWhenTheScopeEnds) {
    const std::vector<fs::path> freed = makeFiles("freed", 300);
    const std::vector<fs::path> rolledBack = makeFiles("kept", 3);
    {
        DeferredFileDeletions deletions;
        for (size_t i = 0; i < freed.size(); ++i)
            freeInTransaction(freed[i], static_cast<int>(i));
        for (size_t i = 0; i < rolledBack.size(); ++i)
            freeInTransaction(rolledBack[i], 1000 + static_cast<int>(i), true);
        // Several files freed by one commit, as a batch of versions leaving the archive frees them.
        const std::vector<fs::path> together = makeFiles("together", 5);
        {
            DBSession session = db().getSession();
            insert(session, 2000);
            std::vector<FilePath> paths;
            for (const fs::path& file : together)
                paths.emplace_back(file.string());
            db().addPostCommitHook(new FileDeletionDBPostCommitHook(paths));
        }
        deletions.waitUntilDeleted();
        EXPECT_EQ(existing(together), 0);
    }
    EXPECT_EQ(existing(freed), 0);
    EXPECT_EQ(existing(rolledBack), 3) << "a rolled-back transaction deleted its files";
    EXPECT_EQ(committed(), 301);
}

// A wait in the middle of the scope returns only once every file handed over before it is gone,
// whether the commits freed fewer files than there are deleting threads, as many, or many more,
// while the deleters that are still busy with earlier files finish theirs.
TEST_F(DeferredFileDeletionsTest, AWaitReturnsOnlyOnceEveryFileFreedBeforeItIsGone) {
    DeferredFileDeletions deletions;
    int id = 0;
    for (const int count : {1, 7, 8, 9, 64, 2, 300}) {
        const std::vector<fs::path> files = makeFiles("round" + std::to_string(id), count);
        // Half freed a file to a commit, half in commits of several files.
        for (int i = 0; i < count / 2; ++i)
            freeInTransaction(files[static_cast<size_t>(i)], id++);
        std::vector<FilePath> rest;
        for (size_t i = static_cast<size_t>(count / 2); i < files.size(); ++i) {
            rest.emplace_back(files[i].string());
            if (rest.size() == 5 || i + 1 == files.size()) {
                DBSession session = db().getSession();
                insert(session, id++);
                db().addPostCommitHook(new FileDeletionDBPostCommitHook(rest));
                rest.clear();
            }
        }
        deletions.waitUntilDeleted();
        EXPECT_EQ(existing(files), 0) << "files left after the wait in the round of " << count;
    }
    EXPECT_EQ(committed(), id);
}

TEST_F(DeferredFileDeletionsTest, ACommitOnAnotherThreadDeletesItsFileBeforeItReturns) {
    const std::vector<fs::path> files = makeFiles("other", 1);
    db(); // made before the thread shares it
    DeferredFileDeletions deletions;
    bool goneAtReturn = false;
    std::thread other([&] {
        freeInTransaction(files[0], 1);
        goneAtReturn = !fs::exists(files[0]);
    });
    other.join();
    EXPECT_TRUE(goneAtReturn);
}

TEST_F(DeferredFileDeletionsTest, WithoutAScopeNothingIsTakenAndACommitDeletesAtOnce) {
    const std::vector<fs::path> files = makeFiles("plain", 2);
    EXPECT_FALSE(DeferredFileDeletions::deleteLater({FilePath(files[0].string())}));
    EXPECT_TRUE(fs::exists(files[0]));
    freeInTransaction(files[1], 1);
    EXPECT_FALSE(fs::exists(files[1]));
}

TEST_F(DeferredFileDeletionsTest, AnInnerScopeTakesTheFilesUntilItEndsThenTheOuterOneAgain) {
    const std::vector<fs::path> files = makeFiles("nested", 2);
    DeferredFileDeletions outer;
    {
        DeferredFileDeletions inner;
        freeInTransaction(files[0], 1);
    }
    EXPECT_FALSE(fs::exists(files[0])) << "the inner scope ended with its file still there";
    freeInTransaction(files[1], 2);
    outer.waitUntilDeleted();
    EXPECT_FALSE(fs::exists(files[1]));
}

} // namespace
} // namespace Velmora::Testing
