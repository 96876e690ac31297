#include "backup/RecoverFiles.h"

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/RecoverFilesRequests.h"
#include "backup/UserInterface.h"
#include "database/Database.h"
#include "database/DeferredFileDeletions.h"
#include "database/FileDeletionDBPostCommitHook.h"
#include "database/MainDatabase.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/RunAside.h"
#include "platform/Thread.h"
#include "runtime/WorkManager.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "watch/SnapshotWorkers.h"
#include "watch/Version.h"
#include "watch/WatchedFiles.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace Velmora {

namespace {

// Linux limits in bytes: a whole path of PATH_MAX or more cannot be opened, nor a name longer
// than NAME_MAX made.
constexpr size_t PATH_BYTES_LIMIT = 4096;
constexpr size_t NAME_BYTES_LIMIT = 255;
// How often a wait for downloads looks whether the restore was cancelled.
constexpr uint32_t WAIT_SLICE_MS = 100;
// How long a wait for downloads waits for a running write to end before it looks at the
// downloads again.
constexpr int64_t WRITES_SLICE_MS = 20;
// The most versions written at once.
constexpr unsigned MAX_WRITERS = 8;
// The most downloaded writes queued for the workers and not yet ended.
constexpr size_t MAX_QUEUED_WRITES = 1024;
// Written files take their places (and the fetched versions leave the archive) in batches of this
// many: each batch waits for the disk once per file and once per folder, and commits once.
constexpr size_t SETTLE_BATCH = 256;
// A written file waits at most about this long for its batch to fill, so that the progress moves.
constexpr int64_t SETTLE_WAIT_MS = 1000;
// The versions to fetch are registered this many at a time, and the download work begins once the
// first of them are.
constexpr size_t DOWNLOADS_PER_REGISTRATION = 256;

std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// A path whose components would leave the place it is meant for, or name nothing.
bool hasUnsafeComponent(const std::string& relative) {
    for (const std::string& part : componentsOf(relative))
        if (part.empty() || part == "." || part == "..")
            return true;
    return false;
}

void reportProgress(ActivityAndProgressCallback* progress, uint64_t done, uint64_t total) {
    if (progress)
        progress->progress(ActivityProgress::of(done, total));
}

} // namespace

RecoverFiles::RecoverFiles(const std::vector<FilePath>& files, const std::vector<FilePath>& folders,
                           const FilePath& sourceRoot, const FilePath& targetFolder, TimeStamp pointInTime,
                           ActivityAndProgressCallback* progress, Services services)
    : services(services) {
    collectAndBuild(&files, &folders, nullptr, sourceRoot, targetFolder, pointInTime, progress);
}

RecoverFiles::RecoverFiles(BackupSets::Changes& selection, const FilePath& sourceRoot,
                           const FilePath& targetFolder, TimeStamp pointInTime,
                           ActivityAndProgressCallback* progress, Services services)
    : services(services) {
    collectAndBuild(nullptr, nullptr, &selection, sourceRoot, targetFolder, pointInTime, progress);
}

RecoverFiles::RecoverFiles(const WatchedFile& file, uint32_t version, const FilePath& targetFile,
                           ActivityAndProgressCallback* progress, Services services)
    : services(services) {
    pauseWork(progress);
    if (targetFile.empty())
        THROW_EXCEPTION(InvalidArgException("Invalid options"));
    restoreInPlace = false;
    // The one file goes where the user chose: no kept folder lies below its path.
    restoredFiles.keepFoldersBelow(targetFile);
    const WatchedFileVersionPair chosen{file, version};
    if (!refuseUnsafeTarget(chosen, targetFile, true))
        addItem(chosen, targetFile);
}

RecoverFiles::~RecoverFiles() {
    release();
}

FileArchiver& RecoverFiles::archive() const {
    FileArchiver* found = services.archive ? services.archive : archiver;
    if (!found)
        THROW_EXCEPTION(Exception("Assertion failed."));
    return *found;
}

void RecoverFiles::release() {
    localItems.clear();
    downloadItems.clear();
    // Once every file is in place: writing them changed their folders' times.
    restoredFiles.restoreFolders();
    restoredFiles.closeRecord();
    pause.reset();
}

void RecoverFiles::pauseWork(ActivityAndProgressCallback* progress) {
    if (progress)
        progress->activity(ActivityType::WAITING_FOR_WORK_TO_FINISH);
    WorkManager* manager = services.workManager;
    RecoverFilesRequests* root = getRecoverFilesRequests();
    if (!manager && root)
        manager = root->getWorkManager();
    // The download work ("DL") is left running: it is what brings the missing versions back.
    WorkGroups groups{SNAPSHOTS_WORK_GROUP};
    const std::vector<std::string>* backupGroups =
        services.backupGroups ? services.backupGroups : BACKUP_WORK_GROUPS;
    if (backupGroups)
        groups.insert(backupGroups->begin(), backupGroups->end());
    pause = std::make_unique<PauseAndResumeWork>(manager, false, groups);
}

