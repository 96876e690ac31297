#pragma once
// What the backup locations ask of the ping thread: test a location again soon, so that one whose
// storage just failed is marked unreachable (or found again) without waiting for its next period.
// The ping thread implements it and installs itself when it starts; until then requests are
// dropped.

#include "runtime/UniqueID.h"

namespace Velmora {

class PingRequests {
public:
    virtual ~PingRequests() = default;
    // Pings the location or buddy of that id soon.
    virtual void schedulePing(const UniqueID& id) = 0;
    // The location of that id has left the list of locations and is about to be destroyed:
    // returns once no ping holds it any more. What pings nothing itself holds nothing.
    virtual void waitForPingsOf(const UniqueID& /*id*/) {}
};

// Null: no ping thread (requests do nothing). The object must outlive its use.
void setPingRequests(PingRequests* requests);
void schedulePing(const UniqueID& id);
void waitForPingsOf(const UniqueID& id);

} // namespace Velmora
