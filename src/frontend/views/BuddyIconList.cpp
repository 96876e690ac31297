/*
 * Supplies the pictures of buddy avatars and the list widget that lets a user choose one. An
 * avatar number is turned into a resource name, the picture is loaded on first request, and four
 * variants of it go into one image list. A map remembers where each avatar's variants start, so
 * later requests need no loading. The chooser builds its rows from that list and shows the chosen
 * picture in a label it is given.
 */
#include "frontend/views/BuddyIconList.h"

#include "frontend/views/CVIcons.h"

#include <QLabel>
#include <QPainter>
#include <array>

namespace Velmora::Frontend {

namespace {

// Indexed by BuddyIconId, so the order must match the enum exactly. The array's size is LAST_ITEM:
// one name too many fails to compile, but one too few leaves a null pointer at the end.
constexpr std::array<const char*, BuddyIconList::LAST_ITEM> AVATAR_NAMES = {"buddy_onlineBuddy",
                                                                            "angelBuddy",
                                                                            "astrologerBuddy",
                                                                            "businessmanBuddy",
                                                                            "businessman2Buddy",
                                                                            "devilBuddy",
                                                                            "doctorBuddy",
                                                                            "dude1Buddy",
                                                                            "dude2Buddy",
                                                                            "dude3Buddy",
                                                                            "dude4Buddy",
                                                                            "dude5Buddy",
                                                                            "ghostBuddy",
                                                                            "graduateBuddy",
                                                                            "guardBuddy",
                                                                            "sleuthBuddy",
                                                                            "knightBuddy",
                                                                            "knight2Buddy",
                                                                            "magicianBuddy",
                                                                            "nurse1Buddy",
                                                                            "nurse2Buddy",
                                                                            "pawnBuddy",
                                                                            "pawn_glass_blueBuddy",
                                                                            "pawn_glass_greenBuddy",
                                                                            "pawn_glass_redBuddy",
                                                                            "pawn_glass_whiteBuddy",
                                                                            "pawn_glass_yellowBuddy",
                                                                            "pilot1Buddy",
                                                                            "pilot2Buddy",
                                                                            "policeman_bobbyBuddy",
                                                                            "policeman_germanBuddy",
                                                                            "policeman_usaBuddy",
                                                                            "security_agentBuddy",
                                                                            "spyBuddy",
                                                                            "surgeon1Buddy",
                                                                            "surgeon2Buddy",
                                                                            "user1Buddy",
                                                                            "user2Buddy",
                                                                            "user3Buddy",
                                                                            "user_headphonesBuddy",
                                                                            "user_headsetBuddy",
                                                                            "workerBuddy",
                                                                            "diskBuddy",
                                                                            "folderBuddy"};

// diskBuddy is 42, so the choosable numbers are 0 to 41; an avatar placed after it in the enum is
// not offered in the chooser.
constexpr int CHOOSABLE_AVATARS = BuddyIconList::diskBuddy;

QPixmap withFullCross(const QPixmap& picture, const QPixmap& cross) {
    QPixmap result = picture.copy();
    QPainter painter(&result);
    // The cross is scaled to 32 x 32 at the top left corner, so the right and bottom edges of a 48
    // x 48 avatar stay uncovered.
    painter.drawPixmap(QRect(0, 0, 32, 32), cross);
    return result;
}

} // namespace

// The instance is never deleted, so its pixmaps are not destroyed at program exit after the
// QApplication they depend on. The first call must come once the QApplication exists, because the
// constructor loads a pixmap.
BuddyIconList& BuddyIconList::get_Instance() {
    static BuddyIconList* instance = new BuddyIconList();
    return *instance;
}

BuddyIconList::BuddyIconList() : fullOverlay(CVIcons::GetNamedImage(QStringLiteral("redcrossBuddy.Image"))) {}

QString BuddyIconList::resourceName(int avatar) {
    if (avatar < 0 || avatar >= LAST_ITEM)
        avatar = buddy_onlineBuddy;
    return QString::fromLatin1(AVATAR_NAMES[static_cast<size_t>(avatar)]) + QStringLiteral(".Image");
}

// The limit of two characters keeps the value below 100, so it cannot overflow. "07" gives 7 and
// "43" gives 43, while "44", "+7" and "007" give 0.
int BuddyIconList::avatarFromText(const QString& text) {
    if (text.isEmpty() || text.size() > 2)
        return buddy_onlineBuddy;
    int value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return buddy_onlineBuddy;
        value = value * 10 + (c.unicode() - '0');
    }
    return value < LAST_ITEM ? value : buddy_onlineBuddy;
}

