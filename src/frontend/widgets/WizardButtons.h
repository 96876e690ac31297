#pragma once
// The button row of the account wizards: Back, Next (which also stands for a commit page's own
// button) and, last, one main button in place of the wizard's Cancel: it reads "Cancel", and the
// wizard gives it its action and may rename it on later pages.

#include <QPushButton>
#include <QString>
#include <QWizard>

namespace Velmora::Frontend {

inline QPushButton* setUpWizardButtons(QWizard& wizard) {
    wizard.setOption(QWizard::HaveCustomButton1, true);
    wizard.setOption(QWizard::NoCancelButton, true);
    wizard.setButtonLayout({QWizard::Stretch, QWizard::BackButton, QWizard::NextButton, QWizard::CommitButton,
                            QWizard::CustomButton1});
    wizard.setButtonText(QWizard::CommitButton, wizard.buttonText(QWizard::NextButton));
    auto* main = qobject_cast<QPushButton*>(wizard.button(QWizard::CustomButton1));
    main->setText(QStringLiteral("Cancel"));
    return main;
}

} // namespace Velmora::Frontend
