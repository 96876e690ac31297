#pragma once
// Real TCP servers and clients on loopback for the transport, server and connect tests: the
// user's ports as a table, a buddy server whose protocol is an authenticated echo, and the
// user's proxy setting.

#include "network/ServerPorts.h"
#include "network/Socket.h"
#include "network/TCPRemoteBackupServer.h"
#include "platform/Exceptions.h"
#include "supernode/UserKeys.h"
#include "supernode/UserNetworkSettings.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Testing {

class TablePorts : public ServerPorts {
public:
    explicit TablePorts(std::vector<uint32_t> ports, std::string bindAddress = "127.0.0.1")
        : ports(std::move(ports)), bindAddress(std::move(bindAddress)) {}
    std::vector<uint32_t> getTCPPortsToBind() override { return ports; }
    void setBoundTCPPorts(const std::vector<uint32_t>& failedPorts) override {
        failed = failedPorts;
        if (std::find(failed.begin(), failed.end(), ports.front()) != failed.end())
            THROW_EXCEPTION(CannotBindToPortException(ports.front(), 0));
    }
    std::string getBindAddress() override { return bindAddress; }
    void setPickedPort(uint32_t port) override { picked.push_back(port); }

    std::vector<uint32_t> ports;
    std::string bindAddress;
    std::vector<uint32_t> failed;
    std::vector<uint32_t> picked; // what the system picked for each port 0
};

// Serves each connection: authenticates the client with the key it holds for its id, then
// echoes every string until "bye".
class EchoServer : public TCPRemoteBackupServer {
public:
    EchoServer(const UserKeys& keys, ServerPorts& ports) : TCPRemoteBackupServer(&keys, ports), keys(keys) {}
    ~EchoServer() override { shutdown(); }

    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            served.push_back(socket->getRemoteID());
        }
        ++serving;
        struct Done {
            std::atomic<int>& count;
            ~Done() { --count; }
        } done{serving};
        std::string key;
        try {
            key = keys.getBuddyPublicKey(UniqueID(socket->getRemoteID()));
        } catch (InvalidArgException&) {
        }
        socket->authenticateRespond(key, keys.getPrivateKey());
        for (;;) {
            std::string text;
            socket->receiveValue(text);
            if (text == "bye")
                return;
            socket->sendValue(text);
        }
    }

    std::vector<std::string> servedIds() const {
        std::lock_guard<std::mutex> lock(mutex);
        return served;
    }

    const UserKeys& keys;
    std::atomic<int> serving{0};
    mutable std::mutex mutex;
    std::vector<std::string> served;
};

class ProxySettings : public UserNetworkSettings {
public:
    bool getHttpProxy(const std::string& url, std::string& host, int& port) override {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(url);
        if (proxyPort == 0)
            return false;
        host = "127.0.0.1";
        port = proxyPort;
        return true;
    }
    uint64_t getThrottledDownloadLimitKbps() override { return 0; }
    uint64_t getThrottledUploadLimitKbps() override { return 0; }

    int proxyPort = 0;
    std::mutex mutex;
    std::vector<std::string> asked;
};

// Installs the settings as the user's for the scope.
struct InstalledProxySettings {
    explicit InstalledProxySettings(UserNetworkSettings& settings) { globalUserNetworkSettings = &settings; }
    ~InstalledProxySettings() { globalUserNetworkSettings = nullptr; }
};

} // namespace Velmora::Testing
