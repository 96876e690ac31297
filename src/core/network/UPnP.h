#pragma once
// The router's port mapper. UPnPBase keeps the outcome of the last attempt and the rule file that
// records the mappings made last ("upnprule.dat": the local address, ":" and the ports separated by
// ","), so that a later run removes the forwardings that are no longer right: ports no longer
// wanted, or rules that point to an address this computer no longer has. UPnP talks to the router
// through miniupnpc. Only TCP is mapped, the external port always equals the internal one, and
// the internal client is the local address through which the router was found.

#include "network/PortMapper.h"
#include "platform/FilePath.h"
#include "platform/Mutex.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora {

class UPnPBase : public PortMapper {
public:
    explicit UPnPBase(FilePath lastMappingsFile);
    ~UPnPBase() override = default;
    UPnPBase(const UPnPBase&) = delete;
    UPnPBase& operator=(const UPnPBase&) = delete;

    // Finds the router again and maps the ports (none: "Assertion failed."); the outcome becomes
    // the status. UPnPException when the router is missing or a port could not be mapped.
    void registerPorts(const std::vector<uint32_t>& ports, int delayMs);
    void refreshMappings(const std::vector<uint32_t>& ports, int timeoutMs) override {
        registerPorts(ports, timeoutMs);
    }
    // Removes from the router what the rule file records, through the router found last, and
    // deletes the file. The status stays as it was.
    void removePreviousMappings() override;
    int32_t getStatus(std::string* text) override;
    std::string getLocalIP();
    const FilePath& getLastMappingsFile() const { return lastMappingsFile; }

protected:
    // Discovers the router; returns this computer's address on the router's side.
    virtual std::string findDevices(int delayMs) = 0;
    // Never throws.
    virtual void removePortMapping(const std::string& ip, uint32_t port) = 0;
    virtual void addPortMapping(uint32_t port) = 0;
    virtual void freeDevices() = 0;

    void mapPorts(const std::vector<uint32_t>& ports);
    bool readLastMappings(std::string& ip, std::vector<uint32_t>& ports);
    void writeLastMappings(const std::string& ip, const std::vector<uint32_t>& ports);
    void deleteLastMappingsFile();

    // Held for a whole registration or removal.
    Mutex mutex;
    bool devicesFound = false;
    std::string localIP;

private:
    void setStatus(int32_t code, const std::string& text);

    // The status is read by the user interface while a registration runs: a lock of its own, so
    // that reading never waits for a discovery.
    std::mutex statusLock;
    std::string statusMessage;
    int32_t statusCode = NOT_TRIED;
    FilePath lastMappingsFile;
};

class UPnP : public UPnPBase {
public:
    explicit UPnP(FilePath lastMappingsFile);
    ~UPnP() override;

protected:
    std::string findDevices(int delayMs) override;
    void removePortMapping(const std::string& ip, uint32_t port) override;
    void addPortMapping(uint32_t port) override;
    void freeDevices() override;

private:
    // The library's device list, control URLs and service data.
    struct Router;
    std::unique_ptr<Router> router;
};

} // namespace Velmora
