#pragma once
// Drives for the export and import tests: a buddy's export folder written as the buddy's program
// writes it (a disk location of the buddy with the buddy's own signed chunk files and index), the
// import's account answers, and the shared space that bounds what may be imported.

#include "support/KillChild.h"
#include "backup/ImportBackups.h"
#include "backup/ImportExportLocation.h"
#include "database/DBSession.h"
#include "database/Database.h"
#include "database/SQLiteDatabase.h"
#include "locations/IndexStorageUsingDB.h"
#include "streams/CopyStream.h"
#include "streams/MemoryStreams.h"
#include "streams/Streams.h"
#include "supernode/SpaceAllowances.h"
#include "supernode/UserKeys.h"
#include "watch/Chunk.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Velmora::Testing {

// The shared space lent to buddies, in MB, for the life of the object.
class SharedSpace : public SpaceAllowances {
public:
    explicit SharedSpace(uint32_t sharedMb) : sharedMb(sharedMb) { globalSpaceAllowances = this; }
    ~SharedSpace() override { globalSpaceAllowances = nullptr; }
    uint32_t getTotalBackupAllowance() const override { return 1024; }
    uint32_t getTotalSharedSpace() const override { return sharedMb; }
    uint32_t sharedMb;
};

// The user's answers about buddies: who is allowed and whose keys are known.
class TestImportAccount : public ImportAccount {
public:
    bool isBuddyAllowed(const UniqueID& buddy) override { return allowed.count(buddy.toString()) != 0; }
    std::string getBuddyPublicKey(const UniqueID& buddy) override {
        auto found = keys.find(buddy.toString());
        if (found == keys.end())
            THROW_EXCEPTION(InvalidArgException("Couldn't get public key for user " + buddy.toString()));
        return found->second;
    }
    std::set<std::string> allowed;
    std::map<std::string, std::string> keys;
};

// A chunk of a one-chunk version of `size` bytes of the owner's file `name`, and the chunk file
// that the owner's program stores for it, signed with `keys` (the owner's, unless a test forges).
struct ForeignChunk {
    Chunk chunk;
    std::string file;
};

inline ForeignChunk foreignChunk(const std::string& owner, const std::string& name, uint32_t size,
                                 const UserKeys& keys, const std::filesystem::path& scratch) {
    const WatchedVersionID id(
        WatchedFileRun(UniqueID(owner), FilePathEncrypted("/home/" + owner + "/" + name), TimeStamp(1000)), 0,
        TimeStamp(2000), size, "\1\2\3\4", "\5\6\7\10", size);
    ForeignChunk out{Chunk(id, 0, 1, size), std::string()};
    std::mt19937 generator(static_cast<uint32_t>(std::hash<std::string>()(owner + name)));
    std::string plain(size, '\0');
    for (char& c : plain)
        c = static_cast<char>(generator());
    std::filesystem::create_directories(scratch);
    const std::filesystem::path stored = scratch / (owner + "_" + name);
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << plain;
    std::unique_ptr<InputStream> encoded = out.chunk.openEncodedStream(FilePath(stored.string()), keys);
    MemoryOutputStream sink(&out.file);
    copyStream(*encoded, sink);
    return out;
}

// The owner's export folder: a disk location of the owner holding the chunks, each a chunk file
// of the location with its index row.
inline std::unique_ptr<ImportExportLocation> exportFolderOf(const std::string& owner, const FilePath& folder,
                                                            const std::vector<ForeignChunk>& chunks) {
    auto location = std::make_unique<ImportExportLocation>(ImportExportLocation::EXPORT_NAME,
                                                           BACKUP_LOCATION_EXPORT_MINE, owner, folder, false);
    std::vector<std::unique_ptr<MemoryInputStream>> streams;
    std::vector<InputStream*> raw;
    std::vector<Chunk> records;
    for (const ForeignChunk& chunk : chunks) {
        streams.push_back(std::make_unique<MemoryInputStream>(chunk.file));
        raw.push_back(streams.back().get());
        records.push_back(chunk.chunk);
    }
    if (!raw.empty())
        location->addIndexEntries(records, location->writeBackupFiles(raw, nullptr));
    return location;
}

// Adds rows to a location's index as they stand, whatever they hold.
inline void addIndexRows(const FilePath& folder,
                         const std::vector<std::pair<std::string, std::string>>& rows) {
    Databases::Database database(new Databases::SQLiteDatabase(folder / L"index.db"),
                                 PoolLimits{0, POOL_UNLIMITED, 1, 0, 10000, 0});
    Databases::DBSession session = database.getSession();
    for (const auto& [key, path] : rows) {
        auto statement = session.getOrPrepareStatement(
            "ROWADD", "insert or replace into chunks (chunk, path) values (?, ?)");
        statement.bindString(1, key);
        statement.bindString(2, path);
        statement.executeQuery();
    }
    session.close();
}

} // namespace Velmora::Testing
