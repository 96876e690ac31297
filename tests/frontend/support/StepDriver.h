#pragma once
// Drives windows that open their own modal loops: a timer runs a step until it answers true, and
// the visible top-level window of a class is found for it. Also ports free at the moment, for the
// program's settings, which take only real port numbers.

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Testing {

template <class T> T* visibleTopLevel() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

// Runs the step on every tick until it answers true; a step that opens a modal loop is not
// entered again while it runs.
class Driver {
public:
    explicit Driver(std::function<bool()> step) : step(std::move(step)) {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (inside || finished)
                return;
            inside = true;
            finished = this->step();
            inside = false;
        });
        timer.start();
    }
    bool done() const { return finished; }

private:
    std::function<bool()> step;
    QTimer timer;
    bool inside = false;
    bool finished = false;
};

// A port of the kind (SOCK_STREAM: TCP, SOCK_DGRAM: UDP) nothing listens on at the moment.
inline uint16_t freePort(int kind) {
    const int probe = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

inline uint16_t freeTcpPort() {
    return freePort(SOCK_STREAM);
}

inline uint16_t freeUdpPort() {
    return freePort(SOCK_DGRAM);
}

// Another free UDP port than the one given.
inline uint16_t freeUdpPortBut(uint16_t taken) {
    uint16_t port = freeUdpPort();
    while (port == taken)
        port = freeUdpPort();
    return port;
}

} // namespace Velmora::Testing
