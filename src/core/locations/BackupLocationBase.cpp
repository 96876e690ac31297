/*
 * Answers questions about a location's chunks from its database records and corrects those records
 * against what the location really holds. selectStoredFilesTable must run first, because the
 * record queries, the recording of new chunks and the reconciliation go through the store it
 * creates. A refresh takes the live list from the derived class through getLiveChunks, while an
 * external list comes in ready-made; both end in reconcileStoredFiles, which updates the records,
 * informs the archive and then sets the time and flags that isCacheRefreshDue and isInSync read.
 * Queued deletions are carried out by the derived class's own delete operations.
 */
#include "locations/BackupLocationBase.h"

#include "database/Database.h"
#include "database/MainDatabase.h"
#include "locations/FullChunkListReceiver.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"
#include "streams/Vectors.h"
#include "streams/crypto/AES.h"
#include "supernode/ActivityAndProgressCallback.h"
#include "supernode/LocalUser.h"
#include "supernode/UserOfflineMessages.h"
#include "watch/LargeDBCacheScope.h"

#include <map>

namespace Velmora {

namespace {

const char* const ELEMENT_NAME = "BackupLocation";
const char* const STORED_FILES_TABLE = "STOREDFILES";
const char* const STORED_FILES_TEMP_TABLE = "STOREDFILES_TEMP";

const char* digit(bool value) {
    return value ? "1" : "0";
}

} // namespace

BackupLocationBase::BackupLocationBase(bool synchroStatus) : synchroStatus(synchroStatus) {}

BackupLocationBase::~BackupLocationBase() = default;

// getType comes from the derived class, so the element tells a reader which kind of location to
// build before deSerialise is called on it.
void BackupLocationBase::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag(ELEMENT_NAME) << xmlw::attr("timeOfLastFullFilesList") << i64tos(timeOfLastFullFilesList)
      << xmlw::attr("type") << uitos(getType()) << xmlw::attr("synchroStatus") << digit(synchroStatus)
      << xmlw::attr("doCacheRefresh") << digit(doCacheRefresh) << xmlw::endtag();
}

bool BackupLocationBase::deSerialise(XmlReader* reader) {
    // The last argument makes this call consume the element, whereas readType passes false and
    // leaves it at the cursor, so that the type can be read first and the same element
    // deserialised afterwards.
    const XMLNodeOrElement* element = getXMLElement(reader, ELEMENT_NAME, true);
    if (!element || !element->hasAttribute("timeOfLastFullFilesList"))
        return false;
    timeOfLastFullFilesList = stoi64(element->getAttribute("timeOfLastFullFilesList"));
    synchroStatus = !element->hasAttribute("synchroStatus") || element->getAttribute("synchroStatus") == "1";
    if (element->hasAttribute("doCacheRefresh"))
        doCacheRefresh = element->getAttribute("doCacheRefresh") == "1";
    return true;
}

bool BackupLocationBase::readType(XmlReader* reader, uint32_t& type) {
    const XMLNodeOrElement* element = getXMLElement(reader, ELEMENT_NAME, false);
    if (!element)
        return false;
    const std::string text = element->getAttribute("type");
    if (text.empty())
        THROW_EXCEPTION(InvalidArgException("type field not set!"));
    type = stoui(text);
    return true;
}

// The paused flag is tested first, so a paused location is not even asked whether it is connected.
bool BackupLocationBase::isAvailable() {
    return !paused && isConnected();
}

// An explicit request wins over the age of the last list. It stays set until a reconciliation has
// run to its end, so a refresh that fails remains due.
bool BackupLocationBase::isCacheRefreshDue() {
    if (doCacheRefresh)
        return true;
    return TimeStamp(timeOfLastFullFilesList).isOutOfDateMs(getCacheRefreshTimeoutMs());
}

void BackupLocationBase::deSerialisedFromSuperNode() {
    timeOfLastFullFilesList = 0;
    doCacheRefresh = true;
    synchroStatus = false;
}

