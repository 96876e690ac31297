#include "frontend/support/QtTestEnvironment.h"
#include "frontend/views/BuddyIconList.h"
#include "frontend/views/CVIcons.h"
#include "frontend/views/SystemIconList.h"
#include "support/ExpectException.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

// A theme that answers every name with a picture of its own and records what was asked.
struct RecordingTheme {
    // Names in the order asked, repeats included, so an unchanged size shows that a request was
    // met without the theme.
    QStringList asked;
    // The returned function keeps a pointer to this object, so the theme must outlive the list
    // using it; the tests declare it first for that reason.
    SystemIconList::IconSource source() {
        return [this](const QString& name) {
            asked.append(name);
            QPixmap picture(32, 32);
            // The hue comes from the hash of the name, so one name gives the same colour each time
            // and image comparisons are repeatable.
            picture.fill(QColor::fromHsv(static_cast<int>(qHash(name) % 360), 200, 200));
            return QIcon(picture);
        };
    }
};

TEST(IconSets, EveryNamedPictureIsCompiledIn) {
    // The size check also proves presence, since a null pixmap measures 0 by 0.
    for (const QPixmap* picture :
         {&CVIcons::overlayMinimally16(), &CVIcons::overlayFully16(), &CVIcons::overlayNot16(),
          &CVIcons::statusIconFully16(), &CVIcons::warningImage(), &CVIcons::informationImage(),
          &CVIcons::tick16(), &CVIcons::clock16(), &CVIcons::spinnerImage(), &CVIcons::offlineBuddySmall()})
        EXPECT_EQ(picture->size(), QSize(16, 16));
    for (const QPixmap* picture :
         {&CVIcons::overlayMinimally32(), &CVIcons::overlayFully32(), &CVIcons::overlayNot32()})
        EXPECT_EQ(picture->size(), QSize(32, 32));
    for (const QPixmap* picture : {&CVIcons::warning24(), &CVIcons::info24(), &CVIcons::tick24(),
                                   &CVIcons::clock24(), &CVIcons::clockRun24()})
        EXPECT_EQ(picture->size(), QSize(24, 24));
    for (const QIcon* icon :
         {&CVIcons::cvIconPlain(), &CVIcons::systrayCVIconBackedUp(), &CVIcons::systrayCVIconNotBackedUp(),
          &CVIcons::systrayCVIconOffline(), &CVIcons::systrayCVIconPaused()})
        EXPECT_FALSE(icon->isNull());
    EXPECT_EQ(CVIcons::GetNamedImage(QStringLiteral("pause32.Image")).size(), QSize(32, 32));
    // LAST_ITEM is an exclusive bound here: avatar numbers run from 0 to LAST_ITEM - 1, and each
    // must have a 48 by 48 picture.
    for (int avatar = 0; avatar < BuddyIconList::LAST_ITEM; ++avatar)
        EXPECT_EQ(CVIcons::GetNamedImage(BuddyIconList::resourceName(avatar)).size(), QSize(48, 48))
            << avatar;
    // An unknown name throws, with the requested name in the message, instead of giving back a
    // null picture.
    EXPECT_EQ(
        Testing::messageOfThrown<Exception>([] { CVIcons::GetNamedImage(QStringLiteral("nothing.Image")); }),
        "No picture named nothing.Image");
}

TEST(IconSets, FileIconsAreKeyedByExactExtensionButLookedUpByType) {
    RecordingTheme theme;
    SystemIconList icons(theme.source());
    // The keys are "PDF" and "pdf", so there are two entries, although both spellings lead to the
    // same theme name.
    const int upper = icons.getIconIndex(QStringLiteral("report.PDF"));
    const int lower = icons.getIconIndex(QStringLiteral("/home/me/report.pdf"));
    EXPECT_NE(upper, lower);
    // This has to stop the test on failure, because the next lines read both elements.
    ASSERT_EQ(theme.asked.size(), 2);
    EXPECT_EQ(theme.asked[0], theme.asked[1]);
    EXPECT_EQ(theme.asked[0], QStringLiteral("application-pdf"));
    // The key "pdf" is already present, so the index is reused and the count of names asked stays
    // at 2.
    EXPECT_EQ(icons.getIconIndex(QStringLiteral("other.pdf")), lower);
    EXPECT_EQ(theme.asked.size(), 2);

    // No dot: the plain file; a trailing dot: the empty extension, a key of its own; a dot in a
    // folder name does not count.
    const int plain = icons.getIconIndex(QStringLiteral("README"));
    // The last dot of this path stands before the last slash, so Makefile counts as having no
    // extension and shares the index of README.
    EXPECT_EQ(icons.getIconIndex(QStringLiteral("/home/me/my.folder/Makefile")), plain);
    const int emptyExtension = icons.getIconIndex(QStringLiteral("notes."));
    EXPECT_NE(emptyExtension, plain);
    // Two names for the spellings of pdf, one for the plain file and one for the empty extension;
    // other.pdf and Makefile add none.
    EXPECT_EQ(theme.asked.size(), 4);
    EXPECT_EQ(icons.getImageList().count(), icons.getLargeImageList().count());
    // The theme hands out 32 by 32 pictures, so the small list must bring them down to 16 by 16.
    // One index serves both lists.
    EXPECT_EQ(icons.getImageList().at(plain).size(), QSize(16, 16));
    EXPECT_EQ(icons.getLargeImageList().at(plain).size(), QSize(32, 32));
}

