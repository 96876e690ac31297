/*
 * Turns the address values of a peer into text and back. Reading goes through readEntries and
 * writing through writeEntries, so the placeholder for an unknown address is handled in one place.
 * The constructors and parseIPAddressAndPort then narrow the parsed entry list to the shape their
 * type allows and throw when it does not fit.
 */
#include "network/PeerAddresses.h"

#include "network/SessionConstants.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/TextConversion.h"

namespace Velmora {

namespace {

// The placeholder of an unknown address reads and writes as itself, though port 0 is otherwise
// refused (it is never a peer's real port).
bool isDummy(const AddressEntries& entries) {
    return entries.size() == 1 && entries[0].host == "0.0.0.0" &&
           entries[0].ports == std::vector<uint32_t>{0};
}

AddressEntries readEntries(const std::string& text) {
    // The trimmed copy serves only the comparison; any other text reaches the parser as it was
    // given.
    std::string trimmed = text;
    if (trim(trimmed) == DUMMY_ADDRESS)
        return {AddressEntry{"0.0.0.0", {0}}};
    return parseAddressesAndPorts(text);
}

std::string writeEntries(const AddressEntries& entries) {
    if (isDummy(entries))
        return DUMMY_ADDRESS;
    return serialiseAddressesAndPorts(entries);
}

} // namespace

IPAddressAndPort parseIPAddressAndPort(const std::string& serialised) {
    AddressEntries entries = readEntries(serialised);
    // This also refuses an empty list, so entries[0] exists below.
    if (entries.size() != 1)
        THROW_EXCEPTION(InvalidArgException("Expected only 1 IP address"));
    if (entries[0].ports.size() != 1)
        THROW_EXCEPTION(InvalidArgException("Expected only 1 IP port"));
    return IPAddressAndPort(entries[0].host, entries[0].ports[0]);
}

std::string toSerialisedString(const IPAddressAndPort& address) {
    return writeEntries({AddressEntry{address.address, {address.port}}});
}

std::string addressText(const IPAddressAndPort& address) {
    try {
        return toSerialisedString(address);
    } catch (Exception&) {
        // Joins the raw fields unchecked, so host "example" and port 80 still print as
        // "example:80".
        return address.address + ":" + uitos(address.port);
    }
}

IPAddressMultiplePorts::IPAddressMultiplePorts(const std::string& serialised) {
    AddressEntries entries = readEntries(serialised);
    if (entries.size() != 1)
        THROW_EXCEPTION(InvalidArgException("Expected only 1 IP address"));
    address = entries[0].host;
    ports = entries[0].ports;
}

std::string IPAddressMultiplePorts::toSerialisedString() const {
    return writeEntries({AddressEntry{address, ports}});
}

std::vector<IPAddressAndPort> IPAddressMultiplePorts::getIPAddressAndPorts() const {
    std::vector<IPAddressAndPort> out;
    for (uint32_t port : ports)
        out.emplace_back(address, port);
    return out;
}

IPAddressesAndPorts::IPAddressesAndPorts(const std::string& serialised) {
    AddressEntries entries = readEntries(serialised);
    // Must come before the port check at the end, which would refuse the empty port list.
    if (entries.empty())
        return;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The first entry sets the list that later ones are compared with, order included: {1, 2}
        // and {2, 1} differ.
        if (i == 0)
            ports = entries[0].ports;
        else if (entries[i].ports != ports)
            THROW_EXCEPTION(InvalidArgException("Expected all ports to be the same in " + serialised));
        addresses.push_back(entries[i].host);
    }
    if (ports.empty())
        THROW_EXCEPTION(InvalidArgException("Expected ports to be set in " + serialised));
}

std::string IPAddressesAndPorts::toSerialisedString() const {
    AddressEntries entries;
    for (const std::string& address : addresses)
        entries.push_back(AddressEntry{address, ports});
    return writeEntries(entries);
}

std::vector<IPAddressAndPort> IPAddressesAndPorts::getIPAddressAndPorts() const {
    std::vector<IPAddressAndPort> out;
    // Addresses a, b with ports {1, 2} give a:1, a:2, b:1, b:2.
    for (const std::string& address : addresses)
        for (uint32_t port : ports)
            out.emplace_back(address, port);
    return out;
}

} // namespace Velmora
