#pragma once
// The desktop's notification service (org.freedesktop.Notifications on the session bus), through
// which the program's balloons reach the user where the desktop shows its notices, with or
// without a tray. A click on a notice (its default action) runs the handler given with it. When no
// service answers, the notice's fallback runs instead: the tray's own balloon.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace Velmora::Frontend {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(const QDBusConnection& bus, QObject* parent = nullptr);

    struct Notice {
        QString title;
        QString text;
        // An icon file (sent as its file URL) or a name of the icon theme.
        QString icon;
        int timeoutMs = 20000;
        std::function<void()> onClicked;
        std::function<void()> fallback;
    };
    // Sends the notice without waiting; it replaces the previous one, as a new balloon does.
    void notify(Notice notice);
    // The service's identifiers of the notices shown and not closed.
    std::vector<uint32_t> shown() const;

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void askServerName(Notice notice);
    void send(Notice notice);
    void fallBack(const Notice& notice, const QString& why);

    QDBusConnection bus;
    bool listening = false;
    // Whether the service reads markup in the body; unknown until it has answered once.
    std::optional<bool> bodyMarkup;
    uint32_t lastId = 0;
    std::map<uint32_t, std::function<void()>> clicks;
};

} // namespace Velmora::Frontend