void RecoverFiles::collectAndBuild(const std::vector<FilePath>* files, const std::vector<FilePath>* folders,
                                   BackupSets::Changes* selection, const FilePath& sourceRootIn,
                                   const FilePath& targetFolderIn, TimeStamp pointInTime,
                                   ActivityAndProgressCallback* progress) {
    if ((selection != nullptr) == (files != nullptr || folders != nullptr) ||
        (files != nullptr) != (folders != nullptr))
        THROW_EXCEPTION(Exception("Assertion failed."));
    pauseWork(progress);

    FilePath sourceRoot = sourceRootIn;
    FilePath targetFolder = targetFolderIn;
    sourceRoot.ensureNotEndsInPathSep();
    targetFolder.ensureNotEndsInPathSep();
    if (!targetFolder.empty() && !Platform::doesFolderExist(targetFolder))
        Platform::createDirectoryRecursive(targetFolder);
    restoreInPlace = targetFolder.empty();
    // The target folder and those above it are the user's choice: only the folders made below it
    // come back as the versions kept them.
    if (!restoreInPlace)
        restoredFiles.keepFoldersBelow(targetFolder);

    if (progress) {
        progress->activity(ActivityType::PREPARING_FOR_RESTORATION);
        progress->progressUnknown();
    }

    std::set<WatchedFile> found;
    auto addAll = [&found](const std::vector<WatchedFile>& list) { found.insert(list.begin(), list.end()); };
    std::vector<FilePath> chosenFiles;
    std::vector<FilePath> chosenFolders;
    BackupSets* filter = nullptr;
    if (selection) {
        if (!selection->copy)
            THROW_EXCEPTION(Exception("Assertion failed."));
        filter = selection->copy.get();
        chosenFolders = filter->getRootDirectories();
        chosenFiles = filter->getUnrootedFiles();
    } else {
        chosenFiles = *files;
        chosenFolders = *folders;
    }
    for (const FilePath& file : chosenFiles) {
        std::vector<WatchedFile> list;
        WatchedFiles::getWatchedFilesForPath(file, list, WFT_ALL, DBCV_COLUMNS);
        addAll(list);
    }
    for (const FilePath& folder : chosenFolders) {
        std::vector<WatchedFile> list;
        if (folder.empty())
            WatchedFiles::getAllWatchedFiles(list, DBCV_COLUMNS);
        else
            WatchedFiles::getWatchedFilesInDirectory(folder, list, WFT_ALL, DBCV_COLUMNS);
        addAll(list);
    }
    if (filter)
        for (auto it = found.begin(); it != found.end();)
            it = filter->getBackupSettings(it->getFile(), false) ? std::next(it) : found.erase(it);

    if (progress)
        progress->activity(ActivityType::PREPARING_FOR_RESTORATION);
    // With the rows of the version chosen: adding the item asks them again.
    struct Chosen {
        WatchedFileVersionPair pair;
        VersionRows rows;
    };
    std::map<FilePath, Chosen> chosen;
    // One read transaction for the lot: a tree's every file would otherwise open and commit its own.
    Databases::TransactionScope reading = Databases::getMainDatabase().beginTransaction(false);
    for (const WatchedFile& file : found) {
        // One read of the run's versions, with their local copies, answers what follows: a query
        // for each question and each version made this the longest part of choosing a large tree.
        VersionRows rows = readVersionRows(file);
        const std::vector<Version>& versions = rows.versions;
        const bool withoutData = std::any_of(rows.fileData.begin(), rows.fileData.end(),
                                             [](const std::string& data) { return data.empty(); });
        if (withoutData && file.getBackupStatus() == BL_NOT) {
            LOG_WARNING("Spotted item with no local cache and which no-one backs up -ignoring");
            continue;
        }
        bool picked = false;
        uint32_t index = 0;
        Version version;
        for (size_t i = versions.size(); i-- > 0;) {
            if (versions[i].getTimeStamp() < pointInTime) {
                picked = true;
                index = versions[i].getVersionNumber();
                version = versions[i];
                break;
            }
        }
        if (!picked)
            continue;
        const FilePath path = file.getFile();
        auto stored = chosen.find(path);
        if (stored == chosen.end()) {
            chosen.emplace(path, Chosen{WatchedFileVersionPair{file, index}, std::move(rows)});
            continue;
        }
        LOG_DEBUG(3, "Spotted multiple watched file runs for file " + path.toUTF8());
        Version previous;
        if (!stored->second.pair.file.getVersion(stored->second.pair.version, previous)) {
            LOG_WARNING("Expected to find version");
            continue;
        }
        if (previous.getTimeStamp() < version.getTimeStamp()) {
            LOG_DEBUG(3, "New found file run's version is later than previous so using that one" +
                             path.toUTF8());
            stored->second = Chosen{WatchedFileVersionPair{file, index}, std::move(rows)};
        }
    }
    reading.close();
    found.clear();
    if (progress)
        progress->activity(ActivityType::PREPARING_FOR_RESTORATION);

    for (auto& [path, entry] : chosen) {
        const WatchedFileVersionPair& pair = entry.pair;
        // What is added needs its rows no more: the memory goes as the items are made.
        VersionRows rows = std::move(entry.rows);
        if (restoreInPlace) {
            if (!refuseUnsafeTarget(pair, path, true))
                addItem(pair, path, &rows);
            continue;
        }
        if (!sourceRoot.empty() && !path.isDescendentOf(sourceRoot))
            THROW_EXCEPTION(InvalidArgException("Invalid option: no common root"));
        FilePath relative = sourceRoot.empty() ? path : path.removeAncestor(sourceRoot);
        if (sourceRoot.empty())
            Platform::flattenRootPrefix(relative);
        if (!refuseUnsafeTarget(pair, relative, false))
            addItem(pair, targetFolder / relative, &rows);
    }
}

