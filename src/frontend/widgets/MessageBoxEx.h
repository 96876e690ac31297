#pragma once
// Message boxes with names: each named box has its text, buttons (with the answer each gives),
// icon and, when offered, a check box that remembers the answer ("Don't ask me this again"). The
// remembered answers are kept in "MessageBoxChoices.xml" in the data folder, read at start and
// written at exit through a temporary file and a rename, so a crash never leaves half a file.
// Texts are shown as plain text unless a box is asked for rich text: they may hold names and
// messages from buddies.

#include <QDialog>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;

namespace Velmora::Frontend {

struct MessageBoxButton {
    QString text;
    QString answer;
};

enum class MessageBoxIcon { None, Information, Question, Warning };

struct MessageBoxDefinition {
    QString name;
    QString caption = QStringLiteral("Corvane");
    QString text;
    std::vector<MessageBoxButton> buttons;
    MessageBoxIcon icon = MessageBoxIcon::Information;
    // The check box's text; empty: none.
    QString rememberText;
    // Which answers a ticked box remembers; empty: every answer.
    QStringList rememberedAnswers;
    // The remembered answer skips the box (else the check box is only read by the caller).
    bool useRememberedAnswer = true;
};

// The box itself; tests find it through QApplication::activeModalWidget.
class MessageBoxEx : public QDialog {
    Q_OBJECT
public:
    MessageBoxEx(const MessageBoxDefinition& definition, bool richText, QWidget* owner);

    QString answer() const { return chosen; }
    bool rememberTicked() const;
    QString text() const;
    QStringList buttonTexts() const;
    // Presses the button with this text; false when there is none.
    bool press(const QString& buttonText);
    void setRememberTicked(bool ticked);

protected:
    void reject() override;

private:
    QLabel* textLabel;
    QCheckBox* remember = nullptr;
    QString chosen;
    QString escapeAnswer;
};

class MessageBoxExManager {
public:
    static MessageBoxExManager& instance();

    void define(const MessageBoxDefinition& definition);
    void remove(const QString& name);
    bool isDefined(const QString& name) const;

    struct Shown {
        QString answer;
        bool rememberTicked = false;
    };
    // Shows the named box (text replaced when given) on the calling thread, which must be the UI
    // thread; a remembered answer is returned without showing it.
    Shown show(const QString& name, const std::optional<QString>& text, bool topMost, bool richText,
               QWidget* owner);

    std::optional<QString> rememberedAnswer(const QString& name) const;
    void forget(const QString& name);

    // A missing or unreadable file leaves the answers as they are.
    void load(const QString& file);
    // Writes a temporary file beside it and renames it over the file; false on failure.
    bool save(const QString& file) const;

private:
    mutable QMutex lock;
    QMap<QString, MessageBoxDefinition> boxes;
    QMap<QString, QString> remembered;
};

} // namespace Velmora::Frontend
