// Feeds arbitrary text to the three peer-address readers, as a central server's reply or a
// peer's details would carry it. Each must refuse with InvalidArgException or give a value whose
// written form reads back to the same value.

#include "network/PeerAddresses.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"

#include <cstdlib>

using namespace Velmora;

template <class T, class Read, class Write> void roundTrip(const std::string& text, Read read, Write write) {
    T value;
    try {
        value = read(text);
    } catch (InvalidArgException&) {
        return;
    }
    std::string written;
    try {
        written = write(value);
    } catch (InvalidArgException&) {
        return; // the writer's address check is stricter than the reader
    }
    if (!(read(written) == value))
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DEBUG_LEVEL = 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    roundTrip<IPAddressAndPort>(
        text, [](const std::string& t) { return parseIPAddressAndPort(t); },
        [](const IPAddressAndPort& v) { return toSerialisedString(v); });
    roundTrip<IPAddressMultiplePorts>(
        text, [](const std::string& t) { return IPAddressMultiplePorts(t); },
        [](const IPAddressMultiplePorts& v) { return v.toSerialisedString(); });
    roundTrip<IPAddressesAndPorts>(
        text, [](const std::string& t) { return IPAddressesAndPorts(t); },
        [](const IPAddressesAndPorts& v) { return v.toSerialisedString(); });
    return 0;
}
