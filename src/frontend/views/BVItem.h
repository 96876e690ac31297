#pragma once
// One file-system entry as the trees and lists of the front end show it, with its backup state.

#include "frontend/views/TreeIcons.h"
#include "platform/FilePath.h"
#include "watch/BackedUpLevel.h"

#include <QMetaType>
#include <QString>

namespace Velmora::Frontend {

struct BVItem {
    enum Kind { FOLDER, FILE, DRIVE, SPECIAL_FOLDER, COMPUTER };

    QString name;  // the text shown
    FilePath path; // empty for the computer root
    bool isFolder = false;
    Kind kind = FILE;
    int iconIndex = -1;                      // into the shared icon list
    int iconOverlay = TreeIcons::NO_OVERLAY; // 0 minimally, 1 fully, 2 not backed up
    bool isBackedUp = false;                 // chosen for backup
    bool containsBackups = false;            // has backup state to show
    BackedUpLevel backupLevel = BL_NOT;
};

} // namespace Velmora::Frontend

Q_DECLARE_METATYPE(Velmora::Frontend::BVItem)
