// The options dialog's Buddies pages: the blocked and permitted buddies, and helping buddies
// connect.

#include "frontend/dialogs/AccountMessages.h"
#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/dialogs/OptionsDialogControls.h"
#include "platform/Exceptions.h"
#include "runtime/UniqueID.h"
#include "supernode/User.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

namespace Velmora::Frontend {

using OptionsDialogControls::numberBox;
using OptionsDialogControls::wrapped;

// Builds two pages, one that sorts buddies into blocked and permitted lists and one that sets how
// much this computer helps others connect. Buttons on the first page ask for an ID or take the
// current row, then go through permitBuddy or blockBuddy, which check the ID, change the
// permission and report a failure to the user. After a success both lists are rebuilt from the
// user object, so they show its state rather than being edited by hand. The second page has one
// slot that works out which limit controls are usable.
QWidget* OptionsDialog::buildBuddyPermissionsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Blocked users"), page), 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Permitted users"), page), 0, 2);
    blockedBuddiesListBox = new QListWidget(page);
    blockedBuddiesListBox->setObjectName(QStringLiteral("blockedBuddiesListBox"));
    permittedBuddiesListBox = new QListWidget(page);
    permittedBuddiesListBox->setObjectName(QStringLiteral("permittedBuddiesListBox"));
    // Both lists span rows 1 and 2, which leaves the middle column with one row each for Permit
    // and Block.
    layout->addWidget(blockedBuddiesListBox, 1, 0, 2, 1);
    layout->addWidget(permittedBuddiesListBox, 1, 2, 2, 1);
    auto* permit = new QPushButton(QStringLiteral("Permit -->"), page);
    permit->setObjectName(QStringLiteral("permitBut"));
    auto* block = new QPushButton(QStringLiteral("<-- Block"), page);
    block->setObjectName(QStringLiteral("blockBut"));
    layout->addWidget(permit, 1, 1);
    layout->addWidget(block, 2, 1);
    auto* addBlocked = new QPushButton(QStringLiteral("Add"), page);
    addBlocked->setObjectName(QStringLiteral("addBlockedBut"));
    auto* addPermitted = new QPushButton(QStringLiteral("Add"), page);
    addPermitted->setObjectName(QStringLiteral("addPermittedBut"));
    layout->addWidget(addBlocked, 3, 0);
    layout->addWidget(addPermitted, 3, 2);
    connect(permit, &QPushButton::clicked, this, &OptionsDialog::permitSelected);
    connect(block, &QPushButton::clicked, this, &OptionsDialog::blockSelected);
    connect(addBlocked, &QPushButton::clicked, this, &OptionsDialog::addBlockedBuddy);
    connect(addPermitted, &QPushButton::clicked, this, &OptionsDialog::addPermittedBuddy);
    return page;
}

