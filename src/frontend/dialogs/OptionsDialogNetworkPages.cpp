// The options dialog's Network pages: the bandwidth limits, and the proxy, ports and UPnP.

#include "frontend/dialogs/AccountServices.h"
#include "frontend/dialogs/OptionsDialog.h"
#include "frontend/dialogs/OptionsDialogControls.h"
#include "platform/Settings.h"
#include "supernode/User.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolTip>
#include <QVBoxLayout>

namespace Velmora::Frontend {

using OptionsDialogControls::numberBox;

namespace {

// The five-character cap is just wide enough for 65535, but it lets letters and values such as
// 99999 through, so the text still has to go through validPort() before it is used as a port.
QLineEdit* portBox(QWidget* parent, const char* name) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setMaxLength(5);
    return box;
}

// A port entry: 1 to 65535, digits only.
bool validPort(const QString& text) {
    // toInt() sets the flag to false for empty text and letters. "65535" passes, while "0" and
    // "65536" convert but fall outside the range; spaces around the number are trimmed off first.
    bool number = false;
    const int value = text.trimmed().toInt(&number);
    return number && value >= 1 && value <= 65535;
}

} // namespace

// Lays the page out in three grid columns: caption, field and unit. The combo box and the spin
// boxes are kept in members because bandwidthModeChanged() has to reach them after the page is
// built.
QWidget* OptionsDialog::buildBandwidthPage() {
    auto* page = new QWidget(this);
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Limit internet usage:"), page), 0, 0);
    comboBox1 = new QComboBox(page);
    comboBox1->setObjectName(QStringLiteral("comboBox1"));
    // bandwidthModeChanged() works by position, so the order of these entries must match its
    // tests: 0 while the computer is in use, 1 always, 2 never. Adding the first entry makes index
    // 0 current, and that change goes unheard because the signal is connected further down.
    comboBox1->addItems({QStringLiteral("Whenever I'm using my computer"), QStringLiteral("Always"),
                         QStringLiteral("Never")});
    layout->addWidget(comboBox1, 0, 1, 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("Upload speed limit:"), page), 1, 0);
    // A QSpinBox pulls any value into its range, so neither limit can be read back below
    // MINIMUM_KBPS_LIMIT or above 10000000. The arrows move it by 100.
    limitUploads = numberBox(page, "limitUploads", MINIMUM_KBPS_LIMIT, 10000000, 100);
    layout->addWidget(limitUploads, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("kilobits/second"), page), 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("Download speed limit:"), page), 2, 0);
    limitDownloads = numberBox(page, "limitDownloads", MINIMUM_KBPS_LIMIT, 10000000, 100);
    layout->addWidget(limitDownloads, 2, 1);
    layout->addWidget(new QLabel(QStringLiteral("kilobits/second"), page), 2, 2);
    layout->addWidget(new QLabel(QStringLiteral("Time out:"), page), 3, 0);
    limitsTimeOut = numberBox(page, "limitsTimeOut", 1, 100000);
    // Without this the box would start at 1, because a new spin box holds 0 and the range lifts
    // that to the minimum.
    limitsTimeOut->setValue(10);
    layout->addWidget(limitsTimeOut, 3, 1);
    layout->addWidget(new QLabel(QStringLiteral("minutes"), page), 3, 2);
    layout->addWidget(new QLabel(QStringLiteral("1000 kilobits/second = 1 Megabit/second"), page), 4, 0, 1,
                      3);
    // The empty row 5 takes all the spare height and so keeps the rows above it together at the
    // top.
    layout->setRowStretch(5, 1);
    // Connected last because the slot uses all three spin boxes, which must exist by then. The
    // page starts at index 0 with every field enabled, which is the state the slot would set for
    // that index.
    connect(comboBox1, &QComboBox::currentIndexChanged, this, &OptionsDialog::bandwidthModeChanged);
    return page;
}

// Both speed limits can be edited in modes 0 and 1, the time-out in mode 0 alone. Index 2, and the
// -1 that a combo box reports for no selection, disable all three fields.
void OptionsDialog::bandwidthModeChanged(int index) {
    limitUploads->setEnabled(index == 0 || index == 1);
    limitDownloads->setEnabled(index == 0 || index == 1);
    limitsTimeOut->setEnabled(index == 0);
}