TEST(IconSets, AnUnknownTypeFallsBackToTheGenericTextIcon) {
    QStringList asked;
    // A null icon means the theme does not know the name. Only the generic name gets a picture, so
    // the list has to keep asking until it reaches that one.
    SystemIconList icons([&asked](const QString& name) {
        asked.append(name);
        return name == QLatin1String("text-x-generic") ? QIcon(CVIcons::tick16()) : QIcon();
    });
    icons.getIconIndex(QStringLiteral("archive.zzqq"));
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.back(), QStringLiteral("text-x-generic"));
}

TEST(IconSets, OverlaidIconsAreBuiltOnceAndNeedARegisteredOverlay) {
    RecordingTheme theme;
    SystemIconList icons(theme.source());
    // An overlaid icon requested before registration throws, and the same list must still work
    // once the overlays are registered.
    EXPECT_EQ(Testing::messageOfThrown<Exception>(
                  [&] { icons.getFolderIconIndex(SystemIconList::OVERLAY_FULLY_BACKED_UP); }),
              "Overlay id not set");
    icons.registerBackupStateOverlays();
    const int plainFolder = icons.getFolderIconIndex();
    const int fully = icons.getFolderIconIndex(SystemIconList::OVERLAY_FULLY_BACKED_UP);
    EXPECT_NE(plainFolder, fully);
    EXPECT_EQ(icons.getFolderIconIndex(SystemIconList::OVERLAY_FULLY_BACKED_UP), fully);
    // Four folder calls were made, counting the one that threw, yet the theme was asked for this
    // name just twice.
    EXPECT_EQ(theme.asked.count(QStringLiteral("folder")), 2);
    // Both icons start from the same theme colour, so a difference between them comes from the
    // overlay.
    EXPECT_NE(icons.getImageList().at(fully).toImage(), icons.getImageList().at(plainFolder).toImage());
    EXPECT_NE(icons.getDriveIconIndex(), icons.getDriveIconIndex(std::nullopt, true));
    EXPECT_TRUE(theme.asked.contains(QStringLiteral("drive-harddisk")));
    EXPECT_TRUE(theme.asked.contains(QStringLiteral("drive-removable-media")));
}

TEST(IconSets, TheRealThemeGivesFolderAndSpecialFolderIcons) {
    // This instance is shared by the whole process and may already hold entries, so nothing here
    // relies on a particular index.
    SystemIconList& icons = SystemIconList::get_Instance();
    const int folder = icons.getFolderIconIndex();
    EXPECT_FALSE(icons.getImageList().at(folder).isNull());
    const int documents = icons.getSpecialFolderIconIndex(SpecialFolder::Documents);
    EXPECT_EQ(icons.getSpecialFolderIconIndex(SpecialFolder::Documents), documents);
    EXPECT_EQ(SystemIconList::getSpecialFolderName(SpecialFolder::Documents), QStringLiteral("Documents"));
    EXPECT_FALSE(icons.getFileImage(QStringLiteral("notes.txt"), true).isNull());
}

TEST(IconSets, CustomImagesKeepBothListsInStep) {
    RecordingTheme theme;
    SystemIconList icons(theme.source());
    const int first =
        icons.addCustomImage(CVIcons::tick16(), CVIcons::GetNamedImage(QStringLiteral("pause32.Image")));
    // A null large picture still takes a place in the large list. If it were skipped, later
    // indices would point at different icons in the two lists.
    EXPECT_EQ(icons.addCustomImage(CVIcons::clock16(), QPixmap()), first + 1);
    EXPECT_EQ(icons.getImageList().count(), icons.getLargeImageList().count());
}