// Creates the controls and connects them last. proxyHostingControlsChanged touches five of them,
// so none of its signals may be connected while some of those members are still unset.
QWidget* OptionsDialog::buildBuddyConnectPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(
        wrapped(QStringLiteral("You can optionally help your buddies connect to each other even if "
                               "they're behind a firewall. This will use your broadband connection."),
                page),
        0, 0, 1, 3);
    layout->addWidget(new QLabel(QStringLiteral("Help people connect:"), page), 1, 0);
    proxyPeerSetting = new QComboBox(page);
    proxyPeerSetting->setObjectName(QStringLiteral("proxyPeerSetting"));
    // The position of an entry is its meaning: the index is compared with the numeric value of
    // ProxyMode::OFF, so these entries must stay in the order of that enum. Filling an empty combo
    // box also changes its current index, which goes unnoticed here because the signal is
    // connected further down.
    proxyPeerSetting->addItems(
        {QStringLiteral("No"), QStringLiteral("Just my Buddies"), QStringLiteral("Anyone using Corvane")});
    layout->addWidget(proxyPeerSetting, 1, 1, 1, 2);
    proxyPeerLimitCheck = new QCheckBox(QStringLiteral("Limit internet usage to:"), page);
    proxyPeerLimitCheck->setObjectName(QStringLiteral("proxyPeerLimitCheck"));
    proxyPeerKbpsLimit = numberBox(page, "proxyPeerKbpsLimit", 50, 10000000, 100);
    layout->addWidget(proxyPeerLimitCheck, 2, 0);
    layout->addWidget(proxyPeerKbpsLimit, 2, 1);
    layout->addWidget(new QLabel(QStringLiteral("kilobits/second"), page), 2, 2);
    proxyPeerMonthlyLimitCheck = new QCheckBox(QStringLiteral("Limit monthly usage to:"), page);
    proxyPeerMonthlyLimitCheck->setObjectName(QStringLiteral("proxyPeerMonthlyLimitCheck"));
    proxyPeerMonthlyGBLimit = numberBox(page, "proxyPeerMonthlyGBLimit", 1, 100000000);
    layout->addWidget(proxyPeerMonthlyLimitCheck, 3, 0);
    layout->addWidget(proxyPeerMonthlyGBLimit, 3, 1);
    layout->addWidget(new QLabel(QStringLiteral("GB"), page), 3, 2);
    layout->addWidget(new QLabel(QStringLiteral("Usage this month:"), page), 4, 0);
    proxyHostCurrentUsage = new QLabel(page);
    proxyHostCurrentUsage->setObjectName(QStringLiteral("proxyHostCurrentUsage"));
    layout->addWidget(proxyHostCurrentUsage, 4, 1);
    layout->setRowStretch(5, 1);
    // Three signals with different arguments share one slot; Qt allows a slot to take fewer
    // arguments than the signal sends.
    connect(proxyPeerSetting, &QComboBox::currentIndexChanged, this,
            &OptionsDialog::proxyHostingControlsChanged);
    connect(proxyPeerLimitCheck, &QCheckBox::toggled, this, &OptionsDialog::proxyHostingControlsChanged);
    connect(proxyPeerMonthlyLimitCheck, &QCheckBox::toggled, this,
            &OptionsDialog::proxyHostingControlsChanged);
    return page;
}

// Works everything out afresh from the current states, so it does not matter which control
// changed. Controls are only disabled, never unticked, so the earlier limits are still there when
// the mode is switched back on.
void OptionsDialog::proxyHostingControlsChanged() {
    const bool off = proxyPeerSetting->currentIndex() == static_cast<int>(ProxyMode::OFF);
    proxyPeerLimitCheck->setEnabled(!off);
    proxyPeerMonthlyLimitCheck->setEnabled(!off);
    // A number needs both the mode and its own checkbox. With the mode on, the speed limit ticked
    // and the monthly one not, the speed box is usable and the monthly box is not; with the mode
    // off neither is.
    proxyPeerKbpsLimit->setEnabled(!off && proxyPeerLimitCheck->isChecked());
    proxyPeerMonthlyGBLimit->setEnabled(!off && proxyPeerMonthlyLimitCheck->isChecked());
}

// ---- immediate actions ----------------------------------------------------------------------------

void OptionsDialog::updateBuddyPermissions() {
    // The lists are emptied first because every entry is added again below. This deletes all
    // items, so item pointers and the selection from before the call are gone afterwards.
    blockedBuddiesListBox->clear();
    permittedBuddiesListBox->clear();
    // The flag stored with each ID decides its list, so an entry goes into exactly one of the two.
    for (const auto& [id, allowed] : core.user.getBackupPermissions())
        (allowed ? permittedBuddiesListBox : blockedBuddiesListBox)
            ->addItem(QString::fromStdString(id.toString()));
}

// Returns true only once the permission has been changed and the lists rebuilt. On false the user
// has already seen a warning, so callers need not show another.
bool OptionsDialog::permitBuddy(const QString& text) {
    UniqueID id;
    // Parsing and permitting have separate try blocks because both report trouble as
    // InvalidArgException. Here it means the text is not a valid ID; below it means the buddy
    // could not be found.
    try {
        id = UniqueID(text.toStdString());
    } catch (const InvalidArgException&) {
        AccountMessages::invalidUserNameWarning(services, this);
        return false;
    }
    try {
        core.user.allowBuddy(id);
    } catch (const InvalidArgException&) {
        AccountMessages::superNodeCantFindBuddyWarning(services, this);
        return false;
    }
    updateBuddyPermissions();
    return true;
}

