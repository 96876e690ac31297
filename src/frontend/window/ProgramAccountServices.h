#pragma once
// The account, options, connection and buddy dialogs' seam joined to the program window's own
// services: its message boxes, busy dialog, text-input dialog, folder chooser, help pages, the
// backups view's extension ignoring, the file manager's refresh and the fatal-error handler.

#include "frontend/dialogs/AccountServices.h"

namespace Velmora::Frontend {

class ProgramAccountServices : public AccountServices {
public:
    void genericMessageBox(QWidget* owner, const QString& message) override;
    bool genericMessageBoxBinary(QWidget* owner, const QString& message, const QString& yesButton,
                                 const QString& noButton) override;
    void runBusy(QWidget* owner, const QString& caption,
                 const std::function<void(ActivityAndProgressCallback*)>& work) override;
    void openHelpPage(HelpPage page) override;
    void openNetworkSettings(QWidget* owner, OptionsPages pages) override;
    QString siteName() override;
    bool isGuestMode() override;
    std::optional<QString> askForText(QWidget* owner, const QString& title, const QString& prompt) override;
    std::optional<QString> chooseFolder(QWidget* owner, const QString& description,
                                        bool showNewFolderButton) override;
    bool ignoreExtension(const QString& extensionWithDot) override;
    QString fileSizeStringShort(uint64_t bytes) override;
    void refreshAllShellItems() override;
    void fatalError(const QString& where, const std::exception& error) override;
};

// The program's one instance.
ProgramAccountServices& programAccountServices();

} // namespace Velmora::Frontend
