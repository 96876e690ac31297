/*
 * Runs a five-part network check and shows each part as a row of coloured text. Go starts
 * runCheck, which uncovers the rows and hands checkConnectionAsync to the host's busy runner;
 * showResults then paints the outcome. The check itself touches no widget: it calls the functions
 * held in Steps and gives back a plain AsyncWorkResult, so it can run apart from the interface.
 */
#include "frontend/dialogs/CheckConnectionDialog.h"

#include "backup/BackupManager.h"
#include "frontend/dialogs/AccountServices.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "supernode/SuperNode.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velmora::Frontend {

namespace {

const char* const GREEN = "color: green;";
const char* const RED = "color: red;";
const char* const NORMAL = "";

// The order must match the Row enum, because the constructor places captions by index while
// showResults addresses them by Row: index 3, "UPnP router found", is UPNP_DEVICE. The length must
// also match the two label arrays in the class.
const std::array<const char*, 5> CAPTIONS = {"Corvane server test", "Incoming connection test",
                                             "Outgoing connection test", "UPnP router found",
                                             "UPnP port mapping created"};

} // namespace

// The lambdas hold references, so the manager and the server object must outlive the returned
// Steps and the dialog that takes it over.
CheckConnectionDialog::Steps CheckConnectionDialog::Steps::of(BackupManager& manager, SuperNode& superNode) {
    Steps steps;
    steps.refreshUPnPPortMapping = [&manager] { manager.refreshUPnPPortMapping(); };
    steps.getUPnPStatus = [&manager](bool& deviceFound) {
        return manager.getUPnPStatus(&deviceFound, nullptr);
    };
    steps.logon = [&superNode] { superNode.logon(); };
    steps.amIReachable = [&superNode] { return superNode.amIReachable(); };
    steps.outgoingTcpConnectTest = [&superNode] { return superNode.outgoingTcpConnectTest(); };
    return steps;
}

