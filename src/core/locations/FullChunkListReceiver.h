#pragma once
// What a backup location hands the version archive after it brought its stored-chunk records
// into line with what it really holds: the archive keeps the count of the user's data held by
// buddies in step, creates the records of versions that only the location knows, and refreshes
// the backup status of the files concerned. The file archiver implements it; the root object
// installs it once the archive is made. While none is installed the hand-over is skipped (the
// location's own records are already right).

#include "watch/Chunk.h"

#include <vector>

namespace Velmora {

class ActivityAndProgressCallback;
class BackupLocation;

class FullChunkListReceiver {
public:
    virtual ~FullChunkListReceiver() = default;
    // live: everything the location holds; found: those of them that had no record there before;
    // removed: the chunks whose records were dropped because the location no longer holds them.
    // The receiver may empty all three lists. progress may be null.
    virtual void receiveFullChunkList(std::vector<Chunk>& live, std::vector<Chunk>& found,
                                      std::vector<Chunk>& removed, BackupLocation& location,
                                      ActivityAndProgressCallback* progress) = 0;
};

// Null: none installed. The object must outlive its use.
void setFullChunkListReceiver(FullChunkListReceiver* receiver);
FullChunkListReceiver* getFullChunkListReceiver();

} // namespace Velmora
