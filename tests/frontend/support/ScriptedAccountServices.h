/*
 * Plays the user and the surrounding program for the account dialogs. Yes/no questions, text
 * prompts and folder prompts are logged first and then take the next entry from a queue of their
 * own, so a test must fill answers, textAnswers and folderAnswers in the order the dialogs will
 * ask. Notices, captions, help pages and errors are just collected for later assertions.
 */
#pragma once
// The program window's services as the account dialogs see them, scripted for tests: boxes are
// recorded and answered from a script, the busy step runs on a worker thread of its own as under
// the real busy dialog, and everything else is counted.

#include "frontend/dialogs/AccountServices.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Velmora::Testing {

class ScriptedAccountServices : public Frontend::AccountServices {
public:
    void genericMessageBox(QWidget*, const QString& message) override { messages.append(message); }
    bool genericMessageBoxBinary(QWidget*, const QString& message, const QString& yes,
                                 const QString& no) override {
        // Logged with both button texts, so "Delete?" with Yes and No reads "Delete? [Yes/No]".
        questions.append(message + QStringLiteral(" [") + yes + QStringLiteral("/") + no +
                         QStringLiteral("]"));
        // An unscripted question throws instead of guessing an answer; it is already in the log by
        // then, so the test can still see what was asked.
        if (answers.empty())
            throw std::logic_error("an unexpected question: " + message.toStdString());
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void runBusy(QWidget*, const QString& caption,
                 const std::function<void(ActivityAndProgressCallback*)>& work) override {
        busyCaptions.append(caption);
        // The calling thread blocks in join() and handles no events, so the work has ended when
        // runBusy returns and must not wait for something the calling thread would have to
        // deliver.
        std::thread worker([&] { work(nullptr); });
        worker.join();
    }
    void openHelpPage(Frontend::HelpPage page) override { helpPages.push_back(page); }
    void openNetworkSettings(QWidget*, Frontend::OptionsPages pages) override {
        networkSettings.push_back(pages);
    }
    QString siteName() override { return QStringLiteral("corvane.example"); }
    bool isGuestMode() override { return guest; }
    std::optional<QString> askForText(QWidget*, const QString& title, const QString& prompt) override {
        textQuestions.append(title + QStringLiteral(": ") + prompt);
        if (textAnswers.empty())
            throw std::logic_error("an unexpected text question: " + title.toStdString());
        // An entry may itself be an empty optional, which is handed to the dialog as the answer;
        // an empty queue is what throws.
        std::optional<QString> answer = textAnswers.front();
        textAnswers.pop_front();
        return answer;
    }
    std::optional<QString> chooseFolder(QWidget*, const QString& description, bool) override {
        folderQuestions.append(description);
        if (folderAnswers.empty())
            throw std::logic_error("an unexpected folder question: " + description.toStdString());
        std::optional<QString> answer = folderAnswers.front();
        folderAnswers.pop_front();
        return answer;
    }
    bool ignoreExtension(const QString& extension) override {
        ignoredExtensions.append(extension);
        return true;
    }
    QString fileSizeStringShort(uint64_t bytes) override {
        // Whole kilobytes by integer division: 2047 bytes read "1 KB" and 1023 bytes read "0 KB".
        return QString::number(bytes / 1024) + QStringLiteral(" KB");
    }
    void refreshAllShellItems() override { ++shellRefreshes; }
    void fatalError(const QString& where, const std::exception& error) override {
        fatalErrors.append(where + QStringLiteral(": ") + QString::fromUtf8(error.what()));
    }

    QStringList messages;
    QStringList questions;
    std::deque<bool> answers;
    QStringList busyCaptions;
    std::vector<Frontend::HelpPage> helpPages;
    std::vector<Frontend::OptionsPages> networkSettings;
    QStringList fatalErrors;
    bool guest = false;
    QStringList textQuestions;
    std::deque<std::optional<QString>> textAnswers;
    QStringList folderQuestions;
    std::deque<std::optional<QString>> folderAnswers;
    QStringList ignoredExtensions;
    int shellRefreshes = 0;
};

} // namespace Velmora::Testing
