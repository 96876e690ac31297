/*
 * Checks two small dialogs by acting as their user: a test fills the widgets through their public
 * members, clicks a real button and then looks at what came out. Prompts and the busy runner are
 * recording doubles, while lambdas stand in for the clean-up itself and for reading and storing
 * the large-file threshold. What the dialog hands to those lambdas, together with its result code,
 * is the outcome that counts.
 */
#include "frontend/dialogs/CleanBackups.h"

#include "frontend/support/QtTestEnvironment.h"
#include "frontend/support/RecordingDialogs.h"
#include "platform/Settings.h"

#include <QTest>
#include <gtest/gtest.h>
#include <optional>

namespace Velmora::Frontend {
namespace {

TEST(CleanBackups, TheDayCountStaysWithinOneAndTenThousandAndIsPassedToTheCleanUp) {
    Testing::RecordingPrompts prompts;
    Testing::RecordingBusyRunner busy;
    std::vector<uint32_t> cleaned;
    // The lambda keeps a reference to the list, so the list is declared before the dialog and
    // outlives it.
    CleanBackups dialog({&prompts, &busy}, [&](uint32_t days, ActivityAndProgressCallback* progress) {
        EXPECT_NE(progress, nullptr);
        cleaned.push_back(days);
    });
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Remove Old Backups"));
    EXPECT_EQ(dialog.daysText->value(), 30);
    dialog.show();
    Testing::saveScreenshot(dialog, QStringLiteral("clean-backups"));
    // Out-of-range numbers are pulled to the nearest limit: 0 and -5 become 1, 10001 becomes
    // 10000. 365 has to stay last, because the click below passes on whatever the box then holds.
    for (const auto& [typed, value] :
         std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {10001, 10000}, {365, 365}}) {
        dialog.daysText->setValue(typed);
        EXPECT_EQ(dialog.daysText->value(), value) << typed;
    }
    QTest::mouseClick(dialog.cleanBackupsButton, Qt::LeftButton);
    // A single element also shows that changing the number did not start a clean-up; only the
    // click did.
    EXPECT_EQ(cleaned, std::vector<uint32_t>{365});
    EXPECT_EQ(busy.captions, QStringList{"Cleaning backups"});
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(LargeFileSpottedForm, TheThresholdFollowsTheBoxWhicheverButtonCloses) {
    struct Case {
        const char* name;
        uint32_t stored;
        std::function<void(LargeFileSpottedForm&)> edit;
        bool backup;
        // Empty means the setter must not be called at all, which differs from 0, a value that is
        // really stored.
        std::optional<uint32_t> written;
    };
    const std::vector<Case> cases = {
        {"0 shows the default greyed and keeps 0", 0, [](LargeFileSpottedForm&) {}, false, 0u},
        {"ticked with 250, backed up", 0,
         [](LargeFileSpottedForm& f) {
             f.warnCheckBox->setChecked(true);
             f.warnSize->setText(QStringLiteral("250"));
         },
         true, 250u},
        {"ticked with 250, not backed up", 100,
         [](LargeFileSpottedForm& f) { f.warnSize->setText(QStringLiteral("250")); }, false, 250u},
        {"cleared and backed up stops asking", 100,
         [](LargeFileSpottedForm& f) { f.warnCheckBox->setChecked(false); }, true, 0u},
        {"not a number changes nothing", 100, [](LargeFileSpottedForm& f) { f.warnSize->setText(QString()); },
         true, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::optional<uint32_t> written;
        LargeFileSpottedForm form(QStringLiteral("/home/me/video.mkv"), 1234,
                                  {[&] { return test.stored; }, [&](uint32_t value) { written = value; }});
        // A stored 0 means no threshold is set: the box is unticked and the default is displayed
        // but greyed. Closing the form must then write 0 and not the number on display.
        if (test.stored == 0) {
            EXPECT_EQ(form.warnSize->text(), QString::number(WARN_OF_LARGE_FILE_ADDED_SIZE_MB_DEFAULT));
            EXPECT_FALSE(form.warnSize->isEnabled());
            EXPECT_FALSE(form.warnCheckBox->isChecked());
        } else {
            EXPECT_EQ(form.warnSize->text(), QString::number(test.stored));
            EXPECT_TRUE(form.warnSize->isEnabled());
        }
        test.edit(form);
        form.show();
        // The button decides only the Yes or No answer. The expected threshold comes from the
        // check box and the text, as the two cases with 250 show by closing on different buttons.
        QTest::mouseClick(test.backup ? form.backupFileButton : form.dontBackupFileButton, Qt::LeftButton);
        EXPECT_EQ(form.result(), test.backup ? LargeFileSpottedForm::Yes : LargeFileSpottedForm::No);
        EXPECT_EQ(written, test.written);
    }
}

TEST(LargeFileSpottedForm, TheSizeIsGroupedInTheCurrentCulture) {
    EXPECT_EQ(LargeFileSpottedForm::sizeText(1234), QStringLiteral("1,234 MB"));
    // Zero produces no digit, only the unit with its leading space, while 1234 gets a separator.
    // The comma holds only under a locale that groups with commas.
    EXPECT_EQ(LargeFileSpottedForm::sizeText(0), QStringLiteral(" MB"));
    LargeFileSpottedForm form(QStringLiteral("/home/me/video.mkv"), 1234,
                              {[] { return 100u; }, [](uint32_t) {}});
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Large file spotted"));
    EXPECT_EQ(form.fileLabel->text(), QStringLiteral("/home/me/video.mkv"));
    EXPECT_EQ(form.label3->text(), QStringLiteral("1,234 MB"));
    EXPECT_FALSE(form.fileIcon->pixmap().isNull());
    form.show();
    Testing::saveScreenshot(form, QStringLiteral("large-file-spotted"));
}

} // namespace
} // namespace Velmora::Frontend