TEST(IconSets, GreyKeepsAlphaAndTruncatesAndLighteningIsCapped) {
    // This format stores colours without multiplying them by alpha, so even the pixel with alpha
    // 10 keeps its exact blue of 255 for the formula.
    QImage picture(2, 2, QImage::Format_ARGB32);
    picture.setPixel(0, 0, qRgba(255, 0, 0, 255));
    picture.setPixel(1, 0, qRgba(0, 255, 0, 128));
    picture.setPixel(0, 1, qRgba(0, 0, 255, 10));
    picture.setPixel(1, 1, qRgba(250, 250, 250, 255));
    const QImage grey = SystemIconList::ConvertToGrayscale(picture);
    EXPECT_EQ(grey.pixel(0, 0), qRgba(76, 76, 76, 255));    // 0.3 x 255 = 76.5
    EXPECT_EQ(grey.pixel(1, 0), qRgba(150, 150, 150, 128)); // 0.59 x 255 = 150.45
    EXPECT_EQ(grey.pixel(0, 1), qRgba(28, 28, 28, 10));     // 0.11 x 255 = 28.05
    // Just the alpha is checked: the weights add up to 1, but a floating-point sum a hair below
    // 250 would truncate to 249.
    EXPECT_EQ(qAlpha(grey.pixel(1, 1)), 255);
    const QImage light = SystemIconList::ConvertToGrayscale(picture, true);
    // Lightening works on the already truncated 76. Starting from 76.5 would give 99.45 and so 99.
    EXPECT_EQ(light.pixel(0, 0), qRgba(98, 98, 98, 255)); // 76 x 1.3 = 98.8
    // 250 x 1.3 is 325, which is held at 255 instead of wrapping round.
    EXPECT_EQ(light.pixel(1, 1), qRgba(255, 255, 255, 255));
}

TEST(IconSets, AvatarsComeInFourFormsInAFixedOrder) {
    BuddyIconList avatars;
    // The offsets from this index are 0 or 1 for the last flag, plus 2 when the first flag is
    // false, which selects the grey form.
    const int first = avatars.getIconIndex(BuddyIconList::devilBuddy, true, false);
    EXPECT_EQ(avatars.getIconIndex(BuddyIconList::devilBuddy, true, true), first + 1);
    EXPECT_EQ(avatars.getIconIndex(BuddyIconList::devilBuddy, false, false), first + 2);
    EXPECT_EQ(avatars.getIconIndex(BuddyIconList::devilBuddy, false, true), first + 3);
    EXPECT_EQ(avatars.getImageList().count(), 4);
    const QImage coloured = avatars.getImageList().at(first).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage grey = avatars.getImageList().at(first + 2).toImage().convertToFormat(QImage::Format_ARGB32);
    // Opaque pixels are the formula's grey exactly; the pixmap's premultiplied form rounds others.
    const QImage expected = SystemIconList::ConvertToGrayscale(coloured);
    int opaque = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            const QRgb pixel = grey.pixel(x, y);
            if (qAlpha(pixel) != 255)
                continue;
            ++opaque;
            // Stops at the first wrong pixel, so a broken formula does not report up to 2304
            // failures.
            ASSERT_EQ(pixel, expected.pixel(x, y)) << x << "," << y;
        }
    // Keeps the loop from passing without comparing anything, as it would if the picture had no
    // opaque pixels.
    EXPECT_GT(opaque, 500);
    EXPECT_NE(avatars.getImageList().at(first + 1).toImage(), avatars.getImageList().at(first).toImage());
    EXPECT_EQ(avatars.getImageList().at(first).size(), QSize(48, 48));
    avatars.loadAll();
    // The avatar loaded earlier is not added again, and the next check shows that its indices have
    // not moved.
    EXPECT_EQ(avatars.getImageList().count(), 4 * BuddyIconList::LAST_ITEM);
    EXPECT_EQ(avatars.getIconIndex(BuddyIconList::devilBuddy, false, true), first + 3);
    EXPECT_EQ(BuddyIconList::resourceName(BuddyIconList::folderBuddy), QStringLiteral("folderBuddy.Image"));
    EXPECT_EQ(BuddyIconList::resourceName(BuddyIconList::workerBuddy), QStringLiteral("workerBuddy.Image"));
}

TEST(IconSets, AvatarNumbersFromPeersAreStrictDecimalInRange) {
    // 43 is the highest number accepted and 44 the first refused. Refused text gives 0, the same
    // result as a genuine "0". 4294967301 is 2^32 + 5, so a parser that wrapped to 32 bits would
    // wrongly return 5.
    const std::pair<const char*, int> cases[] = {{"5", 5},          {"43", 43}, {"42", 42}, {"0", 0},
                                                 {"99", 0},         {"-1", 0},  {"5x", 0},  {"", 0},
                                                 {"4294967301", 0}, {" 5", 0},  {"44", 0},  {"+5", 0}};
    for (const auto& [text, avatar] : cases)
        EXPECT_EQ(BuddyIconList::avatarFromText(QString::fromLatin1(text)), avatar) << text;
}

