/*
 * Stands in for the user behind the views. Constructing the object installs it as the current
 * ViewQuestions, and destroying it installs null; in between, a question is first logged in asked
 * and then looked up in answers by its key. Messages, busy captions, fatal errors and help pages
 * go into lists of their own, in call order.
 */
#pragma once
// The views' questions answered from a script and recorded, so that tests see what the user was
// asked and told; busy runs happen at once on the calling thread.

#include "frontend/views/ViewServices.h"

#include <map>
#include <string>
#include <vector>

namespace Velmora::Testing {

class RecordingViewQuestions : public Frontend::ViewQuestions {
public:
    RecordingViewQuestions() { install(this); }
    // Leaves no pointer to a destroyed object installed; a second object alive at the same time
    // would have its installation undone here too.
    ~RecordingViewQuestions() override { install(nullptr); }

    bool questionAddBackups(const std::vector<FilePath>& items, bool) override {
        // The log holds the number of items, but the script key is plain "add", so one entry
        // answers this question for any selection.
        asked.push_back("add " + std::to_string(items.size()));
        return answer("add");
    }
    bool confirmBackingUpWholeDrive(const FilePath& drive) override {
        asked.push_back("whole drive " + drive.toUTF8());
        return answer("whole drive");
    }
    bool shouldRemoveSpecialFolder(const FilePath& folder) override {
        asked.push_back("special " + folder.toUTF8());
        return answer("special");
    }
    bool confirmDeleteBackupFiles(bool) override {
        asked.push_back("delete files");
        return answer("delete files");
    }
    bool markExtensionAsIgnored(const QString& extension) override {
        asked.push_back("extension " + extension.toStdString());
        return answer("extension");
    }
    bool confirmDeleteBuddies(const std::vector<std::string>& names) override {
        std::string all;
        for (const std::string& name : names)
            all += " " + name;
        asked.push_back("delete buddies" + all);
        return answer("delete buddies");
    }
    bool confirmDeleteOfflineBackupLocation(const std::string& name) override {
        asked.push_back("offline " + name);
        // The name is part of the key here: "offline A" can be refused while other locations get
        // the default yes.
        return answer("offline " + name);
    }
    void message(const QString& text) override { messages.push_back(text.toStdString()); }
    void runBusy(const QString& caption,
                 const std::function<void(ActivityAndProgressCallback*)>& work) override {
        busyCaptions.push_back(caption.toStdString());
        // The work gets a null progress sink and has finished, or thrown, when runBusy returns.
        work(nullptr);
    }
    void fatalError(const std::string& where, const std::exception& error) override {
        fatalErrors.push_back(where + ": " + Frontend::errorText(error));
    }
    void openHelpPage(const QString& page) override { helpPages.push_back(page.toStdString()); }

    // Unscripted questions are answered yes.
    bool answer(const std::string& key) const {
        auto found = answers.find(key);
        return found == answers.end() || found->second;
    }

    std::map<std::string, bool> answers;
    std::vector<std::string> asked, messages, busyCaptions, fatalErrors, helpPages;
};

} // namespace Velmora::Testing