int BuddyIconList::getIconIndex(int avatar, bool online, bool full) {
    if (avatar < 0 || avatar >= LAST_ITEM)
        avatar = buddy_onlineBuddy;
    auto found = firstIndexOfAvatar.constFind(avatar);
    int first = 0;
    if (found != firstIndexOfAvatar.constEnd()) {
        first = *found;
    } else {
        const QPixmap coloured = CVIcons::GetNamedImage(resourceName(avatar));
        const QPixmap grey = QPixmap::fromImage(SystemIconList::ConvertToGrayscale(coloured.toImage()));
        // The four adds must stay together and in this order, as just the first index is kept and
        // the return below counts on from it.
        first = imageList.add(coloured);
        imageList.add(withFullCross(coloured, fullOverlay));
        imageList.add(grey);
        imageList.add(withFullCross(grey, fullOverlay));
        firstIndexOfAvatar.insert(avatar, first);
    }
    // With first = 8, online is 8, online and full 9, offline 10, and offline and full 11.
    return first + (online ? 0 : 2) + (full ? 1 : 0);
}

void BuddyIconList::loadAll() {
    // Asking for one state is enough, since the first request builds all four.
    for (int avatar = 0; avatar < LAST_ITEM; ++avatar)
        getIconIndex(avatar, true, false);
}

BuddyIconChooserListView::BuddyIconChooserListView(BuddyIconList& iconList, int currentAvatar, QLabel* box,
                                                   QWidget* parent)
    : QListWidget(parent), icons(iconList), pictureBox(box), selected(currentAvatar) {
    setViewMode(QListView::IconMode);
    setIconSize(QSize(48, 48));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    // Rows are added in avatar order, so a row number is the avatar number; the selection handler
    // relies on this, and sorting the list would break it.
    for (int avatar = 0; avatar < CHOOSABLE_AVATARS; ++avatar) {
        auto* item =
            new QListWidgetItem(icons.iconAt(icons.getIconIndex(avatar, true, false)), QString(), this);
        item->setData(Qt::UserRole, avatar);
        item->setToolTip(QString::fromLatin1(AVATAR_NAMES[static_cast<size_t>(avatar)]));
    }
    // A current avatar outside the choosable range, such as 42, selects no row, yet it is still
    // shown and getSelectedIcon returns it until the user picks another.
    if (currentAvatar >= 0 && currentAvatar < CHOOSABLE_AVATARS) {
        setCurrentRow(currentAvatar);
        scrollToItem(item(currentAvatar));
    }
    showAvatar(currentAvatar);
    // Connected after the initial selection, so setting up the list does not run the handler. An
    // empty selection is ignored, which keeps the last avatar chosen.
    connect(this, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> chosen = selectedItems();
        if (chosen.isEmpty())
            return;
        selected = row(chosen.front());
        showAvatar(selected);
        scrollToItem(chosen.front());
    });
}

void BuddyIconChooserListView::showAvatar(int avatar) {
    // The picture box may be null; the selection is then tracked without being shown.
    if (pictureBox)
        pictureBox->setPixmap(icons.getImageList().at(icons.getIconIndex(avatar, true, false)));
}

} // namespace Velmora::Frontend
