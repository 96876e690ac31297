/*
 * Turns a peer's record into one XML element, with a field per attribute, and reads it back.
 * serialise writes every attribute, while deSerialise insists on some and treats the rest as
 * optional, so the attribute names in the two must stay the same. The public key goes through
 * setPublicKey on reading too, which keeps it on a single line. Nothing here locks; RemoteObject
 * guards its own record with a mutex.
 */
#include "network/RemoteObjectDetails.h"

#include "network/SessionConstants.h"
#include "platform/Conversions.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

#include <algorithm>

namespace Velmora {

// The addresses start as a placeholder and the versions as this program's own, which stay in place
// until a record that carries those attributes is read.
RemoteObjectDetails::RemoteObjectDetails()
    : address(std::string(DUMMY_ADDRESS)), localAddress(std::string(DUMMY_ADDRESS)),
      rdhpServerAddress(parseIPAddressAndPort(DUMMY_ADDRESS)),
      rdhpClientAddress(parseIPAddressAndPort(DUMMY_ADDRESS)), softwareVersion(SOFTWARE_VERSION),
      protocolVersion(PROTOCOL_VERSION) {}

// Stripping line breaks here lets RemoteObject::setPublicKey compare keys as plain strings.
void RemoteObjectDetails::setPublicKey(const std::string& key) {
    publicKey = key;
    publicKey.erase(
        std::remove_if(publicKey.begin(), publicKey.end(), [](char c) { return c == '\r' || c == '\n'; }),
        publicKey.end());
}

void RemoteObjectDetails::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("RemoteObjectDetails");
    x << xmlw::attr("address") << address.toSerialisedString();
    x << xmlw::attr("localAddress") << localAddress.toSerialisedString();
    x << xmlw::attr("publicKey") << publicKey;
    x << xmlw::attr("rdhpServerAddress") << toSerialisedString(rdhpServerAddress);
    x << xmlw::attr("rdhpClientAddress") << toSerialisedString(rdhpClientAddress);
    x << xmlw::attr("id") << id.toString();
    x << xmlw::attr("email") << email;
    x << xmlw::attr("connectionType") << itos(connectionType);
    x << xmlw::attr("softwareVersion") << softwareVersion;
    x << xmlw::attr("protocolVersion") << protocolVersion;
    x << xmlw::attr("freeSharedSpace") << uitos(freeSharedSpace);
    x << xmlw::attr("totalSharedSpace") << uitos(totalSharedSpace);
    x << xmlw::attr("freeBackupAllowance") << uitos(freeBackupAllowance);
    x << xmlw::attr("totalBackupAllowance") << uitos(totalBackupAllowance);
    x << xmlw::attr("spareField1") << spareField1;
    x << xmlw::attr("spareField2") << spareField2;
    x << xmlw::endtag();
}

bool RemoteObjectDetails::deSerialise(XmlReader* reader) {
    XMLNodeOrElement* element = reader->peekAtTopNodeOrElement();
    if (!element || element->name != "RemoteObjectDetails")
        return false;
    // Copied before the reader moves on, so the attributes are not read through the peeked pointer
    // afterwards.
    const XMLNodeOrElement copy = *element;
    reader->nextElement();
    auto has = [&](const char* name) { return copy.hasAttribute(name); };
    auto get = [&](const char* name) { return copy.getAttribute(name); };
    // A missing required attribute ends the reading with false; the element is already consumed by
    // then, and fields read before it hold their new values.
    if (!has("address"))
        return false;
    address = IPAddressMultiplePorts(get("address"));
    if (!has("localAddress"))
        return false;
    localAddress = IPAddressesAndPorts(get("localAddress"));
    if (!has("publicKey"))
        return false;
    setPublicKey(get("publicKey"));
    if (!has("rdhpServerAddress"))
        return false;
    rdhpServerAddress = parseIPAddressAndPort(get("rdhpServerAddress"));
    if (!has("rdhpClientAddress"))
        return false;
    rdhpClientAddress = parseIPAddressAndPort(get("rdhpClientAddress"));
    if (!has("id"))
        return false;
    id = UniqueID(get("id"));
    // An absent optional attribute leaves the field as it was instead of clearing it.
    if (has("email"))
        email = get("email");
    if (!has("connectionType"))
        return false;
    connectionType = Velmora::stoi(get("connectionType"));
    if (has("softwareVersion"))
        softwareVersion = get("softwareVersion");
    if (has("protocolVersion"))
        protocolVersion = get("protocolVersion");
    // Each name is paired with a pointer to its field, so a further optional unsigned figure needs
    // one more pair here and a line in serialise.
    for (auto [name, field] :
         {std::pair{"freeSharedSpace", &freeSharedSpace}, std::pair{"totalSharedSpace", &totalSharedSpace},
          std::pair{"freeBackupAllowance", &freeBackupAllowance},
          std::pair{"totalBackupAllowance", &totalBackupAllowance}})
        if (has(name))
            *field = Velmora::stoui(get(name));
    if (has("spareField1"))
        spareField1 = get("spareField1");
    if (has("spareField2"))
        spareField2 = get("spareField2");
    return true;
}

} // namespace Velmora
