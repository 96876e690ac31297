#pragma once
// Three plain modal dialogs that other windows fill with their own texts: a line of text, a long
// text to read, and a choice from a list. Texts given to them are shown as plain text: they may
// come from buddies or servers.

#include <QDialog>
#include <QStringList>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace Velmora::Frontend {

// Asks for a line of text; the caller reads textBox after OK.
class TextInputDialog : public QDialog {
    Q_OBJECT
public:
    TextInputDialog(const QString& caption, const QString& text, QWidget* parent = nullptr);

    QLabel* captionLabel = nullptr;
    QLineEdit* textBox = nullptr;
    QString text() const;
};

// Shows a long text for reading ("Details:"), read-only, scrolling both ways, never wrapped.
class DialogWithTextBox : public QDialog {
    Q_OBJECT
public:
    DialogWithTextBox(const QString& label, const QString& content, QWidget* parent = nullptr);

    QLabel* headingLabel = nullptr;
    QPlainTextEdit* textBox1 = nullptr;
};

// Offers a list of choices; result is the chosen index after "OK", else -1.
class MultipleChoiceDialog : public QDialog {
    Q_OBJECT
public:
    MultipleChoiceDialog(const QStringList& values, const QString& message, const QString& caption,
                         QWidget* parent = nullptr);

    int result = -1;
    QLabel* messageLabel = nullptr;
    QListWidget* listBox1 = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
};

} // namespace Velmora::Frontend