CheckConnectionDialog::CheckConnectionDialog(AccountServices& host, Steps steps, QWidget* owner)
    : QDialog(owner), host(host), steps(std::move(steps)) {
    setObjectName(QStringLiteral("CheckConnectionDialog"));
    setWindowTitle(QStringLiteral("Corvane - Check Connection"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(QStringLiteral("This wizard will check your network connection.\nPress Go to perform "
                                  "the check."),
                   this));
    go = new QPushButton(QStringLiteral("Go"), this);
    go->setObjectName(QStringLiteral("go"));
    layout->addWidget(go, 0, Qt::AlignLeft);
    auto* grid = new QGridLayout;
    for (size_t row = 0; row < CAPTIONS.size(); ++row) {
        captions[row] = new QLabel(QLatin1String(CAPTIONS[row]), this);
        // Captions stay hidden until the first Go; the result labels need no hiding since they
        // start without text.
        captions[row]->setVisible(false);
        results[row] = new QLabel(this);
        results[row]->setObjectName(QStringLiteral("result%1").arg(row));
        grid->addWidget(captions[row], static_cast<int>(row), 0);
        grid->addWidget(results[row], static_cast<int>(row), 1);
    }
    layout->addLayout(grid);
    auto* helpRow = new QHBoxLayout;
    helpRow->addWidget(new QLabel(QStringLiteral("For help see"), this));
    auto* here = new QPushButton(QStringLiteral("here"), this);
    here->setFlat(true);
    helpRow->addWidget(here);
    helpRow->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    helpRow->addWidget(ok);
    layout->addLayout(helpRow);
    connect(go, &QPushButton::clicked, this, &CheckConnectionDialog::runCheck);
    // Inside the constructor a bare host would name the parameter, which this lambda does not
    // capture; this->host reaches the member.
    connect(here, &QPushButton::clicked, this, [this] { this->host.openHelpPage(HelpPage::ConnectionHelp); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // The fixed size follows the layout's size hint, so the dialog grows by itself when runCheck
    // uncovers the captions.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

CheckConnectionDialog::AsyncWorkResult CheckConnectionDialog::checkConnectionAsync(const Steps& steps) {
    AsyncWorkResult outcome;
    // The refresh comes first so that the status is read after it. Both calls stand outside the
    // try block: what they throw goes on to runCheck and no rows are filled.
    steps.refreshUPnPPortMapping();
    outcome.upnpMappingCreated = steps.getUPnPStatus(outcome.upnpDeviceFound);
    try {
        // Returning without an exception is what counts as passing the server test; logon gives no
        // value to look at.
        steps.logon();
        outcome.superNodeFound = true;
        outcome.connectionTest = steps.amIReachable();
        outcome.outgoingConnectionTest = steps.outgoingTcpConnectTest();
    } catch (NetworkException& error) {
        LOG_WARNING_EX("The connection check could not reach the central server", error);
        // A later step may fail after earlier ones have set their flags. If logon succeeds,
        // amIReachable gives true and the outgoing test throws, all three go back to false, while
        // the UPnP results gathered before are kept.
        outcome.superNodeFound = outcome.connectionTest = outcome.outgoingConnectionTest = false;
    }
    return outcome;
}

void CheckConnectionDialog::runCheck() {
    // On a repeated check this wipes the texts and colours of the last run, so they cannot be
    // mistaken for new ones while the check runs or after it fails.
    for (size_t row = 0; row < CAPTIONS.size(); ++row) {
        captions[row]->setVisible(true);
        results[row]->clear();
        results[row]->setStyleSheet(QString());
    }
    AsyncWorkResult outcome;
    bool failed = false;
    // The work writes outcome and failed through references to this function's locals, so runBusy
    // must not return before the work has ended. Exceptions are caught inside the work and do not
    // have to cross the runner.
    host.runBusy(this, QStringLiteral("Checking connection..."), [&](ActivityAndProgressCallback*) {
        try {
            outcome = checkConnectionAsync(steps);
        } catch (const std::exception& error) {
            failed = true;
            host.fatalError(QStringLiteral("Caught error in CheckConnectionDialog::checkConnectionAsync"),
                            error);
        }
    });
    if (!failed)
        showResults(outcome);
}

void CheckConnectionDialog::setResult(Row row, const QString& text, const char* colour) {
    results[row]->setText(text);
    results[row]->setStyleSheet(QLatin1String(colour));
}

void CheckConnectionDialog::showResults(const AsyncWorkResult& outcome) {
    if (outcome.upnpDeviceFound)
        setResult(UPNP_DEVICE, QStringLiteral("Yes"), GREEN);
    else
        setResult(UPNP_DEVICE, QStringLiteral("No"), NORMAL);
    // The mapping flag counts only when a router was found. Found but not mapped gives a red "No";
    // not found gives the uncoloured text, whatever the flag says.
    if (!outcome.upnpDeviceFound)
        setResult(UPNP_MAPPING, QStringLiteral("No (requires UPnP device)"), NORMAL);
    else if (outcome.upnpMappingCreated)
        setResult(UPNP_MAPPING, QStringLiteral("Yes"), GREEN);
    else
        setResult(UPNP_MAPPING, QStringLiteral("No"), RED);
    if (outcome.superNodeFound)
        setResult(SERVER, QStringLiteral("Passed"), GREEN);
    else
        setResult(SERVER, QStringLiteral("Failed"), RED);
    // Without the server these two tests have no result of their own, so just the server row turns
    // red and both of these say that they need it.
    const auto serverRow = [&](Row row, bool passed) {
        if (!outcome.superNodeFound)
            setResult(row, QStringLiteral("Failed (Needs Server)"), NORMAL);
        else if (passed)
            setResult(row, QStringLiteral("Passed"), GREEN);
        else
            setResult(row, QStringLiteral("Failed"), RED);
    };
    serverRow(INCOMING, outcome.connectionTest);
    serverRow(OUTGOING, outcome.outgoingConnectionTest);
}

} // namespace Velmora::Frontend
