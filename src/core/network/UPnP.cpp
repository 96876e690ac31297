/*
 * Forwards TCP ports on the router to this computer and takes back forwardings that are no longer
 * wanted. A registration releases the router found before, discovers it again, removes stale
 * recorded rules, adds the wanted ones, records the successes and sets the status. UPnPBase holds
 * that sequence and the record file, while UPnP supplies the router operations through miniupnpc.
 * The two share devicesFound and localIP: the control URLs are usable only while the flag is set,
 * and new rules point to localIP. Registration and removal hold the mutex throughout, and the
 * status has a lock of its own.
 */
#include "network/UPnP.h"

#include "network/PeerAddresses.h"
#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/SharedOpen.h"
#include "platform/Utilities.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

namespace Velmora {

UPnPBase::UPnPBase(FilePath file) : lastMappingsFile(std::move(file)) {}

void UPnPBase::setStatus(int32_t code, const std::string& text) {
    // Code and text change under one lock, so a reader cannot pair the code of one attempt with
    // the message of another.
    std::lock_guard<std::mutex> guard(statusLock);
    statusCode = code;
    statusMessage = text;
}

int32_t UPnPBase::getStatus(std::string* text) {
    std::lock_guard<std::mutex> guard(statusLock);
    // A caller that needs only the code may pass null.
    if (text)
        *text = statusMessage;
    return statusCode;
}

std::string UPnPBase::getLocalIP() {
    // Unlike getStatus, this waits for a registration in progress, because findDevices runs with
    // the same mutex held.
    FunctionMutexLock lock(mutex);
    return localIP;
}

void UPnPBase::registerPorts(const std::vector<uint32_t>& ports, int delayMs) {
    if (ports.empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    FunctionMutexLock lock(mutex);
    try {
        // freeDevices must run before the flag is cleared, since UPnP releases its control URLs
        // only while the flag is set. If the discovery below then throws, the flag stays false and
        // removePortMapping will not use the released URLs.
        if (devicesFound) {
            freeDevices();
            devicesFound = false;
        }
        // mapPorts compares the recorded address with localIP and addPortMapping creates rules for
        // it, so it has to be set before either runs.
        localIP = findDevices(delayMs);
        devicesFound = true;
        mapPorts(ports);
        setStatus(ALL_MAPPED, "");
    } catch (UPnPException& e) {
        // The exception tells how far the attempt got. With ports 5000 and 5001, a missing router
        // gives NOT_TRIED; if only 5001 is refused, succeededPorts holds 5000 and the result is
        // SOME_FAILED; if both are refused it is ALL_FAILED.
        setStatus(!e.deviceFound             ? NOT_TRIED
                  : e.succeededPorts.empty() ? ALL_FAILED
                                             : SOME_FAILED,
                  e.getMessage());
        throw;
    }
}

void UPnPBase::mapPorts(const std::vector<uint32_t>& ports) {
    if (!devicesFound)
        THROW_EXCEPTION(
            InvalidArgException("Either not called findDevices() or findDevices() failed - cannot map port"));
    std::string recordedIP;
    std::vector<uint32_t> recordedPorts;
    if (readLastMappings(recordedIP, recordedPorts))
        for (uint32_t port : recordedPorts)
            if (recordedIP != localIP || std::find(ports.begin(), ports.end(), port) == ports.end())
                removePortMapping(recordedIP, port);

    std::vector<uint32_t> succeeded;
    std::vector<uint32_t> failed;
    std::string errors;
    for (uint32_t port : ports) {
        // One refused port does not stop the others: its message is collected and the loop goes
        // on, so the final exception covers the whole list.
        try {
            addPortMapping(port);
            succeeded.push_back(port);
            LOG_DEBUG(3, "Created UPnP port mapping OK for port " + uitos(port));
        } catch (UPnPException& e) {
            LOG_DEBUG(3, "Couldn't create UPnP mapping for " + uitos(port) + ": " + e.getMessage());
            failed.push_back(port);
            errors += e.getMessage() + "; ";
        }
    }
    // Recorded before the failure is thrown, so that the ports that did succeed can still be
    // removed by a later run.
    writeLastMappings(localIP, succeeded);
    if (!failed.empty()) {
        LOG_DEBUG(2, "Failed to create all UPNP port mappings: " + uitos(uint32_t(failed.size())) +
                         " failed and " + uitos(uint32_t(succeeded.size())) + " were successfull");
        THROW_EXCEPTION(UPnPException(true, errors, succeeded, failed));
    }
}

void UPnPBase::removePreviousMappings() {
    FunctionMutexLock lock(mutex);
    std::string recordedIP;
    std::vector<uint32_t> recordedPorts;
    if (!readLastMappings(recordedIP, recordedPorts))
        return;
    for (uint32_t port : recordedPorts)
        removePortMapping(recordedIP, port);
    deleteLastMappingsFile();
}

// The outputs are assigned only after the text has been parsed. A missing, unreadable or
// unparsable record gives false, which callers treat as having nothing to remove.
bool UPnPBase::readLastMappings(std::string& ip, std::vector<uint32_t>& ports) {
    if (!Platform::doesFileExist(lastMappingsFile))
        return false;
    FILE* file = Platform::sharedOpen(lastMappingsFile, "rb", Platform::ShareMode::DenyWriters);
    if (!file)
        return false;
    std::string text;
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    // The read loop ends alike at end of file and on an error, so the error flag tells them apart.
    // It must be read before the close, after which the stream is gone.
    const bool failed = ferror(file) != 0;
    Platform::sharedClose(file);
    if (failed)
        return false;
    try {
        const IPAddressMultiplePorts recorded(text);
        ip = recorded.getAddress();
        ports = recorded.getPorts();
        return true;
    } catch (InvalidArgException&) {
        LOG_WARNING("Can't parse UPnP mapping:" + text);
        return false;
    }
}

void UPnPBase::writeLastMappings(const std::string& ip, const std::vector<uint32_t>& ports) {
    // With nothing mapped there is nothing to remove later, so the old record is deleted instead
    // of being replaced by an empty one.
    if (ports.empty()) {
        deleteLastMappingsFile();
        return;
    }
    const std::string text = IPAddressMultiplePorts(ip, ports).toSerialisedString();
    // Written beside and renamed over, so that a reader never sees half a record and a failed
    // write leaves the previous one.
    const FilePath temporary = lastMappingsFile + L".tmp";
    FILE* file = Platform::sharedOpen(temporary, "wb", Platform::ShareMode::DenyAll);
    bool written = file != nullptr;
    if (file) {
        written = fwrite(text.data(), 1, text.size(), file) == text.size();
        // The close stands first in the condition so that it runs even after a short write. Its
        // result counts too, because buffered data may reach the disk only then.
        written = Platform::sharedClose(file) == 0 && written;
    }
    if (written) {
        try {
            Platform::moveFile(temporary, lastMappingsFile, false);
        } catch (FileException& e) {
            LOG_WARNING_EX("Couldn't replace the last UPNP mapping file", e);
            written = false;
        }
    }
    // Reached when opening, writing, closing or renaming failed. The exception says that the
    // device was found, so registerPorts does not report this as NOT_TRIED.
    if (!written) {
        tryDeleteFile(temporary);
        THROW_EXCEPTION(UPnPException(true, "Couldn't open last UPNP mapping file"));
    }
}

void UPnPBase::deleteLastMappingsFile() {
    tryDeleteFile(lastMappingsFile);
}

// ---- the router through miniupnpc ----

struct UPnP::Router {
    // Owned list from the discovery, null when there is none; it is given back with
    // freeUPNPDevlist.
    UPNPDev* devices = nullptr;
    // Holds strings allocated by the library once a device has been chosen, hence the separate
    // release in freeDevices.
    UPNPUrls urls{};
    IGDdatas data{};
};

UPnP::UPnP(FilePath file) : UPnPBase(std::move(file)), router(std::make_unique<Router>()) {}

UPnP::~UPnP() {
    // Within a destructor the call resolves to UPnP's own version, and the base class with
    // devicesFound is still alive at this point.
    freeDevices();
}

// Overwrites the stored list without releasing it, so freeDevices must have run since the last
// success, as registerPorts ensures.
std::string UPnP::findDevices(int delayMs) {
    int error = 0;
    // No particular multicast interface, no discovery daemon (an empty socket path skips it), any
    // source port, IPv4, the library's usual TTL of 2.
    router->devices = upnpDiscover(delayMs, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!router->devices)
        THROW_EXCEPTION(UPnPException(false, "Error UPNP1: Failed to find valid UPnP IGD device"));
    // Room for the longest dotted IPv4 address, 15 characters, and its terminator.
    char lanAddress[16] = {0};
    const int result =
        UPNP_GetValidIGD(router->devices, &router->urls, &router->data, lanAddress, sizeof lanAddress);
    // Zero means that no device was chosen. The list is released here and the pointer cleared, so
    // that freeDevices will not release it again. Results 2 and 3 only log a warning, and mapping
    // is still attempted with that device.
    if (result == 0) {
        freeUPNPDevlist(router->devices);
        router->devices = nullptr;
        THROW_EXCEPTION(UPnPException(false, "Error UPNP2: Valid IGD device not found"));
    }
    if (result == 2)
        LOG_WARNING("Error UPNP3: A valid UPnP IGD has been found but it reported as not connected");
    else if (result == 3)
        LOG_WARNING("Error UPNP4: a UPnP device has been found but was not recognized as an IGD");
    const std::string address(lanAddress, strnlen(lanAddress, sizeof lanAddress));
    LOG_DEBUG(3, "UPNP device found OK (my IP = " + address + ")");
    return address;
}

namespace {

// The router's rule for the external TCP port: false when it has none or cannot say.
bool lookUpRule(const UPNPUrls& urls, const IGDdatas& data, const std::string& port, std::string& client,
                std::string& internalPort) {
    char clientText[16] = {0};
    char portText[8] = {0};
    const int result =
        UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, port.c_str(), "TCP",
                                         nullptr, clientText, portText, nullptr, nullptr, nullptr);
    // A router without such a rule and one that fails to answer look the same to the caller, and
    // the output strings are left untouched.
    if (result != UPNPCOMMAND_SUCCESS)
        return false;
    client.assign(clientText, strnlen(clientText, sizeof clientText));
    internalPort.assign(portText, strnlen(portText, sizeof portText));
    return true;
}

} // namespace

void UPnP::addPortMapping(uint32_t port) {
    const std::string p = uitos(port);
    // Remembers that the right rule was already in place, which decides below whether a refused
    // add is an error.
    bool existed = false;
    std::string client;
    std::string internalPort;
    if (!lookUpRule(router->urls, router->data, p, client, internalPort)) {
        LOG_DEBUG(3, "Error UPNP5: Could not look up existing port mapping - will go ahead and try and "
                     "create the rule");
    } else if (internalPort != p || client != localIP) {
        THROW_EXCEPTION(UPnPException(
            true, "Error UPNP6: Could not create Port Forwarding rule (external port " + p +
                      " to internal port " + p + " at internal address " + localIP +
                      ") because a conflicting rule already exists (external port " + p +
                      " to internal port " + internalPort + " at internal address " + client + ")"));
    } else {
        LOG_DEBUG(3, "UPNP Port Forwarding rule already exists - nothing to do");
        existed = true;
    }
    // Added again also when it exists: that renews it.
    LOG_DEBUG(3, "About to add UPNP port mapping from " + p + " to " + localIP);
    const int result = UPNP_AddPortMapping(router->urls.controlURL, router->data.first.servicetype, p.c_str(),
                                           p.c_str(), localIP.c_str(), nullptr, "TCP", nullptr, nullptr);
    if (result == 0)
        return;
    // When the matching rule was seen before the call, the port is already forwarded, so a refused
    // renewal is only logged and the port counts as a success.
    if (existed)
        LOG_WARNING("Couldn't add UPNP mapping but it appeared to already exist so not an error");
    else
        THROW_EXCEPTION(UPnPException(
            true, "Error UPNP7: Failed to add UPnP mapping to router because device returned error code " +
                      itos(result)));
}

void UPnP::removePortMapping(const std::string& ip, uint32_t port) {
    const std::string p = uitos(port);
    LOG_DEBUG(3, "Trying to remove old UPNP mapping at " + ip + ":" + p);
    // Without a found router there are no control URLs to send a request to.
    if (!devicesFound) {
        LOG_WARNING("Cannot remove UPNP mapping as IGD device not found");
        return;
    }
    std::string client;
    std::string internalPort;
    if (!lookUpRule(router->urls, router->data, p, client, internalPort)) {
        LOG_WARNING(
            "Error UPNP5: Could not confirm that the old mapping existing at the router - cannot remove: " +
            ip + ":" + p);
        return;
    }
    LOG_DEBUG(3, "Found old UPNP mapping on device ok: " + ip + ":" + p);
    // Deletes only a rule that still matches the record, so a port since taken over by another
    // computer is left alone. The internal port is compared with p because addPortMapping uses the
    // same number on both sides.
    if (internalPort == p && client == ip) {
        const int result = UPNP_DeletePortMapping(router->urls.controlURL, router->data.first.servicetype,
                                                  p.c_str(), "TCP", nullptr);
        if (result != 0)
            LOG_WARNING(
                "Error UPNP8: could not remove mapping as the router reported an error. UPNPC error code = " +
                itos(result));
        else
            LOG_DEBUG(3, "Old UPNP mapping deleted OK: " + ip + ":" + p);
    } else {
        LOG_DEBUG(3,
                  "Found UPNP mapping to external port on device but it didn't match our record: expected " +
                      ip + ":" + p + "got " + client + ":" + internalPort + ". Won't remove");
    }
}

void UPnP::freeDevices() {
    if (router->devices) {
        freeUPNPDevlist(router->devices);
        router->devices = nullptr;
    }
    // The URLs are filled only by a successful discovery, which is what the flag stands for.
    // Emptying the structure afterwards leaves no pointers to released strings.
    if (devicesFound) {
        FreeUPNPUrls(&router->urls);
        router->urls = UPNPUrls{};
    }
}

} // namespace Velmora
