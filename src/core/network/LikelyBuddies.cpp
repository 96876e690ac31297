#include "network/LikelyBuddies.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <algorithm>

namespace Velmora {

LikelyBuddies::LikelyBuddies(NamedAddresses named) : namedSource(std::move(named)) {}

void LikelyBuddies::setNamedAddresses(NamedAddresses source) {
    FunctionMutexLock lock(mutex);
    namedSource = std::move(source);
    // Makes the next lookup read the new source at once, whatever the timer says; the old set
    // keeps answering until then.
    namedRead = false;
}

bool LikelyBuddies::isAddress(const std::string& address) {
    return !address.empty() && address != "0.0.0.0";
}

void LikelyBuddies::seenAt(const std::string& buddyId, const std::string& address) {
    if (!isAddress(address))
        return;
    FunctionMutexLock lock(mutex);
    // One address per buddy: a buddy that moves replaces its earlier entry.
    lastSeen[buddyId] = address;
}

void LikelyBuddies::namedByServer(const std::string& address) {
    if (!isAddress(address))
        return;
    FunctionMutexLock lock(mutex);
    // Taking out an earlier entry first moves a repeated requester to the newest end and keeps it
    // from filling several places.
    punchRequesters.erase(std::remove(punchRequesters.begin(), punchRequesters.end(), address),
                          punchRequesters.end());
    punchRequesters.push_back(address);
    while (punchRequesters.size() > MAX_PUNCH_REQUESTERS)
        punchRequesters.pop_front();
}

// The records are read outside the lock: reading them takes the locks of the buddies' records,
// which must never wait for a server's decision.
void LikelyBuddies::refreshNamed() {
    NamedAddresses source;
    {
        FunctionMutexLock lock(mutex);
        // A thread that finds another one reading goes on with the set already held instead of
        // waiting for it.
        if (!namedSource || refreshing || (namedRead && !namedFresh.isDone()))
            return;
        refreshing = true;
        // Copied so that the callback can run unlocked even if setNamedAddresses replaces the
        // member meanwhile.
        source = namedSource;
    }
    std::vector<std::string> addresses;
    bool read = true;
    try {
        source(addresses);
    } catch (ExceptionWithLine& e) {
        // Swallowed so that the flag set above is cleared below; left set, it would stop every
        // later read.
        read = false;
        LOG_WARNING("Couldn't read the buddies' addresses: " + e.getMessage());
    } catch (std::exception& e) {
        read = false;
        LOG_WARNING(std::string("Couldn't read the buddies' addresses: ") + e.what());
    }
    if (!read) {
        // The addresses read before stay; the next look tries again a second later.
        FunctionMutexLock lock(mutex);
        namedFresh.reset();
        refreshing = false;
        return;
    }
    std::set<std::string> fresh;
    for (const std::string& address : addresses)
        if (isAddress(address))
            fresh.insert(address);
    FunctionMutexLock lock(mutex);
    named = std::move(fresh);
    namedRead = true;
    namedFresh.reset();
    refreshing = false;
}

bool LikelyBuddies::isLikely(const std::string& address) {
    if (!isAddress(address))
        return false;
    // Must come before the lock: it takes the mutex itself and calls the source without it.
    refreshNamed();
    FunctionMutexLock lock(mutex);
    if (named.count(address) != 0)
        return true;
    if (std::find(punchRequesters.begin(), punchRequesters.end(), address) != punchRequesters.end())
        return true;
    return std::any_of(lastSeen.begin(), lastSeen.end(),
                       [&](const auto& entry) { return entry.second == address; });
}

std::set<std::string> LikelyBuddies::snapshot() {
    refreshNamed();
    FunctionMutexLock lock(mutex);
    std::set<std::string> all = named;
    all.insert(punchRequesters.begin(), punchRequesters.end());
    for (const auto& entry : lastSeen)
        all.insert(entry.second);
    return all;
}

} // namespace Velmora
