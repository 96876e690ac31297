#pragma once
// Drives the assembled program's windows as a user would: finds the visible dialog of a class,
// runs a scripted step on every tick of the event loop (also inside the dialogs' own modal loops),
// and picks ports nothing listens on for the program's own servers (its settings take only real
// port numbers).

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <random>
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
// entered again while it runs, so a step hands presses that open one to the next turn of the
// loop (QTimer::singleShot) and returns.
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

// A port of the kind nothing has bound at the moment (the options dialog takes only real port
// numbers). It lies below the kernel's ephemeral range, so that no outgoing connection of this or
// another process takes it before the program binds it.
inline uint16_t freePort(int socketType) {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(random));
        const int probe = ::socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (free)
            return port;
    }
    return 0;
}

inline uint16_t freeTcpPort() {
    return freePort(SOCK_STREAM);
}

inline uint16_t freeUdpPort() {
    return freePort(SOCK_DGRAM);
}

// A newly made account's RDHP ports are fixed numbers; tests run in parallel, so the test's
// account takes ports found free at run time, and maps no router port (whose discovery would
// leave the machine).
template <class User> void useFreePortsOnly(User& user) {
    user.autogenerateRDHPPorts = false;
    user.rdhpServerPort = freeUdpPort();
    do
        user.rdhpClientPort = freeUdpPort();
    while (user.rdhpClientPort == user.rdhpServerPort);
    user.setUseUPnP(false);
}

} // namespace Velmora::Testing
