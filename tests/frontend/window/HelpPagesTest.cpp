// Every help link of the program opens one of the help pages shipped beside it: Help's "Online
// Help", the about box's link, the home panel's "?" links, the connection check's "For help see
// here" and the help buttons of the dialogs (through the program's account services). The test's
// opener records what the desktop's opener would be given.

#include "frontend/dialogs/AboutDialog.h"
#include "frontend/dialogs/CheckConnectionDialog.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/views/HomePanel.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/MainForm.h"
#include "frontend/window/ProgramAccountServices.h"
#include "frontend/window/Updater.h"
#include "platform/Settings.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

namespace fs = std::filesystem;

// An opener that appends each address it is given to a file, one a line.
class RecordingOpener {
public:
    // The script stands in for the desktop's opener and appends its first argument as one line.
    // The address goes through printf's %s, so a percent sign in it is kept as it is and not read
    // as a format.
    RecordingOpener() {
        const fs::path script = folder.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                             (folder.path() / "opened").string() + "'\n");
        // The script is started as a program, so it needs the execute bit that owner_all brings.
        fs::permissions(script, fs::perms::owner_all);
        DotNetUtils::setWebPageOpener(QString::fromStdString(script.string()));
    }
    // The opener's setting outlives this object, so the plain command is named again and no later
    // test is left with a path into this object's folder.
    ~RecordingOpener() { DotNetUtils::setWebPageOpener(QStringLiteral("xdg-open")); }
    // The addresses opened so far, waiting until there are count of them.
    std::vector<std::string> opened(size_t count) const {
        std::vector<std::string> lines;
        // The script's output may come some time after the click, so the whole file is read anew
        // on each try. The outcome of the wait is not returned: the list can be shorter or longer
        // than count, and the caller must check its size.
        Testing::eventually([&] {
            lines.clear();
            const fs::path file = folder.path() / "opened";
            if (!fs::exists(file))
                return count == 0;
            std::string text = Testing::TempDir::read(file);
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                // A last line without its newline may still be in the middle of being written, so
                // it is left for the next try: "a\nb" gives only "a".
                if (end == std::string::npos)
                    break;
                lines.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            return lines.size() >= count;
        });
        return lines;
    }

private:
    Testing::TempDir folder;
};

