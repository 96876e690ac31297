// Feeds arbitrary bytes to the reader of an HTTP proxy's answer to CONNECT, over a real socket
// pair as a hostile or broken proxy would send them. The reader must accept or refuse with a
// NetworkException, and never read past the blank line that ends an accepted answer.

#include "network/TCPSocket.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "platform/Sockets.h"
#include "runtime/SettingsLoader.h"

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace Velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = [] {
        Settings::setDefaultSettings();
        DEBUG_LEVEL = 0;
        TCP_RECV_TIMEOUT = 1000;
        return true;
    }();
    (void)initialised;
    if (size > 60000)
        return 0; // must fit the pair's buffer: the writer does not wait for the reader
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    const std::string marker = "\x7fMARK";
    std::string sent(reinterpret_cast<const char*>(data), size);
    sent += marker;
    Platform::tcpSend(fds[1], sent.data(), static_cast<uint32_t>(sent.size()));
    ::close(fds[1]);
    bool accepted = false;
    try {
        readHttpConnectReply(fds[0]);
        accepted = true;
    } catch (NetworkException&) {
    }
    if (accepted) {
        // The reader stops at the blank line: whatever follows, the marker at least, is unread.
        std::string rest;
        char chunk[4096];
        try {
            for (;;)
                rest.append(chunk, Platform::tcpReceive(fds[0], chunk, sizeof(chunk), 1000));
        } catch (NetworkException&) {
        }
        if (rest.size() < marker.size() ||
            rest.compare(rest.size() - marker.size(), marker.size(), marker) != 0)
            std::abort();
    }
    ::close(fds[0]);
    return 0;
}
