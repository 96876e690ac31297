#pragma once
// Deleting a file with data costs more than the commit that freed it (a file system mounted with
// discard frees its blocks on the disk at once): a thread that commits thousands of such records
// in a row, such as a restore's, has them deleted on a few threads beside it while one of these
// lives on it. Its end waits until every one is deleted, so that the thread's work ends with the
// same files on the disk as when each commit deleted its own. Commits on other threads are not
// affected. A crash before the deletions leaves files no record names, as a crash between a
// commit and its deletions always could; the archive's consistency check removes them.

#include "platform/FilePath.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmora {

class DeferredFileDeletions {
public:
    DeferredFileDeletions();
    ~DeferredFileDeletions();
    DeferredFileDeletions(const DeferredFileDeletions&) = delete;
    DeferredFileDeletions& operator=(const DeferredFileDeletions&) = delete;

    // Hands the files to the deleting threads of the scope on the calling thread, if there is one;
    // false (nothing taken) when there is none.
    static bool deleteLater(const std::vector<FilePath>& files);
    // Waits until every file handed over so far is deleted (or its failure logged).
    void waitUntilDeleted();

private:
    void take(const std::vector<FilePath>& files);
    void deleterLoop();

    DeferredFileDeletions* const outer; // the scope this one hides on its thread, if any
    std::mutex mutex;
    std::condition_variable added;
    std::condition_variable emptied;
    std::deque<FilePath> queue;
    size_t deleting = 0; // taken from the queue and not yet deleted
    bool ending = false;
    std::vector<std::thread> deleters;
};

} // namespace Velmora
