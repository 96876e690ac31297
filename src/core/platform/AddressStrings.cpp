#include "platform/AddressStrings.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/TextConversion.h"

#include <algorithm>

namespace Velmora {

namespace {

std::string trimmed(std::string text) {
    trim(text);
    return text;
}

std::vector<std::string> split(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts;
    tokenize(text, separators, parts);
    return parts;
}

// The number that stoi reads from a trimmed port item (an optional sign, then the leading
// digits, 0 when there are none), saturating instead of wrapping, so that a huge number stays out
// of range instead of wrapping into it.
int64_t portNumber(const std::string& item) {
    size_t at = 0;
    bool negative = false;
    if (at < item.size() && (item[at] == '+' || item[at] == '-')) {
        negative = item[at] == '-';
        ++at;
    }
    int64_t value = 0;
    // The cap is one above the largest port, and further digits keep the value there, so it cannot
    // overflow however long the item is.
    for (; at < item.size() && item[at] >= '0' && item[at] <= '9'; ++at)
        value = std::min<int64_t>(value * 10 + (item[at] - '0'), int64_t{MAX_PORT_NUMBER} + 1);
    return negative ? -value : value;
}

bool isPortInRange(int64_t port) {
    // Takes 64 bits so that negative and capped values are compared as they are, before any
    // narrowing to uint32_t.
    return port >= 1 && port <= MAX_PORT_NUMBER;
}

uint32_t checkedPort(const std::string& item, const std::string& whole) {
    // Text without leading digits yields 0 and is refused by the range check, while "80x" is read
    // as 80.
    int64_t port = portNumber(trimmed(item));
    if (!isPortInRange(port))
        THROW_EXCEPTION(InvalidArgException("Port out of range: " + item + " in " + whole));
    return static_cast<uint32_t>(port);
}

void addPorts(std::vector<uint32_t>& ports, size_t& total, uint32_t low, uint32_t high,
              const std::string& whole) {
    // A reversed range such as 90-80 adds no ports and raises no error.
    if (low > high)
        return;
    // The range 80-82 counts as 3. The total spans all entries of the string and is checked before
    // the loop, so an oversized range is refused without being expanded. Both ends must be
    // range-checked already.
    total += high - low + 1;
    if (total > MAX_PORTS_IN_ADDRESS_STRING)
        THROW_EXCEPTION(InvalidArgException("Too many ports in " + whole));
    for (uint32_t port = low; port <= high; ++port)
        ports.push_back(port);
}

} // namespace

AddressEntries parseAddressesAndPorts(const std::string& text) {
    AddressEntries entries;
    size_t totalPorts = 0;
    for (const std::string& piece : split(trimmed(text), "|")) {
        // The last colon separates the ports, so the colons inside a bracketed IPv6 address stay
        // with the host: "[fe80::1]:443" gives fe80::1 and 443.
        size_t colon = piece.rfind(':');
        if (colon == std::string::npos)
            THROW_EXCEPTION(InvalidArgException("Expected to find a : in " + text));
        AddressEntry entry;
        entry.host = piece.substr(0, colon);
        replaceAll(entry.host, "[", "");
        replaceAll(entry.host, "]", "");
        trim(entry.host);
        for (std::string item : split(trimmed(piece.substr(colon + 1)), ",")) {
            trim(item);
            if (item.find('-') == std::string::npos) {
                addPorts(entry.ports, totalPorts, checkedPort(item, text), checkedPort(item, text), text);
                continue;
            }
            std::vector<std::string> ends = split(item, "-");
            // An item such as 80-90-100 has three ends and is refused.
            if (ends.size() != 2)
                THROW_EXCEPTION(InvalidArgException("Port range wasn't correct: " + item + " in " + text));
            addPorts(entry.ports, totalPorts, checkedPort(ends[0], text), checkedPort(ends[1], text), text);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string serialiseAddressesAndPorts(const AddressEntries& entries) {
    std::string text;
    for (const AddressEntry& entry : entries) {
        if (!text.empty())
            text += "|";
        // The parser does not check the host's characters, so that happens here. Ranges are not
        // rebuilt: ports parsed from 80-82 are written as 80,81,82.
        std::string address = trimmed(entry.host);
        validateIPAddress(address);
        if (entry.ports.empty())
            THROW_EXCEPTION(InvalidArgException("Not enough ports listed"));
        text += addressForAddressString(address) + ":";
        for (size_t i = 0; i < entry.ports.size(); ++i) {
            if (!isPortInRange(entry.ports[i]))
                THROW_EXCEPTION(InvalidArgException("Port out of range: " + uitos(entry.ports[i])));
            if (i > 0)
                text += ",";
            text += uitos(entry.ports[i]);
        }
    }
    return text;
}

void validateIPAddress(const std::string& text) {
    // A colon selects the IPv6 alphabet, which also permits dots for forms such as
    // ::ffff:10.0.0.1. Only the characters are checked, so a host name with letters is refused as
    // IPv4.
    const bool ipv6 = text.find(':') != std::string::npos;
    const char* alphabet = ipv6 ? "0123456789ABCDEFabcdef.:" : "0123456789.";
    if (text.find_first_not_of(alphabet) != std::string::npos)
        THROW_EXCEPTION(
            InvalidArgException((ipv6 ? "IP6 address " : "IP4 address ") + text + "  isn't valid"));
}

std::string addressForAddressString(const std::string& text) {
    std::string address = trimmed(text);
    validateIPAddress(address);
    if (address.find(':') != std::string::npos)
        return "[" + address + "]";
    return address;
}

std::string formatHostPort(const std::string& host, int port) {
    // Host names are accepted here because, unlike addressForAddressString, nothing is validated;
    // a colon just means that brackets are needed to set the port apart.
    std::string name = trimmed(host);
    if (name.find(':') != std::string::npos)
        return "[" + name + "]:" + itos(port);
    return name + ":" + itos(port);
}

void parseProxyString(const std::string& text, std::string& host, int& port) {
    std::string proxy = trimmed(text);
    replaceAll(proxy, "[", "");
    replaceAll(proxy, "]", "");
    // With the brackets gone, the last colon still marks the port: "[::1]:3128" gives ::1 and
    // 3128. The outputs are untouched when there is no colon, and the port is not range-checked.
    size_t colon = proxy.rfind(':');
    if (colon == std::string::npos)
        THROW_EXCEPTION(InvalidArgException("Not valid proxy string" + text));
    host = trimmed(proxy.substr(0, colon));
    port = Velmora::stoi(trimmed(proxy.substr(colon + 1)));
}

bool isPrivateIPv4(const std::string& dottedAddress) {
    std::vector<std::string> parts = split(dottedAddress, ".");
    if (parts.size() != 4)
        THROW_EXCEPTION(Exception("Assertion failed."));
    int first = Velmora::stoi(parts[0]);
    int second = Velmora::stoi(parts[1]);
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

int lastNumberAfterDot(const std::string& text) {
    size_t dot = text.rfind('.');
    if (dot == 0)
        return 0;
    if (dot == std::string::npos)
        return Velmora::stoi(text);
    return Velmora::stoi(text.substr(dot + 1));
}

} // namespace Velmora
