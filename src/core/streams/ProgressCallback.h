#pragma once
// The progress sink of long operations. The user interface may cancel the operation by throwing
// ThreadInterruptedException from either call; the exception then leaves the caller.

#include <cstdint>
#include <string>

namespace Velmora {

struct ActivityProgress {
    std::string activity; // shown when not empty
    uint64_t done = 0;
    uint64_t total = 0;
    int64_t bytesPerSecond = -1; // shown only when above 0
    int64_t remainingMs = -1;    // shown only when above 0
    bool amountsAreBytes = false;

    // A report of done out of total, done never above total.
    static ActivityProgress of(uint64_t done, uint64_t total, const std::string& item = std::string(),
                               int64_t bytesPerSecond = -1) {
        return ActivityProgress{item, done < total ? done : total, total, bytesPerSecond, -1, false};
    }
};

class ProgressCallback {
public:
    virtual ~ProgressCallback() = default;
    virtual void progress(const ActivityProgress& progress) = 0;
    // Work goes on, without a figure.
    virtual void progressUnknown() = 0;
};

} // namespace Velmora
