#pragma once
// What the backup manager needs of the router's port mapper (UPnP): map the user's ports, remove
// the mappings made earlier, and tell how the last attempt went. The mapper object itself, with
// its rule file, is the buddy network's.

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

class PortMapper {
public:
    // Codes of the last attempt.
    enum Status : int32_t {
        NOT_TRIED = 0,   // no attempt yet, or no usable router found
        SOME_FAILED = 1, // some ports mapped, some not
        ALL_FAILED = 2,  // no port mapped
        ALL_MAPPED = 3,  // every port mapped
    };
    virtual ~PortMapper() = default;
    // Finds the router and maps the ports to this computer; UPnPException when it cannot.
    virtual void refreshMappings(const std::vector<uint32_t>& ports, int timeoutMs) = 0;
    virtual void removePreviousMappings() = 0;
    // The code of the last attempt; text receives its message (empty before any attempt).
    virtual int32_t getStatus(std::string* text) = 0;
};

} // namespace Velmora
