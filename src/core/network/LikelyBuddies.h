#pragma once
// The addresses from which buddies are likely to connect: where each buddy last proved itself to
// one of this program's servers, and what the central server named (the addresses in the buddies'
// records, and the requesters of the punches it forwarded). The servers keep room for connections
// from these addresses, so that strangers connecting from elsewhere, however many, never shut a
// buddy out; the central server's records are read again at most once a second.
//
// An address is the host part only (a peer's port changes with every connection).

#include "platform/Mutex.h"
#include "platform/Timer.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

class LikelyBuddies {
public:
    // Appends the addresses of the buddies' records; called with no lock of a server held.
    using NamedAddresses = std::function<void(std::vector<std::string>&)>;
    explicit LikelyBuddies(NamedAddresses named = {});
    LikelyBuddies(const LikelyBuddies&) = delete;
    LikelyBuddies& operator=(const LikelyBuddies&) = delete;

    void setNamedAddresses(NamedAddresses named);
    // The buddy has proven itself on a connection from the address.
    void seenAt(const std::string& buddyId, const std::string& address);
    // The central server asked this program to punch towards the address (a buddy connecting).
    void namedByServer(const std::string& address);

    bool isLikely(const std::string& address);
    // Every likely address now, for a server that decides without taking locks.
    std::set<std::string> snapshot();

    // The requesters of punches kept; the oldest go first.
    static constexpr size_t MAX_PUNCH_REQUESTERS = 64;

private:
    void refreshNamed();
    static bool isAddress(const std::string& address);

    Mutex mutex;
    NamedAddresses namedSource;
    std::set<std::string> named;
    Timer namedFresh{1000};
    bool namedRead = false;
    bool refreshing = false;
    std::map<std::string, std::string> lastSeen;
    std::deque<std::string> punchRequesters;
};

} // namespace Velmora