// Does the same checks as permitBuddy, but the change runs under runBusy and can also be refused.
// The work only records an outcome; the messages and the list update follow after it.
bool OptionsDialog::blockBuddy(const QString& text) {
    UniqueID id;
    try {
        id = UniqueID(text.toStdString());
    } catch (const InvalidArgException&) {
        AccountMessages::invalidUserNameWarning(services, this);
        return false;
    }
    // Starts as FAILED so that an error which sets nothing is not taken for a success. The
    // variable is captured by reference and read after runBusy, so the work must be finished when
    // that call returns.
    enum { BLOCKED, REFUSED, UNKNOWN, FAILED } outcome = FAILED;
    services.runBusy(this, QString(), [&](ActivityAndProgressCallback* progress) {
        try {
            // A false result is no error: it says the block was refused, which the message below
            // explains by the buddy being one of the user's own backup buddies.
            outcome = core.user.blockBuddy(id, progress) ? BLOCKED : REFUSED;
        } catch (const InvalidArgException&) {
            outcome = UNKNOWN;
        } catch (const std::exception& error) {
            // Leaves outcome at FAILED, and the error is reported here already.
            services.fatalError(QStringLiteral("Caught error in OptionsDialog::blockBuddyAsync"), error);
        }
    });
    switch (outcome) {
    case BLOCKED:
        updateBuddyPermissions();
        return true;
    case REFUSED:
        services.genericMessageBox(
            this, QStringLiteral("This buddy cannot be added to your blocked list because it is "
                                 "one of your backup buddies. To block them, delete the backup "
                                 "buddy first."));
        return false;
    case UNKNOWN:
        AccountMessages::superNodeCantFindBuddyWarning(services, this);
        return false;
    // No message here, because fatalError was called with the error inside the work.
    case FAILED:
        return false;
    }
    // The four cases above all return; this covers the path after the switch, which the language
    // would otherwise leave without a return value.
    return false;
}

void OptionsDialog::addBlockedBuddy() {
    // No ID at all ends the action. Entered text goes on unchecked, even when empty, because
    // blockBuddy does the parsing and shows the warning.
    if (const auto id =
            services.askForText(this, QStringLiteral("Block backup buddy"),
                                QStringLiteral("Please enter the ID of the buddy you want to prevent from "
                                               "backing up to you")))
        blockBuddy(*id);
}

void OptionsDialog::addPermittedBuddy() {
    // Handled like addBlockedBuddy, with permitBuddy judging the text.
    if (const auto id =
            services.askForText(this, QStringLiteral("Permit backup buddy"),
                                QStringLiteral("Please enter the ID of the buddy you want to allow to "
                                               "backup to you")))
        permitBuddy(*id);
}

void OptionsDialog::permitSelected() {
    // The button moves a buddy out of the blocked list, so it is that list's current row which
    // counts. It is null when no row is current.
    QListWidgetItem* selected = blockedBuddiesListBox->currentItem();
    if (selected == nullptr)
        return;
    // Taken as a copy, since permitBuddy rebuilds the lists on success and thereby deletes the
    // item this text came from.
    const QString id = selected->text();
    if (services.genericMessageBoxBinary(
            this,
            QStringLiteral("This will allow \"") + id +
                QStringLiteral("\" to be able to backup to you. Do you wish to continue?"),
            QStringLiteral("Unblock Buddy"), QStringLiteral("Cancel")))
        permitBuddy(id);
}

void OptionsDialog::blockSelected() {
    // The mirror of permitSelected: it reads the permitted list. The row is not moved here but
    // reappears on the other side when blockBuddy succeeds; after a refusal it stays where it is.
    QListWidgetItem* selected = permittedBuddiesListBox->currentItem();
    if (selected == nullptr)
        return;
    const QString id = selected->text();
    if (services.genericMessageBoxBinary(
            this,
            QStringLiteral("This will block \"") + id +
                QStringLiteral("\" from being able to backup to you. Do you wish to "
                               "continue?"),
            QStringLiteral("Block Buddy"), QStringLiteral("Cancel")))
        blockBuddy(id);
}

} // namespace Velmora::Frontend