bool RecoverFiles::refuseUnsafeTarget(const WatchedFileVersionPair& chosen, const FilePath& checked,
                                      bool mustBeAbsolute) {
    std::string text = checked.toUTF8();
    bool unsafe = text.empty();
    if (!unsafe && mustBeAbsolute) {
        if (text[0] != '/')
            unsafe = true;
        else
            text.erase(0, 1);
    }
    // The root itself is no file to write.
    if (!unsafe && (text.empty() || hasUnsafeComponent(text)))
        unsafe = true;
    if (!unsafe)
        return false;
    LOG_WARNING("Refused to restore " + chosen.file.getFileUTF8() + " to the unsafe path " +
                checked.toUTF8());
    refused.push_back(RecoveredFilesProblem{chosen.file, chosen.version, RecoveredFilesProblem::FILE_SYSTEM,
                                            "Refused to restore to the unsafe path " + checked.toUTF8()});
    return true;
}

// A version whose stored file has gone from the local archive (deleted, moved away, a lost disk)
// has no local data any more: its record says so from now on, and the version is fetched from the
// locations that hold its chunks like any other version without local data.
bool RecoverFiles::forgetLostLocalCopies(const WatchedFile& file, uint32_t version, VersionRows& rows) {
    bool lost = false;
    for (size_t i = 0; i < rows.versions.size() && rows.versions[i].getVersionNumber() <= version; ++i) {
        if (rows.fileData[i].empty())
            continue;
        const FilePath data(rows.fileData[i]);
        if (Platform::doesFileExist(data))
            continue;
        LOG_WARNING("The local copy of version " + std::to_string(rows.versions[i].getVersionNumber()) +
                    " of " + file.getFileUTF8() + " is missing (" + data.toUTF8() +
                    "): it is fetched from the backup locations");
        rows.versions[i].deleteLocalCache(data);
        rows.fileData[i].clear();
        lost = true;
    }
    return lost;
}

// After a local version could not be written: when the archive itself cannot give the version back
// (a stored file of its chain missing or damaged) while locations hold the file, the local data of
// the version and of those below it is dropped, so that the restore fetches them instead. A
// failure of the target (no room, no permission) leaves the archive alone and stays a problem.
bool RecoverFiles::dropDamagedLocalCopies(const WatchedFile& file, uint32_t version) {
    if (file.getBackupStatus() == BL_NOT || archive().isLocalVersionIntact(file, version))
        return false;
    LOG_WARNING("The local copy of " + file.getFileUTF8() + " version " + std::to_string(version) +
                " is damaged: it is fetched from the backup locations");
    Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
    for (uint32_t i = 0; i <= version; ++i) {
        Version each;
        if (file.getVersion(i, each))
            each.deleteLocalCache();
    }
    transaction.close();
    return true;
}

void RecoverFiles::addItem(const WatchedFileVersionPair& chosen, const FilePath& target, VersionRows* rows) {
    RecoverVersionsItem item;
    item.file = chosen.file;
    item.version = chosen.version;
    item.target = target;
    VersionRows read;
    if (!rows) {
        read = readVersionRows(chosen.file);
        rows = &read;
    }
    if (forgetLostLocalCopies(chosen.file, chosen.version, *rows) &&
        chosen.file.getBackupStatus() == BL_NOT) {
        LOG_WARNING("Spotted item with no local cache and which no-one backs up -ignoring");
        refused.push_back(RecoveredFilesProblem{chosen.file, chosen.version, RecoveredFilesProblem::NOT_HELD,
                                                "The local copy is missing and no backup location holds it"});
        return;
    }
    if (hasLocalVersionsUpTo(*rows, chosen.version))
        localItems.push_back(std::move(item));
    else
        downloadItems.push_back(std::move(item));
}

RecoverFiles::VersionRows RecoverFiles::readVersionRows(const WatchedFile& file) {
    VersionRows rows;
    file.readVersionRows(rows.versions, rows.fileData);
    return rows;
}

