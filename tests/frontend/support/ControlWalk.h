#pragma once
// Walks a window's controls and names every one a user can click whose signal reaches nothing:
// a push or tool button, a menu or tool-bar action, a label with a link, and a signal of the
// program's own widgets (the requests a view raises for its host), each without a connection.
// Check boxes and radio buttons are left out: a dialog reads their state when it closes.

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QMetaMethod>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <QWidgetAction>
#include <vector>

namespace Velmora::Testing {

// QObject's own question, asked from outside the object.
struct SignalPeek : QObject {
    using QObject::isSignalConnected;
    using QObject::receivers;
};

inline int receiversOf(const QObject& object, const char* signal) {
    return (object.*(&SignalPeek::receivers))(signal);
}

inline bool signalConnected(const QObject& object, const QMetaMethod& signal) {
    return (object.*(&SignalPeek::isSignalConnected))(signal);
}

// "QPushButton "Next" in Velmora::Frontend::RestoreFiles", for the failure message.
inline QString describeControl(const QObject& object, const QString& text) {
    QString where;
    for (const QObject* up = object.parent(); up; up = up->parent())
        if (QByteArray(up->metaObject()->className()).startsWith("Velmora::")) {
            where = QString::fromLatin1(up->metaObject()->className());
            break;
        }
    return QString::fromLatin1(object.metaObject()->className()) + QStringLiteral(" \"") + text +
           QStringLiteral("\" (") + object.objectName() + QStringLiteral(") in ") + where;
}

// The toolkit's own parts (the calendar's arrows, the menu bar's overflow button) are its business.
inline bool isToolkitPart(const QObject& object) {
    for (const QObject* up = &object; up; up = up->parent())
        if (up->objectName().startsWith(QLatin1String("qt_")))
            return true;
    return false;
}

inline bool actionReachesSomething(const QAction& action) {
    if (receiversOf(action, SIGNAL(triggered(bool))) > 0 || receiversOf(action, SIGNAL(toggled(bool))) > 0)
        return true;
    if (const QActionGroup* group = action.actionGroup())
        return receiversOf(*group, SIGNAL(triggered(QAction*))) > 0;
    return false;
}

inline std::vector<QString> controlsReachingNothing(QObject& root) {
    std::vector<QString> found;
    QList<QObject*> objects = root.findChildren<QObject*>();
    objects.prepend(&root);
    for (QObject* object : objects) {
        if (isToolkitPart(*object))
            continue;
        if (auto* action = qobject_cast<QAction*>(object)) {
            if (action->isSeparator() || action->menu() || qobject_cast<QWidgetAction*>(action))
                continue;
            if (!actionReachesSomething(*action))
                found.push_back(describeControl(*action, action->text()));
            continue;
        }
        if (auto* button = qobject_cast<QAbstractButton*>(object)) {
            if (button->isCheckable() && !qobject_cast<QToolButton*>(button) &&
                !qobject_cast<QPushButton*>(button))
                continue; // a check box or radio button: its state is read
            if (auto* tool = qobject_cast<QToolButton*>(button);
                tool && (tool->defaultAction() || tool->menu()))
                continue; // its action is walked as an action
            if (auto* push = qobject_cast<QPushButton*>(button); push && push->menu())
                continue;
            if (receiversOf(*button, SIGNAL(clicked(bool))) > 0 ||
                receiversOf(*button, SIGNAL(toggled(bool))) > 0)
                continue;
            // A tool button's toolkit presses reach its own slots; only its clicks count.
            if (!qobject_cast<QToolButton*>(button) &&
                (receiversOf(*button, SIGNAL(pressed())) > 0 || receiversOf(*button, SIGNAL(released())) > 0))
                continue;
            found.push_back(describeControl(*button, button->text()));
            continue;
        }
        if (auto* label = qobject_cast<QLabel*>(object)) {
            if (label->textFormat() == Qt::PlainText || !label->text().contains(QLatin1String("<a ")) ||
                label->openExternalLinks())
                continue;
            if (receiversOf(*label, SIGNAL(linkActivated(QString))) == 0)
                found.push_back(describeControl(*label, label->text()));
            continue;
        }
        // The requests the program's own views raise for their host. The busy panel's WorkDone
        // ends a work it was given; the main window's activity strip is given none.
        if (object->inherits("Velmora::Frontend::BusyPanel"))
            continue;
        for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
            if (!QByteArray(meta->className()).startsWith("Velmora::"))
                break;
            for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
                const QMetaMethod method = meta->method(i);
                if (method.methodType() == QMetaMethod::Signal &&
                    !(method.attributes() & QMetaMethod::Cloned) && !signalConnected(*object, method))
                    found.push_back(describeControl(*object, QString::fromLatin1(method.methodSignature())));
            }
        }
    }
    return found;
}

} // namespace Velmora::Testing
