#pragma once
// A password box shows "*" for each character, as the program's dialogs always have.

#include <QLineEdit>

namespace Velmora::Frontend {

inline void makePasswordBox(QLineEdit& box) {
    box.setEchoMode(QLineEdit::Password);
    box.setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
}

} // namespace Velmora::Frontend
