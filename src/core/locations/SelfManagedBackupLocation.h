#pragma once
// SelfManagedBackupLocation: a location that stores the user's chunks as files it writes itself
// and keeps an index from chunk to file (a disk, the drive of an export, the cloud store). Backing
// up a batch, recovering chunks, the deletions and the listing of what the location really holds
// (with a self-test that drops index entries whose files are gone) are done here once, through the
// two storage parts that the concrete class supplies and the stored-chunk records of the base.
//
// Every failure to reach the storage or the index is a NetworkException, which callers take as the
// location being unreachable; the location is then handed to the ping thread at once. Backup,
// recovery and the self-test never throw: they report through their results. When they were
// interrupted they leave the thread marked interrupted, so that its next interruption point
// raises and a shutdown is not hidden. Deletions and listings pass failures on.

#include "locations/BackupLocationBase.h"
#include "locations/BackupStorage.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Velmora {

class SelfManagedBackupLocation : public BackupLocationBase {
public:
    // The concrete class gives its own two storage parts (not owned), before anything uses them.
    SelfManagedBackupLocation(bool synchroStatus, BackupLocationType locationType, IndexStorage* indexStorage,
                              BackupStorage* backupStorage);

    uint32_t getType() const override { return locationType; }
    bool requiresPathInformation() override { return true; }

    void deleteFiles(const std::vector<WatchedFileRun>& runs, ProgressCallback* progress) override;
    // A chunk without a record here is skipped with a warning.
    void deleteChunks(const std::vector<Chunk>& chunks, ProgressCallback* progress) override;
    void deleteAllChunks() override;
    // Writes the leading chunks that fit in the free space less 512 KiB, in one write and one
    // index update, and records them all, those the index already held included; returns the
    // chunks now stored here. Empty on any failure; when the index update fails, the files just
    // written are deleted again.
    std::vector<Chunk> backupChunks(const std::vector<Chunk>& chunks,
                                    ChunkTransferProgress* progress) override;
    // The same in steps: the version files are looked up here; the stage writes the files, not
    // yet synced; the finish syncs them, writes their index rows and records the batch. A chunk
    // the index already held is written again and keeps its indexed file, the new copy deleted at
    // the finish. A failure is logged and stores nothing, as backupChunks'; a batch destroyed
    // unfinished deletes its files.
    std::unique_ptr<PreparedChunks> prepareChunks(const std::vector<Chunk>& chunks,
                                                  const std::vector<FilePath>& versionFiles) override;
    // One ChunkRecoveryStatus per chunk; all CHUNK_NOT_RECOVERED when the call failed as a whole.
    // A chunk whose stored copy fails verification loses its record, index entry and file here,
    // so that it counts as not stored and is sent again.
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks,
                                       const std::vector<FilePath>& destinations,
                                       ChunkTransferProgress* progress) override;
    bool recoversIntoMemory() const override { return true; }
    std::vector<int32_t> recoverChunksIntoMemory(const std::vector<Chunk>& chunks,
                                                 const std::vector<FilePath>& destinations,
                                                 std::vector<std::string>& inMemory,
                                                 ChunkTransferProgress* progress) override;
    // The index, less the entries whose files are missing (which leave the index too). A failure
    // to list the index passes on; a failed self-test leaves the lists as far as it got.
    void getLiveChunks(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                       ProgressCallback* progress) override;

    // The leading chunks that fit the free-space budget and, when given, the allowance budget.
    // NotEnoughSpaceAllowanceException or NotEnoughSpaceOnBuddyException when not even the first
    // one fits. Also used by buddies.
    static std::vector<Chunk> checkSpaceAndAllowance(const std::vector<Chunk>& chunks,
                                                     uint64_t freeSpaceBudget,
                                                     const uint64_t* allowanceBudget);
    // Asks the ping thread to test this location soon.
    void schedulePing();

protected:
    // The index entries go first (when removeIndex), then the files, then the records (when
    // removeRecords), one statement per chunk. A failure of the index or the files pings the
    // location and passes on; the records then stay.
    void removeChunkFiles(const std::vector<Chunk>& chunks, const std::vector<FilePath>& files,
                          ProgressCallback* progress, bool removeIndex, bool removeRecords);
    // The damaged copies of chunks go: index entries, files and records, with a warning each; a
    // failure is a warning too.
    void dropDamagedChunks(const std::vector<Chunk>& chunks, const std::vector<FilePath>& files);
    // Splits chunks into those the index already holds (with their files) and the others.
    void findAlreadyStoredChunks(const std::vector<Chunk>& chunks, std::vector<Chunk>& stored,
                                 std::vector<FilePath>& storedPaths, std::vector<Chunk>& toWrite);
    // Drops from both lists, and from the index, the entries whose files are missing; what is
    // left comes back in ascending path order.
    void selfTestIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& paths, ProgressCallback* progress);

    IndexStorage* getIndexStorage() const { return indexStorage; }
    BackupStorage* getBackupStorage() const { return backupStorage; }

private:
    class PreparedBatch;
    class StagedBatch;
    // recoverChunks, with the chunks of empty destinations kept in inMemory when it is given.
    std::vector<int32_t> recover(const std::vector<Chunk>& chunks, const std::vector<FilePath>& destinations,
                                 std::vector<std::string>* inMemory, ChunkTransferProgress* progress);
    // Deletes files written for index rows that were never committed, logging a failure.
    void deleteUnindexedFiles(const std::vector<FilePath>& paths);

    IndexStorage* indexStorage;   // not owned
    BackupStorage* backupStorage; // not owned
    BackupLocationType locationType;
};

} // namespace Velmora