// Stacks the proxy, ports and UPnP groups and ties each group's switch to the fields that depend
// on it. portEntriesValid() later reads the same switches to decide which ports it has to check.
QWidget* OptionsDialog::buildNetworkPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);

    auto* proxy = new QGroupBox(QStringLiteral("Proxy"), page);
    proxyGroup = proxy;
    auto* proxyLayout = new QGridLayout(proxy);
    // The three radio buttons share one parent, so Qt makes them exclusive without a button group:
    // checking one unchecks the others. A different parent for one of them would break that.
    autoProxy = new QRadioButton(QStringLiteral("Autodetect Proxy"), proxy);
    autoProxy->setObjectName(QStringLiteral("autoProxy"));
    autoProxy->setChecked(true);
    noProxy = new QRadioButton(QStringLiteral("No Proxy"), proxy);
    noProxy->setObjectName(QStringLiteral("noProxy"));
    manualProxy = new QRadioButton(QStringLiteral("Use this proxy:"), proxy);
    manualProxy->setObjectName(QStringLiteral("manualProxy"));
    httpProxyServer = new QLineEdit(proxy);
    httpProxyServer->setObjectName(QStringLiteral("httpProxyServer"));
    httpProxyPort = portBox(proxy, "httpProxyPort");
    proxyLayout->addWidget(autoProxy, 0, 0, 1, 4);
    proxyLayout->addWidget(noProxy, 1, 0, 1, 4);
    proxyLayout->addWidget(manualProxy, 2, 0);
    proxyLayout->addWidget(httpProxyServer, 2, 1);
    proxyLayout->addWidget(new QLabel(QStringLiteral("Port:"), proxy), 2, 2);
    proxyLayout->addWidget(httpProxyPort, 2, 3);
    layout->addWidget(proxy);
    // toggled also fires when another radio button unchecks this one, so a single handler both
    // opens the server and port boxes and closes them again.
    connect(manualProxy, &QRadioButton::toggled, this, [this](bool checked) {
        httpProxyServer->setEnabled(checked);
        httpProxyPort->setEnabled(checked);
    });

    auto* ports = new QGroupBox(QStringLiteral("Ports"), page);
    portsGroup = ports;
    auto* portsLayout = new QGridLayout(ports);
    portsLayout->addWidget(new QLabel(QStringLiteral("TCP Port:"), ports), 0, 0);
    tcpPortTextBox = portBox(ports, "tcpPortTextBox");
    portsLayout->addWidget(tcpPortTextBox, 0, 1);
    chooseUniqueUDP = new QCheckBox(QStringLiteral("Default UDP ports"), ports);
    chooseUniqueUDP->setObjectName(QStringLiteral("chooseUniqueUDP"));
    portsLayout->addWidget(chooseUniqueUDP, 1, 0, 1, 2);
    portsLayout->addWidget(new QLabel(QStringLiteral("Client:"), ports), 2, 0);
    udpClientPortTextBox = portBox(ports, "udpClientPortTextBox");
    portsLayout->addWidget(udpClientPortTextBox, 2, 1);
    portsLayout->addWidget(new QLabel(QStringLiteral("Server:"), ports), 3, 0);
    udpServerPortTextBox = portBox(ports, "udpServerPortTextBox");
    portsLayout->addWidget(udpServerPortTextBox, 3, 1);
    layout->addWidget(ports);
    // The two UDP boxes are open to editing just when the default is off, the same case in which
    // portEntriesValid() checks them. toggled fires for a setChecked() that changes the state as
    // well as for a click, so restartSettingChanged() runs then too.
    connect(chooseUniqueUDP, &QCheckBox::toggled, this, [this](bool checked) {
        udpClientPortTextBox->setEnabled(!checked);
        udpServerPortTextBox->setEnabled(!checked);
        restartSettingChanged();
    });

    auto* upnp = new QGroupBox(QStringLiteral("UPnP"), page);
    upnpGroup = upnp;
    auto* upnpLayout = new QGridLayout(upnp);
    upnpCheck = new QCheckBox(QStringLiteral("Use UPnP"), upnp);
    upnpCheck->setObjectName(QStringLiteral("upnpCheck"));
    upnpLayout->addWidget(upnpCheck, 0, 0, 1, 3);
    upnpLayout->addWidget(new QLabel(QStringLiteral("UPnP Status:"), upnp), 1, 0);
    upnpStatusLabel = new QLabel(upnp);
    upnpStatusLabel->setObjectName(QStringLiteral("upnpStatusLabel"));
    // font() hands back the label's font to copy, so the bold version has to be set again to take
    // effect.
    QFont bold = upnpStatusLabel->font();
    bold.setBold(true);
    upnpStatusLabel->setFont(bold);
    upnpLayout->addWidget(upnpStatusLabel, 1, 1);
    upnpDetailsLink = new QPushButton(QStringLiteral("More details..."), upnp);
    upnpDetailsLink->setObjectName(QStringLiteral("upnpDetailsLink"));
    upnpDetailsLink->setFlat(true);
    upnpLayout->addWidget(upnpDetailsLink, 1, 2);
    layout->addWidget(upnp);
    layout->addStretch();
    // This signal also reports changes made by code, which is why upnpToggled() compares with the
    // stored setting and setUPnPLabel() blocks the signal while it sets the box.
    connect(upnpCheck, &QCheckBox::toggled, this, &OptionsDialog::upnpToggled);
    connect(upnpDetailsLink, &QPushButton::clicked, this, &OptionsDialog::showUPnPDetails);
    return page;
}

// ---- immediate actions ----------------------------------------------------------------------------

