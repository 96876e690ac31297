#pragma once
// What the buddy benchmarks share: the buddy's account that takes "me" as its buddy, a server on a
// free loopback port, allowances that never limit, and sending chunks in the location's batches.

#include "locations/BackupLocation.h"
#include "network/BuddyProtocolServer.h"
#include "network/ServerPorts.h"
#include "supernode/SpaceAllowances.h"
#include "support/FixtureUserKeys.h"
#include "watch/Chunk.h"

#include <string>
#include <vector>

namespace Velmora::Bench {

struct Allowances : SpaceAllowances {
    uint32_t getTotalBackupAllowance() const override { return 1000000; }
    uint32_t getTotalSharedSpace() const override { return 1000000; }
};

struct BuddyAccount : BuddyServerAccount {
    explicit BuddyAccount(Testing::FixtureUserKeys& own) : own(own) {}
    const UserKeys& keys() override { return own; }
    bool isBuddyAllowed(const UniqueID& id) override { return id.toString() == "me"; }
    bool isBuddyBlocked(const UniqueID&) override { return false; }
    uint32_t getProxyHostMode() override { return 0; }
    Testing::FixtureUserKeys& own;
};

struct LoopbackPorts : ServerPorts {
    std::vector<uint32_t> getTCPPortsToBind() override { return {0}; }
    void setBoundTCPPorts(const std::vector<uint32_t>&) override {}
    std::string getBindAddress() override { return "127.0.0.1"; }
};

// Every chunk once, in batches within the location's limits, as the backup manager sends them;
// false when a batch was not stored whole.
inline bool storeInBatches(BackupLocation& location, const std::vector<Chunk>& chunks) {
    uint32_t maxBytes = 0, maxCount = 0;
    location.getMaxSendLimits(maxBytes, maxCount);
    size_t next = 0;
    while (next < chunks.size()) {
        std::vector<Chunk> batch;
        uint64_t bytes = 0;
        while (next < chunks.size() && batch.size() < maxCount &&
               (batch.empty() || bytes + chunks[next].chunkSize <= maxBytes)) {
            bytes += chunks[next].chunkSize;
            batch.push_back(chunks[next++]);
        }
        if (location.backupChunks(batch, nullptr).size() != batch.size())
            return false;
    }
    return true;
}

} // namespace Velmora::Bench
