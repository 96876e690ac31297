#pragma once
// Answers the next modal dialog that opens while a call runs: a timer looks for it and hands it to
// the given action, which closes it.

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace Velmora::Testing {

inline void whenModalOpens(std::function<void(QWidget&)> action) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    auto shared = std::make_shared<std::function<void(QWidget&)>>(std::move(action));
    QObject::connect(timer, &QTimer::timeout, [timer, shared] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        (*shared)(*modal);
    });
    timer->start();
}

} // namespace Velmora::Testing
