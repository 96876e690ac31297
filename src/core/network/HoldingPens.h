#pragma once
// The holding pens of the buddy server and the relay it hosts for two other buddies.
//
// ReverseConnectionHoldingPen: connections that a buddy opened back to this program because this
// program asked it to, waiting under their token for the connect that asked; unclaimed ones are
// closed (without telling the peer) after REV_CON_POOLED_REMOVAL_TIME_MS, at most REV_CON_POOL_MAX
// are held.
//
// ProxyConnectsHoldingPen: relays the central server announced (the pair, their keys and a token),
// each waiting for its two connections; at most PROXY_HOST_SLOTS are announced at once and an
// unclaimed one goes after PROXY_POOLED_REMOVAL_TIME_MS, closing a connection waiting in it.
//
// ProxyConnectRelay: a connection that asked to be relayed is checked against the announced pair
// and proven with the key announced for it; the second of a pair takes one of PROXY_HOST_SLOTS
// (checked and taken in one step, so no more relays than slots ever run) and copies the bytes both
// ways until a side fails, the month's volume is used up or neither side sent anything for
// PROXY_RELAY_IDLE_TIMEOUT_MS.

#include "network/BuddyProtocolServer.h"
#include "network/MultiProtocolSocket.h"
#include "runtime/PoolContainer.h"
#include "runtime/UniqueID.h"
#include "streams/Bytes.h"

#include <atomic>
#include <memory>
#include <string>

namespace Velmora {

class BandwidthMeasure;
class UserKeys;
class WorkManager;

class ReverseConnectionHoldingPen : public TimeLimitedContainer<bytes, Socket>,
                                    public ReverseConnectionPen,
                                    public ReverseConnectionWaiter {
public:
    ReverseConnectionHoldingPen();
    ~ReverseConnectionHoldingPen() override;

    // PoolException "Pool has reached maximum size - cannot add another item" when full (the
    // socket is then closed and deleted).
    void addReverseConnection(const bytes& token, std::unique_ptr<Socket> socket) override;
    std::unique_ptr<Socket> waitForReverseConnection(const bytes& token, uint32_t timeoutMs) override;

protected:
    void destroyItem(Socket* socket) override;
};

class ProxyConnectsHoldingPen {
public:
    struct ProxyEntry {
        UniqueID sender;
        std::string senderPublicKey;
        UniqueID recv;
        std::string recvPublicKey;
        std::unique_ptr<Socket> senderSocket;
        std::unique_ptr<Socket> recvSocket;
    };

    class ProxyItems : public TimeLimitedContainer<bytes, ProxyEntry> {
    public:
        ProxyItems();
        ~ProxyItems() override;

    protected:
        void destroyItem(ProxyEntry* entry) override;
    };

    virtual ~ProxyConnectsHoldingPen() = default;

    // InvalidArgException "token already recorded!" or "Too many proxy requests pending".
    void addToken(const UniqueID& sender, const std::string& senderPublicKey, const UniqueID& recv,
                  const std::string& recvPublicKey, const bytes& token);
    // Waits up to PROXY_POOLED_REMOVAL_TIME_MS for the announcement. InvalidArgException.
    std::string getExpectedPublicKey(const bytes& token, const UniqueID& peer);
    // The partner's socket when both have arrived (the pair leaves the pen); otherwise the socket
    // stays in the entry (taken from the caller) and null is returned. InvalidArgException (the
    // caller keeps its socket).
    std::unique_ptr<Socket> registerSocket(std::unique_ptr<Socket>& socket, const UniqueID& other,
                                           const bytes& token, bool senderRole);

    ProxyItems& getItems() { return items; }

private:
    ProxyItems items;
};

// What the relay asks of the user record.
class ProxyHostAccount {
public:
    virtual ~ProxyHostAccount() = default;
    // 0 off, 1 buddies only, 2 anyone.
    virtual uint32_t getProxyHostMode() = 0;
    // True once the month's relayed volume is used up (a new month starts it again).
    virtual bool isMonthlyLimitReached() = 0;
};

// The backup manager's report of free relay slots to the central server (built later).
class ProxyConnectStatusReports {
public:
    virtual ~ProxyConnectStatusReports() = default;
    virtual void makeProxyConnectStatusReportDue() = 0;
};

class ProxyConnectRelay : public ProxyConnectHost {
public:
    // meter: the proxy-host meter (rate limit and monthly volume); reports may be null.
    ProxyConnectRelay(const UserKeys& keys, ProxyConnectsHoldingPen& pen, ProxyHostAccount& account,
                      BandwidthMeasure& meter, ProxyConnectStatusReports* reports = nullptr);

    // Lets nothing out; owns the socket from then on.
    void proxyConnectResponse(std::unique_ptr<Socket> socket) override;

    // 0 with the mode off or the month's volume used up, else the slots not taken by relays.
    uint32_t getFreeProxyHostSlots();
    uint32_t getRelaysInProgress() const { return relays.load(); }

private:
    bool takeSlot();
    void reportDue();

    const UserKeys& keys;
    ProxyConnectsHoldingPen& pen;
    ProxyHostAccount& account;
    BandwidthMeasure& meter;
    ProxyConnectStatusReports* reports;
    std::atomic<uint32_t> relays{0};
};

} // namespace Velmora