// Asks the virtual getUniqueID, so the derived object must already know its id when this is
// called. Binding again replaces the store object: a reference obtained earlier from
// getStoredChunks must not be used afterwards.
void BackupLocationBase::selectStoredFilesTable(bool temporary) {
    const std::string table = temporary ? STORED_FILES_TEMP_TABLE : STORED_FILES_TABLE;
    const UniqueID id = getUniqueID();
    if (id.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    storedChunks = std::make_unique<LocationWatchedVersionStore>(id.toString(), table);
}

const LocationWatchedVersionStore& BackupLocationBase::getStoredChunks() const {
    if (!storedChunks)
        THROW_EXCEPTION(Exception("Assertion failed."));
    return *storedChunks;
}

void BackupLocationBase::listStoredChunks(std::vector<Chunk>& chunks, ProgressCallback* progress) {
    getStoredChunks().getChunks(chunks, nullptr, progress);
}

uint64_t BackupLocationBase::getStoredChunksSize(uint32_t& count) {
    return static_cast<uint64_t>(getStoredChunks().getStoredChunksSize(count));
}

bool BackupLocationBase::hasChunk(const Chunk& chunk) {
    return getStoredChunks().hasChunk(chunk);
}

// Loads the run's records and tests whether there are any, so one chunk of one version is enough
// for true.
bool BackupLocationBase::hasChunksOfFile(const WatchedFileRun& run) {
    std::vector<Chunk> chunks;
    getStoredChunks().getChunksOfWatchedFile(run, chunks);
    return !chunks.empty();
}

void BackupLocationBase::removeAllChunkRecords() {
    getStoredChunks().deleteAll();
}

void BackupLocationBase::removeFileRecords(const WatchedFileRun& run) {
    getStoredChunks().deleteChunksOfWatchedFile(run);
}

void BackupLocationBase::removeChunkRecord(const Chunk& chunk) {
    getStoredChunks().deleteChunk(chunk);
}

// Groups the records by encrypted path and then by version, and decrypts each path once per group.
// For example, a path with 3 of 4 chunks of one version and 2 of 2 of another gives chunksHeld 5
// and chunksTotal 6, which the front end shows as 83%. A version with no chunk here adds nothing
// to the total.
void BackupLocationBase::listFiles(std::vector<ListFilesItem>& items, ProgressCallback* progress) {
    std::vector<Chunk> chunks;
    listStoredChunks(chunks, progress);

    // Runs of one path fall into one group: the path, not the run, is what the user sees.
    std::map<std::string, std::map<WatchedVersionID, std::vector<const Chunk*>>> groups;
    // The groups point into the chunks vector, which must therefore stay unchanged until the loop
    // below is done.
    for (const Chunk& chunk : chunks)
        groups[chunk.id.run.path.toString()][chunk.id].push_back(&chunk);

    const std::string key = getLocalUser().getFilenameKey();
    const uint64_t total = groups.size();
    uint64_t visited = 0;
    for (const auto& [encryptedPath, versions] : groups) {
        // True for the first path and then for every hundredth, which keeps progress reports and
        // interruption checks cheap on long lists.
        if (visited % 100 == 0) {
            if (progress)
                progress->progress(ActivityProgress{"", visited, total, -1, -1, false});
            Thread::checkInterrupted();
        }
        ++visited;
        ListFilesItem item;
        item.path = Cryptography::decryptFilePath(encryptedPath, key);
        for (const auto& [version, versionChunks] : versions) {
            // Every chunk of a version carries the version's full chunk count, so it is taken from
            // one of them and added once per version, not once per chunk.
            item.chunksTotal += versionChunks.front()->maxChunks;
            for (const Chunk* chunk : versionChunks) {
                ++item.chunksHeld;
                item.bytesStored += chunk->chunkSize;
            }
        }
        items.push_back(std::move(item));
    }
}

void BackupLocationBase::recordStoredChunks(const std::vector<Chunk>& chunks,
                                            const std::vector<FilePath>& paths) {
    if (chunks.size() != paths.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    const LocationWatchedVersionStore& store = getStoredChunks();
    Databases::Database& db = Databases::getMainDatabase();
    // Read before beginTransaction, since afterwards the answer would be true in any case. When a
    // caller already has a transaction open, a failure here is only passed on and the rollback is
    // left to that caller.
    const bool outermost = !db.isInTransaction();
    Databases::TransactionScope transaction = db.beginTransaction(false);
    try {
        for (size_t i = 0; i < chunks.size(); ++i) {
            const ActualFile file{paths[i], 0};
            store.putChunk(chunks[i], &file);
        }
    } catch (...) {
        // All the batch or none of it: the caller reports the batch as not stored.
        if (outermost)
            db.setRollbackOnly();
        throw;
    }
    transaction.close();
}

void BackupLocationBase::refreshFullFilesList(ActivityAndProgressCallback* progress) {
    if (progress) {
        progress->activityWithItem(ActivityType::DOWNLOADING_FILE_LIST, getName());
        progress->progressUnknown();
    }
    std::vector<Chunk> chunks;
    std::vector<FilePath> paths;
    // The location is asked before any record is touched: if this throws, the records, the time of
    // the last list and the flags stay as they were.
    getLiveChunks(chunks, paths, progress);
    reconcileStoredFiles(chunks, paths, progress);
}

void BackupLocationBase::applyExternalChunkList(const std::vector<Chunk>& chunks) {
    if (requiresPathInformation())
        THROW_EXCEPTION(
            InvalidArgException("This location doesn't support applying an external chunk list as "
                                "it requires path information to be stored"));
    // reconcileStoredFiles takes its lists by non-const reference, hence the copy. The empty paths
    // give it the equal lengths it insists on.
    std::vector<Chunk> live = chunks;
    std::vector<FilePath> paths(live.size());
    reconcileStoredFiles(live, paths, nullptr);
}

// Loads the records into a map and strikes out each one that the live list confirms; what is left
// over has vanished from the location. With A, B and C recorded and B, C and D live, D is recorded
// and reported as found, B and C are struck out, and A is deleted and reported as removed.
void BackupLocationBase::reconcileStoredFiles(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                                              ActivityAndProgressCallback* progress) {
    if (progress) {
        progress->activityWithItem(ActivityType::REBUILDING_FILE_LIST_STEP_1, getName());
        progress->progressUnknown();
    }
    // Every record of the location is read and many are written, and the archive then looks up
    // the versions of all of them: the whole run, hand-over included, uses the large page cache.
    LargeDBCacheScope largeCache;
    if (chunks.size() != paths.size())
        THROW_EXCEPTION(InvalidArgException("Expected vector sizes to match"));

    const LocationWatchedVersionStore& store = getStoredChunks();
    std::map<Chunk, ActualFile> recorded;
    {
        std::vector<Chunk> recordedChunks;
        std::vector<ActualFile> recordedFiles;
        store.getChunks(recordedChunks, &recordedFiles);
        if (recordedChunks.size() != recordedFiles.size())
            THROW_EXCEPTION(Exception("Assertion failed."));
        for (size_t i = 0; i < recordedChunks.size(); ++i)
            recorded.emplace(std::move(recordedChunks[i]), std::move(recordedFiles[i]));
    }

    const UniqueID me = getLocalUser().getUniqueID();
    std::vector<Chunk> found;
    std::vector<Chunk> removed;
    Databases::Database& db = Databases::getMainDatabase();
    const bool outermost = !db.isInTransaction();
    {
        Databases::TransactionScope transaction = db.beginTransaction(false);
        try {
            for (size_t i = 0; i < chunks.size(); ++i) {
                const Chunk& chunk = chunks[i];
                // A chunk of another owner means the list cannot be this user's. The whole run is
                // given up, because going on would record foreign chunks and drop the user's own
                // as vanished.
                if (chunk.id.run.owner != me)
                    THROW_EXCEPTION(Exception("Failed to decode receieved watched files list"));
                const ActualFile live{paths[i], 0};
                auto entry = recorded.find(chunk);
                if (entry == recorded.end()) {
                    store.putChunk(chunk, &live);
                    found.push_back(chunk);
                } else {
                    // The chunk is known but its file has moved. Only the record is rewritten; the
                    // chunk is not added to found, as it is not new to the location.
                    if (!entry->second.path.equalsLiteral(paths[i])) {
                        LOG_DEBUG(4,
                                  "Existing chunk found on buddy with different to expected path - updating");
                        store.putChunk(chunk, &live);
                    }
                    recorded.erase(entry);
                }
                if (i % 100 == 0)
                    Thread::checkInterrupted();
            }
            size_t dropped = 0;
            // Must come after the loop over the live chunks has finished, since until then
            // recorded still contains chunks that are merely not yet confirmed.
            for (const auto& [chunk, file] : recorded) {
                if (dropped++ % 100 == 0)
                    Thread::checkInterrupted();
                store.deleteChunk(chunk);
                removed.push_back(chunk);
            }
        } catch (...) {
            // Half a reconciliation would leave chunks recorded that the archive was never told
            // were new; the next refresh starts again from the records as they were.
            if (outermost)
                db.setRollbackOnly();
            throw;
        }
        // The transaction scope is closed before the archive is told, so the receiver is called
        // with the record changes complete and outside this scope.
        transaction.close();
    }

    LOG_DEBUG(3, "Passing chunks to archiver");
    if (FullChunkListReceiver* receiver = getFullChunkListReceiver())
        receiver->receiveFullChunkList(chunks, found, removed, *this, progress);
    LOG_DEBUG(3, "Done passing chunks to archiver");

    // Set last, so that an exception from the records or from the receiver leaves the location's
    // earlier time and sync state in place.
    timeOfLastFullFilesList = TimeStamp().getTicks();
    doCacheRefresh = false;
    synchroStatus = true;
}

// Works on its own list of the messages, so removing them from the outbox does not disturb the
// loop. As a message is removed only after its deletion returned, a deletion can be carried out
// again if the removal itself fails, and the delete operations have to cope with chunks that are
// already gone.
void BackupLocationBase::sendOfflineMessages() {
    OfflineMessageCollectionBase& outbox = getUserOfflineMessages();
    const UniqueID id = getUniqueID();
    std::vector<OfflineMessage> messages;
    outbox.getForDestination(id, messages);
    if (messages.empty())
        return;
    LOG_DEBUG(3, "Sending " + std::to_string(messages.size()) + " offline messages");
    const UniqueID me = getLocalUser().getUniqueID();
    for (const OfflineMessage& message : messages) {
        // Messages that do not match, like those of an unknown type below, are logged and still
        // removed; kept, they would come back on every call.
        if (message.source != me || message.destination != id) {
            LOG_WARNING("Incorrect source or destination");
        } else if (message.message == OFFLINE_DELETE_FILES) {
            std::vector<WatchedFileRun> runs;
            deserialiseVector(message.data.str(), runs);
            deleteFiles(runs, nullptr);
        } else if (message.message == OFFLINE_DELETE_ALL_CHUNKS) {
            deleteAllChunks();
        } else if (message.message == OFFLINE_DELETE_CHUNKS) {
            std::vector<Chunk> chunks;
            deserialiseVector(message.data.str(), chunks);
            deleteChunks(chunks, nullptr);
        } else {
            LOG_WARNING("Unknown message type");
        }
        outbox.remove(message);
    }
    LOG_DEBUG(3, "Finished Sending offline messages");
}

void BackupLocationBaseChunksOnly::getLiveChunks(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                                                 ProgressCallback* progress) {
    listLiveChunks(chunks, progress);
    // The new elements are empty paths, which brings both lists to the same length: 3 chunks
    // listed into empty vectors give 3 empty paths.
    paths.resize(chunks.size());
}

} // namespace Velmora
