#pragma once
// QuarantineReleaser: one release pass over the quarantine, the user's own chunks fetched back
// from backup locations (a file under QUARANTINE_DIR and a QUARANTINE row each). Run by run and
// version by version in ascending order it creates the watched-file and version records that the
// chunks call for, and hands a version to the rebuild once every one of its chunks is quarantined
// and every earlier version of the file is local. The chunks of a version handed over are
// discarded afterwards, whether the rebuild succeeded or not; placeholder rows (a location's
// claim that it holds a chunk, without a file) are discarded once their records exist.
//
// In records-only mode nothing is rebuilt and the whole pass is one transaction; otherwise it
// commits in short batches. Below
// IN_MEMORY_ROW_LIMIT rows the table is read once at construction and every lookup is answered
// from memory; from that many rows on the pass reads the table run by run.
//
// A pass lives on its caller's stack and has no lock: the database keeps each statement and
// transaction consistent, and a chunk quarantined while a pass runs is found by the next one.
//
// Joining a version's chunks (decrypting, checking each chunk and the whole) is the pass's work;
// versions of different files are independent, so a pass joins a few at once on workers of its
// own while it goes on through the runs, when the archive offers the rebuild in steps
// (IRecoverVersions::prepareRebuild). Everything that reads or writes records stays on the pass's
// thread, and the versions handed over are finished in the order they were handed over, so the
// records, the failures and their order are those of a pass that rebuilds one version at a time.
// A version that follows another of the same run waits for it to be finished.
//
// The stored files of the versions finished are moved into the archive together, when the rebuild
// offers it (PreparedRebuild::prepareMove): the files of a batch are on the disk before the first
// rename and their names after the last (the file system synced once each time for a batch of
// many), and only then are the versions recorded and their chunks discarded, in the order they were
// finished, so that no committed record ever names a file that a crash could leave empty or torn. A
// batch is moved once MOVE_BATCH_LIMIT versions wait, once the first of them has waited
// RELEASE_BATCH_MS, before a later version of the same run is released, and at the end of the pass.
// A file that cannot be moved leaves its version unrecorded with its chunks in quarantine; the
// others of the batch are recorded, and then the move's FileException ends the pass, as it did for
// one version alone.
// The move of a batch waits mostly for the disk, so it runs on a thread of its own while the pass
// goes on joining and finishing the next versions; up to MOVES_AT_ONCE batches move at once, and
// each is recorded as soon as its move and those of the batches before it have ended.

#include "archive/FileReconstructionException.h"
#include "archive/IRecoverVersions.h"
#include "database/DBSession.h"
#include "watch/WatchedFileRun.h"
#include "watch/WatchedFileVersionCache.h"
#include "watch/WatchedVersionStore.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Velmora {

class ProgressCallback;
class SnapshotWorkers;

class QuarantineReleaser {
public:
    static constexpr uint32_t IN_MEMORY_ROW_LIMIT = 50000;
    // Progress is reported and interruption checked before every so many runs.
    static constexpr uint32_t RUNS_PER_REPORT = 100;
    // The longest a batch of a rebuilding pass stays open before it is committed (see releaseAll).
    static constexpr uint32_t RELEASE_BATCH_MS = 250;
    // The most rebuilt versions whose stored files are moved into the archive together.
    static constexpr size_t MOVE_BATCH_LIMIT = 256;
    // The most batches whose stored files move at once (see the top of this file).
    static constexpr size_t MOVES_AT_ONCE = 2;

    QuarantineReleaser(IRecoverVersions& recover, const WatchedVersionStore& quarantine, bool recordsOnly);
    ~QuarantineReleaser();
    QuarantineReleaser(const QuarantineReleaser&) = delete;
    QuarantineReleaser& operator=(const QuarantineReleaser&) = delete;

    // True when at least one version was handed to the rebuild. With a time limit the pass stops
    // after the run in which the limit was passed, once something has been handed over. Failures of
    // single rebuilds are collected (getFailures); every other exception ends the pass.
    bool releaseAll(const uint32_t* timeLimitMs, ProgressCallback* progress);

    const std::vector<FileReconstructionException>& getFailures() const { return failures; }
    bool isInMemory() const { return inMemory; }

private:
    using VersionChunks = std::map<uint32_t, ChunkMap>; // version number -> its chunks

