#pragma once
// The counts and sizes that the main window shows: the watched files and how well they are backed
// up, the user's data here and elsewhere and the other users' data here. Written as one empty
// element "StatusInfo"; never read back.

#include "runtime/Serialisable.h"

#include <cstdint>

namespace Velmora {

class StatusInfo : public Serialisable {
public:
    int64_t totalBeingWatched = 0;   // original bytes of the watched files' versions; -1 in quick mode
    int64_t diskSpaceMyComputer = 0; // this user's stored version data here; -1 in quick mode
    int64_t totalSpaceUsed = 0;      // spaceUsedByBuddies + diskSpaceMyComputer; -1 in quick mode
    int64_t diskSpaceBuddies = 0;    // this user's data at other locations
    int64_t spaceUsedByBuddies = 0;  // other users' data here
    uint32_t totalFilesBeingWatched = 0;
    uint32_t totalFilesFullyBackedUp = 0;
    uint32_t totalFilesMinimallyBackedUp = 0;
    uint64_t totalBackupAllowance = 0; // bytes; not written
    uint64_t totalSharedSpace = 0;     // bytes; not written

    void serialise(xmlw::XmlStream& x) const override;
    bool deSerialise(XmlReader*) override { return false; }
};

} // namespace Velmora
