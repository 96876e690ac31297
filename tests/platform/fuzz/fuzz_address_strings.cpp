// Feeds arbitrary text to the address-string parser, as a hostile peer would. The parser must
// either refuse the text with InvalidArgException or return at most the capped number of ports,
// each in range; and what it returns for valid addresses must write back to a text that parses
// to the same entries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/AddressStrings.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"

using namespace Velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DEBUG_LEVEL = 0; // refusals are expected; keep the THROWN lines out of the way
    const std::string text(reinterpret_cast<const char*>(data), size);
    AddressEntries entries;
    try {
        entries = parseAddressesAndPorts(text);
    } catch (InvalidArgException&) {
        return 0;
    }
    size_t ports = 0;
    for (const AddressEntry& entry : entries) {
        for (uint32_t port : entry.ports)
            if (port < 1 || port > MAX_PORT_NUMBER)
                std::abort();
        ports += entry.ports.size();
    }
    if (ports > MAX_PORTS_IN_ADDRESS_STRING)
        std::abort();

    std::string written;
    try {
        written = serialiseAddressesAndPorts(entries);
    } catch (InvalidArgException&) {
        return 0; // a host name or an entry without ports: not writable, which is the rule
    }
    if (parseAddressesAndPorts(written) != entries)
        std::abort();
    return 0;
}
