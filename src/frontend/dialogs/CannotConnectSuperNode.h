#pragma once
// Tells the user that the central server cannot be reached and offers the network settings.

#include <QDialog>

namespace Velmora::Frontend {

class AccountServices;

class CannotConnectSuperNode final : public QDialog {
    Q_OBJECT
public:
    // proxySettingsOnly: "Network settings..." opens the options dialog on its proxy page, else
    // on its ports page.
    CannotConnectSuperNode(AccountServices& host, const QString& message, bool proxySettingsOnly,
                           QWidget* owner = nullptr);

private:
    void openNetworkSettings();

    AccountServices& host;
    bool proxySettingsOnly;
};

} // namespace Velmora::Frontend