bool RecoverFiles::hasLocalVersionsUpTo(const VersionRows& rows, uint32_t version) {
    // In number order: every number from 0 up to the version, each with its local copy.
    uint32_t next = 0;
    for (size_t i = 0; i < rows.versions.size() && next <= version; ++i, ++next)
        if (rows.versions[i].getVersionNumber() != next || rows.fileData[i].empty())
            return false;
    return next > version;
}

bool RecoverFiles::checkForMaxPathIssues() const {
    for (const std::vector<RecoverVersionsItem>* list : {&localItems, &downloadItems})
        for (const RecoverVersionsItem& item : *list) {
            const std::string text = item.target.toUTF8();
            if (text.size() >= PATH_BYTES_LIMIT)
                return true;
            for (const std::string& part : componentsOf(text))
                if (part.size() > NAME_BYTES_LIMIT)
                    return true;
        }
    return false;
}

uint32_t RecoverFiles::pollIntervalMs(size_t items) {
    if (items < 50)
        return 100;
    if (items < 500)
        return 2000;
    return 10000;
}

unsigned RecoverFiles::writerCount() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_WRITERS);
}

// The callback is the engine's thread's own: a worker is told nothing.
void RecoverFiles::writeOne(FileArchiver& store, Write& write, ActivityAndProgressCallback* told,
                            RestoredFileBatch* batch) {
    const RecoverVersionsItem& item = *write.item;
    try {
        store.recoverLocalVersion(item.file, item.version, item.target, told, batch, write.position,
                                  write.known ? &*write.known : nullptr,
                                  write.known ? &write.knownData : nullptr);
    } catch (RecoveredFileException& e) {
        LOG_WARNING("Failed to recover wf " + item.file.getFileUTF8() + " version " +
                    std::to_string(item.version) + ": " + e.getProblem().text);
        write.problem = e.getProblem();
    }
    write.written = true;
}

// The writes of the downloaded versions, on the restore workers, while the engine's thread goes
// on rebuilding the next versions from what the download work brings: fetching, rebuilding and
// writing overlap. Writes are handed over in the items' order as their versions are ready and
// queued for the workers at once (each reported then, on the engine's thread), so that the
// workers keep writing while this thread rebuilds or places a batch; they leave in that order
// once written, so that the bookkeeping and the problems come in the items' order however the
// workers finish.
class RecoverFiles::DownloadedWrites {
public:
    DownloadedWrites(FileArchiver& store, ActivityAndProgressCallback* progress, const uint64_t& done,
                     uint64_t total, RestoredFileBatch& batch)
        : store(store), progress(progress), done(done), total(total), batch(batch) {}

    void add(Write write) { entries.push_back(Entry{std::move(write), false}); }
    bool empty() const { return entries.empty(); }

    // Queues what was handed over for the workers, then waits for a running write to end: not at all for 0,
    // until one ends when negative, else about that long at most. Returns the writes at the front
    // that have ended, in order; they leave this object. A worker's failure is thrown (stop then
    // gives what was written).
    std::vector<Write> advance(int64_t waitMs) {
        startWhatFits();
        if (running > 0)
            for (const SnapshotWorkers::Finished& one : workers->collect(waitMs)) {
                Entry& entry = entries[one.ticket - firstTicket];
                entry.ended = true;
                --running;
                if (one.failure)
                    std::rethrow_exception(one.failure);
            }
        startWhatFits();
        std::vector<Write> out;
        while (!entries.empty() && entries.front().ended) {
            out.push_back(std::move(entries.front().write));
            entries.pop_front();
            ++firstTicket;
            --started;
        }
        return out;
    }

    // After a cancel or a failure: stops every worker (a running tool is killed, its partial file
    // removed) and returns the writes that were done, in order.
    std::vector<Write> stop() {
        if (workers)
            workers->stop();
        std::vector<Write> out;
        for (size_t i = 0; i < started; ++i)
            if (entries[i].write.written || !entries[i].write.item)
                out.push_back(std::move(entries[i].write));
        entries.clear();
        started = running = 0;
        return out;
    }

private:
    struct Entry {
        Write write;
        bool ended;
    };

    void startWhatFits() {
        while (started < entries.size()) {
            Entry& entry = entries[started];
            if (!entry.write.item) {
                entry.ended = true;
                ++started;
                continue;
            }
            if (!workers)
                workers = std::make_unique<SnapshotWorkers>(writerCount(), "Restore worker");
            // Enough to keep the workers writing through a release pass; the files written wait
            // for this thread's next commit, so the queue is not let grow with the tree.
            if (running >= MAX_QUEUED_WRITES)
                return;
            Thread::checkInterrupted();
            if (progress) {
                progress->activityWithItem(ActivityType::RESTORING_FILES_TO_FOLDER,
                                           entry.write.item->file.getFileUTF8());
                progress->progress(ActivityProgress::of(done, total));
            }
            Write& write = entry.write;
            FileArchiver& archive = store;
            RestoredFileBatch* into = &batch;
            workers->submit(firstTicket + started,
                            [&archive, &write, into] { writeOne(archive, write, nullptr, into); });
            ++started;
            ++running;
        }
    }

