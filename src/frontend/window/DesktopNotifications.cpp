/*
 * Passes notices to the session bus service as a chain of asynchronous calls. The first notice
 * asks for the service's capabilities, then if need be for its name, and only then goes out; once
 * the markup answer is known, later notices go out directly. Each reply handler carries the notice
 * on to the next step, so an error at any step can still run its fallback. The last identifier
 * links a notice to the one it replaces, and a map of click handlers ties the service's signals
 * back to the notices.
 */
#include "frontend/window/DesktopNotifications.h"

#include "platform/Logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace Velmora::Frontend {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
// A service that does not answer within this time counts as absent for this notice.
constexpr int CALL_TIMEOUT_MS = 10000;

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, method);
}

QString iconArgument(const QString& icon) {
    if (icon.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(icon).toString(QUrl::FullyEncoded);
    return icon;
}

} // namespace

DesktopNotifications::DesktopNotifications(const QDBusConnection& connection, QObject* parent)
    : QObject(parent), bus(connection) {}

// The identifiers come out in ascending order, as the map keeps them sorted. A notice without a
// click handler is listed too, because send() stores an entry for it all the same.
std::vector<uint32_t> DesktopNotifications::shown() const {
    std::vector<uint32_t> ids;
    for (const auto& [id, click] : clicks)
        ids.push_back(id);
    return ids;
}

void DesktopNotifications::fallBack(const Notice& notice, const QString& why) {
    LOG_DEBUG(1, "No notification service answered (" + why.toStdString() + "): the tray shows the notice");
    if (notice.fallback)
        notice.fallback();
}

void DesktopNotifications::notify(Notice notice) {
    if (!bus.isConnected()) {
        fallBack(notice, QStringLiteral("no session bus"));
        return;
    }
    // The slots are connected once, before the first notice leaves, so an early click or close is
    // not missed.
    if (!listening) {
        // Signals are taken only from the service's owner.
        bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
        listening = true;
    }
    // A failed question leaves this unset, so the next notice asks again. Notices that come in
    // before the first answer each ask for themselves.
    if (bodyMarkup.has_value()) {
        send(std::move(notice));
        return;
    }
    // The watcher is a child of this object and the handler is bound to it, so no reply is handled
    // after the object is gone.
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(call(QStringLiteral("GetCapabilities")), CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notice = std::move(notice)](QDBusPendingCallWatcher* done) mutable {
                // The watcher is still emitting its signal here, so it can only be deleted later,
                // from the event loop.
                done->deleteLater();
                QDBusPendingReply<QStringList> reply = *done;
                // A timeout arrives here as an error too, just like a missing service.
                if (reply.isError()) {
                    fallBack(notice, reply.error().message());
                    return;
                }
                if (reply.value().contains(QStringLiteral("body-markup"))) {
                    bodyMarkup = true;
                    send(std::move(notice));
                    return;
                }
                askServerName(std::move(notice));
            });
}

void DesktopNotifications::askServerName(Notice notice) {
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(call(QStringLiteral("GetServerInformation")), CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notice = std::move(notice)](QDBusPendingCallWatcher* done) mutable {
                done->deleteLater();
                QDBusPendingReply<QString, QString, QString, QString> reply = *done;
                if (reply.isError()) {
                    fallBack(notice, reply.error().message());
                    return;
                }
                // dunst reads markup in every body without saying so among its capabilities.
                bodyMarkup = reply.argumentAt<0>() == QLatin1String("dunst");
                send(std::move(notice));
            });
}

void DesktopNotifications::send(Notice notice) {
    QDBusMessage message = call(QStringLiteral("Notify"));
    // A service that reads markup would take a "<" or "&" of a drive's or a site's name as markup.
    const QString body = bodyMarkup.value_or(false) ? notice.text.toHtmlEscaped() : notice.text;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("corvane"));
    // The second argument names the notice to replace: 0 asks for a new one, while 7 makes the
    // service put this text in place of notice 7.
    message << QStringLiteral("Corvane") << lastId << iconArgument(notice.icon) << notice.title << body
            << QStringList{QStringLiteral("default"), QStringLiteral("Open Corvane")} << hints
            << qint32(notice.timeoutMs);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notice = std::move(notice)](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                QDBusPendingReply<uint> reply = *done;
                if (reply.isError()) {
                    fallBack(notice, reply.error().message());
                    return;
                }
                const uint32_t id = reply.value();
                // The replaced notice's click goes with it.
                if (lastId != id)
                    clicks.erase(lastId);
                lastId = id;
                // The handler is stored only now, since the identifier is not known before the
                // service replies.
                clicks[id] = notice.onClicked;
            });
}

// The service also signals about other programs' notices, so an identifier that is not in the map
// is ignored.
void DesktopNotifications::actionInvoked(uint id, const QString& action) {
    auto found = clicks.find(id);
    if (found == clicks.end() || action != QLatin1String("default"))
        return;
    // A copy is run, because the handler may lead to a new notice or a close that erases the map
    // entry while it is still running.
    const std::function<void()> click = found->second;
    if (click)
        click();
}

void DesktopNotifications::notificationClosed(uint id, uint /*reason*/) {
    clicks.erase(id);
    // With the identifier back at 0, the next notice is sent as a new one instead of replacing one
    // that is already closed.
    if (id == lastId)
        lastId = 0;
}

} // namespace Velmora::Frontend
