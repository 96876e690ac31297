/*
 * Shows a caller's message in a small fixed-size box with two ways on: OK just closes it, and the
 * second button passes through openNetworkSettings, which has the host open one options page and
 * then closes the box as accepted too.
 */
#include "frontend/dialogs/CannotConnectSuperNode.h"

#include "frontend/dialogs/AccountServices.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velmora::Frontend {

CannotConnectSuperNode::CannotConnectSuperNode(AccountServices& host, const QString& message,
                                               bool proxySettingsOnly, QWidget* owner)
    : QDialog(owner), host(host), proxySettingsOnly(proxySettingsOnly) {
    setObjectName(QStringLiteral("CannotConnectSuperNode"));
    setWindowTitle(QStringLiteral("Corvane"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(message, this);
    text->setObjectName(QStringLiteral("message"));
    // A label guesses the format by default, so a message with angle brackets could be taken for
    // rich text; plain text shows it literally.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    auto* settings = new QPushButton(QStringLiteral("Network settings..."), this);
    settings->setObjectName(QStringLiteral("networkSettings"));
    buttons->addWidget(ok);
    buttons->addWidget(settings);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(settings, &QPushButton::clicked, this, &CannotConnectSuperNode::openNetworkSettings);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CannotConnectSuperNode::openNetworkSettings() {
    // The box passes itself as the first argument, so accept follows the call and the box is still
    // open while the host handles the request.
    host.openNetworkSettings(this, proxySettingsOnly ? OptionsPages::PROXY : OptionsPages::PORTS);
    accept();
}

} // namespace Velmora::Frontend
