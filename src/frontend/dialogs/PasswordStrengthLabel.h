#pragma once
// Grades a new password as it is typed and tells whether the second entry matches the first.
// Serves the account set-up wizard and the change-password dialog.

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QLineEdit;

namespace Velmora::Frontend {

class AccountServices;

class PasswordStrengthLabel final : public QObject {
    Q_OBJECT
public:
    // Attaches to both boxes' text changes and empties both labels; detaches when destroyed (it is
    // a child of the first box, so it goes with its dialog).
    PasswordStrengthLabel(QLineEdit& password, QLineEdit& passwordAgain, QLabel& strengthLabel,
                          QLabel& matchesLabel, int minPasswordLen, AccountServices* host = nullptr);

    // True when both boxes hold the same text; else tells the user so and answers false.
    bool checkMatches();

    // The password's score, 0 to 100: every code point counts once, as a digit, a letter (upper or
    // lower case) or a symbol.
    static int passwordStrength(const QString& text);

    // The grade that the strength label shows for a password of the given length and score.
    static QString strengthText(int length, int minPasswordLen, int score);

private:
    void passwordChanged();
    void passwordAgainChanged();
    void updateMatches();

    QPointer<QLineEdit> password;
    QPointer<QLineEdit> passwordAgain;
    QPointer<QLabel> strengthLabel;
    QPointer<QLabel> matchesLabel;
    int minPasswordLen;
    AccountServices* host;
    bool startedTypingPasswordAgain = false;
};

} // namespace Velmora::Frontend