    FileArchiver& store;
    ActivityAndProgressCallback* progress;
    const uint64_t& done;
    const uint64_t total;
    RestoredFileBatch& batch;
    // Handed over and not yet returned; a deque keeps the writes where the workers have them.
    std::deque<Entry> entries;
    uint64_t firstTicket = 0; // the ticket of the front entry
    size_t started = 0;       // entries at the front gone to a worker (or needing none)
    size_t running = 0;       // gone to a worker and not yet ended
    std::unique_ptr<SnapshotWorkers> workers;
};

// Decoding a version (the tool's run, the check of the result) takes the time of a restore, and
// the versions of different files are independent: they are written on a few workers at once.
// This thread keeps the reports and the cancel: it hands the items over in order, reporting each
// one, and collects them as they finish. The problems are returned in the items' order. A cancel
// or a failure here stops the workers (a running tool is killed, its partial file removed: the
// user's file stays as it was) before it goes on.
void RecoverFiles::writeVersions(std::vector<Write>& writes, std::vector<RecoveredFilesProblem>& problems,
                                 ActivityAndProgressCallback* progress, uint64_t& done, uint64_t total,
                                 const std::function<void(Write&)>& written) {
    FileArchiver& store = archive();
    auto report = [&](const Write& write) {
        Thread::checkInterrupted();
        if (progress && write.item) {
            progress->activityWithItem(ActivityType::RESTORING_FILES_TO_FOLDER,
                                       write.item->file.getFileUTF8());
            progress->progress(ActivityProgress::of(done, total));
        }
    };
    size_t toWrite = 0;
    for (const Write& write : writes)
        if (write.item)
            ++toWrite;
    size_t handled = 0;
    // The files written take their places in batches; a file that could not has that problem, at
    // its place among the others.
    for (size_t i = 0; i < writes.size(); ++i)
        writes[i].position = i;
    auto settle = [&] {
        for (RestoredFileBatch::Failure& failure : restoredFiles.commit())
            writes[failure.tag].problem = std::move(failure.problem);
    };
    auto finish = [&](Write& write) {
        if (write.item)
            written(write);
        ++done;
        if (restoredFiles.size() >= SETTLE_BATCH)
            settle();
    };
    auto appendProblems = [&] {
        for (size_t i = 0; i < handled; ++i)
            if (writes[i].problem)
                problems.push_back(*writes[i].problem);
    };

    if (toWrite <= 1 || writerCount() == 1) {
        try {
            for (; handled < writes.size(); ++handled) {
                Write& write = writes[handled];
                if (write.item) {
                    report(write);
                    writeOne(store, write, progress, &restoredFiles);
                }
                finish(write);
            }
            settle();
        } catch (...) {
            try {
                settle();
            } catch (...) {
            }
            appendProblems();
            throw;
        }
        appendProblems();
        return;
    }

    SnapshotWorkers workers(std::min<unsigned>(writerCount(), static_cast<unsigned>(toWrite)),
                            "Restore worker");
    std::vector<bool> finished(writes.size(), false);
    auto collected = [&](const std::vector<SnapshotWorkers::Finished>& list) {
        for (const SnapshotWorkers::Finished& one : list) {
            Write& write = writes[one.ticket];
            finished[one.ticket] = true;
            finish(write);
            if (one.failure)
                std::rethrow_exception(one.failure);
        }
    };
    try {
        for (size_t next = 0; next < writes.size(); ++next) {
            Write& write = writes[next];
            if (!write.item) {
                finished[next] = true;
                finish(write);
                continue;
            }
            collected(workers.collect(0));
            while (!workers.hasRoom())
                collected(workers.collect(-1));
            report(write);
            RestoredFileBatch* into = &restoredFiles;
            workers.submit(next, [&store, &write, into] { writeOne(store, write, nullptr, into); });
        }
        while (workers.outstanding() > 0)
            collected(workers.collect(-1));
        settle();
    } catch (...) {
        // Whatever a worker finished before they all stopped is accounted for as it would have been.
        workers.stop();
        for (size_t i = 0; i < writes.size(); ++i)
            if (!finished[i] && writes[i].written) {
                finished[i] = true;
                try {
                    finish(writes[i]);
                } catch (...) {
                }
            }
        try {
            settle();
        } catch (...) {
        }
        for (size_t i = 0; i < writes.size(); ++i)
            if (finished[i] && writes[i].problem)
                problems.push_back(*writes[i].problem);
        throw;
    }
    handled = writes.size();
    appendProblems();
}

