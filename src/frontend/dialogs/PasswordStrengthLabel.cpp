/*
 * Grades a password on each edit and writes the grade and the match state to two labels. An edit
 * of the first box runs passwordChanged(), which scores the text and then calls updateMatches();
 * an edit of the second sets startedTypingPasswordAgain first, so no mismatch appears before the
 * second entry is begun. checkMatches() stands apart and is called on demand. The widgets are held
 * through QPointer, which turns null when they are destroyed, hence the null tests.
 */
#include "frontend/dialogs/PasswordStrengthLabel.h"

#include "frontend/dialogs/AccountMessages.h"
#include "frontend/dialogs/AccountServices.h"

#include <QChar>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>

namespace Velmora::Frontend {
namespace {

const char* const RED = "color: red;";
const char* const GREEN = "color: green;";
const char* const DARK_ORANGE = "color: #ff8c00;";

void show(QLabel* label, const QString& text, const char* style) {
    if (label == nullptr)
        return;
    label->setText(text);
    label->setStyleSheet(QString::fromLatin1(style));
}

} // namespace

PasswordStrengthLabel::PasswordStrengthLabel(QLineEdit& password, QLineEdit& passwordAgain,
                                             QLabel& strengthLabel, QLabel& matchesLabel, int minPasswordLen,
                                             AccountServices* host)
    : QObject(&password), password(&password), passwordAgain(&passwordAgain), strengthLabel(&strengthLabel),
      matchesLabel(&matchesLabel), minPasswordLen(minPasswordLen), host(host) {
    // In this body the names mean the reference parameters, which hide the members. Text already
    // in a box is not graded until it next changes.
    strengthLabel.clear();
    matchesLabel.clear();
    connect(&password, &QLineEdit::textChanged, this, &PasswordStrengthLabel::passwordChanged);
    connect(&passwordAgain, &QLineEdit::textChanged, this, &PasswordStrengthLabel::passwordAgainChanged);
}

// Two empty boxes count as a match, so an empty password needs its own check. Without a host the
// mismatch is answered with false and no message.
bool PasswordStrengthLabel::checkMatches() {
    if (password != nullptr && passwordAgain != nullptr && password->text() == passwordAgain->text())
        return true;
    if (host != nullptr)
        AccountMessages::passwordsDontMatchWarning(*host, password != nullptr ? password->window() : nullptr);
    return false;
}

// "Abc123!" scores 28 for its 7 characters, 5 for three digits, and 15 each for mixed case, digits
// with symbols, digits with letters and symbols with letters: 93.
int PasswordStrengthLabel::passwordStrength(const QString& text) {
    int length = 0, digits = 0, upper = 0, lower = 0, symbols = 0;
    for (const char32_t codePoint : text.toUcs4()) {
        ++length;
        if (QChar::isDigit(codePoint))
            ++digits;
        else if (QChar::isLetter(codePoint))
            QChar::isUpper(codePoint) ? ++upper : ++lower;
        else
            ++symbols;
    }
    const int letters = upper + lower;
    int score = 4 * length;
    if (digits >= 3)
        score += 5;
    if (symbols >= 2)
        score += 5;
    if (upper > 0 && lower > 0)
        score += 15;
    if (digits > 0 && symbols > 0)
        score += 15;
    if (digits > 0 && letters > 0)
        score += 15;
    if (symbols > 0 && letters > 0)
        score += 15;
    // Letters alone or digits alone lose 10: "password" gets 32 - 10 = 22. Empty text loses both
    // tens, and the clamp lifts its -20 to 0.
    if (digits == 0 && symbols == 0)
        score -= 10;
    if (symbols == 0 && letters == 0)
        score -= 10;
    return std::clamp(score, 0, 100);
}

// Length outranks the score, and the bounds are exclusive: 70 is still "Strong", 71 is "Very
// strong".
QString PasswordStrengthLabel::strengthText(int length, int minPasswordLen, int score) {
    if (length < minPasswordLen)
        return QStringLiteral("Too short");
    if (score > 70)
        return QStringLiteral("Very strong");
    if (score > 50)
        return QStringLiteral("Strong");
    if (score > 30)
        return QStringLiteral("Medium");
    return QStringLiteral("Weak");
}

void PasswordStrengthLabel::passwordChanged() {
    if (password == nullptr)
        return;
    const QString text = password->text();
    const int length = static_cast<int>(text.toUcs4().size());
    const int score = passwordStrength(text);
    const QString grade = strengthText(length, minPasswordLen, score);
    // Red is kept for a password that is too short; "Weak" and "Medium" share the orange.
    const char* style = length < minPasswordLen ? RED : score > 50 ? GREEN : DARK_ORANGE;
    show(strengthLabel, grade, style);
    updateMatches();
}

void PasswordStrengthLabel::passwordAgainChanged() {
    startedTypingPasswordAgain = true;
    updateMatches();
}

void PasswordStrengthLabel::updateMatches() {
    if (!startedTypingPasswordAgain || password == nullptr || passwordAgain == nullptr)
        return;
    if (password->text() != passwordAgain->text())
        show(matchesLabel, QStringLiteral("Mismatch"), RED);
    else
        show(matchesLabel, QStringLiteral("Matches"), GREEN);
}

} // namespace Velmora::Frontend
