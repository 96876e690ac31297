#pragma once
// The buddy avatars: 48 x 48 pictures in coloured and grey forms, with and without the "full"
// cross. Buddies publish their avatar's number to each other, so a number means the same picture
// on every computer; the order below is fixed.

#include "frontend/views/SystemIconList.h"

#include <QListWidget>
#include <QMap>
#include <QString>

class QLabel;

namespace Velmora::Frontend {

class BuddyIconList {
public:
    enum BuddyIconId {
        buddy_onlineBuddy = 0,
        angelBuddy,
        astrologerBuddy,
        businessmanBuddy,
        businessman2Buddy,
        devilBuddy,
        doctorBuddy,
        dude1Buddy,
        dude2Buddy,
        dude3Buddy,
        dude4Buddy,
        dude5Buddy,
        ghostBuddy,
        graduateBuddy,
        guardBuddy,
        sleuthBuddy,
        knightBuddy,
        knight2Buddy,
        magicianBuddy,
        nurse1Buddy,
        nurse2Buddy,
        pawnBuddy,
        pawn_glass_blueBuddy,
        pawn_glass_greenBuddy,
        pawn_glass_redBuddy,
        pawn_glass_whiteBuddy,
        pawn_glass_yellowBuddy,
        pilot1Buddy,
        pilot2Buddy,
        policeman_bobbyBuddy,
        policeman_germanBuddy,
        policeman_usaBuddy,
        security_agentBuddy,
        spyBuddy,
        surgeon1Buddy,
        surgeon2Buddy,
        user1Buddy,
        user2Buddy,
        user3Buddy,
        user_headphonesBuddy,
        user_headsetBuddy,
        workerBuddy,
        diskBuddy,
        folderBuddy,
        LAST_ITEM
    };

    // The program's one list.
    static BuddyIconList& get_Instance();

    BuddyIconList();

    // The resource name of an avatar's picture ("angelBuddy.Image").
    static QString resourceName(int avatar);
    // An avatar number as a peer sends it: strict decimal within 0 to 43, anything else is 0.
    static int avatarFromText(const QString& text);

    // Index of the avatar's picture: +0 online, +1 online and full, +2 offline, +3 offline and full.
    // The four pictures are added on the first request for that avatar. A number out of range
    // shows avatar 0.
    int getIconIndex(int avatar, bool online, bool full);
    const ImageList& getImageList() const { return imageList; }
    QIcon iconAt(int index) const { return QIcon(imageList.at(index)); }
    // Builds the pictures of every avatar.
    void loadAll();

private:
    ImageList imageList{48};
    QMap<int, int> firstIndexOfAvatar;
    QPixmap fullOverlay;
};

// The avatar chooser of the options dialog: a large-icon list of avatars 0 to 41 (the disk and
// folder pictures are for locations), one selectable; the selection is shown in the given picture
// box, which also shows the initial choice.
class BuddyIconChooserListView : public QListWidget {
    Q_OBJECT
public:
    BuddyIconChooserListView(BuddyIconList& icons, int currentAvatar, QLabel* pictureBox,
                             QWidget* parent = nullptr);

    int getSelectedIcon() const { return selected; }

private:
    void showAvatar(int avatar);

    BuddyIconList& icons;
    QLabel* pictureBox;
    int selected;
};

} // namespace Velmora::Frontend
