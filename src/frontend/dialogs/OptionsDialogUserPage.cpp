// The options dialog's User page: the user's name, email, password and picture.

#include "frontend/dialogs/AccountDialogs.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/views/BuddyIconList.h"
#include "supernode/User.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace Velmora::Frontend {

// Builds the page and its two dialogs' buttons. The name and email labels start empty; the email
// label is also rewritten after the change-email dialog closes.
QWidget* OptionsDialog::buildUserSettingsPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Username:"), page), 0, 0);
    usernameLabel = new QLabel(page);
    usernameLabel->setObjectName(QStringLiteral("usernameLabel"));
    // A QLabel by default guesses whether its text is rich text. Plain text makes a name that
    // contains markup appear just as it was typed.
    usernameLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(usernameLabel, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("Email:"), page), 1, 0);
    emailLabel = new QLabel(page);
    emailLabel->setObjectName(QStringLiteral("emailLabel"));
    emailLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(emailLabel, 1, 1);
    changeEmailBut = new QPushButton(QStringLiteral("Change Email"), page);
    changeEmailBut->setObjectName(QStringLiteral("changeEmailBut"));
    changePassBut = new QPushButton(QStringLiteral("Change Password"), page);
    changePassBut->setObjectName(QStringLiteral("changePassBut"));
    layout->addWidget(changeEmailBut, 2, 0);
    layout->addWidget(changePassBut, 2, 1);
    layout->addWidget(
        new QLabel(QStringLiteral("Choose your user picture that your buddies will see:"), page), 3, 0, 1, 2);
    // Created before the chooser, which takes this label as an argument. The fixed size keeps the
    // grid from moving when pictures of other sizes are shown.
    currentPicture = new QLabel(page);
    currentPicture->setFixedSize(48, 48);
    pictureChooser = new BuddyIconChooserListView(
        BuddyIconList::get_Instance(), pictureOfSpareField(core.user.getSpareField1()), currentPicture, page);
    pictureChooser->setObjectName(QStringLiteral("pictureChooser"));
    layout->addWidget(pictureChooser, 4, 0);
    layout->addWidget(currentPicture, 4, 1, Qt::AlignTop);
    // exec() returns once the dialog is closed. The label is then read back from the user object
    // whatever the outcome, so there is no need to tell a change from a cancel.
    connect(changeEmailBut, &QPushButton::clicked, this, [this] {
        ChangeDetails dialog(services, core.user, this);
        dialog.exec();
        emailLabel->setText(QString::fromStdString(core.user.getEmail()));
    });
    // Nothing is refreshed afterwards, because the page does not show the password.
    connect(changePassBut, &QPushButton::clicked, this, [this] {
        ChangePasswordDialog dialog(services, core.user, this);
        dialog.exec();
    });
    return page;
}

} // namespace Velmora::Frontend