    // What a records-only pass knows of the run it is releasing, whose records only it writes
    // while its transaction is open: the watched file once found or created, and of a file that it
    // created itself without a version, that its versions are exactly those it has added since.
    struct RunRecords {
        std::optional<WatchedFile> file;
        bool created = false;
        uint32_t versions = 0; // of a file created: how many this pass added
    };

    bool releaseRun(const WatchedFileRun& run);
    bool releaseVersion(const WatchedFileRun& run, const ChunkMap& chunks, RunRecords& records);
    // The watched file of the run, created (recovered) when there is none, which created then
    // tells. False when the run's path cannot be turned back into a watched file of this user.
    bool findOrCreateWatchedFile(const WatchedFileRun& run, WatchedFile& file, bool& created);
    // The version record of the chunks, made when there is none. False when it cannot follow the
    // versions recorded.
    bool findOrAddVersion(const WatchedFileRun& run, const WatchedVersionID& id, WatchedFile& file,
                          RunRecords& records, Version& version);
    void getChunksOfRun(const WatchedFileRun& run, VersionChunks& out);
    // A version whose chunks are being joined: finished (recorded, its chunks discarded) in turn.
    struct Handed {
        std::unique_ptr<PreparedRebuild> rebuild;
        WatchedFile file;
        ChunkMap chunks;
        bool joined = false;
        std::exception_ptr failure; // what ended the join other than a failed rebuild
    };
    void handOver(std::unique_ptr<PreparedRebuild> rebuild, const WatchedFile& file, const ChunkMap& chunks);
    // Finishes the versions at the front whose joins have ended; with wait, waits for one first.
    void finishJoined(bool wait);
    // Finishes every version handed over.
    void finishAll();
    // Stops the joins and drops what they made (a cancel or a failure ending the pass).
    void abandonJoins();
    void finishRebuild(Handed& handed);
    // Starts moving the stored files of the versions finished so far into the archive, once fewer
    // than MOVES_AT_ONCE batches are moving (the first of them recorded otherwise); recordMoving
    // records them and discards their chunks (see the top of this file).
    void moveFinished();
    // Records the first batch moving, once its move has ended; with wait, waits for it. True when
    // a batch was recorded.
    bool recordMoving(bool wait);
    // Records, in order, the batches at the front whose moves have ended; with wait, every batch
    // moving. True when a batch was recorded.
    bool recordAllMoving(bool wait);
    // Moves the versions finished and records them: every version finished so far is recorded.
    void moveAndRecordFinished();
    // The chunk's quarantined file: true only for a row with a file that is still there.
    bool getQuarantinedFile(const Chunk& chunk, FilePath& file);
    void discardChunks(const ChunkMap& chunks, bool all);
    void recordFailure(const FileReconstructionException& failure);
    // Begins a batch of a rebuilding pass (see releaseAll).
    void openBatch();

    IRecoverVersions& recover;
    WatchedVersionStore quarantine;
    bool recordsOnly;
    bool inMemory = false;
    std::set<WatchedFileRun> runs;
    std::map<Chunk, FilePath> fileCache;
    // A records-only pass that reads the table run by run: the files of the run's rows, read with
    // them (its transaction keeps them as read until it discards them).
    std::map<Chunk, FilePath> runFiles;
    std::map<WatchedFileRun, VersionChunks> chunkCache;
    WatchedFileVersionCache cache{WatchedFileVersionCache::DEFAULT_MAX_COUNT};
    std::vector<FileReconstructionException> failures;
    std::deque<Handed> handed;
    uint64_t firstTicket = 0; // the ticket of handed.front()
    std::unique_ptr<SnapshotWorkers> joiners;
    // Versions finished whose stored files wait to be moved, and when the first of them came.
    struct Finished {
        std::unique_ptr<PreparedRebuild> rebuild;
        WatchedFile file;
        ChunkMap chunks;
        PreparedRebuild::Move move;
    };
    std::vector<Finished> finished;
    std::chrono::steady_clock::time_point finishedStart;
    // The batches whose stored files are being moved, in the order they began, each with the
    // failure of each file's move.
    struct Moving {
        std::vector<Finished> versions;
        std::future<std::vector<std::exception_ptr>> failures;
    };
    std::deque<Moving> moving;
    // The open batch of a rebuilding pass (empty between batches) and when it began.
    Databases::TransactionScope batch;
    std::chrono::steady_clock::time_point batchStart;
};

} // namespace Velmora
