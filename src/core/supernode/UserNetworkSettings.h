#pragma once
// What the platform layer's network code needs of the user record: the HTTP proxy of a transfer
// and the user's bandwidth limits. The user record implements it; the root object points
// globalUserNetworkSettings at the record once it is loaded, before the first transfer, and the
// pointer is read without a lock afterwards. While it is null, transfers go direct and nothing is
// throttled.

#include <cstdint>
#include <string>

namespace Velmora {

class UserNetworkSettings {
public:
    virtual ~UserNetworkSettings() = default;

    // True when a transfer to the URL goes through an HTTP proxy, with its host and port filled
    // in. A manual setting that cannot be read throws its InvalidArgException to the caller.
    virtual bool getHttpProxy(const std::string& url, std::string& host, int& port) = 0;

    // The user's limits in kilobits per second (0: none), as they apply now: the throttle rule
    // lets transfers run free (0) while the user has been away longer than the activity time-out.
    virtual uint64_t getThrottledDownloadLimitKbps() = 0;
    virtual uint64_t getThrottledUploadLimitKbps() = 0;
};

extern UserNetworkSettings* globalUserNetworkSettings;

} // namespace Velmora
