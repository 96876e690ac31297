#pragma once
// Recording stand-ins for the program window's message boxes and busy dialog, for the tests of
// the dialogs: every box's text is recorded, answers are scripted in order, and a box the test did
// not script fails the test. The busy runner runs the work on a thread of its own while the
// interface thread keeps handling events, as the real busy dialog does, and can press Cancel.

#include "frontend/dialogs/DialogServices.h"
#include "platform/Exceptions.h"
#include "supernode/ActivityAndProgressCallback.h"

#include <QCoreApplication>
#include <QLocale>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmora::Testing {

class RecordingPrompts : public Frontend::DialogPrompts {
public:
    // Answers to the questions, in the order they will be asked.
    std::deque<bool> answers;
    QStringList shown; // "kind: text" of every box, in order
    std::vector<std::pair<FilePath, int>> addResults;
    QStringList fatalErrors;
    // A hook run on each box (a test may look at the window while the box would be up).
    std::function<void(const QString&)> onBox;

    void information(const QString& text) override { record(QStringLiteral("info: ") + text); }
    bool binary(const QString& text, const QString& first, const QString& second) override {
        return answer(QStringLiteral("binary: ") + text + QStringLiteral(" [") + first + QStringLiteral("|") +
                      second + QStringLiteral("]"));
    }
    bool confirmWholeSystem() override { return answer(QStringLiteral("wholeSystem")); }
    bool confirmSystemDrive() override { return answer(QStringLiteral("systemDrive")); }
    bool confirmChangesWithDeletions() override { return answer(QStringLiteral("deletions")); }
    void rememberedMessage(const QString& name) override { record(QStringLiteral("remembered: ") + name); }
    void reportAddResult(const FilePath& path, int result) override { addResults.emplace_back(path, result); }
    bool confirmRecoverTooLongPath() override { return answer(QStringLiteral("tooLongPath")); }
    void problemOccurredRecoveringFile(const QString& file, bool fileProblem) override {
        record(QStringLiteral("problemRecovering: ") + file +
               (fileProblem ? QStringLiteral(" (file)") : QString()));
    }
    void selectAnItemFirst() override { record(QStringLiteral("selectAnItemFirst")); }
    bool notAllBuddiesSynced() override { return answer(QStringLiteral("notAllBuddiesSynced")); }
    void textBox(const QString& heading, const QString& text) override {
        record(QStringLiteral("textBox: ") + heading + QStringLiteral("\n") + text);
    }
    QString fileSizeStringShort(uint64_t bytes) override {
        QLocale locale;
        if (bytes > 1073741824ull)
            return locale.toString(static_cast<double>(bytes) / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
        if (bytes > 1048576ull)
            return locale.toString(static_cast<qulonglong>(bytes / 1048576ull)) + QStringLiteral(" MB");
        if (bytes > 1024ull)
            return locale.toString(static_cast<qulonglong>(bytes / 1024ull)) + QStringLiteral(" KB");
        return bytes > 0 ? QStringLiteral("1 KB") : QStringLiteral("0 KB");
    }
    void fatalError(const QString& text, const std::exception* failure) override {
        fatalErrors << text +
                           (failure ? QStringLiteral(": ") + QString::fromUtf8(failure->what()) : QString());
        ADD_FAILURE() << "fatal error: " << fatalErrors.back().toStdString();
    }

private:
    void record(const QString& text) {
        shown << text;
        if (onBox)
            onBox(text);
    }
    bool answer(const QString& text) {
        record(text);
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << text.toStdString();
            return false;
        }
        const bool result = answers.front();
        answers.pop_front();
        return result;
    }
};

// The work's progress sink: once Cancel is pressed, the next call throws.
class CancellableProgress : public ActivityAndProgressCallback {
public:
    std::atomic<bool> cancelled{false};
    std::atomic<int> calls{0};
    void activity(ActivityType) override { check(); }
    void progress(const ActivityProgress&) override { check(); }
    void progressUnknown() override { check(); }

private:
    void check() {
        ++calls;
        if (cancelled.load())
            throw ThreadInterruptedException();
    }
};

class RecordingBusyRunner : public Frontend::BusyRunner {
public:
    QStringList captions;
    std::vector<bool> cancelButtons;
    // Pressed Cancel before the work starts.
    bool cancelAtStart = false;
    // Called on the interface thread while the work runs; may set the progress's cancel flag.
    std::function<void(CancellableProgress&)> whileRunning;

    void run(QWidget*, const QString& caption, bool cancelButton,
             const std::function<void(ActivityAndProgressCallback*)>& work) override {
        captions << caption;
        cancelButtons.push_back(cancelButton);
        CancellableProgress progress;
        progress.cancelled = cancelAtStart;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work(&progress);
            done = true;
        });
        while (!done.load()) {
            if (whileRunning)
                whileRunning(progress);
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
        worker.join();
    }
};

} // namespace Velmora::Testing
