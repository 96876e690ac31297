#pragma once
// Tests the connection to the central server, from outside and through the router's port mapping.

#include <QDialog>
#include <array>
#include <functional>

class QLabel;
class QPushButton;

namespace Velmora {
class BackupManager;
class SuperNode;
} // namespace Velmora

namespace Velmora::Frontend {

class AccountServices;

class CheckConnectionDialog final : public QDialog {
    Q_OBJECT
public:
    struct AsyncWorkResult {
        bool upnpDeviceFound = false;
        bool upnpMappingCreated = false;
        bool superNodeFound = false;
        bool connectionTest = false;
        bool outgoingConnectionTest = false;
    };

    // The steps of one check, in the order they run.
    struct Steps {
        std::function<void()> refreshUPnPPortMapping;
        // True when every port is mapped; deviceFound tells whether a router answered.
        std::function<bool(bool& deviceFound)> getUPnPStatus;
        std::function<void()> logon;
        std::function<bool()> amIReachable;
        std::function<bool()> outgoingTcpConnectTest;

        static Steps of(BackupManager& manager, SuperNode& superNode);
    };

    enum Row { SERVER = 0, INCOMING = 1, OUTGOING = 2, UPNP_DEVICE = 3, UPNP_MAPPING = 4 };

    CheckConnectionDialog(AccountServices& host, Steps steps, QWidget* owner = nullptr);

    // The background step; a network failure of the server steps leaves all three false.
    static AsyncWorkResult checkConnectionAsync(const Steps& steps);

    QPushButton* goButton() const { return go; }
    QLabel* caption(Row row) const { return captions[row]; }
    QLabel* result(Row row) const { return results[row]; }

private:
    void runCheck();
    void showResults(const AsyncWorkResult& outcome);
    void setResult(Row row, const QString& text, const char* colour);

    AccountServices& host;
    Steps steps;
    QPushButton* go = nullptr;
    std::array<QLabel*, 5> captions{};
    std::array<QLabel*, 5> results{};
};

} // namespace Velmora::Frontend