// A missing child is recorded as a failure and null is returned. EXPECT is used because gtest's
// ASSERT macros return without a value and do not compile in a function that has one.
template <class T> T* named(QObject& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(HelpPages, EveryHelpLinkOpensItsShippedPage) {
    Testing::TempDir home;
    ::setenv("XDG_DATA_HOME", home.str().c_str(), 1);
    // With a web site set, the links would lead to web addresses, and the checks for local files
    // below could not hold.
    ASSERT_EQ(HELP_WEB_SITE, "") << "the shipped pages are the default";
    RecordingOpener opener;
    // The main window takes its help folder from the program folder, as the program does.
    MainFormOptions options;
    options.programFolder = FilePath(fs::path(CORVANE_PROGRAM).parent_path().string());
    // Built before the about box and the other windows, because this test sets no help folder
    // itself and relies on the main window for it.
    MainForm form(options);
    CoreHomeStatusSource source;
    HomePanel home_panel(&source);
    AboutDialog about;
    ProgramAccountServices services;
    CheckConnectionDialog check(services, CheckConnectionDialog::Steps{});

    struct Link {
        const char* name;
        std::function<void()> click;
        const char* file;
        const char* title;
    };
    // The text is compared as the action holds it, with the ampersand that marks the shortcut
    // letter. The cast on the last return gives it the type of the other one, without which the
    // lambda's return type could not be deduced.
    const auto action = [&](const QString& text) {
        for (QAction* item : form.findChildren<QAction*>())
            if (item->text() == text)
                return item;
        ADD_FAILURE() << text.toStdString();
        return static_cast<QAction*>(nullptr);
    };
    // Makes the click for one label of the home panel. The name is captured by value because the
    // parameter is gone once homeLink returns, while the panel lives until the test ends. The
    // address passed is the same "#" for each label, so the page has to follow from the label and
    // not from the link.
    const auto homeLink = [&](const char* name) {
        return [&, name] {
            if (QLabel* link = named<QLabel>(home_panel, name))
                emit link->linkActivated(QStringLiteral("#"));
        };
    };
    // Several rows share a page, such as the two on backup levels, so a row is judged by the new
    // line it adds to the record and not by whether its page was opened before.
    const Link links[] = {
        {"Help, Online Help", [&] { action(QStringLiteral("Online &Help"))->trigger(); }, "support.html",
         "Using Corvane"},
        {"about box", [&] { emit named<QLabel>(about, "linkLabel1")->linkActivated(QStringLiteral("root")); },
         "index.html", "Corvane Help"},
        {"home, files backed up", homeLink("minBackupHelp"), "backuplevels.html",
         "How well your files are backed up"},
        {"home, files fully backed up", homeLink("maxBackupHelp"), "backuplevels.html",
         "How well your files are backed up"},
        {"home, space used", homeLink("spaceUsedHelp"), "backupspace.html", "Backup space"},
        {"home, space shared", homeLink("sharedSpaceHelp"), "backupspace.html", "Backup space"},
        {"connection check, for help see here",
         [&] {
             // The button is looked up by its caption. If none says "here", nothing is opened and
             // the count check of this row fails.
             for (QPushButton* button : check.findChildren<QPushButton*>())
                 if (button->text() == QLatin1String("here"))
                     button->click();
         },
         "connectionissues.html", "Connection problems"},
        {"password", [&] { services.openHelpPage(HelpPage::PasswordSecurity); }, "passwordsecurity.html",
         "Your password"},
        {"full copy", [&] { services.openHelpPage(HelpPage::FullSync); }, "fullsync.html",
         "Full copies on a buddy or a disk"},
        {"backup space", [&] { services.openHelpPage(HelpPage::BackupSpace); }, "backupspace.html",
         "Backup space"},
        {"local copies", [&] { services.openHelpPage(HelpPage::LocalCopy); }, "localcopy.html",
         "Local copies of backups"},
        {"connection help", [&] { services.openHelpPage(HelpPage::ConnectionHelp); }, "connectionissues.html",
         "Connection problems"},
    };
    size_t count = 0;
    for (const Link& link : links) {
        link.click();
        // The third click, for example, has to bring the record to exactly three lines. A wrong
        // size ends the test here, since the rows after it would be compared with another row's
        // address.
        const std::vector<std::string> opened = opener.opened(++count);
        ASSERT_EQ(opened.size(), count) << link.name;
        const QUrl address(QString::fromStdString(opened.back()));
        // Holds only for an address with the file scheme, so a bare path fails here as a web
        // address does.
        EXPECT_TRUE(address.isLocalFile()) << link.name << ": " << opened.back();
        const fs::path page = address.toLocalFile().toStdString();
        EXPECT_EQ(page.filename(), link.file) << link.name;
        EXPECT_EQ(page.parent_path(), fs::path(CORVANE_PROGRAM).parent_path() / "help") << link.name;
        ASSERT_TRUE(fs::is_regular_file(page)) << link.name << ": " << page;
        // The tags are part of the text looked for, so a longer title or a mention in the page's
        // body does not count.
        EXPECT_NE(Testing::TempDir::read(page).find(std::string("<title>") + link.title + "</title>"),
                  std::string::npos)
            << link.name;
    }
    // The about box names the shipped help, not an address that does not exist.
    EXPECT_TRUE(named<QLabel>(about, "linkLabel1")->text().contains(QStringLiteral("Corvane Help")));
}

TEST(HelpPages, EveryPageLinksBackToExistingPages) {
    const fs::path folder = fs::path(CORVANE_PROGRAM).parent_path() / "help";
    // Set here as well, so that this test does not depend on a main window having been built by
    // another one.
    HelpURLs::setHelpFolder(FilePath(folder.string()));
    // Every topic's page, and every page its links name, is shipped.
    for (const QString& address : {HelpURLs::Root(), HelpURLs::Help(), HelpURLs::BackupSpace(),
                                   HelpURLs::LocalCopy(), HelpURLs::BackupLevels(), HelpURLs::FullSync(),
                                   HelpURLs::PasswordSecurity(), HelpURLs::ConnectionHelp()}) {
        const fs::path page = QUrl(address).toLocalFile().toStdString();
        ASSERT_TRUE(fs::is_regular_file(page)) << address.toStdString();
        const std::string text = Testing::TempDir::read(page);
        // The 6 skips href=" itself. With a match at 10 the target starts at 16 and runs to the
        // next quote, and the search goes on from 11. The target is joined to the help folder as
        // it stands, so a web address or a name with a #fragment would fail as a missing file.
        for (size_t at = text.find("href=\""); at != std::string::npos; at = text.find("href=\"", at + 1)) {
            const size_t from = at + 6;
            const std::string target = text.substr(from, text.find('"', from) - from);
            EXPECT_TRUE(fs::is_regular_file(folder / target)) << page << " links " << target;
        }
    }
}

// With a site set, its address is put before the topic's path, and the paths have no .html ending.
// The about box is built after the change and has to show the site's address in its label.
TEST(HelpPages, AHelpWebSiteTakesThePagesOfTheSameTopics) {
    const std::string before = HELP_WEB_SITE;
    HELP_WEB_SITE = "https://help.example.org/";
    EXPECT_EQ(HelpURLs::Root(), QStringLiteral("https://help.example.org/"));
    EXPECT_EQ(HelpURLs::Help(), QStringLiteral("https://help.example.org/support"));
    EXPECT_EQ(HelpURLs::ConnectionHelp(),
              QStringLiteral("https://help.example.org/support/connectionissues"));
    AboutDialog about;
    EXPECT_TRUE(
        named<QLabel>(about, "linkLabel1")->text().contains(QStringLiteral("https://help.example.org/")));
    // The site is a global that the other tests expect to be empty. The checks above are EXPECTs,
    // which do not leave the test when they fail, so this line is still reached.
    HELP_WEB_SITE = before;
}

} // namespace
} // namespace Velmora::Frontend
