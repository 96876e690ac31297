/*
 * Builds the about box with version labels and a link to the help pages, and watches for Ctrl+D.
 * The constructor lays everything out once; afterwards only the link, the OK button and the key
 * handler react. The debug menu is switched through the function given by the caller, so the
 * dialog keeps no state for it.
 */
#include "frontend/dialogs/AboutDialog.h"

#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/Updater.h"
#include "platform/Constants.h"
#include "platform/Settings.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velmora::Frontend {

namespace {

QLabel* makeLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Shows the text as written, even if it contains something like a tag.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

AboutDialog::AboutDialog(std::function<void()> toggle, QWidget* parent)
    : QDialog(parent), toggleDebugMenu(std::move(toggle)) {
    DotNetUtils::setupForm(*this);
    setObjectName("AboutDialog");
    setWindowTitle("About Corvane");
    auto* layout = new QVBoxLayout(this);
    QLabel* name = makeLabel("label1", "Corvane", this);
    DotNetUtils::fontMakeBold(*name);
    layout->addWidget(name);
    layout->addWidget(makeLabel("softwareVersion", QString("Software Version: ") + SOFTWARE_VERSION, this));
    layout->addWidget(makeLabel("protocolVersion", QString("Protocol Version: ") + PROTOCOL_VERSION, this));
    layout->addWidget(
        makeLabel("label2", "Corvane is free backup software made by the Corvane developers.", this));
    layout->addWidget(makeLabel("label3", "For more information please visit", this));
    // The web site's address when there is one; the shipped pages are named as such.
    const QString site = QString::fromStdString(HELP_WEB_SITE);
    // Only the visible text depends on the site; a click opens the help root in both cases.
    const QString address = site.isEmpty() ? QStringLiteral("Corvane Help") : HelpURLs::Root();
    // The address is escaped because this label is rich text. The href is a mere placeholder that
    // makes the text clickable, and the click handler ignores it.
    auto* link = new QLabel("<a href=\"root\">" + address.toHtmlEscaped() + "</a>", this);
    link->setObjectName("linkLabel1");
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(link, &QLabel::linkActivated, this, [] { DotNetUtils::OpenHelpWebPage(HelpURLs::Root()); });
    layout->addWidget(link);
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("button1");
    ok->setFlat(true);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
}

// Other modifiers held together with Ctrl do not matter. The shortcut is consumed even without a
// switch, and the remaining keys go to QDialog, which handles Escape and Enter.
void AboutDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_D && (event->modifiers() & Qt::ControlModifier)) {
        if (toggleDebugMenu)
            toggleDebugMenu();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace Velmora::Frontend
