/*
 * Builds three small dialogs, each laid out in its constructor and then run by the caller. Results
 * are left in the dialog object: the text dialog keeps its line edit, and the choice dialog stores
 * an index in result just before it accepts. The caller must therefore read them while the dialog
 * still exists, and check how it was closed.
 */
#include "frontend/dialogs/SmallDialogs.h"

#include "frontend/widgets/DotNetUtils.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velmora::Frontend {

namespace {

// Dialogs with a parent are transient for it: window managers centre them on it and keep them
// out of the task bar.
constexpr Qt::WindowFlags PLAIN_DIALOG = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// QLabel by default guesses whether a text is markup, so "<b>hi</b>" would appear as a bold "hi".
// With the format fixed, the tags are shown as they were received.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

} // namespace

// The box starts empty. Its text can be read after Cancel too, so a caller must go by the result
// of exec() rather than by whether text() is empty.
TextInputDialog::TextInputDialog(const QString& caption, const QString& text, QWidget* parent)
    : QDialog(parent, PLAIN_DIALOG) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(caption);
    auto* layout = new QVBoxLayout(this);
    captionLabel = plainLabel(text, this, "captionLabel");
    textBox = new QLineEdit(this);
    textBox->setObjectName(QStringLiteral("textBox"));
    auto* buttons = new QDialogButtonBox(this);
    // As the default button, OK is also triggered by the Enter key in the text box.
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(captionLabel);
    layout->addWidget(textBox);
    layout->addWidget(buttons);
    // A fixed dialog border.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString TextInputDialog::text() const {
    return textBox->text();
}

// Has only an OK button, yet the close box and Escape still end it as rejected, so the result says
// nothing about whether the text was read.
DialogWithTextBox::DialogWithTextBox(const QString& label, const QString& content, QWidget* parent)
    : QDialog(parent, PLAIN_DIALOG | Qt::WindowMaximizeButtonHint) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane"));
    auto* layout = new QVBoxLayout(this);
    headingLabel = plainLabel(label, this, "headingLabel");
    headingLabel->setWordWrap(true);
    textBox1 = new QPlainTextEdit(this);
    textBox1->setObjectName(QStringLiteral("textBox1"));
    textBox1->setReadOnly(true);
    textBox1->setLineWrapMode(QPlainTextEdit::NoWrap);
    textBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    textBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    textBox1->setPlainText(content);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(headingLabel);
    layout->addWidget(plainLabel(QStringLiteral("Details:"), this, "detailsLabel"));
    // The stretch of 1 gives the text box the extra height when the window is enlarged; the labels
    // and the button row keep theirs.
    layout->addWidget(textBox1, 1);
    layout->addWidget(buttons);
    resize(520, 360);
}

// The order of values matters, since the answer is a row number in the list. An empty list leaves
// OK disabled for good, with cancelling as the only way out.
MultipleChoiceDialog::MultipleChoiceDialog(const QStringList& values, const QString& message,
                                           const QString& caption, QWidget* parent)
    : QDialog(parent, PLAIN_DIALOG | Qt::WindowStaysOnTopHint) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(caption);
    auto* layout = new QVBoxLayout(this);
    messageLabel = plainLabel(message, this, "messageLabel");
    messageLabel->setWordWrap(true);
    listBox1 = new QListWidget(this);
    listBox1->setObjectName(QStringLiteral("listBox1"));
    listBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    listBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    for (const QString& value : values) {
        auto* item = new QListWidgetItem(value, listBox1);
        // Replaces the default item flags, which also include dragging; entries can be selected
        // and nothing more.
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
    auto* buttons = new QDialogButtonBox(this);
    okButton = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    cancelButton = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // Nothing is selected at first, so OK starts disabled; the handler below enables it as soon as
    // a row is selected and disables it again if the selection is cleared.
    okButton->setEnabled(false);
    connect(listBox1, &QListWidget::itemSelectionChanged, this,
            [this] { okButton->setEnabled(!listBox1->selectedItems().isEmpty()); });
    // OK has its own handler instead of the button box's accepted signal, because the row must be
    // stored before the dialog closes.
    connect(okButton, &QPushButton::clicked, this, [this] {
        const QList<QListWidgetItem*> chosen = listBox1->selectedItems();
        if (chosen.isEmpty())
            return;
        // Rows count from 0, so the third value gives 2. This field hides QDialog::result(); after
        // a cancel it keeps its initial -1, while exec() reports Accepted or Rejected as usual.
        result = listBox1->row(chosen.front());
        accept();
    });
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(messageLabel);
    layout->addWidget(listBox1, 1);
    layout->addWidget(buttons);
}

} // namespace Velmora::Frontend
