#pragma once
// The three address values of a peer and their one text form (the address-string form of
// platform/AddressStrings.h): one address with one port, one address with several ports (a
// buddy's public address), and several addresses sharing one port list (a machine's local
// addresses).

#include "platform/AddressStrings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

// Exactly one entry with exactly one port. InvalidArgException "Expected only 1 IP address" or
// "Expected only 1 IP port", or the grammar's own refusal.
IPAddressAndPort parseIPAddressAndPort(const std::string& serialised);
// host ":" port; the host is checked as every written address is.
std::string toSerialisedString(const IPAddressAndPort& address);
// For log lines and messages: the serialised text, or host ":" port when the host would not pass
// the writer's check (a host name).
std::string addressText(const IPAddressAndPort& address);

class IPAddressMultiplePorts {
public:
    IPAddressMultiplePorts() = default;
    IPAddressMultiplePorts(std::string address, std::vector<uint32_t> ports)
        : address(std::move(address)), ports(std::move(ports)) {}
    // Exactly one entry, any number of ports. InvalidArgException "Expected only 1 IP address".
    explicit IPAddressMultiplePorts(const std::string& serialised);

    bool operator==(const IPAddressMultiplePorts& other) const = default;

    // InvalidArgException "Not enough ports listed" without ports.
    std::string toSerialisedString() const;
    const std::string& getAddress() const { return address; }
    std::vector<uint32_t> getPorts() const { return ports; }
    // One per port, in port order.
    std::vector<IPAddressAndPort> getIPAddressAndPorts() const;

private:
    std::string address;
    std::vector<uint32_t> ports;
};

class IPAddressesAndPorts {
public:
    IPAddressesAndPorts() = default;
    IPAddressesAndPorts(std::vector<std::string> addresses, std::vector<uint32_t> ports)
        : addresses(std::move(addresses)), ports(std::move(ports)) {}
    // Every entry must carry the first entry's port list (InvalidArgException "Expected all ports
    // to be the same in " + text) and there must be at least one port ("Expected ports to be set
    // in " + text). An empty text is the one exception: it reads as no addresses, which is what
    // writing no addresses gives.
    explicit IPAddressesAndPorts(const std::string& serialised);

    bool operator==(const IPAddressesAndPorts& other) const = default;

    std::string toSerialisedString() const;
    std::vector<std::string> getAddresses() const { return addresses; }
    std::vector<uint32_t> getPorts() const { return ports; }
    // Address-major: for each address, one per port.
    std::vector<IPAddressAndPort> getIPAddressAndPorts() const;

private:
    std::vector<std::string> addresses;
    std::vector<uint32_t> ports;
};

} // namespace Velmora
