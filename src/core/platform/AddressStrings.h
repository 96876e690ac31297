#pragma once
// The texts in which buddies, the central server and the user's settings exchange network
// addresses: the address-string form (one or more IP addresses, each with one or more ports), the
// host-and-port text of a manual HTTP proxy, the private-address test and the last number of a
// dotted address. Free functions without state; any thread may call them.
//
// Address-string form: entries separated by "|"; an entry is a host, ":" and a list of ports
// separated by ","; a port item is a number or an inclusive range "low-high". The last ":" of an
// entry separates host and ports, so an IPv6 address may stand with or without "[" "]". White
// space around the whole text, the host, the list and each item is ignored, and empty pieces
// between separators are skipped. Written text puts IPv6 addresses in "[" "]", lists every port
// on its own and holds no white space:
//   192.168.0.5:6600,6601|[fe80::1]:6602
//
// Ports travel from peers, so the parser refuses a port outside 1-65535 and a text that would
// name more than MAX_PORTS_IN_ADDRESS_STRING ports in all: a range such as "1-2147483647" or a
// long run of full ranges cannot make the parser exhaust memory.

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

inline constexpr uint32_t MAX_PORT_NUMBER = 65535;
inline constexpr size_t MAX_PORTS_IN_ADDRESS_STRING = 65535;

// One address and one port.
struct IPAddressAndPort {
    IPAddressAndPort() = default;
    IPAddressAndPort(std::string address, uint32_t port) : address(std::move(address)), port(port) {}

    bool operator==(const IPAddressAndPort& other) const = default;

    std::string address = "0.0.0.0";
    uint32_t port = 0;
};

// One entry of the address-string form: an address text and its ports, in order.
struct AddressEntry {
    bool operator==(const AddressEntry& other) const = default;

    std::string host;
    std::vector<uint32_t> ports;
};
using AddressEntries = std::vector<AddressEntry>;

// Reads the address-string form; the addresses are not validated (a host name passes). An empty
// or all-white text gives no entries; an entry may have no ports ("10.0.0.1:" or a range whose
// low end lies above its high end). A port listed twice is kept twice.
// InvalidArgException: "Expected to find a : in " + text; "Port range wasn't correct: " + item +
// " in " + text; "Port out of range: " + item + " in " + text; "Too many ports in " + text.
AddressEntries parseAddressesAndPorts(const std::string& text);
// Writes the form; every address is validated. An empty list gives "".
// InvalidArgException: the validation's text; "Not enough ports listed" for an entry without
// ports; "Port out of range: " + port.
std::string serialiseAddressesAndPorts(const AddressEntries& entries);

// A text with ":" is IPv6 and may hold only "0123456789ABCDEFabcdef.:"; any other is IPv4 and may
// hold only "0123456789.". Only the characters are checked. InvalidArgException
// "IP4 address " + text + "  isn't valid" (or "IP6 address ...").
void validateIPAddress(const std::string& text);
// The trimmed, validated address, in "[" "]" when it is IPv6.
std::string addressForAddressString(const std::string& text);

// The text of a manual proxy setting: host ":" port, the host in "[" "]" when it holds ":". The
// host is not validated (a host name is what a user usually types).
std::string formatHostPort(const std::string& host, int port);
// Reads a text written by formatHostPort or typed by the user: "[" and "]" are dropped, the last
// ":" separates host and port (read as stoi reads it, so "host:" gives port 0). Without ":":
// InvalidArgException "Not valid proxy string" + text, and host and port are left unchanged.
void parseProxyString(const std::string& text, std::string& host, int& port);

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16. A text that is not four dot-separated
// parts: Exception "Assertion failed.".
bool isPrivateIPv4(const std::string& dottedAddress);
// The number after the last "." (the last octet of a dotted address); 0 when the only "." is the
// first character; the number of the whole text when it holds no ".".
int lastNumberAfterDot(const std::string& text);

} // namespace Velmora