TEST(IconSets, TheChooserOffersTheFirst42AvatarsAndShowsTheChoice) {
    // Declared before the window, so the list is still alive when the window deletes the chooser
    // that was given it.
    BuddyIconList avatars;
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* picture = new QLabel(&window);
    auto* chooser = new BuddyIconChooserListView(avatars, BuddyIconList::angelBuddy, picture, &window);
    layout->addWidget(chooser, 1);
    layout->addWidget(picture);
    window.resize(520, 360);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Avatars 42 and 43 are accepted from peers but not offered here. Row numbers equal avatar
    // numbers, which the checks below rely on.
    EXPECT_EQ(chooser->count(), 42);
    EXPECT_EQ(chooser->getSelectedIcon(), BuddyIconList::angelBuddy);
    EXPECT_EQ(chooser->currentRow(), BuddyIconList::angelBuddy);
    EXPECT_EQ(
        picture->pixmap().toImage(),
        avatars.getImageList().at(avatars.getIconIndex(BuddyIconList::angelBuddy, true, false)).toImage());

    QListWidgetItem* knight = chooser->item(BuddyIconList::knightBuddy);
    // The item rectangle is in viewport coordinates, so the row must be scrolled into view first
    // or the click would land outside the visible area.
    chooser->scrollToItem(knight);
    QTest::mouseClick(chooser->viewport(), Qt::LeftButton, {}, chooser->visualItemRect(knight).center());
    EXPECT_EQ(chooser->getSelectedIcon(), BuddyIconList::knightBuddy);
    EXPECT_EQ(
        picture->pixmap().toImage(),
        avatars.getImageList().at(avatars.getIconIndex(BuddyIconList::knightBuddy, true, false)).toImage());
    Testing::saveScreenshot(window, QStringLiteral("BuddyIconChooser"));
}

TEST(IconSets, PictureSheet) {
    // Every picture of the set on one sheet, for people to look at.
    QWidget sheet;
    auto* layout = new QVBoxLayout(&sheet);
    auto* avatarRow = new QLabel(&sheet);
    QPixmap avatars(48 * 22, 48 * 2);
    avatars.fill(Qt::white);
    {
        // The inner block ends the painter before the pixmap is handed to the label.
        QPainter painter(&avatars);
        // 22 avatars to a row: number 23 goes to column 1 of row 1, at x 48 and y 48.
        for (int avatar = 0; avatar < BuddyIconList::LAST_ITEM; ++avatar)
            painter.drawPixmap((avatar % 22) * 48, (avatar / 22) * 48,
                               CVIcons::GetNamedImage(BuddyIconList::resourceName(avatar)));
    }
    avatarRow->setPixmap(avatars);
    auto* small = new QLabel(&sheet);
    QPixmap smallPictures(24 * 20, 32);
    smallPictures.fill(Qt::white);
    {
        QPainter painter(&smallPictures);
        int x = 0;
        for (const QIcon* icon : {&CVIcons::cvIconPlain(), &CVIcons::systrayCVIconBackedUp(),
                                  &CVIcons::systrayCVIconNotBackedUp(), &CVIcons::systrayCVIconOffline(),
                                  &CVIcons::systrayCVIconPaused()}) {
            painter.drawPixmap(x, 0, icon->pixmap(16, 16));
            x += 24;
        }
        for (const QPixmap* picture :
             {&CVIcons::overlayMinimally32(), &CVIcons::overlayFully32(), &CVIcons::overlayNot32(),
              &CVIcons::statusIconFully16(), &CVIcons::statusIconMinimally16(), &CVIcons::statusIconNot16(),
              &CVIcons::warning24(), &CVIcons::info24(), &CVIcons::tick24(), &CVIcons::tickPlus16(),
              &CVIcons::clock24(), &CVIcons::clockRun24(), &CVIcons::spinnerImage(),
              &CVIcons::offlineBuddySmall()}) {
            painter.drawPixmap(x, 0, *picture);
            x += picture->width() + 8;
        }
    }
    small->setPixmap(smallPictures);
    layout->addWidget(avatarRow);
    layout->addWidget(small);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    // The looks are left to the viewer; the test itself requires only a non-empty result from
    // saving.
    EXPECT_FALSE(Testing::saveScreenshot(sheet, QStringLiteral("PictureSheet")).isEmpty());
}

} // namespace
} // namespace Velmora::Frontend
