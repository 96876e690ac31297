#pragma once
// Deleting the records of chunks that buddies stored here, and then their files. The rows go 200
// to a transaction, so that deleting a blocked buddy's whole store never holds the database for
// long; the files go only once every batch is done and, inside a caller's transaction, only once
// that transaction has committed, so that a rolled-back deletion never leaves a row whose file is
// gone. Each file's stored size is taken from the total of other users' data held here.

#include "watch/Chunk.h"
#include "watch/WatchedVersionStore.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Velmora {

namespace Databases {
class Database;
}

inline constexpr size_t RECEIVED_CHUNK_DELETION_BATCH = 200;

// Deletes the file once the calling thread's transaction on the database has committed, or at
// once when it has none; a failure is only logged.
void deleteFileAfterCommit(Databases::Database& database, const FilePath& file);

// deleteRow deletes one chunk's row on the calling thread's session; releaseBytes takes a deleted
// file's size from the total. A database failure in a batch passes out: the earlier batches stay
// deleted and no file is touched yet. A file that cannot be deleted is only logged.
void deleteReceivedChunkRecords(Databases::Database& database, const std::vector<Chunk>& chunks,
                                const std::vector<ActualFile>& files,
                                const std::function<void(const Chunk&)>& deleteRow,
                                const std::function<void(uint64_t)>& releaseBytes);

} // namespace Velmora
