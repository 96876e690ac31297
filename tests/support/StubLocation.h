/*
 * Lets tests drive code that talks to backup locations without a network or a real store behind
 * it. Calls arrive through the BackupLocation interface and get fixed answers from StubLocation; a
 * class derived from StoredChunksLocation binds its records first, and then the chunk questions it
 * overrides are answered from the database. LocationMap finds each location by the id the location
 * itself reports and keeps plain pointers, so a location has to stay alive as long as it is
 * listed.
 */
#pragma once
// What the tests' backup locations share: StubLocation answers every call of a location that is
// reachable, in sync, holds nothing and sends nothing, so that a test's location overrides only what
// its test looks at; StoredChunksLocation adds real stored-chunk records in STOREDFILES; LocationMap
// is a directory of locations, in id order.

#include "locations/BackupLocation.h"
#include "locations/LocationDirectory.h"
#include "watch/WatchedVersionStore.h"

#include <map>
#include <string>
#include <vector>

namespace Velmora::Testing {

// Keeps no state, so no call changes a later answer: isPaused is still false after pause, and
// isConnected is true without connect.
class StubLocation : public BackupLocation {
public:
    void serialise(xmlw::XmlStream&) const override {}
    bool deSerialise(XmlReader*) override { return false; }
    bool isAvailable() override { return true; }
    bool isConnecting(int32_t*) override { return false; }
    bool isConnected() override { return true; }
    void connect() override {}
    bool isFullSyncMode() override { return false; }
    void listStoredChunks(std::vector<Chunk>&, ProgressCallback*) override {}
    void listFiles(std::vector<ListFilesItem>&, ProgressCallback*) override {}
    // The count is an output the caller reads together with the size, so it is set to 0 here too
    // and not left as the caller had it.
    uint64_t getStoredChunksSize(uint32_t& count) override {
        count = 0;
        return 0;
    }
    void deleteFiles(const std::vector<WatchedFileRun>&, ProgressCallback*) override {}
    void deleteChunks(const std::vector<Chunk>&, ProgressCallback*) override {}
    void deleteAllChunks() override {}
    void deleteStorage() override {}
    // The result lists the chunks the location took, so the empty list reports that nothing was
    // backed up.
    std::vector<Chunk> backupChunks(const std::vector<Chunk>&, ChunkTransferProgress*) override { return {}; }
    void getMaxSendLimits(uint32_t& bytes, uint32_t& chunks) override { bytes = chunks = 0; }
    void getPingTimeouts(uint64_t& onlineMs, uint64_t& offlineMaxMs) override {
        onlineMs = offlineMaxMs = 1000;
    }
    // One result for each chunk asked for: three chunks give three times CHUNK_NOT_HELD, no chunks
    // give an empty list.
    std::vector<int32_t> recoverChunks(const std::vector<Chunk>& chunks, const std::vector<FilePath>&,
                                       ChunkTransferProgress*) override {
        return std::vector<int32_t>(chunks.size(), CHUNK_NOT_HELD);
    }
    bool hasChunk(const Chunk&) override { return false; }
    bool hasChunksOfFile(const WatchedFileRun&) override { return false; }
    uint64_t getFreeSpace() override { return 0; }
    void refreshFullFilesList(ActivityAndProgressCallback*) override {}
    void applyExternalChunkList(const std::vector<Chunk>&) override {}
    // isCacheRefreshDue is a fixed answer too and is not worked out from this time, so the zero
    // here does not make a refresh due.
    TimeStamp getTimeOfLastFullFilesList() override { return TimeStamp(0); }
    bool isCacheRefreshDue() override { return false; }
    bool isInSync() override { return true; }
    void setDoCacheRefresh() override {}
    void removeAllChunkRecords() override {}
    void removeFileRecords(const WatchedFileRun&) override {}
    void removeChunkRecord(const Chunk&) override {}
    void sendOfflineMessages() override {}
    void pause() override {}
    bool isPaused() override { return false; }
    void resume() override {}
    void deSerialisedFromSuperNode() override {}
    int32_t getNetworkLocality() override { return NETWORK_LOCALITY_LOCAL_DISK; }
};

// Answers the questions about its stored-chunk records from real rows of STOREDFILES (in the main
// database of the test) under the id given to bindRecords, as every location does.
class StoredChunksLocation : public StubLocation {
public:
    void listStoredChunks(std::vector<Chunk>& chunks, ProgressCallback* progress) override {
        records.getChunks(chunks, nullptr, progress);
    }
    // The store sets count itself; only its total is converted to the type the interface returns.
    uint64_t getStoredChunksSize(uint32_t& count) override {
        return static_cast<uint64_t>(records.getStoredChunksSize(count));
    }
    bool hasChunk(const Chunk& chunk) override { return records.hasChunk(chunk); }
    void removeAllChunkRecords() override { records.deleteAll(); }
    void removeFileRecords(const WatchedFileRun& run) override { records.deleteChunksOfWatchedFile(run); }
    void removeChunkRecord(const Chunk& chunk) override { records.deleteChunk(chunk); }

    // Records a chunk as held here.
    void hold(const Chunk& chunk) { records.putChunk(chunk); }

protected:
    // To be called by the derived class before any call that uses the records: it replaces the
    // default-constructed store with one for the rows under this id.
    void bindRecords(const UniqueID& id) {
        records = LocationWatchedVersionStore(id.toString(), "STOREDFILES");
    }

    // Not tied to an id until bindRecords has run.
    LocationWatchedVersionStore records;
};

// Does not own its locations: nothing is deleted on remove or at the end.
class LocationMap : public LocationDirectory {
public:
    // A second location with the same id takes the place of the first.
    void add(BackupLocation* location) { locations[location->getUniqueID()] = location; }
    // Erases by id, not by pointer, and asks the location for it, so the object must still exist;
    // an id that is not listed changes nothing.
    void remove(BackupLocation* location) { locations.erase(location->getUniqueID()); }

    BackupLocation* getLocation(const UniqueID& id) override {
        auto found = locations.find(id);
        return found == locations.end() ? nullptr : found->second;
    }
    // Appends to the list without clearing it, so entries the caller already has stay in front.
    void getBackupLocations(std::vector<BackupLocation*>& out) override {
        for (auto& entry : locations)
            out.push_back(entry.second);
    }
    // The mode is asked anew on each call, so a location that changes it is picked up without
    // being added again.
    void getFullSyncLocations(std::vector<BackupLocation*>& out) override {
        for (auto& entry : locations)
            if (entry.second->isFullSyncMode())
                out.push_back(entry.second);
    }

private:
    std::map<UniqueID, BackupLocation*> locations;
};

} // namespace Velmora::Testing
