#pragma once
// ServerObject: the common base of the servers that accept buddies' connections. It runs the
// transport's accept loop on a thread of its own ("ServerThread") and serves every accepted
// connection on a thread of its own: the server side of the handshake, then the buddy protocol.
// It bounds the number of connection threads and keeps the set of sockets being served.
//
// Sockets are closed only by the thread that serves them. Shutdown wakes the served connections
// (Socket::wake, a shutdown(2) of the descriptor), so each connection thread fails out of its wait
// and closes its own socket; a descriptor closed under another thread's wait could be reused by
// the next open, and that thread's late send would then write protocol bytes into a file.
//
// A connection is in its handshake from its accept until its handler admits it (the buddy proved
// itself, or the connection was handed over): meanwhile it has HANDSHAKE_TIMEOUT_MS in all, and it
// holds one of MAX_HANDSHAKING_CONNECTIONS places of its own, at most
// MAX_HANDSHAKING_CONNECTIONS_PER_ADDRESS of them for one remote address; a newer connection from
// an address holding its whole share takes the place of one of that address's (woken and
// closed): the oldest that has not yet sent the protocol's first words, else the oldest. So a
// neighbour behind a buddy's address can keep the buddy out neither by holding the places nor by
// opening silent connections again and again. Strangers that connect and never prove anything therefore never
// take an admitted buddy's place, and each gives its place back within the deadline. A server whose handler
// does not admit (admitsConnections false) counts a connection as admitted once its handshake has passed.
//
// Connections from an address where a buddy is likely (LikelyBuddies: where a buddy last proved
// itself, or what the central server named) hold places of a second set, as many and as many per
// address, that strangers never take: however many strangers connect from elsewhere, a buddy's
// connection finds a place. When the strangers' places are all held, a stranger from an address
// holding fewer of them than another address takes the oldest place of the address holding the
// most (that connection is woken and closed), so that many addresses share the places rather than
// the first ones to come keeping them all.

#include "network/LikelyBuddies.h"
#include "network/PeerAddresses.h"
#include "platform/Mutex.h"
#include "platform/Timer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Velmora {

class Socket;

class ServerObject {
public:
    ServerObject() = default;
    virtual ~ServerObject() = default;
    ServerObject(const ServerObject&) = delete;
    ServerObject& operator=(const ServerObject&) = delete;

    // Starts "ServerThread" and waits up to 5000 ms for the loop to report itself ready.
    virtual void threadStarter();
    virtual void shutdown() = 0;
    // Serves one handshaken connection on the calling thread. The socket stays with the server
    // (which deletes it after the call) unless the handler takes it with takeSocket.
    virtual void handleIncomingConnection(std::unique_ptr<Socket>& socket) = 0;
    // The accept loop, on "ServerThread"; calls markInitialised once it accepts.
    virtual void startServer() = 0;

    // Takes over the accepted socket and serves it on a new thread; returns its id. Refused
    // (socket closed and deleted, ThreadInterruptedException) when more than
    // MAX_INCOMING_CONNECTION_THREADS connections are being served, or once shutdown has begun.
    uint32_t startConnectionThread(Socket* socket, IPAddressAndPort peerAddress);

    size_t getActiveSocketCount() const;
    // Connections still in their handshake (both sets of places).
    size_t getHandshakingCount() const;
    // Of those, the ones from an address where a buddy is likely.
    size_t getLikelyBuddyHandshakingCount() const;
    // Connections that made room for another and are on their way out.
    size_t getEvictedCount() const;

    // Where buddies are likely, shared with the program's other servers; each server has one of
    // its own until then. Set before the server starts.
    void setLikelyBuddies(std::shared_ptr<LikelyBuddies> addresses);
    LikelyBuddies& getLikelyBuddies() const { return *likelyBuddies; }
    bool isInitialised() const { return initialised.load(); }

protected:
    void markInitialised() { initialised.store(true); }
    // True when handleIncomingConnection calls Socket::admitted itself once the peer has proven
    // itself.
    virtual bool admitsConnections() const { return false; }
    // For a handler that keeps the socket beyond its call (a reverse connection handed over):
    // the server no longer wakes or deletes it.
    std::unique_ptr<Socket> takeSocket(std::unique_ptr<Socket>& socket);
    // Stops new connection threads, wakes the served sockets and interrupts their threads, and
    // waits until every connection thread has finished with this object.
    void stopConnectionThreads();
    uint32_t getServerThreadId() const { return serverThreadId.load(); }

private:
    static void serverThread(ServerObject* server);
    void serveConnection(Socket* socket, IPAddressAndPort peerAddress);
    void forget(Socket* socket);
    void admit(Socket* socket);
    // Under the mutex: whether a connection from the address finds a place, and which connection
    // (if any) must make room for it.
    bool findPlace(const std::string& address, bool likely, Socket*& makesRoom) const;
    void refused(const std::string& why);

    struct Handshake {
        std::string address;
        bool likely = false;
        uint64_t order = 0; // lower: accepted earlier
        bool spoke = false; // sent the protocol's first words (its version and a user id)
    };

    std::set<Socket*> activeSockets;
    // The ones of activeSockets still in their handshake.
    std::map<Socket*, Handshake> handshaking;
    // The ones of activeSockets woken to make room; they hold no place.
    std::set<Socket*> evicted;
    uint64_t accepted = 0;
    std::shared_ptr<LikelyBuddies> likelyBuddies = std::make_shared<LikelyBuddies>();
    // Refusals are logged once a second at most, with their count: a flood must not fill the log.
    uint64_t refusalsUnlogged = 0;
    Timer refusalLog{0};
    std::set<uint32_t> connectionThreads;
    Mutex mutex;
    std::atomic<bool> initialised{false};
    std::atomic<uint32_t> serverThreadId{0};
    std::atomic<bool> stopping{false};
    std::atomic<int32_t> runningConnections{0};
};

} // namespace Velmora
