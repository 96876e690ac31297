/*
 * Opens one TCP connection to a peer that has several addresses, by racing them or trying them in
 * turn. connectChild builds one unconnected socket per address and picks the route; the race
 * starts non-blocking connects and polls them all on the calling thread. The lists own the sockets
 * throughout, while the race works with plain pointers to them. Both routes end in takeWinner,
 * which pulls the winner out and closes the rest. A null result means that no address won.
 */
#include "network/TCPMultiAddressSocket.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

#include <algorithm>

namespace Velmora {

namespace {

// Points at a socket owned by one of the lists, so they must not be cleared while entries are in
// use. Failed entries stay in the vector, so failedCount equal to pending.size() means nobody is
// left.
struct Pending {
    TCPSocket* socket;
    bool failed;
};

// One pass over the started connects, in start order; the first that finished and passed the
// handshake wins. A connect or handshake that fails takes that address out of the race only.
TCPSocket* poll(std::vector<Pending>& pending, size_t& failedCount) {
    failedCount = 0;
    for (Pending& entry : pending) {
        if (entry.failed) {
            ++failedCount;
            continue;
        }
        try {
            if (!entry.socket->finishNonBlockingConnect())
                continue;
            // The handshake blocks this pass while the other addresses wait, so a silent peer is
            // given only the short receive time-out.
            entry.socket->setShortReceiveTimeout(true);
            // Opens no second connection: connectTransport sees that the non-blocking connect was
            // started and only waits for its end.
            entry.socket->connect(nullptr);
            entry.socket->setShortReceiveTimeout(false);
            return entry.socket;
        } catch (NetworkException&) {
            entry.socket->setShortReceiveTimeout(false);
            entry.failed = true;
            ++failedCount;
        }
    }
    return nullptr;
}

bool isSpecialPort(const TCPSocket* socket) {
    return socket->getTargetPort() == 80 || socket->getTargetPort() == 443;
}

// Starts the connect; one that cannot even start fails that address only.
void start(TCPSocket* socket, std::vector<Pending>& pending) {
    try {
        socket->startNonBlockingConnect();
        pending.push_back({socket, false});
    } catch (NetworkException& e) {
        LOG_DEBUG(4, "Couldn't start a connect: " + e.getMessage());
        pending.push_back({socket, true});
    }
}

// A null winner keeps nothing: all sockets are closed and deleted, as after an exception or a race
// nobody won.
std::unique_ptr<TCPSocket> takeWinner(TCPSockets& first, TCPSockets& second, TCPSocket* winner) {
    std::unique_ptr<TCPSocket> kept;
    for (TCPSockets* list : {&first, &second})
        for (std::unique_ptr<TCPSocket>& socket : *list) {
            if (socket.get() == winner)
                kept = std::move(socket);
            else if (socket)
                socket->closeTransport();
        }
    first.clear();
    second.clear();
    return kept;
}

} // namespace

std::unique_ptr<TCPSocket> asyncTCPConnectHelper(TCPSockets first, TCPSockets second) {
    if (first.empty() && second.empty()) {
        LOG_WARNING("Didn't provide any input sockets!");
        return nullptr;
    }
    for (TCPSockets* list : {&first, &second})
        for (auto& socket : *list)
            if (socket->usesHttpProxy())
                THROW_EXCEPTION(InvalidArgException("socket uses proxy so cannot async connect"));
    std::vector<Pending> pending;
    size_t failedCount = 0;
    TCPSocket* winner = nullptr;
    try {
        if (!first.empty()) {
            for (auto& socket : first)
                start(socket.get(), pending);
            // A head start for the first list, unless all of it has already failed.
            Timer headStart(1000);
            while (!headStart.isDone()) {
                winner = poll(pending, failedCount);
                // With two local addresses that both failed, failedCount is 2 and equals
                // pending.size(), so the public ones start without waiting out the second.
                if (winner || failedCount == pending.size())
                    break;
                Thread::sleep(1);
            }
        }
        if (!winner) {
            std::vector<TCPSocket*> ordered;
            for (auto& socket : second)
                ordered.push_back(socket.get());
            // Ports 443, 5000, 80, 6000 start as 5000, 6000, 443, 80; the given order holds within
            // each group, and poll examines them in this order too.
            std::stable_partition(ordered.begin(), ordered.end(),
                                  [](const TCPSocket* socket) { return !isSpecialPort(socket); });
            // Must be read before the second list joins pending. With an empty first list this is
            // 0 < 0, so false, and no extra second is spent.
            const bool firstStillPending = failedCount < pending.size();
            for (TCPSocket* socket : ordered)
                start(socket, pending);
            // A first-list connect still under way gets another second before the others can
            // win: when both have finished by then, the poll order makes the first list win.
            if (firstStillPending && !ordered.empty())
                Thread::sleep(1000);
            // A negative setting counts as 0 instead of wrapping to a huge unsigned limit; even
            // then poll runs once before the limit is checked.
            Timer limit(static_cast<uint64_t>(std::max<int64_t>(0, TCP_RACE_TIMEOUT_MS)));
            for (;;) {
                winner = poll(pending, failedCount);
                if (winner || failedCount == pending.size())
                    break;
                if (limit.isDone()) {
                    LOG_WARNING("Expected to have finished by now in asyncTCPConnectHelper");
                    break;
                }
                Thread::sleep(1);
            }
        }
    } catch (...) {
        // Whatever poll and start do not absorb ends the whole race; the sockets are closed before
        // it is passed on.
        takeWinner(first, second, nullptr);
        throw;
    }
    return takeWinner(first, second, winner);
}

std::unique_ptr<TCPSocket> sequentialTCPConnect(TCPSockets sockets) {
    TCPSocket* winner = nullptr;
    for (auto& socket : sockets) {
        try {
            socket->connect(nullptr);
            winner = socket.get();
            break;
        } catch (NetworkException& e) {
            LOG_DEBUG(4, "Failed sequential connect: " + e.getMessage());
        }
    }
    TCPSockets none;
    return takeWinner(sockets, none, winner);
}

TCPMultiAddressSocket::TCPMultiAddressSocket(const UserKeys* user, std::string peerId,
                                             std::vector<IPAddressAndPort> localAddresses,
                                             std::vector<IPAddressAndPort> publicAddresses)
    : WrapperSocket(user, std::move(peerId)), localAddresses(std::move(localAddresses)),
      publicAddresses(std::move(publicAddresses)) {}

std::unique_ptr<Socket> TCPMultiAddressSocket::connectChild(ProgressCallback*) {
    TCPSockets local;
    TCPSockets remote;
    for (const IPAddressAndPort& address : localAddresses)
        local.push_back(std::make_unique<TCPSocket>(getUser(), getRemoteID(), address, false));
    for (const IPAddressAndPort& address : publicAddresses)
        remote.push_back(std::make_unique<TCPSocket>(getUser(), getRemoteID(), address, true));
    if (local.empty() && remote.empty())
        THROW_EXCEPTION(NetworkException("No addresses - can't connect"));
    // One proxied address rules out the race for the whole public list, because
    // asyncTCPConnectHelper refuses a list that holds one.
    bool proxied =
        std::any_of(remote.begin(), remote.end(), [](auto& socket) { return socket->usesHttpProxy(); });
    if (!proxied)
        return asyncTCPConnectHelper(std::move(local), std::move(remote));
    LOG_DEBUG(4, "Some of the public sockets use a proxy - trying local cons first async");
    // Local sockets are built as not public, so usesHttpProxy is false for them and the helper
    // accepts the list. An empty list gives null and leads on to the public ones.
    std::unique_ptr<TCPSocket> winner = asyncTCPConnectHelper(std::move(local), TCPSockets{});
    if (winner)
        return winner; // the public sockets go with `remote`, never connected
    LOG_DEBUG(4, "Some of the public sockets use a proxy - now trying public cons sync");
    return sequentialTCPConnect(std::move(remote));
}

} // namespace Velmora
