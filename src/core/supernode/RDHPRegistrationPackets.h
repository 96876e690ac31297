#pragma once
// What the central-server client needs of the RDHP transport while it registers an RDHP address:
// the recurring work that sends the registration datagrams (the user's id and the token) to the
// server's registration port, and the switch that stops it. The RDHP servers implement it once
// they exist; until then a registration is only the server call.

#include "runtime/UniqueID.h"
#include "streams/Bytes.h"

namespace Velmora {

class Work;

class RDHPRegistrationPackets {
public:
    virtual ~RDHPRegistrationPackets() = default;
    // A new work owned by the work manager once registered.
    virtual Work* createRegistrationPacketWork(const UniqueID& user, bool client, const bytes& token) = 0;
    // The work sends nothing more.
    virtual void deactivate(Work* work) = 0;
};

// Null: no RDHP transport. The object must outlive its use.
void setRDHPRegistrationPackets(RDHPRegistrationPackets* packets);
RDHPRegistrationPackets* getRDHPRegistrationPackets();

} // namespace Velmora
