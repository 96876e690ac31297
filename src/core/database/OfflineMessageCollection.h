#pragma once
// The outbox of messages between users: a message the central server cannot take at once waits
// here, and survives a restart, until the backup manager sends and removes it.

#include "database/OfflineMessage.h"
#include "runtime/UniqueID.h"

#include <string>
#include <vector>

namespace Velmora {

class OfflineMessageCollectionBase {
public:
    virtual ~OfflineMessageCollectionBase() = default;
    virtual void add(const OfflineMessage& message) = 0;
    virtual void addAll(const std::vector<OfflineMessage>& messages) = 0;
    // Removes the message whose five fields (all but the data) match; nothing when none does.
    virtual void remove(const OfflineMessage& message) = 0;
    virtual void removeAll(const std::vector<OfflineMessage>& messages) = 0;
    // With a null destination, every message of the id, whatever its destination. An empty id is
    // skipped with a warning.
    virtual void removeByIds(const std::vector<std::string>& ids, const UniqueID* destination) = 0;
    virtual void removeById(const std::string& id, const UniqueID* destination) = 0;
    // Both getters append, oldest date first, and keep what out held.
    virtual void getForDestination(const UniqueID& destination, std::vector<OfflineMessage>& out) = 0;
    virtual void getAll(std::vector<OfflineMessage>& out) = 0;
};

} // namespace Velmora
