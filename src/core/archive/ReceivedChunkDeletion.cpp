/*
 * Takes records of stored chunks out of the database in batches and then removes the files behind
 * them. The row deletion and the size accounting are the caller's callbacks, so only the order of
 * the steps is fixed here.
 */
#include "archive/ReceivedChunkDeletion.h"

#include "database/Database.h"
#include "database/FileDeletionDBPostCommitHook.h"
#include "platform/Utilities.h"

#include <algorithm>

namespace Velmora {

void deleteFileAfterCommit(Databases::Database& database, const FilePath& file) {
    if (database.isInTransaction())
        database.addPostCommitHook(new FileDeletionDBPostCommitHook(file));
    else
        tryDeleteFile(file);
}

void deleteReceivedChunkRecords(Databases::Database& database, const std::vector<Chunk>& chunks,
                                const std::vector<ActualFile>& files,
                                const std::function<void(const Chunk&)>& deleteRow,
                                const std::function<void(uint64_t)>& releaseBytes) {
    for (size_t first = 0; first < chunks.size(); first += RECEIVED_CHUNK_DELETION_BATCH) {
        // The last batch may be short: 450 chunks give 0 to 200, 200 to 400 and 400 to 450.
        const size_t last = std::min(chunks.size(), first + RECEIVED_CHUNK_DELETION_BATCH);
        Databases::TransactionScope transaction = database.beginTransaction(false);
        for (size_t i = first; i < last; ++i)
            deleteRow(chunks[i]);
        transaction.close();
    }
    // Chunks and files are walked separately, so no index pairs them.
    for (const ActualFile& file : files) {
        deleteFileAfterCommit(database, file.path);
        releaseBytes(file.size);
    }
}

} // namespace Velmora