std::vector<RecoveredFilesProblem> RecoverFiles::run(ActivityAndProgressCallback* progress) {
    if (!pause)
        THROW_EXCEPTION(Exception("Assertion failed."));
    std::vector<RecoveredFilesProblem> problems = std::move(refused);
    refused.clear();
    // The quarantined chunks and the versions fetched for the restore leave the archive as the
    // restore goes; deleting their files does not hold up this thread, and the restore ends only
    // once they are deleted.
    DeferredFileDeletions deletions;
    PendingDownloads* pending = nullptr;
    try {
        FileArchiver& store = archive();
        pending = &store.getPendingDownloads();
        if (progress) {
            progress->activity(ActivityType::PREPARING_FOR_RESTORATION);
            progress->progressUnknown();
        }
        // The download work fetches them now rather than at its next period: it starts once the
        // first few are known and takes the others as they are added, and is told again at the
        // end in case it had caught up and ended its pass meanwhile.
        for (size_t start = 0; start < downloadItems.size(); start += DOWNLOADS_PER_REGISTRATION) {
            const size_t end = std::min(downloadItems.size(), start + DOWNLOADS_PER_REGISTRATION);
            std::vector<const WatchedFileVersionPair*> batch;
            batch.reserve(end - start);
            for (size_t i = start; i < end; ++i)
                batch.push_back(&downloadItems[i]);
            std::vector<PendingDownloads::StatusCell> cells = pending->addPendingVersions(batch, true);
            for (size_t i = start; i < end; ++i)
                downloadItems[i].downloadStatus = std::move(cells[i - start]);
            if (start == 0 && end < downloadItems.size())
                store.downloadSoon();
            Thread::checkInterrupted();
        }
        if (!downloadItems.empty())
            store.downloadSoon();
        const uint64_t total = localItems.size() + downloadItems.size();
        uint64_t done = 0;
        {
            // Every folder written to is recorded for the partial files in one go, not with the
            // first file of each.
            std::vector<FilePath> targets;
            targets.reserve(total);
            for (const std::vector<RecoverVersionsItem>* items : {&localItems, &downloadItems})
                for (const RecoverVersionsItem& item : *items)
                    targets.push_back(item.target);
            restoredFiles.expectDestinations(targets);
        }
        {
            std::vector<Write> writes;
            for (const RecoverVersionsItem& item : localItems)
                writes.push_back(Write{&item, std::nullopt, false});
            std::vector<RecoverVersionsItem> refetch;
            writeVersions(writes, problems, progress, done, total, [&](Write& write) {
                if (write.problem && dropDamagedLocalCopies(write.item->file, write.item->version)) {
                    write.problem.reset();
                    refetch.push_back(*write.item);
                }
            });
            done -= refetch.size();
            for (RecoverVersionsItem& item : refetch) {
                item.downloadStatus = pending->addPendingVersion(item, true);
                downloadItems.push_back(std::move(item));
                Thread::checkInterrupted();
            }
            if (!refetch.empty())
                store.downloadSoon();
        }
        localItems.clear();

        restoreDownloaded(problems, progress, done, total);
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(3, "The restore was cancelled");
    } catch (...) {
        if (pending)
            pending->clear();
        release();
        throw;
    }
    if (pending)
        pending->clear();
    release();
    return problems;
}

bool RecoverFiles::handOverReady(std::vector<bool>& handed, size_t& notHanded, DownloadedWrites& writes,
                                 bool chunksStillComing) {
    struct Ready {
        size_t index;
        int32_t status;
        VersionRows rows;
    };
    std::vector<Ready> ready;
    for (size_t i = 0; i < downloadItems.size(); ++i) {
        if (handed[i])
            continue;
        const RecoverVersionsItem& item = downloadItems[i];
        const int32_t status =
            item.downloadStatus ? item.downloadStatus->load() : PendingDownloads::STATUS_FAILED;
        if (status != PendingDownloads::STATUS_WAITING)
            ready.push_back(Ready{i, status, {}});
    }
    // The rows of the versions rebuilt, read a group at a time in one read transaction: one of
    // its own for each file cost a commit a file, and a short group keeps the database free for
    // the download work between groups.
    constexpr size_t ROWS_READ_AT_ONCE = 256;
    for (size_t first = 0; first < ready.size(); first += ROWS_READ_AT_ONCE) {
        const size_t last = std::min(ready.size(), first + ROWS_READ_AT_ONCE);
        Databases::TransactionScope reading = Databases::getMainDatabase().beginTransaction(false);
        for (size_t k = first; k < last; ++k)
            if (ready[k].status == PendingDownloads::STATUS_REBUILT)
                ready[k].rows = readVersionRows(downloadItems[ready[k].index].file);
        reading.close();
    }
    bool any = false;
    for (Ready& each : ready) {
        const size_t i = each.index;
        const RecoverVersionsItem& item = downloadItems[i];
        const int32_t status = each.status;
        // A file's status says rebuilt as soon as one of its versions is: an earlier version can
        // be rebuilt while the chunks of the one asked for are still on the way. The item waits
        // for them; only when none were left to fetch is a missing version an error.
        // Asked once: the answer decides both whether to wait and what to hand over, and the rows
        // read for it give the writer the version's record.
        VersionRows& rows = each.rows;
        std::optional<FilePath> aside;
        if (status == PendingDownloads::STATUS_REBUILT) {
            // A version rebuilt for this restore alone is written from where it was rebuilt.
            aside = archive().getPendingDownloads().rebuiltAside(item);
            if (aside && item.version < rows.versions.size() &&
                rows.versions[item.version].getVersionNumber() == item.version)
                rows.fileData[item.version] = aside->toUTF8();
            else
                aside.reset();
        }
        const bool local =
            status == PendingDownloads::STATUS_REBUILT && hasLocalVersionsUpTo(rows, item.version);
        if (status == PendingDownloads::STATUS_REBUILT && chunksStillComing && !local)
            continue;
        handed[i] = true;
        --notHanded;
        any = true;
        if (status != PendingDownloads::STATUS_REBUILT) {
            // A download that failed because every copy of a chunk failed its check says where.
            std::string why = archive().getPendingDownloads().failureOf(item.file.getRowId());
            writes.add(Write{nullptr,
                             RecoveredFilesProblem{item.file, item.version, RecoveredFilesProblem::OTHER,
                                                   why.empty() ? "Failed to rebuild file" : why},
                             false, i});
        } else if (!local) {
            LOG_WARNING("Expected item to be recoverable");
            writes.add(Write{
                nullptr,
                RecoveredFilesProblem{item.file, item.version, RecoveredFilesProblem::OTHER, "Logic error"},
                false, i});
        } else {
            // hasLocalVersionsUpTo found the rows numbered 0 up to the version, in order.
            if (aside)
                archive().getPendingDownloads().takeRebuiltAside(item);
            writes.add(Write{&item, std::nullopt, false, i, rows.versions[item.version],
                             std::move(rows.fileData[item.version]), aside.value_or(FilePath())});
        }
    }
    return any;
}

