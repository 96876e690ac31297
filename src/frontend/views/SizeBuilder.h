#pragma once
// Counts, on a thread of its own, the files and bytes that a backup selection chooses: every file
// below each root folder that the selection keeps (folders it leaves out are not entered), then
// each file chosen on its own. The totals so far are readable from any thread while it runs, and
// the count stops soon after it is cancelled. Folders that cannot be read are skipped.

#include "platform/FilePath.h"
#include "watch/BackupSets.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>

namespace Velmora::Frontend {

class SizeBuilder {
public:
    SizeBuilder() = default;
    ~SizeBuilder();
    SizeBuilder(const SizeBuilder&) = delete;
    SizeBuilder& operator=(const SizeBuilder&) = delete;

    // Cancels a count that runs, then counts what the selection chooses; the selection must stay
    // alive until the count is cancelled or has ended.
    void start(BackupSets* selection);
    // Stops the count and waits for its thread.
    void cancel();
    bool isRunning() const { return running.load(); }

    // The totals last reported: after each folder that holds files, and after the single files.
    uint64_t reportedCount() const { return fileSizeCount.load(); }
    uint64_t reportedSize() const { return fileSizeSize.load(); }

private:
    void run(BackupSets* selection);
    void countDirectory(BackupSets* selection, const FilePath& dir);
    void countFile(BackupSets* selection, const FilePath& file);
    void report();
    bool cancelled() const { return !runFlag.load(); }

    std::thread thread;
    std::atomic<bool> runFlag{false};
    std::atomic<bool> running{false};
    std::atomic<uint64_t> fileSizeCount{0};
    std::atomic<uint64_t> fileSizeSize{0};
    // Of the thread only.
    uint64_t size = 0;
    uint64_t count = 0;
    std::unordered_set<std::wstring> counted;
};

} // namespace Velmora::Frontend
