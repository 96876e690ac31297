#include "database/DeferredFileDeletions.h"

#include "platform/Utilities.h"

#include <system_error>

namespace Velmora {

namespace {

// Deleting is mostly waiting for the file system (on a file system mounted with discard, for the
// disk to free each file's blocks): deletions waiting at once are freed side by side, and a
// restore frees two files for every one it writes, so that three threads fell behind it and the
// restore's end waited seconds for them. Eight delete about twice as fast as three; more add little.
constexpr size_t DELETERS = 8;

thread_local DeferredFileDeletions* current = nullptr;

} // namespace

DeferredFileDeletions::DeferredFileDeletions() : outer(current) {
    current = this;
}

DeferredFileDeletions::~DeferredFileDeletions() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    added.notify_all();
    for (std::thread& deleter : deleters)
        deleter.join();
    // What no thread could be started for is deleted here.
    for (const FilePath& path : queue)
        tryDeleteFile(path);
    current = outer;
}

bool DeferredFileDeletions::deleteLater(const std::vector<FilePath>& files) {
    if (!current)
        return false;
    current->take(files);
    return true;
}

void DeferredFileDeletions::take(const std::vector<FilePath>& files) {
    if (files.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.insert(queue.end(), files.begin(), files.end());
        if (deleters.size() < DELETERS) {
            try {
                deleters.emplace_back([this] { deleterLoop(); });
            } catch (const std::system_error&) {
                // The threads already running, or the end of the scope, delete them.
            }
        }
    }
    added.notify_all();
}

void DeferredFileDeletions::waitUntilDeleted() {
    std::unique_lock<std::mutex> lock(mutex);
    if (deleters.empty()) {
        std::deque<FilePath> left;
        left.swap(queue);
        lock.unlock();
        for (const FilePath& path : left)
            tryDeleteFile(path);
        return;
    }
    emptied.wait(lock, [this] { return queue.empty() && deleting == 0; });
}

void DeferredFileDeletions::deleterLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        added.wait(lock, [this] { return ending || !queue.empty(); });
        if (queue.empty())
            return;
        FilePath path = std::move(queue.front());
        queue.pop_front();
        ++deleting;
        lock.unlock();
        tryDeleteFile(path);
        lock.lock();
        --deleting;
        if (queue.empty() && deleting == 0)
            emptied.notify_all();
    }
}

} // namespace Velmora