void RecoverFiles::restoreDownloaded(std::vector<RecoveredFilesProblem>& problems,
                                     ActivityAndProgressCallback* progress, uint64_t& done, uint64_t total) {
    FileArchiver& store = archive();
    PendingDownloads& pending = store.getPendingDownloads();
    const uint32_t pollMs = pollIntervalMs(downloadItems.size());
    std::vector<bool> handed(downloadItems.size(), false);
    size_t notHanded = downloadItems.size(), unfinished = downloadItems.size();
    DownloadedWrites writes(store, progress, done, total, restoredFiles);
    // Versions fetched for a restore do not stay in the local archive: once written (or not) and
    // their files in place on the disk, they leave it, in batches of hundreds in one transaction,
    // also when a cancel or a failure ends the run (which clears every request).
    std::vector<Write> settled;
    // A commit also places the files of writes that have not ended on this thread yet; their
    // failures wait here for them.
    std::map<size_t, RecoveredFilesProblem> notPlaced;
    auto settledSince = std::chrono::steady_clock::now();
    // A batch's files take their places (flushed, renamed, their folders flushed) on a thread of
    // their own while this one goes on rebuilding and handing over; one batch at a time. Its
    // writes are told done, their problems kept and their versions cleared from the archive only
    // once the move has ended, so nothing is reported restored before it is on the disk.
    struct Placing {
        std::vector<Write> writes;
        std::future<std::vector<RestoredFileBatch::Failure>> failures;
    };
    std::optional<Placing> placing;
    // Accounts for the batch being placed once its move has ended; with wait, waits for it.
    auto accountPlaced = [&](bool wait) {
        if (!placing)
            return;
        if (!wait && placing->failures.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        Placing placed = std::move(*placing);
        placing.reset();
        const std::vector<RestoredFileBatch::Failure> failures = placed.failures.get();
        // The move took every partial file added before it began, also those of writes that
        // reached this thread while it ran (settled now) or have not yet.
        std::map<size_t, Write*> byPosition;
        for (Write& write : placed.writes)
            byPosition[write.position] = &write;
        for (Write& write : settled)
            byPosition[write.position] = &write;
        for (const RestoredFileBatch::Failure& failure : failures) {
            if (auto found = byPosition.find(failure.tag); found != byPosition.end())
                found->second->problem = failure.problem;
            else
                notPlaced[failure.tag] = failure.problem;
        }
        Databases::TransactionScope transaction = Databases::getMainDatabase().beginTransaction(false);
        for (const Write& write : placed.writes) {
            if (write.item)
                write.item->file.clearRestoredFiles();
            if (!write.aside.empty())
                Databases::getMainDatabase().addPostCommitHook(new FileDeletionDBPostCommitHook(write.aside));
        }
        transaction.close();
        for (Write& write : placed.writes) {
            if (write.problem)
                problems.push_back(*write.problem);
            pending.removePendingVersion(downloadItems[write.position]);
            ++done;
            --unfinished;
        }
        reportProgress(progress, done, total);
    };
    auto settle = [&] {
        accountPlaced(true);
        if (settled.empty())
            return;
        RestoredFileBatch& batch = restoredFiles;
        placing = Placing{std::move(settled), Platform::runAside([&batch] { return batch.commit(); })};
        settled.clear();
    };
    auto settleAll = [&] {
        settle();
        accountPlaced(true);
    };
    // A batch due is placed once the one before it has ended, without waiting for it here: the
    // workers go on writing meanwhile, and what ends in between goes with the next batch.
    auto settleWhenDue = [&] {
        if (settled.empty())
            return;
        accountPlaced(false);
        if (placing)
            return;
        if (settled.size() >= SETTLE_BATCH || settled.size() >= unfinished ||
            std::chrono::steady_clock::now() - settledSince >= std::chrono::milliseconds(SETTLE_WAIT_MS))
            settle();
    };
    auto finish = [&](std::vector<Write> ended) {
        if (!ended.empty() && settled.empty())
            settledSince = std::chrono::steady_clock::now();
        for (Write& write : ended) {
            if (auto found = notPlaced.find(write.position); found != notPlaced.end()) {
                write.problem = std::move(found->second);
                notPlaced.erase(found);
            }
            settled.push_back(std::move(write));
        }
        settleWhenDue();
    };
    try {
        while (unfinished > 0) {
            // Taken before the pass: what changes during it ends the wait after it at once.
            const uint64_t seen = pending.changeCount();
            bool handedAny = false;
            if (notHanded > 0) {
                const bool chunksStillComing = pending.hasPending();
                if (progress) {
                    progress->activity(ActivityType::RESTORING_FILES_TO_FOLDER);
                    progress->progress(ActivityProgress::of(done, total));
                }
                std::vector<FileReconstructionException> failures;
                const uint32_t limit = 30000;
                store.checkQuarantineFilesForRelease(failures, &limit, progress);
                for (const FileReconstructionException& failure : failures) {
                    const Version& version = failure.getVersion();
                    LOG_WARNING("Problem occurred reconstructing " + version.getFileUTF8() + ": " +
                                failure.getMessage());
                    problems.push_back(RecoveredFilesProblem{
                        version.getWatchedFile(), version.getVersionNumber(), RecoveredFilesProblem::OTHER,
                        failure.getMessageWithSystemText()});
                }
                Thread::checkInterrupted();
                handedAny = handOverReady(handed, notHanded, writes, chunksStillComing);
            }
            finish(writes.advance(0));
            accountPlaced(false);
            if (unfinished == 0)
                break;
            if (notHanded == 0) {
                // Everything is rebuilt or failed: what is left is to write it and place it.
                if (writes.empty())
                    settleAll();
                else
                    finish(writes.advance(-1));
                continue;
            }
            // A pass that handed something over may have stopped at its limit: the next one goes at
            // once. Otherwise the engine waits for the download work.
            if (handedAny)
                continue;
            if (writes.empty()) {
                // Nothing more is written until downloads arrive: what was written takes its place.
                settleAll();
                relayDownloadActivity(progress, done, total);
            }
            waitForDownloads(pending, pollMs, seen, writes, finish);
        }
        settleAll();
    } catch (...) {
        try {
            finish(writes.stop());
            settleAll();
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't clear the versions fetched for the restore", e);
        }
        throw;
    }
}

void RecoverFiles::waitForDownloads(PendingDownloads& pending, uint32_t pollMs, uint64_t seen,
                                    DownloadedWrites& writes,
                                    const std::function<void(std::vector<Write>)>& finish) {
    // The poll interval is the longest wait: a change that the download work or the rebuild makes
    // (chunks arrived or failed, a version's status set) ends it at once, so that those versions
    // are rebuilt and written without waiting out the interval. While writes run, the wait looks
    // at both in short slices, finishing the writes that end. The cancel is looked at between
    // slices.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
    while (std::chrono::steady_clock::now() < until) {
        if (!writes.empty()) {
            finish(writes.advance(WRITES_SLICE_MS));
            if (pending.changeCount() != seen)
                return;
        } else if (pending.waitForChange(seen, WAIT_SLICE_MS)) {
            return;
        }
        Thread::checkInterrupted();
    }
}

void RecoverFiles::relayDownloadActivity(ActivityAndProgressCallback* progress, uint64_t done,
                                         uint64_t total) {
    if (!progress)
        return;
    UserInterface* ui = services.userInterface;
    if (!ui) {
        RecoverFilesRequests* root = getRecoverFilesRequests();
        ui = root ? root->getUserInterface() : nullptr;
    }
    if (!ui)
        return;
    for (const Activity& current : ui->getActivityInProgress()) {
        if (current.id.type == ActivityType::WAITING_FOR_LOCATION) {
            // With the names of the locations awaited, when the download work knows them.
            progress->activityWithItem(ActivityType::WAITING_FOR_LOCATION, current.id.item);
            return;
        }
        if (current.id.type == ActivityType::DOWNLOADING_FILES) {
            progress->activity(ActivityType::DOWNLOADING_FILES);
            progress->progress(
                ActivityProgress::of(done, total, std::string(), current.progress.bytesPerSecond));
            return;
        }
    }
}

} // namespace Velmora
