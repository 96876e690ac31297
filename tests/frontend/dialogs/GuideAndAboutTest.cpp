/*
 * Walks through the getting-started guide page by page and exercises the about box, including its
 * hidden shortcut and its help link. Widgets without a public accessor are looked up by object
 * name, so renaming one in the dialog breaks these tests. The link test replaces the program that
 * opens web pages with a small shell script and reads back what the script was given. That opener
 * is a process-wide setting, so it has to be put back at the end.
 */
#include "frontend/dialogs/AboutDialog.h"
#include "frontend/dialogs/UserGuide.h"
#include "frontend/support/QtTestEnvironment.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/Updater.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

TEST(UserGuide, ReadsFinishOnEveryPageAndGoesBackFromAllButTheFirst) {
    UserGuide guide;
    guide.show();
    EXPECT_EQ(guide.windowTitle().toStdString(), "Getting Started");
    EXPECT_EQ(guide.currentPage(), 1);
    EXPECT_EQ(guide.finishButton()->text().toStdString(), "Finish");
    EXPECT_FALSE(guide.backButton()->isEnabled());
    // Lets pending layout and paint events run, so that the picture saved next shows the finished
    // page.
    QCoreApplication::processEvents();
    Testing::saveScreenshot(guide, "guide-page-1");
    for (int page = 2; page <= UserGuide::PAGE_COUNT; ++page) {
        // The caption is spoiled before each page change, so finding "Finish" again proves that
        // the change sets it and not merely that nobody touched it.
        guide.finishButton()->setText("changed by the test");
        QTest::mouseClick(guide.nextButton(), Qt::LeftButton);
        EXPECT_EQ(guide.currentPage(), page);
        EXPECT_EQ(guide.finishButton()->text().toStdString(), "Finish") << page;
        EXPECT_TRUE(guide.backButton()->isEnabled()) << page;
        QCoreApplication::processEvents();
        Testing::saveScreenshot(guide, "guide-page-" + QString::number(page));
    }
    EXPECT_FALSE(guide.nextButton()->isEnabled());
    QTest::mouseClick(guide.backButton(), Qt::LeftButton);
    // The loop ended on the last page, so one step back gives 3 only while the guide has four
    // pages. Adding a page means changing this number.
    EXPECT_EQ(guide.currentPage(), 3);
    guide.goToPage(1);
    EXPECT_FALSE(guide.backButton()->isEnabled());

    // The headings are bold; the pictures are the one set there is, and all of them load.
    EXPECT_EQ(guide.heading(1)->text().toStdString(),
              "The Corvane Tray Icon shows you the status of your backups");
    EXPECT_EQ(guide.heading(4)->text().toStdString(),
              "The Corvane control panel lets you manage your backups, and restore files");
    for (int page = 1; page <= UserGuide::PAGE_COUNT; ++page) {
        EXPECT_TRUE(guide.heading(page)->font().bold());
        for (QLabel* label : guide.findChildren<QLabel*>("screenshot"))
            EXPECT_FALSE(label->pixmap().isNull());
    }
    for (const char* name :
         {"AppGuide.XPSystray.Image", "AppGuide.XPFolder.Image", "AppGuide.XPContext.Image",
          "AppGuide.XPApp.Image", "AppGuide.XPSystrayMini.Image", "AppGuide.TrayGreen16.Image",
          "AppGuide.TrayRed16.Image", "AppGuide.OverlayFullyPlus16.Image", "AppGuide.OverlayFully16.Image",
          "AppGuide.OverlayNot16.Image"})
        EXPECT_FALSE(UserGuide::guidePicture(name).isNull()) << name;
    // There is no how-to line on Linux.
    for (QLabel* label : guide.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("click the arrow"));
    EXPECT_TRUE(UserGuide::guidePicture("AppGuide.7SystrayHowTo.Image").isNull());
}

QString labelText(QWidget& dialog, const char* name) {
    auto* label = dialog.findChild<QLabel*>(name);
    // A marker text in place of a null pointer makes a renamed label fail as a readable comparison
    // instead of a crash.
    return label ? label->text() : QString("<missing>");
}

TEST(AboutDialog, ShowsTheVersionsAndCtrlDTogglesTheDebugMenu) {
    bool debugMenuShown = false;
    // The callback flips a flag, so the first Ctrl+D gives true and the second gives false again.
    // The plain D that follows must leave it at false.
    AboutDialog about([&] { debugMenuShown = !debugMenuShown; });
    about.show();
    EXPECT_EQ(about.windowTitle().toStdString(), "About Corvane");
    EXPECT_EQ(labelText(about, "label1").toStdString(), "Corvane");
    EXPECT_EQ(labelText(about, "softwareVersion").toStdString(), "Software Version: 2.0.0.2");
    EXPECT_EQ(labelText(about, "protocolVersion").toStdString(), "Protocol Version: 1.9.3");
    QCoreApplication::processEvents();
    Testing::saveScreenshot(about, "about-box");

    QTest::keyClick(&about, Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(debugMenuShown);
    QTest::keyClick(&about, Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(debugMenuShown);
    QTest::keyClick(&about, Qt::Key_D);
    EXPECT_FALSE(debugMenuShown);

    auto* ok = about.findChild<QPushButton*>("button1");
    EXPECT_TRUE(ok->isFlat());
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST(AboutDialog, TheLinkOpensTheHelpRootWithTheDesktopsOpener) {
    Testing::TempDir dir;
    const std::filesystem::path opened = dir.path() / "opened";
    const std::filesystem::path opener = dir.path() / "xdg-open";
    {
        // The inner block closes the stream before the script is run. Until then its text may not
        // be fully written, and Linux refuses to execute a file that is still open for writing.
        std::ofstream script(opener);
        // The script writes its arguments, one per line, to a ".part" file and then renames it.
        // The awaited file therefore appears only when complete, and the polling below cannot read
        // half of it.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string() << ".part'\nmv '"
               << opened.string() << ".part' '" << opened.string() << "'\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    DotNetUtils::setWebPageOpener(QString::fromStdString(opener.string()));
    AboutDialog about;
    auto* link = about.findChild<QLabel*>("linkLabel1");
    // Emitting the signal stands in for a click on the link text, whose position would depend on
    // font and layout.
    emit link->linkActivated("root");
    ASSERT_TRUE(Testing::eventually([&] { return std::filesystem::exists(opened); }));
    // The comparison covers the whole file, so it also proves that the opener got exactly one
    // argument: the address, followed by the newline that printf adds.
    EXPECT_EQ(Testing::TempDir::read(opened), HelpURLs::Root().toStdString() + "\n");
    EXPECT_EQ(link->text().contains(QStringLiteral("Corvane Help")), true);
    DotNetUtils::setWebPageOpener("xdg-open");
}

} // namespace
} // namespace Velmora::Frontend
