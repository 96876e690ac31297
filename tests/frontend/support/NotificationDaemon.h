#pragma once
// A desktop's notification service for a test: a private session bus of its own (dbus-daemon,
// no service activation, so nothing of the machine's starts on it), Debian's dunst on it showing
// the notices on the test's display, and dbus-monitor recording every call of the notification
// interface. A click on the shown notice is dunst's own default action (dunstctl action 0).
// Every child ends by its process id with this object.

#include "frontend/support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Velmora::Testing {

class NotificationDaemon {
public:
    // Without a daemon the bus has no notification service at all.
    explicit NotificationDaemon(const TempDir& folder, bool withDaemon = true) : home(folder) {
        home.write("bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" +
                       home.str() +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                       "<allow own=\"*\"/></policy></busconfig>\n");
        home.write("dunstrc", "[global]\n");
        bus = std::make_unique<ChildProgram>(
            home,
            std::vector<std::string>{"--config-file=" + home.str() + "/bus.conf", "--nofork",
                                     "--print-address=1"},
            false, "bus", "/usr/bin/dbus-daemon");
        if (!eventually([&] { return bus->output().find('\n') != std::string::npos || bus->exited(); }))
            return;
        const std::string printed = bus->output();
        busAddress = printed.substr(0, printed.find('\n'));
        onBus([&] {
            monitor = std::make_unique<ChildProgram>(
                home, std::vector<std::string>{"interface='org.freedesktop.Notifications'"}, false, "monitor",
                "/usr/bin/dbus-monitor");
            if (withDaemon)
                dunst = std::make_unique<ChildProgram>(
                    home, std::vector<std::string>{"-config", home.str() + "/dunstrc"}, true, "dunst",
                    "/usr/bin/dunst");
        });
    }

    // The bus's address; empty when it did not start.
    const std::string& address() const { return busAddress; }
    // A connection of this process to the bus.
    QDBusConnection connection() const {
        return QDBusConnection::connectToBus(QString::fromStdString(busAddress),
                                             QStringLiteral("notifications-") +
                                                 QString::fromStdString(home.str()));
    }
    // The notification service answers on the bus, and the monitor watches it.
    bool serving() const {
        QDBusConnection bus = connection();
        return bus.isConnected() && monitoring() &&
               bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
    }
    // What the monitor has seen of the notification interface.
    std::string monitored() const { return monitor ? monitor->output() : ""; }
    // The monitor watches once the bus has told it its name (it then becomes a monitor).
    bool monitoring() const { return monitored().find("NameLost") != std::string::npos; }
    // dunst's stderr, for failure messages.
    std::string daemonErrors() const { return dunst ? dunst->errors() : ""; }

    // Clicks the first notice shown, as the user does; true when dunst took the click.
    bool clickFirstNotice() {
        int code = -1;
        onBus([&] {
            ChildProgram click(home, {"action", "0"}, false, "click", "/usr/bin/dunstctl");
            code = click.wait();
        });
        return code == 0;
    }

    // Runs start with the bus as the session bus of the children it starts.
    void onBus(const std::function<void()>& start) {
        const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        start();
        if (saved)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    const TempDir& home;
    std::string busAddress;
    std::unique_ptr<ChildProgram> bus, monitor, dunst;
};

} // namespace Velmora::Testing
