#pragma once
// What the program knows of one peer: its addresses, key, id, e-mail, versions and space figures,
// read and written as one "RemoteObjectDetails" element (in saved files and the central server's
// replies).

#include "network/PeerAddresses.h"
#include "runtime/Serialisable.h"
#include "runtime/UniqueID.h"

#include <cstdint>
#include <string>

namespace Velmora {

class RemoteObjectDetails : public Serialisable {
public:
    // Every address the placeholder "0.0.0.0:0", this program's versions, connection type 1.
    RemoteObjectDetails();

    void serialise(xmlw::XmlStream& x) const override;
    // False (nothing consumed) when the cursor is not at the element, or after consuming it when
    // a required attribute is missing; fields read before that keep their new values. A
    // malformed address or id raises InvalidArgException.
    bool deSerialise(XmlReader* reader) override;

    // Kept without CR and LF characters.
    void setPublicKey(const std::string& key);
    std::string getPublicKey() const { return publicKey; }

    IPAddressMultiplePorts address;
    IPAddressesAndPorts localAddress;
    IPAddressAndPort rdhpServerAddress;
    IPAddressAndPort rdhpClientAddress;
    UniqueID id;
    std::string email;
    std::string softwareVersion;
    std::string protocolVersion;
    uint32_t freeSharedSpace = 0;
    uint32_t totalSharedSpace = 0;
    uint32_t freeBackupAllowance = 0;
    uint32_t totalBackupAllowance = 0;
    std::string spareField1;
    std::string spareField2;
    int32_t connectionType = 1;

private:
    std::string publicKey;
};

} // namespace Velmora
