#pragma once
// RDHP on loopback: a punch requester that answers with the servers' ports (the central server's
// part, faked), a server host whose connections follow a test's script, and settings changed for
// one test and restored after it.

#include "network/RDHPServer.h"
#include "network/RDHPSocket.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "runtime/SettingsLoader.h"
#include "support/FixtureUserKeys.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Velmora::Testing {

// The defaults, before a fixture's own settings are set on top.
struct DefaultSettings {
    DefaultSettings() { Settings::setDefaultSettings(); }
};

// Set before any thread that reads the setting starts, restored after they have ended.
template <class T> class ScopedSetting {
public:
    ScopedSetting(T& setting, T value) : setting(setting), old(setting) { setting = value; }
    ~ScopedSetting() { setting = old; }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    T& setting;
    T old;
};

// Recording fake of the central server's punch brokering: the buddy's RDHP server address is
// its loopback port, as if the buddy had punched.
class LoopbackPunch : public RDHPPunchRequester {
public:
    IPAddressAndPort requestRDHPPunch(const std::string& buddyId) override {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(buddyId);
        auto found = ports.find(buddyId);
        if (found == ports.end())
            THROW_EXCEPTION(NetworkException(
                "Can't make RDHP connection because SuperNode couldn't forward our punch request to " +
                buddyId));
        return IPAddressAndPort(host, found->second);
    }
    void set(const std::string& buddyId, uint32_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        ports[buddyId] = port;
    }
    size_t requestCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }

    std::mutex mutex;
    std::string host = "127.0.0.1";
    std::map<std::string, uint32_t> ports;
    std::vector<std::string> requests;
};

// A server host on a free loopback port whose handshaken connections run the script.
class ScriptedRDHPServer : public RDHPServer {
public:
    using Script = std::function<void(RDHPSocket&)>;
    ScriptedRDHPServer(const UserKeys& keys, Script script)
        : RDHPServer(&keys, "127.0.0.1", 0), script(std::move(script)) {
        threadStarter();
    }
    ~ScriptedRDHPServer() override { shutdown(); }
    void handleIncomingConnection(std::unique_ptr<Socket>& socket) override {
        ++served;
        try {
            script(static_cast<RDHPSocket&>(*socket));
        } catch (ExceptionWithLine& e) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back(e.getMessage());
        }
    }
    std::vector<std::string> getFailures() {
        std::lock_guard<std::mutex> lock(mutex);
        return failures;
    }

    Script script;
    std::atomic<int> served{0};
    std::mutex mutex;
    std::vector<std::string> failures;
};

// Reads exactly n bytes, packet by packet.
inline std::string receiveExactly(Socket& socket, size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        const uint32_t got =
            socket.receive(buffer, static_cast<uint32_t>(std::min(n - out.size(), sizeof(buffer))), true);
        out.append(buffer, got);
    }
    return out;
}

} // namespace Velmora::Testing
