#pragma once
// Answers the program's modal boxes as a user would: a timer watches for the next modal window,
// records what it says and presses the named button. Tests then check the texts and what the
// caller did with the answer.

#include "frontend/widgets/MessageBoxEx.h"
#include "support/Eventually.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Testing {

struct ShownBox {
    QString text;
    QStringList buttons;
    bool plainText = true;
};

class BoxAnswerer {
public:
    BoxAnswerer() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start();
    }

    // The answers to give, in order: a button's text, with the remember box ticked when asked.
    void answer(const QString& button, bool tickRemember = false) {
        answers.push_back({button, tickRemember});
    }

    std::vector<ShownBox> shown() const {
        std::lock_guard<std::mutex> guard(lock);
        return boxes;
    }
    size_t count() const {
        std::lock_guard<std::mutex> guard(lock);
        return boxes.size();
    }

private:
    void poll() {
        auto* box = qobject_cast<Frontend::MessageBoxEx*>(QApplication::activeModalWidget());
        if (!box || box == last || !box->isVisible())
            return;
        last = box;
        ShownBox record;
        record.text = box->text();
        record.buttons = box->buttonTexts();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("textLabel")))
            record.plainText = label->textFormat() == Qt::PlainText;
        {
            std::lock_guard<std::mutex> guard(lock);
            boxes.push_back(record);
        }
        if (next < answers.size()) {
            const auto [button, tick] = answers[next++];
            box->setRememberTicked(tick);
            box->press(button);
        } else {
            box->press(record.buttons.isEmpty() ? QString() : record.buttons.back());
        }
    }

    QTimer timer;
    QPointer<Frontend::MessageBoxEx> last;
    std::vector<std::pair<QString, bool>> answers;
    size_t next = 0;
    mutable std::mutex lock;
    std::vector<ShownBox> boxes;
};

// Processes events until the condition holds (bounded).
inline bool processUntil(const std::function<bool()>& condition, int limitMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qWait(1);
    }
    return true;
}

} // namespace Velmora::Testing