void OptionsDialog::upnpToggled(bool checked) {
    // When the box merely catches up with the stored setting there is nothing to do, and no busy
    // dialog or port mapping is started.
    if (checked == core.user.getUseUPnP())
        return;
    // Stored before the mapping work, so that setUPnPLabel() below reads the new choice. An
    // exception in the work does not undo it.
    core.user.setUseUPnP(checked);
    // The work captures the local state by reference, so it has to be finished by the time this
    // method returns. The status query below also relies on the mapping attempt being over.
    services.runBusy(this, QStringLiteral("Setting UPnP status"), [&](ActivityAndProgressCallback*) {
        try {
            if (checked)
                core.refreshUPnPPortMapping();
            else
                core.eraseUPnPPortMapping();
        } catch (const std::exception& error) {
            // Caught inside the work, so the error is reported here and does not travel through
            // runBusy(); the label is still refreshed afterwards and shows the resulting status.
            services.fatalError(QStringLiteral("Caught error in OptionsDialog::changeUPnPStatusAsync"),
                                error);
        }
    });
    setUPnPLabel();
}

// Brings the check box and the status text in line with the stored setting. With UPnP off it shows
// "Inactive" without asking for a status; otherwise the status query decides between "Active" and
// "Failed".
void OptionsDialog::setUPnPLabel() {
    const bool use = core.user.getUseUPnP();
    {
        // Blocks the box's signals so that setChecked() does not call upnpToggled(). The braces
        // end the block as soon as the box is set, and later clicks are heard again.
        const QSignalBlocker quiet(upnpCheck);
        upnpCheck->setChecked(use);
    }
    if (!use) {
        upnpStatusLabel->setText(QStringLiteral("Inactive"));
        upnpStatusLabel->setStyleSheet(QStringLiteral("color: #404040;"));
        return;
    }
    bool device = false;
    std::string message;
    // getUPnPStatus may be unset, so it is tested before the call; when unset, the status counts
    // as not mapped and reads "Failed". The query needs device and message as outputs, though the
    // label shows neither.
    const bool mapped = core.getUPnPStatus && core.getUPnPStatus(device, message);
    upnpStatusLabel->setText(mapped ? QStringLiteral("Active") : QStringLiteral("Failed"));
    upnpStatusLabel->setStyleSheet(mapped ? QStringLiteral("color: green;") : QStringLiteral("color: red;"));
}

// Asks for the status anew on each click, so the text can differ from what the label showed when
// it was last set.
void OptionsDialog::showUPnPDetails() {
    bool device = false;
    std::string message;
    const bool mapped = core.getUPnPStatus && core.getUPnPStatus(device, message);
    const QString error = QString::fromStdString(message);
    // The order of the tests matters: a disabled setting outranks whatever the query returned, a
    // mapping comes next, and device then tells a refused mapping from a missing device.
    if (!core.user.getUseUPnP()) {
        upnpDetails = QStringLiteral("UPnP port mapping has been disabled.");
    } else if (mapped) {
        QStringList ports;
        // Ports 8080 and 8081, for example, give "Port 8080, 8081 has been successfully mapped to
        // the local computer".
        for (uint32_t port : core.user.getUPnPBindTCPPorts())
            ports.append(QString::number(port));
        upnpDetails = QStringLiteral("Port ") + ports.join(QStringLiteral(", ")) +
                      QStringLiteral(" has been successfully mapped to the local computer");
    } else if (device) {
        upnpDetails =
            QStringLiteral("A UPnP compatible device was found but the port mapping could not be created. "
                           "Error message: ") +
            error;
    } else {
        upnpDetails =
            QStringLiteral("The port could not be mapped because no UPnP compatible device could be found. "
                           "Error message: ") +
            error;
    }
    // Tool tips take rich text: the router's message is shown as typed.
    QToolTip::showText(upnpDetailsLink->mapToGlobal(QPoint(0, upnpDetailsLink->height())),
                       QStringLiteral("<b>UPnP Port Mapping Status</b><br>") + upnpDetails.toHtmlEscaped(),
                       upnpDetailsLink, QRect(), 20000);
}

// ---- OK ---------------------------------------------------------------------------------------------

bool OptionsDialog::portEntriesValid() {
    // The TCP port is checked in every case. The UDP and proxy ports are checked only while their
    // option is in use, so leftover text in a field that does not apply cannot make the entries
    // invalid.
    bool valid = validPort(tcpPortTextBox->text());
    if (!chooseUniqueUDP->isChecked())
        valid = valid && validPort(udpClientPortTextBox->text()) && validPort(udpServerPortTextBox->text());
    if (manualProxy->isChecked())
        valid = valid && validPort(httpProxyPort->text());
    // However many entries fail, the user gets one message, and the false result tells the caller
    // that the ports cannot be accepted.
    if (!valid)
        services.genericMessageBox(this, QStringLiteral("Please enter a port number from 1 to 65535."));
    return valid;
}

} // namespace Velmora::Frontend
